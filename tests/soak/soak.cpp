// Memory under floods, as figures printed by `make soak`, not asserted: what a `vboard`
// process holds resident at its peak (VmHWM in /proc/PID/status) while a client or its
// firmware floods it, with every output written, against the bound of 256 MB; a figure
// beyond its bound makes the exit status 1.
//   gdb      a client of `vboard --gdb` sending 2 GB: stray bytes after its opening ack,
//            then one endless packet; then a packet the server must still answer.
//   usart    USART1 sending back to back at 4.5 Mbaud (tests/sim/images/uartflood.S) for
//            SOAK_SECONDS of device time (60)
//   spi      SPI1 back to back at its fastest clock, PCLK2 / 2 (flood.S with FASTEST), as long
//   console  a client sending 2 GB to USART1's TCP console while the image floods, 20 s
//   stepi    a stepi under GDB after 20 s of SPI traffic (flood.S): its wall time, against
//            the 50 ms it should stay under
// Usage: vboard-soak VBOARD FIRMWARE.elf [FIGURE...]; every figure without one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "ChildProcess.h"

namespace {

using vboard::test::ChildProcess;
using namespace std::chrono_literals;

constexpr double kBoundMb = 256;

// A field of /proc/PID/status in MB.
double statusMb(int pid, const std::string& field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;  // in kB
    return -1;
}

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("the server stopped reading");
        at += static_cast<size_t>(n);
    }
}

// Reads until `text` has come; false when the connection ends first.
bool readUntil(int fd, const std::string& text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool gdbFlood(const std::string& vboard, const std::string& image) {
    const auto out = std::filesystem::temp_directory_path() / "vboard-soak";
    ChildProcess board({vboard, image, "--gdb", "0", "--quiet", "--out", out.string()});
    if (!board.readUntil("'\n", 10s))  // the line to attach with, ending in the port
        throw std::runtime_error("vboard --gdb did not start");
    std::smatch port;
    if (!std::regex_search(board.output(), port, std::regex(R"(target extended-remote :(\d+))")))
        throw std::runtime_error("no port in: " + board.output());
    const int fd = connectTo(static_cast<uint16_t>(std::stoi(port[1])));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string noise(1 << 20, 'x'), endless(1 << 20, 'a');
    constexpr int kMbEach = 1024;
    sendAll(fd, "+");
    for (int i = 0; i < kMbEach; ++i) sendAll(fd, noise);
    sendAll(fd, "$");
    for (int i = 0; i < kMbEach; ++i) sendAll(fd, endless);
    sendAll(fd, "$qAttached#8f");  // its `$` ends the endless one
    const bool answered = readUntil(fd, "$1#31");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double peak = statusMb(board.pid(), "VmHWM");
    ::close(fd);
    std::fflush(stdout);
    fmt::print("gdb port, a client sending {} GB (stray bytes, one endless packet): peak resident {:.1f} MB "
               "of {:.0f} MB allowed, {}, {:.1f} s\n",
               2 * kMbEach / 1024, peak, kBoundMb, answered ? "its next packet answered" : "NOT ANSWERED", seconds);
    board.signal(SIGINT);
    board.wait(30s);
    return answered && peak <= kBoundMb;
}

namespace fs = std::filesystem;
using Wall = std::chrono::steady_clock;

double since(Wall::time_point t0) { return std::chrono::duration<double>(Wall::now() - t0).count(); }

// Waits for `child` to end (`timeout` at most), its VmHWM sampled as it goes: its exit
// status (-1 on a time-out) and its peak resident memory in MB.
std::pair<int, double> waitSampling(ChildProcess& child, std::chrono::seconds timeout) {
    double peak = 0;
    const auto end = Wall::now() + timeout;
    for (;;) {
        peak = std::max(peak, statusMb(child.pid(), "VmHWM"));
        const int status = child.wait(0ms);
        if (status != -1 || Wall::now() > end) return {status, peak};
    }
}

std::string verdict(double peakMb) {
    return fmt::format("peak resident {:.1f} MB of {:.0f} MB allowed{}", peakMb, kBoundMb,
                       peakMb <= kBoundMb ? "" : ": OVER");
}

// The files a run left, with their sizes; then they go (a flood's dump is gigabytes).
std::string filesOf(const fs::path& dir) {
    std::string s;
    for (const auto& e : fs::directory_iterator(dir))
        s += fmt::format(" {} {:.0f} MB", e.path().filename().string(), static_cast<double>(e.file_size()) / 1e6);
    fs::remove_all(dir);
    return s;
}

// A line of the run's summary ("link bytes", "uart1"), what follows its name.
std::string summaryLine(const std::string& output, const std::string& key) {
    const size_t at = output.find("\n" + key);
    if (at == std::string::npos) return "";
    std::string line = output.substr(at + 1, output.find('\n', at + 1) - at - 1);
    return line.erase(0, line.find_first_not_of(' ', key.size()));
}

// A flood image run for `seconds` of device time, as fast as the host allows.
bool flood(const std::string& what, const std::string& vboard, const std::string& image, int seconds,
           const std::string& key, const std::vector<std::string>& extra = {}) {
    const fs::path out = fs::temp_directory_path() / fmt::format("vboard-soak-{}", getpid());
    std::vector<std::string> args{vboard, image, "--out", out.string(), "--quiet", "--time", fmt::format("{}s", seconds)};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto t0 = Wall::now();
    ChildProcess run(args);
    const auto [status, peak] = waitSampling(run, 3600s);
    fmt::print("{}, {} s of device time in {:.1f} s, exit {}: {}; {}\n    files:{}\n", what, seconds, since(t0), status,
               summaryLine(run.output(), key), verdict(peak), filesOf(out));
    std::fflush(stdout);
    return status == 0 && peak <= kBoundMb;
}

std::string portAfter(const std::string& output, const std::string& pattern) {
    std::smatch port;
    if (!std::regex_search(output, port, std::regex(pattern))) throw std::runtime_error("no port in: " + output);
    return port[1];
}

// A client sends up to 2 GB to USART1's console as fast as its socket takes it while the
// image floods its TX and never reads RX; a run with a console is paced to the wall clock.
bool console(const std::string& vboard, const std::string& image) {
    const fs::path out = fs::temp_directory_path() / fmt::format("vboard-soak-{}", getpid());
    constexpr int kSeconds = 20;
    ChildProcess run({vboard, image, "--out", out.string(), "--quiet", "--uart1-baud", "0", "--uart1", "tcp:0",
                      "--time", fmt::format("{}s", kSeconds)});
    if (!run.readUntil("\n", 10s)) throw std::runtime_error("console: no port announced");
    const int fd = connectTo(static_cast<uint16_t>(std::stoi(portAfter(run.output(), R"(tcp 127\.0\.0\.1:(\d+))"))));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    constexpr uint64_t kTotal = 2ULL << 30;
    const std::string chunk(1 << 16, 'x');
    std::vector<char> echo(1 << 16);
    uint64_t sent = 0;
    double peak = 0;
    int status = -1;
    const auto t0 = Wall::now();
    while (status == -1 && since(t0) < 10 * kSeconds) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        ::poll(&p, 1, 100);
        // What the firmware sends comes back to the client: read it away.
        if (p.revents & POLLIN)
            while (::recv(fd, echo.data(), echo.size(), MSG_DONTWAIT) > 0) {
            }
        if (sent < kTotal && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, chunk.data(), std::min<uint64_t>(chunk.size(), kTotal - sent), MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<uint64_t>(n);
        }
        peak = std::max(peak, statusMb(run.pid(), "VmHWM"));
        status = run.wait(0ms);
    }
    ::close(fd);
    fmt::print("TCP console, a client sending 2 GB while USART1 floods, {} s paced, in {:.1f} s, exit {}: {:.1f} MB "
               "of it got into the socket (the line takes 0.45 MB/s); {}\n",
               kSeconds, since(t0), status, static_cast<double>(sent) / 1e6, verdict(peak));
    filesOf(out);
    std::fflush(stdout);
    return status == 0 && peak <= kBoundMb;
}

// GDB's remote protocol without acknowledgements, a packet at a time.
class Gdb {
public:
    explicit Gdb(uint16_t port) : fd_(connectTo(port)) { request("QStartNoAckMode"); }
    ~Gdb() { ::close(fd_); }
    Gdb(const Gdb&) = delete;
    Gdb& operator=(const Gdb&) = delete;

    void send(const std::string& packet) {
        unsigned sum = 0;
        for (const unsigned char c : packet) sum += c;
        sendAll(fd_, fmt::format("${}#{:02x}", packet, sum & 0xFFU));
    }
    void interrupt() { sendAll(fd_, "\x03"); }
    std::string reply() {
        for (;;) {
            const size_t start = in_.find('$');
            const size_t end = start == std::string::npos ? start : in_.find('#', start);
            if (end != std::string::npos && in_.size() >= end + 3) {
                std::string r = in_.substr(start + 1, end - start - 1);
                in_.erase(0, end + 3);
                return r;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) throw std::runtime_error("gdb: the server went away");
            in_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string request(const std::string& packet) {
        send(packet);
        return reply();
    }
    // The board's device time in seconds, from `monitor time`.
    double deviceSeconds() {
        send("qRcmd,74696d65");
        std::string text;
        for (std::string r = reply(); r != "OK"; r = reply())
            for (size_t i = 1; i + 1 < r.size(); i += 2) text += static_cast<char>(std::stoi(r.substr(i, 2), nullptr, 16));
        const size_t at = text.find("device time ");
        return at == std::string::npos ? 0 : std::atof(text.c_str() + at + 12);
    }

private:
    int fd_;
    std::string in_;
};

// The SPI flood continued under GDB to 20 s of device time, then single steps: each is
// the step, the files written at its stop and the reply.
bool stepi(const std::string& vboard, const std::string& image) {
    const fs::path out = fs::temp_directory_path() / fmt::format("vboard-soak-{}", getpid());
    ChildProcess board({vboard, image, "--out", out.string(), "--quiet", "--gdb", "0"});
    if (!board.readUntil("'\n", 10s)) throw std::runtime_error("vboard --gdb did not start");
    Gdb gdb(static_cast<uint16_t>(std::stoi(portAfter(board.output(), R"(target extended-remote :(\d+))"))));
    const auto t0 = Wall::now();
    double device = 0;
    while (device < 20) {
        gdb.send("c");
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(std::clamp((20 - device) * 300, 50.0, 2000.0))));
        gdb.interrupt();
        gdb.reply();
        device = gdb.deviceSeconds();
    }
    const double ran = since(t0);
    std::vector<double> steps;
    for (int i = 0; i < 21; ++i) {
        const auto s0 = Wall::now();
        gdb.request("s");
        steps.push_back(since(s0) * 1e3);
    }
    std::sort(steps.begin(), steps.end());
    const double peak = statusMb(board.pid(), "VmHWM"), median = steps[steps.size() / 2];
    fmt::print("stepi under GDB after {:.1f} s of SPI traffic ({:.1f} s): median {:.2f} ms, slowest {:.2f} ms of 21, "
               "against 50 ms; {}\n",
               device, ran, median, steps.back(), verdict(peak));
    gdb.request("D");
    board.signal(SIGINT);
    board.wait(60s);
    fs::remove_all(out);
    std::fflush(stdout);
    return median < 50 && peak <= kBoundMb;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vboard-soak VBOARD FIRMWARE.elf [gdb|usart|spi|console|stepi...]\n");
        return 2;
    }
    const std::string vboard = argv[1], firmware = argv[2], images = VBOARD_TEST_IMAGE_DIR;
    const std::set<std::string> asked(argv + 3, argv + argc);
    const auto wanted = [&asked](const char* figure) { return asked.empty() || asked.count(figure) != 0; };
    const char* seconds = std::getenv("SOAK_SECONDS");
    const int floodSeconds = seconds ? std::atoi(seconds) : 60;
    bool within = true;
    try {
        if (wanted("gdb")) within = gdbFlood(vboard, firmware) && within;
        if (wanted("usart"))
            within = flood("USART1 sending back to back at 4.5 Mbaud", vboard, images + "/uartflood.elf",
                           floodSeconds, "uart1", {"--uart1-baud", "0"}) &&
                     within;
        if (wanted("spi"))
            within = flood("SPI1 sending back to back at SCK 4 MHz (PCLK2 / 2)", vboard, images + "/flood_fastest.elf",
                           floodSeconds, "link bytes") &&
                     within;
        if (wanted("console")) within = console(vboard, images + "/uartflood.elf") && within;
        if (wanted("stepi")) within = stepi(vboard, images + "/flood.elf") && within;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard-soak: %s\n", e.what());
        return 1;
    }
    return within ? 0 : 1;
}
