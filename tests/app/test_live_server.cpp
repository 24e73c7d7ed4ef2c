// The live view's server through real sockets on 127.0.0.1: bad requests, requests from
// other pages, requests over its caps, clients that come and go, and the controls, with
// the demo image running on the board meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Board.h"
#include "Reference.h"
#include "app/LiveServer.h"

namespace vboard {
namespace {

using namespace std::chrono_literals;

const std::string kImage = std::string(IMAGE_DIR) + "/firmware.elf";

std::unique_ptr<Board> demoBoard(const BoardFaults& faults) {
    BoardSettings s;
    s.faults = faults;
    auto b = std::make_unique<Board>(s);
    b->load(kImage);
    return b;
}

uint64_t number(const std::string& json, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":(\\d+)"))) return UINT64_MAX;
    return std::stoull(m[1]);
}

std::string text(const std::string& json, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "<none>";
    return m[1];
}

// The headers a control from the page's own script carries without an Origin.
const httplib::Headers kControl = {{"X-Vboard", "1"}};

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect to the live view");
    return fd;
}

// An answer as it came over the socket.
struct Reply {
    int status = 0;
    std::string head, body;
    size_t sent = 0;  // bytes of the request the server took before it answered and closed
};

// `request` down a fresh connection, sent while the answer is read: a server that answers
// early and closes takes no more of it. The connection ends when the server closes it.
Reply roundTrip(int port, const std::string& request) {
    const int fd = connectTo(port);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    Reply r;
    std::string got;
    const auto guard = std::chrono::steady_clock::now() + 60s;  // only against a hang
    for (bool open = true; open && std::chrono::steady_clock::now() < guard;) {
        pollfd p{fd, static_cast<short>(POLLIN | (r.sent < request.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, request.data() + r.sent, std::min<size_t>(request.size() - r.sent, 1 << 20), MSG_NOSIGNAL);
            if (n > 0) r.sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            open = n > 0;
        }
    }
    ::close(fd);
    const size_t end = got.find("\r\n\r\n");
    r.head = got.substr(0, end);
    r.body = end == std::string::npos ? "" : got.substr(end + 4);
    if (got.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(got.substr(9, 3));
    return r;
}

// A server with its run loop on a thread of its own, as vboard runs it on the main thread.
class LiveTest : public ::testing::Test {
protected:
    void start(LiveSettings settings = {}, LiveServer::BoardFactory factory = demoBoard) {
        server = std::make_unique<LiveServer>(std::move(factory), BoardFaults{}, settings);
        port = server->listen("127.0.0.1", 0);
        loop = std::thread([this] { server->run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(60, 0);
    }
    void TearDown() override {
        if (server) server->stop();
        if (loop.joinable()) loop.join();
    }
    std::string state() {
        auto r = client->Get("/api/state");
        EXPECT_TRUE(r) << "no answer from the server: " << httplib::to_string(r.error());
        return r ? r->body : "";
    }
    std::string post(const std::string& path) {
        auto r = client->Post(path.c_str(), kControl, "", "application/json");
        EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
        return r ? r->body : "";
    }
    // Waits for `what`, a condition on the state. Fails at once with the reason when the
    // server does not answer, the run is no longer running (halted or paused), or device
    // time has passed `by` without it; the wall-clock deadline only guards against a hang.
    std::string waitFor(const std::string& what, const std::function<bool(const std::string&)>& ok, Picos by) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        std::string s;
        while (std::chrono::steady_clock::now() < end) {
            auto r = client->Get("/api/state");
            if (!r) {
                ADD_FAILURE() << what << ": no answer from the server: " << httplib::to_string(r.error());
                return "";
            }
            s = r->body;
            if (ok(s)) return s;
            if (text(s, "state") != "running") {
                ADD_FAILURE() << what << ": the run is " << text(s, "state") << "; last state " << s;
                return s;
            }
            if (number(s, "time") > by) {
                ADD_FAILURE() << what << ": not by " << double(by) / kPicosPerSecond << " s of device time; last state "
                              << s;
                return s;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << what << ": not after 60 s of wall time; last state " << s;
        return s;
    }

    std::unique_ptr<LiveServer> server;
    std::thread loop;
    int port = 0;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(LiveTest, BadRequestsAreAnsweredAndTheRunGoesOn) {
    start();
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* starts;
    };
    const Case cases[] = {
        {"GET", "/nope", 404, "not found: GET /nope"},
        {"POST", "/api/fly", 404, "not found"},
        {"GET", "/api/pause", 404, "not found"},
        {"POST", "/api/speed?to=fast", 400, "bad request: speed wants"},
        {"POST", "/api/speed", 400, "bad request: speed wants"},
        {"POST", "/api/fault?name=bogus", 400, "bad request: no fault 'bogus'"},
        {"POST", "/api/fault", 400, "bad request: no fault ''"},
        {"POST", "/api/fault?name=spi-stuck&on=2", 400, "bad request: on wants 0 or 1"},
        {"POST", "/api/fault?name=irq&irq=99", 400, "bad request: irq wants"},
        {"POST", "/api/fault?name=irq&irq=3x", 400, "bad request: irq wants"},
        // The whole text a number: no sign, space or suffix.
        {"POST", "/api/fault?name=irq&irq=%2B5", 400, "bad request: irq wants a device interrupt number 0-42, not '+5'"},
        {"POST", "/api/fault?name=irq&irq=%205", 400, "bad request: irq wants a device interrupt number 0-42, not ' 5'"},
        {"POST", "/api/fault?name=irq&irq=-0", 400, "bad request: irq wants a device interrupt number 0-42, not '-0'"},
        {"POST", "/api/fault?name=irq&irq=5abc", 400, "bad request: irq wants a device interrupt number 0-42, not '5abc'"},
        {"POST", "/api/fault?name=irq&irq=", 400, "bad request: irq wants a device interrupt number 0-42, not ''"},
        {"POST", "/api/fault?name=irq&irq=4294967301", 400, "bad request: irq wants"},
        // What is quoted from the request comes back escaped.
        {"POST", "/api/speed?to=a%00b%0Ac", 400, "bad request: speed wants to=realtime, to=10x or to=max, not 'a\\x00b\\x0Ac'"},
        {"POST", "/api/fault?name=%1B%5B2J", 400, "bad request: no fault '\\x1B[2J'"},
        {"GET", "/x%00%7F", 404, "not found: GET /x\\x00\\x7F"},
        {"POST", "/api/run?now=1", 400, "bad request: /api/run takes no parameters"},
        {"POST", "/api/uart", 400, "bad request: uart wants n=1, n=2 or n=3, not ''"},
        {"POST", "/api/uart?n=4", 400, "bad request: uart wants n=1, n=2 or n=3, not '4'"},
        {"POST", "/api/uart?n=1", 400, "bad request: uart wants the bytes to send in the body"},
        {"GET", "/api/uart?n=1", 404, "not found"},
    };
    const uint64_t before = number(state(), "time");
    auto flood = client->Post("/api/uart?n=1", kControl, std::string(64 * 1024 + 1, 'x'), "application/octet-stream");
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->status, 413);
    EXPECT_EQ(flood->body, "request body over 65536 bytes\n");
    for (const Case& c : cases) {
        auto r = std::string(c.method) == "GET" ? client->Get(c.path) : client->Post(c.path, kControl, "", "application/json");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r->body.rfind(c.starts, 0), 0u) << c.path << ": " << r->body;
        EXPECT_EQ(r->body.back(), '\n') << "one line of text";
        EXPECT_EQ(r->body.find('\n'), r->body.size() - 1) << "one line of text";
        EXPECT_EQ(r->body.find('\0'), std::string::npos) << c.path;
    }
    const std::string after = waitFor(
        "device time to go on", [&](const std::string& s) { return number(s, "time") > before; },
        before + kPicosPerSecond);
    EXPECT_EQ(text(after, "state"), "running");
    EXPECT_EQ(text(after, "speed"), "realtime") << "no bad request changed the speed";
}

// Every byte that reaches the panel, as a fresh event stream hands them out from the start.
// `first` gets the stream's first event's name.
std::vector<uint8_t> streamedBytes(int port, size_t want, std::string* first = nullptr) {
    std::vector<uint8_t> values;
    std::string buffer;
    httplib::Client c("127.0.0.1", port);
    c.Get("/events", [&](const char* data, size_t n) {
        buffer.append(data, n);
        size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
            const std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            if (first && first->empty()) *first = event.substr(0, event.find('\n'));
            // A start afresh: the same run from a window of its record, or a reset.
            if (event.rfind("event: reset", 0) == 0 || event.rfind("event: window", 0) == 0) values.clear();
            // Plain searches: std::regex recurses per character and overflows on base64.
            const size_t at = event.find("\"bytes\":{\"from\":");
            if (at == std::string::npos) continue;
            values.resize(std::stoul(event.substr(at + 16)));
            const size_t v = event.find("\"value\":\"", at) + 9;
            const std::string b64 = event.substr(v, event.find('"', v) - v);
            static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            uint32_t acc = 0;
            int bits = 0;
            for (char ch : b64) {
                if (ch == '=') break;
                acc = (acc << 6) | static_cast<uint32_t>(a.find(ch));
                if ((bits += 6) >= 8) values.push_back(static_cast<uint8_t>(acc >> (bits -= 8)));
            }
        }
        return values.size() < want;  // false: hang up mid-stream
    });
    return values;
}

TEST_F(LiveTest, ClientsThatComeAndGoLeaveTheRunUndisturbed) {
    LiveSettings fast;
    fast.speed = Speed::Max;
    start(fast);
    std::vector<std::thread> readers;
    std::atomic<int> hungUp{0};
    // Many tabs, each dropping out after a different number of bytes.
    for (int i = 0; i < 24; ++i)
        readers.emplace_back([&, i] {
            streamedBytes(port, 20 + 50 * i);
            ++hungUp;
        });
    // One that sends half a request and closes, and one that reads a little and vanishes.
    for (const char* request : {"GET /even", "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_GT(::send(fd, request, std::strlen(request), 0), 0);
        char buf[64];
        if (std::strlen(request) > 12) {
            ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
        }
        ::close(fd);
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(hungUp, 24);

    const reference::Figures& demo = reference::committed().figures;
    const std::string s = waitFor(
        "the demo to idle", [&](const std::string& st) { return number(st, "time") > demo.idle; },
        demo.idle + kPicosPerSecond);
    EXPECT_EQ(text(s, "state"), "running");
    // The run is the one a board alone makes: the same bytes as the reference's, in order.
    auto alone = demoBoard({});
    alone->run();
    const std::vector<uint8_t> expected = valuesOf(alone->link().bytes());
    ASSERT_EQ(expected.size(), demo.bytes);
    EXPECT_EQ(number(s, "bytes"), demo.bytes);
    EXPECT_EQ(streamedBytes(port, expected.size()), expected);
}

// With one chunk kept, tabs that join once the first are gone start from a window of
// the record, and every tab, new or old, ends with the run's bytes.
TEST_F(LiveTest, TabsThatJoinLateStartFromAWindow) {
    LiveSettings s;
    s.speed = Speed::Max;
    s.keptChunkBytes = 1;
    start(s);
    auto alone = demoBoard({});
    alone->run();
    const std::vector<uint8_t> expected = valuesOf(alone->link().bytes());
    std::thread early([&] { EXPECT_EQ(streamedBytes(port, expected.size()), expected) << "a tab there from the start"; });
    const reference::Figures& demo = reference::committed().figures;
    waitFor("the demo to idle", [&](const std::string& st) { return number(st, "time") > demo.idle; },
            demo.idle + kPicosPerSecond);
    early.join();
    // Each control publishes a chunk: the first ones after the start are gone.
    for (int i = 0; i < 3; ++i) post("/api/speed?to=max");
    for (int tab = 0; tab < 3; ++tab) {
        std::string first;
        EXPECT_EQ(streamedBytes(port, expected.size(), &first), expected) << "tab " << tab;
        EXPECT_EQ(first, "event: window") << "tab " << tab;
        post("/api/speed?to=max");
    }
}

TEST_F(LiveTest, PauseStepResetAndAFault) {
    start();
    waitFor(
        "the first 20 bytes", [](const std::string& s) { return number(s, "bytes") >= 20; }, kPicosPerSecond);
    const std::string paused = post("/api/pause");
    EXPECT_EQ(text(paused, "state"), "paused");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(number(state(), "time"), number(paused, "time")) << "device time moved while paused";

    uint64_t bytes = number(paused, "bytes");
    for (int i = 0; i < 12; ++i) {
        const std::string after = post("/api/step");
        EXPECT_EQ(number(after, "bytes"), bytes + 1) << "step " << i;
        EXPECT_EQ(text(after, "state"), "paused");
        bytes = number(after, "bytes");
    }

    const std::string reset = post("/api/reset");
    EXPECT_EQ(number(reset, "bytes"), 0u);
    EXPECT_EQ(number(reset, "time"), 0u);
    EXPECT_EQ(text(reset, "state"), "paused") << "a reset keeps the run paused";

    // Clean, the second byte follows the first within milliseconds.
    post("/api/step");
    const std::string clean = post("/api/step");
    EXPECT_EQ(number(clean, "bytes"), 2u);
    EXPECT_LT(number(clean, "time"), 100'000'000'000ULL);

    // SPI BSY stuck after the first frame: the fault resets the board into it, and the
    // firmware's SPI time-out holds its bytes back: the demo's last byte comes seconds later.
    const std::string faulted = post("/api/fault?name=spi-stuck&on=1");
    EXPECT_NE(faulted.find("\"spi-stuck\":true"), std::string::npos);
    EXPECT_EQ(number(faulted, "bytes"), 0u) << "the fault starts from power-on";
    EXPECT_EQ(number(post("/api/step"), "bytes"), 1u);
    post("/api/speed?to=max");
    post("/api/run");
    const reference::Figures& demo = reference::committed().figures;
    const std::string done = waitFor(
        "the demo's bytes with SPI stuck", [&](const std::string& st) { return number(st, "bytes") == demo.bytes; },
        demo.idle + 7 * kPicosPerSecond);
    // The 5 s of the time-out.
    EXPECT_GT(number(done, "last"), demo.lastByte + 4 * kPicosPerSecond);
    auto alone = demoBoard({});
    alone->run();
    EXPECT_EQ(*alone->link().lastByteTime(), demo.lastByte);
}

// The usart test image greets, then echoes what comes in on RX: a POST is the terminal.
TEST_F(LiveTest, WhatIsPostedArrivesOnTheUsartsRx) {
    LiveSettings fast;
    fast.speed = Speed::Max;
    start(fast, [](const BoardFaults&) {
        auto b = std::make_unique<Board>();
        b->load(std::string(SIM_TEST_IMAGE_DIR) + "/usart.elf");
        return b;
    });
    waitFor("10 ms of the usart image", [](const std::string& s) { return number(s, "time") > 10 * kPicosPerMillisecond; },
            kPicosPerSecond);
    auto r = client->Post("/api/uart?n=1", kControl, "ab.", "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // The page's stream carries the echo and the image's goodbye as USART1's lines.
    std::string buffer;
    bool seen = false;
    const auto end = std::chrono::steady_clock::now() + 60s;  // only a guard against a hang
    httplib::Client c("127.0.0.1", port);
    c.Get("/events", [&](const char* data, size_t n) {
        buffer.append(data, n);
        seen = buffer.find(R"(,"ab."],[)") != std::string::npos && buffer.find(R"(,"bye"])") != std::string::npos;
        return !seen && std::chrono::steady_clock::now() < end;
    });
    EXPECT_TRUE(seen) << buffer.substr(0, 2000);
}


// No answer, refused or not, grants another page anything.
void expectNoCorsGrant(const Reply& r, const std::string& what) {
    EXPECT_EQ(r.head.find("Access-Control-"), std::string::npos) << what << ":\n" << r.head;
}

// A paused board, whose state moves only by a control: what a refused request would have
// changed shows in the state.
class LiveGateTest : public LiveTest {
protected:
    void SetUp() override {
        LiveSettings paused;
        paused.paused = true;
        start(paused);
        // Something to lose: a few bytes stepped, not the power-on state.
        for (int i = 0; i < 3; ++i) post("/api/step");
    }
    std::string request(const std::string& method, const std::string& path, const std::string& headers) {
        return method + " " + path + " HTTP/1.1\r\n" + headers + "Content-Length: 0\r\n\r\n";
    }
    std::string host() { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
};

TEST_F(LiveGateTest, RequestsNotFromItsOwnPageChangeNothing) {
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string marked = "X-Vboard: 1\r\n";
    const std::string other = std::to_string(port + 1);
    struct Case {
        std::string what, method, path, headers;
        int status;
        std::string starts;
    };
    const Case cases[] = {
        // DNS rebinding: a page at evil.example whose name now leads to 127.0.0.1.
        {"a foreign Host", "GET", "/api/state", "Host: evil.example:" + std::to_string(port) + "\r\n", 421,
         "misdirected request: this is the live view at 127.0.0.1:" + std::to_string(port) + ", not 'evil.example:"},
        {"the page from a foreign Host", "GET", "/", "Host: evil.example\r\n", 421, "misdirected request"},
        {"another port in Host", "GET", "/api/state", "Host: 127.0.0.1:" + other + "\r\n", 421, "misdirected request"},
        {"a name that only starts like ours", "GET", "/api/state", "Host: localhost.evil.example\r\n", 421,
         "misdirected request"},
        {"no Host", "GET", "/api/state", "", 421, "misdirected request: this is the live view at 127.0.0.1:"},
        {"a reset for a foreign Host and Origin", "POST", "/api/reset",
         "Host: evil.example\r\nOrigin: http://evil.example\r\n" + json, 421, "misdirected request"},
        {"a pause from another origin", "POST", "/api/pause", host() + "Origin: http://evil.example\r\n" + json, 403,
         "forbidden: a request from another page's origin 'http://evil.example'"},
        {"a reset from another origin, marked", "POST", "/api/reset",
         host() + "Origin: http://evil.example\r\n" + marked + json, 403, "forbidden: a request from another page's"},
        {"a control from a sandboxed page", "POST", "/api/run", host() + "Origin: null\r\n" + json, 403,
         "forbidden: a request from another page's origin 'null'"},
        {"a control from another port of ours", "POST", "/api/speed?to=max",
         host() + "Origin: http://127.0.0.1:" + other + "\r\n" + json, 403, "forbidden"},
        {"a control over https", "POST", "/api/run", host() + "Origin: https://127.0.0.1:" + std::to_string(port) + "\r\n" + json,
         403, "forbidden"},
        {"a control with neither Origin nor mark", "POST", "/api/run", host() + json, 403,
         "forbidden: a control without the page's Origin needs the header X-Vboard: 1"},
        {"a control marked other than 1", "POST", "/api/run", host() + "X-Vboard: yes\r\n" + json, 403, "forbidden"},
        // What a form or a fetch may send with no preflight.
        {"a control as text/plain", "POST", "/api/run", host() + own + "Content-Type: text/plain\r\n", 415,
         "unsupported media type: a control is sent as application/json or application/octet-stream, not 'text/plain'"},
        {"a control as a form", "POST", "/api/fault?name=nmi", host() + own + "Content-Type: application/x-www-form-urlencoded\r\n",
         415, "unsupported media type"},
        {"a control as multipart", "POST", "/api/reset", host() + marked + "Content-Type: multipart/form-data; boundary=x\r\n",
         415, "unsupported media type"},
        {"a control without a type", "POST", "/api/fault?name=no-osc-in", host() + marked, 415,
         "unsupported media type: a control is sent as application/json or application/octet-stream, not ''"},
        {"a preflight from another origin", "OPTIONS", "/api/pause",
         host() + "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-vboard\r\n",
         403, "forbidden"},
        {"the state read by another origin", "GET", "/api/state", host() + "Origin: http://evil.example\r\n", 403, "forbidden"},
        {"the event stream for another origin", "GET", "/events", host() + "Origin: http://evil.example\r\n", 403, "forbidden"},
    };
    const std::string before = state();
    for (const Case& c : cases) {
        const Reply r = roundTrip(port, request(c.method, c.path, c.headers));
        EXPECT_EQ(r.status, c.status) << c.what << ":\n" << r.head;
        EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << c.what << ": " << r.body;
        EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << c.what << ": one line of text";
        expectNoCorsGrant(r, c.what);
        EXPECT_EQ(state(), before) << c.what << " changed the board";
    }
}

// The page's own requests, however the browser names the server, and a tool's.
TEST_F(LiveGateTest, ItsOwnPageIsServed) {
    const std::string p = std::to_string(port);
    struct Case {
        std::string what, method, path, headers, wants;
    };
    const Case cases[] = {
        {"the page", "GET", "/", host(), "<!DOCTYPE html>"},
        {"the page by name", "GET", "/", "Host: localhost:" + p + "\r\n", "<!DOCTYPE html>"},
        {"the state by IPv6 loopback", "GET", "/api/state", "Host: [::1]:" + p + "\r\n", "{\"state\":"},
        {"the state without a port", "GET", "/api/state", "Host: 127.0.0.1\r\n", "{\"state\":"},
        {"a name in capitals", "GET", "/api/state", "Host: LocalHost:" + p + "\r\n", "{\"state\":"},
        {"the state with the page's Origin", "GET", "/api/state", host() + "Origin: http://127.0.0.1:" + p + "\r\n",
         "{\"state\":"},
        {"a control with the page's Origin", "POST", "/api/speed?to=10x",
         "Host: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\nContent-Type: application/json\r\n",
         "\"speed\":\"10x\""},
        {"a control marked, from a tool", "POST", "/api/speed?to=max",
         host() + "X-Vboard: 1\r\nContent-Type: application/json; charset=utf-8\r\n", "\"speed\":\"max\""},
        {"a USART's bytes", "POST", "/api/uart?n=2", host() + "X-Vboard: 1\r\nContent-Type: application/octet-stream\r\n",
         "{\"state\":"},
    };
    for (const Case& c : cases) {
        std::string req = request(c.method, c.path, c.headers);
        if (c.path.rfind("/api/uart", 0) == 0) req.replace(req.find("Content-Length: 0"), 17, "Content-Length: 2").append("hi");
        const Reply r = roundTrip(port, req);
        EXPECT_EQ(r.status, 200) << c.what << ":\n" << r.head << "\n" << r.body;
        EXPECT_NE(r.body.find(c.wants), std::string::npos) << c.what << ": " << r.body.substr(0, 200);
        expectNoCorsGrant(r, c.what);
    }
}

// A chunked body of `size` bytes in pieces of 4 KB.
std::string chunked(size_t size) {
    std::string out;
    for (size_t at = 0; at < size; at += 4096) {
        const size_t n = std::min<size_t>(4096, size - at);
        char len[16];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        out += len + std::string(n, 'x') + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST_F(LiveGateTest, WhatIsOverACapIsRefusedBeforeItIsHeld) {
    const std::string uart = "POST /api/uart?n=1 HTTP/1.1\r\n" + host() + "X-Vboard: 1\r\nContent-Type: application/octet-stream\r\n";
    std::string manyHeaders, bigHeaders;
    for (size_t i = 0; i < LiveServer::kMaxHeaders; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
    for (int i = 0; i < 40; ++i) bigHeaders += "X-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
    // A client that says 2 GB is coming and sends what the server takes.
    const std::string twoGigabytes(64 << 20, 'x');
    struct Case {
        std::string what, request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"a request line over the cap", "GET /" + std::string(LiveServer::kMaxRequestLine, 'p') + " HTTP/1.1\r\n" + host() + "\r\n",
         414, "request line over 8192 bytes\n"},
        {"a request line that never ends", "GET /" + std::string(4 << 20, 'p'), 414, "request line over 8192 bytes\n"},
        {"a header line over the cap", "GET / HTTP/1.1\r\n" + host() + "X-Big: " + std::string(LiveServer::kMaxHeaderLine, 'a') + "\r\n\r\n",
         431, "a header line over 8192 bytes\n"},
        {"one header line too many", "GET /api/state HTTP/1.1\r\n" + host() + manyHeaders + "\r\n", 431,
         "more than 64 header lines\n"},
        {"headers over their total", "GET /api/state HTTP/1.1\r\n" + host() + bigHeaders + "\r\n", 431,
         "headers over 32768 bytes\n"},
        {"40,000 header lines of 8 KB", "GET / HTTP/1.1\r\n" + host() + std::string(40 << 10, 'h'), 431,
         "a header line over 8192 bytes\n"},
        {"a body over the cap", uart + "Content-Length: 65537\r\n\r\n" + std::string(65537, 'x'), 413,
         "request body over 65536 bytes\n"},
        {"a chunked body over the cap", uart + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1 << 20), 413,
         "request body over 65536 bytes\n"},
        {"a chunked body just over the cap", uart + "Transfer-Encoding: chunked\r\n\r\n" + chunked(65537), 413,
         "request body over 65536 bytes\n"},
        {"a body of 2 GB", uart + "Content-Length: 2147483648\r\n\r\n" + twoGigabytes, 413,
         "request body over 65536 bytes\n"},
        {"a body of 2 GB for the state", "POST /api/state HTTP/1.1\r\n" + host() + "X-Vboard: 1\r\nContent-Type: application/json\r\nContent-Length: 2147483648\r\n\r\n" + twoGigabytes,
         413, "request body over 65536 bytes\n"},
    };
    const std::string before = state();
    for (const Case& c : cases) {
        const Reply r = roundTrip(port, c.request);
        EXPECT_EQ(r.status, c.status) << c.what << ":\n" << r.head;
        EXPECT_EQ(r.body, c.body) << c.what;
        // The server stopped taking the request well before its end: it was not held.
        if (c.request.size() > (16 << 20)) {
            EXPECT_LT(r.sent, c.request.size() / 2) << c.what;
        }
        EXPECT_EQ(state(), before) << c.what << " changed the board";
    }
    // Right at the caps, a request goes through.
    struct Within {
        std::string what, request;
    };
    std::string fewer;
    for (size_t i = 1; i < LiveServer::kMaxHeaders; ++i) fewer += "X-" + std::to_string(i) + ": 1\r\n";
    const Within within[] = {
        {"as many header lines as the cap", "GET /api/state HTTP/1.1\r\n" + host() + fewer + "\r\n"},
        {"a body at the cap", uart + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'x')},
        {"a chunked body at the cap", uart + "Transfer-Encoding: chunked\r\n\r\n" + chunked(65536)},
    };
    for (const Within& c : within) {
        const Reply r = roundTrip(port, c.request);
        EXPECT_EQ(r.status, 200) << c.what << ":\n" << r.head << "\n" << r.body;
    }
}

// Streams beyond the cap are told why; the page, the state and the controls still answer.
TEST_F(LiveGateTest, EventStreamsPastTheCapAreRefusedAndTheRestAnswers) {
    const std::string events = "GET /events HTTP/1.1\r\n" + host() + "\r\n";
    std::vector<int> open;
    auto openStream = [&] {
        const int fd = connectTo(port);
        EXPECT_EQ(::send(fd, events.data(), events.size(), MSG_NOSIGNAL), static_cast<ssize_t>(events.size()));
        char buf[64] = {};
        EXPECT_GT(::recv(fd, buf, sizeof buf - 1, 0), 12) << "no answer to an event stream";
        return std::make_pair(fd, std::string(buf));
    };
    for (int i = 0; i < LiveServer::kMaxStreams; ++i) {
        auto [fd, head] = openStream();
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << "stream " << i << ": " << head;
        open.push_back(fd);
    }
    const Reply refused = roundTrip(port, events);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "the live view already streams to 32 tabs, its most; close one and reload\n");
    // Each of these would wait for a worker if the streams held them all.
    EXPECT_EQ(roundTrip(port, request("GET", "/", host())).status, 200);
    EXPECT_EQ(text(state(), "state"), "paused");
    EXPECT_EQ(text(post("/api/speed?to=max"), "speed"), "max");
    EXPECT_EQ(number(post("/api/step"), "bytes"), 4u);

    // A tab closed frees its place (once the server notices, at the stream's next write).
    ::close(open.back());
    open.pop_back();
    int status = 503;
    const auto guard = std::chrono::steady_clock::now() + 30s;  // only against a hang
    while (status == 503 && std::chrono::steady_clock::now() < guard) {
        auto [fd, head] = openStream();
        status = std::stoi(head.substr(9, 3));
        if (status == 200) {
            open.push_back(fd);
        } else {
            ::close(fd);
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_EQ(status, 200) << "a closed tab's place was never freed";
    for (const int fd : open) ::close(fd);
}

TEST(LiveServer, APortInUseIsRefused) {
    LiveServer first(demoBoard, BoardFaults{});
    const int port = first.listen("127.0.0.1", 0);
    LiveServer second(demoBoard, BoardFaults{});
    try {
        second.listen("127.0.0.1", port);
        ADD_FAILURE() << "a second live view listens on port " << port;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    }
}

}  // namespace
}  // namespace vboard
