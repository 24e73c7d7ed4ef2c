// The live view's HTTP server on any bytes a client could send: request lines, headers,
// bodies, pipelined requests, the event stream and every control. One server runs the
// demo image for the whole session, as `vboard --serve` does; each input goes, as it is,
// down a fresh connection; the harness reads the answer for a short while, hangs up, and
// then asks for the state on a connection of its own: the server must answer it every
// time. No answer may grant another origin anything (Access-Control-*), and no refusal
// may echo a control character from the request. Whatever the input left changed (paused, a fault, another speed) is put back
// before the next one, so every input meets the same running board.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Board.h"
#include "app/LiveServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxInput = 64 * 1024;
// How long the harness listens to one input: the answers to everything but the event
// stream, which it leaves open that long, come well inside this.
constexpr auto kInputTime = 200ms;
// The state is answered off the run loop, at once; this late, the server is stuck.
constexpr auto kStateTime = 2s;
// Silence this long after an answer ends the reading; before any, it shuts the write side.
constexpr auto kQuiet = 10ms;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_http: %s\n", what.c_str());
    std::abort();
}

std::unique_ptr<vboard::Board> demoBoard(const vboard::BoardFaults& faults) {
    vboard::BoardSettings s;
    s.faults = faults;
    auto b = std::make_unique<vboard::Board>(s);
    b->load(VBOARD_FIRMWARE);
    return b;
}

// The server and its run loop, for the whole session (never torn down: the process ends).
int serverPort() {
    static const int port = [] {
        auto* server = new vboard::LiveServer(demoBoard, vboard::BoardFaults{});
        const int p = server->listen("127.0.0.1", 0);
        std::thread([server] { server->run(); }).detach();
        return p;
    }();
    return port;
}

// Sends `bytes` on a new connection and reads the answer. httplib answers only a client
// that still has its write side open, and waits out its read timeout on a request cut
// short; so with `hurry` the write side is shut once no answer has come for a moment,
// which ends a request the server is still waiting on. Reading stops when the server
// closes, when it falls quiet after answering, or when the time is up.
std::string exchange(const std::string& bytes, Clock::duration time, bool hurry) {
    const auto start = Clock::now(), deadline = start + time;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail("no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(serverPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto wait = [&](short events, Clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(until, deadline) - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, static_cast<int>(left)) > 0;
    };
    std::string got;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) fail("cannot connect");
    size_t sent = 0;
    // A server that stops reading (the event stream, a request it refused) takes no more.
    while (sent < bytes.size() && wait(POLLOUT, deadline)) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    bool shut = false;
    for (;;) {
        if (!wait(POLLIN, Clock::now() + kQuiet)) {
            if ((hurry && !got.empty()) || Clock::now() >= deadline) break;
            if (hurry && !shut) ::shutdown(fd, SHUT_WR);
            shut = true;
            continue;
        }
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

const std::string kState = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::string post(const std::string& path) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vboard: 1\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::string answer = exchange(std::string(reinterpret_cast<const char*>(data), size), kInputTime, true);
    // No answer grants another page anything; a refusal quotes the request escaped.
    if (has(answer, "\r\nAccess-Control-")) fail("an answer grants CORS:\n" + answer.substr(0, 2000));
    const size_t body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 4", 0) == 0 && !has(answer.substr(0, body), "Content-Encoding:")) {
        const std::string text = body == std::string::npos ? "" : answer.substr(body + 4);
        // CR LF frame the parts of a reply to a Range request.
        if (std::any_of(text.begin(), text.end(),
                        [](char c) { return (c >= 0 && c < 0x20 && c != '\n' && c != '\r') || c == 0x7F; }))
            fail("a refusal echoes a control character:\n" + answer.substr(0, 2000));
    }

    const std::string state = exchange(kState, kStateTime, false);
    if (state.rfind("HTTP/1.1 200", 0) != 0 || !has(state, "\"state\":")) fail("no state after the input:\n" + state);

    // Back to a running board at real time with no faults. The controls wait for the run
    // loop, which may still be busy with the input's own (a step looks for up to 3 s);
    // they are carried out even after the harness has stopped listening.
    std::string undo;
    for (const char* f : {"no-osc-in", "pll-never-locks", "switch-never-confirmed", "spi-stuck"})
        if (has(state, std::string("\"") + f + "\":true")) undo += post(std::string("/api/fault?name=") + f + "&on=0");
    if (!has(state, "\"state\":\"running\"") && !has(state, "\"state\":\"paused\"")) undo += post("/api/reset");
    if (!has(state, "\"state\":\"running\"")) undo += post("/api/run");
    if (!has(state, "\"speed\":\"realtime\"")) undo += post("/api/speed?to=realtime");
    if (!undo.empty()) (void)exchange(undo, kInputTime, true);
    return 0;
}
