/*
 * Connects the simulated USARTs to the outside: standard input, a pseudo-terminal or a local TCP
 * port. Each port has a source that attach() sets up; poll() collects the bytes waiting on them,
 * and frameSent() batches outgoing characters for the peer. The same characters, along with ITM
 * packets, are merged on one terminal with line prefixes once more than one stream talks. The
 * descriptors that poll() reads are non-blocking, so a silent peer does not hold up the
 * simulation; wait() is where the caller sleeps.
 */
#include "app/Console.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "record/ItmLog.h"

namespace vboard {

// The settings are kept as raw bytes and copied with memcpy, so a platform with a larger structure
// must fail to build.
static_assert(sizeof(termios) <= 64, "saved terminal settings do not fit");

ConsoleSetting parseConsole(int port, const std::string& text) {
    ConsoleSetting setting;
    setting.port = port;
    if (text == "stdio") {
        setting.kind = ConsoleSetting::Kind::Stdio;
    } else if (text == "pty") {
        setting.kind = ConsoleSetting::Kind::Pty;
    } else if (text.rfind("tcp:", 0) == 0) {
        setting.kind = ConsoleSetting::Kind::Tcp;
        size_t used = 0;
        const std::string number = text.substr(4);
        // An empty number becomes 70000 so that it fails the range check and gets the same message
        // as "tcp:70000". For "tcp:80x" `used` is 2 of 3 characters, which rejects the trailing
        // text. Port 0 passes and leaves the choice to the system.
        const unsigned long p = number.empty() ? 70000 : std::stoul(number, &used);
        if (used != number.size() || p > 65535)
            throw std::invalid_argument("'" + text + "' is not tcp:PORT with a port of 0-65535");
        setting.tcpPort = static_cast<uint16_t>(p);
    } else {
        throw std::invalid_argument("'" + text + "' is none of stdio, pty, tcp:PORT");
    }
    return setting;
}

namespace {
void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
// Reads errno, so it has to be called before anything else can overwrite it.
std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

Console::Console(std::ostream& terminal, std::ostream& info, bool quiet)
    : terminal_(terminal), info_(info), quiet_(quiet) {}

Console::~Console() {
    // Pending output needs the descriptors, so it is flushed before they are closed.
    finish();
    for (Source& s : sources_) {
        // Standard input belongs to the process and is left open.
        if (s.kind == Source::Stdio) continue;
        for (int fd : {s.fd, s.slave, s.listener})
            if (fd >= 0) close(fd);
    }
    if (termiosSaved_) {
        termios t;
        std::memcpy(&t, savedTermios_.data(), sizeof t);
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
}

bool Console::anyAttached() const {
    for (const Source& s : sources_)
        if (s.kind != Source::None) return true;
    return false;
}

// A TCP port counts as open even while no client is connected, since one may still come.
bool Console::open(int port) const {
    const Source& s = sources_[port - 1];
    return s.kind != Source::None && !s.eof;
}

std::string Console::where(int port) const { return sources_[port - 1].where; }

void Console::attach(const ConsoleSetting& setting) {
    // at() throws for a port out of range; port 0 wraps to a huge index and throws as well.
    Source& s = sources_.at(static_cast<size_t>(setting.port - 1));
    switch (setting.kind) {
        case ConsoleSetting::Kind::Stdio: {
            for (const Source& o : sources_)
                if (o.kind == Source::Stdio) throw std::runtime_error("only one USART can take standard input");
            s.kind = Source::Stdio;
            s.fd = STDIN_FILENO;
            nonBlocking(s.fd);
            // Keys go to the port as they are typed, and the firmware's echo is what shows.
            termios t;
            if (isatty(s.fd) && tcgetattr(s.fd, &t) == 0) {
                // Saved before the change, so the destructor can give the user's shell its line
                // editing and echo back.
                std::memcpy(savedTermios_.data(), &t, sizeof t);
                termiosSaved_ = true;
                t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
                t.c_cc[VMIN] = 0;
                t.c_cc[VTIME] = 0;
                tcsetattr(s.fd, TCSANOW, &t);
            }
            break;
        }
        case ConsoleSetting::Kind::Pty: {
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error(lastError("pty"));
            const char* name = ptsname(master);
            if (!name) throw std::runtime_error(lastError("pty"));
            s.where = name;
            // The board keeps its own descriptor on the slave side. On Linux, reading a master
            // whose slave has no holder fails, so this lets a terminal program leave and come
            // back.
            s.slave = ::open(name, O_RDWR | O_NOCTTY);
            if (s.slave < 0) throw std::runtime_error(lastError(s.where));
            termios t;
            if (tcgetattr(s.slave, &t) == 0) {
                // Raw mode passes bytes through unchanged, with no echo and no newline translation
                // by the terminal layer.
                cfmakeraw(&t);
                tcsetattr(s.slave, TCSANOW, &t);
            }
            s.kind = Source::Pty;
            s.fd = master;
            nonBlocking(s.fd);
            info_ << fmt::format("uart{}            pty {}\n", setting.port, s.where) << std::flush;
            break;
        }
        case ConsoleSetting::Kind::Tcp: {
            const int l = socket(AF_INET, SOCK_STREAM, 0);
            if (l < 0) throw std::runtime_error(lastError("socket"));
            const int one = 1;
            // Lets a restarted simulator bind the same port while old connections still linger in
            // TIME_WAIT.
            setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(setting.tcpPort);
            // Binds to loopback, so only programs on this machine can connect.
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) {
                close(l);
                throw std::runtime_error(lastError(fmt::format("tcp 127.0.0.1:{}", setting.tcpPort)));
            }
            socklen_t len = sizeof a;
            // Reads the address back because port 0 makes the system pick one; the real number is
            // what gets shown.
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
            nonBlocking(l);
            s.kind = Source::Tcp;
            s.listener = l;
            s.where = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
            info_ << fmt::format("uart{}            tcp {}\n", setting.port, s.where) << std::flush;
            break;
        }
    }
}

void Console::acceptClient(Source& s) {
    // Takes every waiting connection until accept() has none left. The first becomes the client if
    // the port is free, and the others are told it is busy and closed.
    for (;;) {
        const int c = accept(s.listener, nullptr, nullptr);
        if (c < 0) return;
        if (s.fd >= 0) {
            const char busy[] = "another client is attached to this port\r\n";
            (void)!send(c, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            close(c);
            continue;
        }
        nonBlocking(c);
        s.fd = c;
    }
}

void Console::frameSent(int port, const UartFrame& frame) {
    if (frame.kind != UartFrame::Kind::Data) return;
    // Keeps the low eight bits, so a nine-bit value of 0x141 goes out as 0x41, "A".
    const char c = static_cast<char>(frame.data() & 0xFFU);
    Source& s = sources_[port - 1];
    // With no client connected the byte is not kept for a later one. A port on standard input has
    // no peer output of its own; its characters show only on the terminal.
    if ((s.kind == Source::Pty || s.kind == Source::Tcp) && s.fd >= 0) {
        s.out += c;
        if (s.out.size() >= kOutBatch) flush(s);
    }
    if (!quiet_) writeTerminal(port - 1, c);
}

// A peer that does not read loses what does not fit, as a wire would.
void Console::flush(Source& s) {
    if (s.out.empty() || s.fd < 0) return;
    // Without MSG_NOSIGNAL, sending to a client that has left would raise SIGPIPE, which by
    // default ends the process.
    if (s.kind == Source::Tcp)
        (void)!send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    else
        (void)!write(s.fd, s.out.data(), s.out.size());
    s.out.clear();
}

void Console::itmSent(const ItmPacket& packet) {
    if (quiet_) return;
    for (unsigned i = 0; i < packet.size; ++i)
        writeTerminal(kItmStream + packet.port, static_cast<char>(packet.byte(i)));
}

void Console::writeTerminal(int stream, char c) {
    talked_[stream] = true;
    int talking = 0;
    for (bool t : talked_) talking += t;
    // If uart1 has written "ab" and uart2 then sends "c", the open line is broken and "uart2| c"
    // starts a new one. A lone stream gets no prefixes.
    if (talking > 1) {
        if (lineOpen_ && lastStream_ != stream) terminal_ << '\n';
        if (!lineOpen_ || lastStream_ != stream)
            terminal_ << (stream < kItmStream ? fmt::format("uart{}| ", stream + 1) : itmPrefix(stream - kItmStream));
    }
    lineOpen_ = true;
    lastStream_ = stream;
    if (c == '\n') lineOpen_ = false;
    terminal_ << c;
    // A single stream is flushed at each character so that prompts without a newline show at once;
    // with several, flushing waits for the line end.
    if (c == '\n' || talking == 1) terminal_ << std::flush;
}

// May be called more than once: a second call finds the buffers empty and no line open.
void Console::finish() {
    for (Source& s : sources_) flush(s);
    if (lineOpen_ && !quiet_) terminal_ << '\n' << std::flush;
    lineOpen_ = false;
}

std::vector<std::pair<int, std::vector<uint8_t>>> Console::poll(const std::function<size_t(int)>& room) {
    std::vector<std::pair<int, std::vector<uint8_t>>> got;
    for (int port = 1; port <= 3; ++port) {
        Source& s = sources_[port - 1];
        flush(s);
        if (s.kind == Source::None || s.eof) continue;
        if (s.kind == Source::Tcp) acceptClient(s);
        // `room` says how many bytes the port can take now. Anything beyond that stays unread in
        // the system's buffer until a later poll.
        const size_t want = s.fd < 0 ? 0 : room(port);
        if (want == 0) continue;
        std::vector<uint8_t> bytes(want);
        size_t have = 0;
        while (have < want) {
            const ssize_t n = read(s.fd, bytes.data() + have, want - have);
            if (n > 0) {
                have += static_cast<size_t>(n);
                continue;
            }
            // EAGAIN, EWOULDBLOCK and EINTR only end this round; another error on a TCP client is
            // handled as a disconnect.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                if (s.kind == Source::Tcp) {
                    close(s.fd);  // the client left; the next one may connect
                    s.fd = -1;
                } else if (s.kind == Source::Stdio) {
                    s.eof = true;
                }
            }
            break;
        }
        bytes.resize(have);
        if (!bytes.empty()) got.emplace_back(port, std::move(bytes));
    }
    return got;
}

void Console::wait(std::chrono::milliseconds timeout, const std::function<bool(int)>& wanted) {
    std::vector<pollfd> fds;
    for (int port = 1; port <= 3; ++port) {
        Source& s = sources_[port - 1];
        // Sends batched output before sleeping, or it would sit in the buffer for the whole
        // timeout.
        flush(s);
        if (s.kind == Source::None || s.eof) continue;
        // A port that wants no input is left out, since its unread bytes would make poll() return
        // at once, over and over.
        if (s.fd >= 0 && wanted(port)) fds.push_back({s.fd, POLLIN, 0});
        // The listener is watched even with a client attached, so that a second one is turned away
        // promptly.
        if (s.listener >= 0) fds.push_back({s.listener, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
}

}  // namespace vboard
