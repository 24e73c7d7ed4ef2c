// The live view's server through real sockets on 127.0.0.1: bad requests, clients that
// come and go, and the controls, with the demo image running on the board meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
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
        auto r = client->Post(path.c_str(), "", "text/plain");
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
        {"POST", "/api/run?now=1", 400, "bad request: /api/run takes no parameters"},
        {"POST", "/api/uart", 400, "bad request: uart wants n=1, n=2 or n=3, not ''"},
        {"POST", "/api/uart?n=4", 400, "bad request: uart wants n=1, n=2 or n=3, not '4'"},
        {"POST", "/api/uart?n=1", 400, "bad request: uart wants the bytes to send in the body"},
        {"GET", "/api/uart?n=1", 404, "not found"},
    };
    const uint64_t before = number(state(), "time");
    auto flood = client->Post("/api/uart?n=1", std::string(64 * 1024 + 1, 'x'), "application/octet-stream");
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->status, 400);
    EXPECT_EQ(flood->body, "bad request: uart takes at most 65536 bytes at a time, not 65537\n");
    for (const Case& c : cases) {
        auto r = std::string(c.method) == "GET" ? client->Get(c.path) : client->Post(c.path, "", "text/plain");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r->body.rfind(c.starts, 0), 0u) << c.path << ": " << r->body;
        EXPECT_EQ(r->body.back(), '\n') << "one line of text";
        EXPECT_EQ(r->body.find('\n'), r->body.size() - 1) << "one line of text";
    }
    const std::string after = waitFor(
        "device time to go on", [&](const std::string& s) { return number(s, "time") > before; },
        before + kPicosPerSecond);
    EXPECT_EQ(text(after, "state"), "running");
    EXPECT_EQ(text(after, "speed"), "realtime") << "no bad request changed the speed";
}

// Every byte that reaches the panel, as a fresh event stream hands them out from the start.
std::vector<uint8_t> streamedBytes(int port, size_t want) {
    std::vector<uint8_t> values;
    std::string buffer;
    httplib::Client c("127.0.0.1", port);
    c.Get("/events", [&](const char* data, size_t n) {
        buffer.append(data, n);
        size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
            const std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            if (event.rfind("event: reset", 0) == 0) values.clear();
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
    auto r = client->Post("/api/uart?n=1", "ab.", "application/octet-stream");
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

}  // namespace
}  // namespace vboard
