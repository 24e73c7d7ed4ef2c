// The packet layer over a socket: what the peer sent before it went still counts, and
// its going is seen in the same read; a peer that does not open as a GDB client is
// foreign; whatever a peer sends, the connection holds one read and one packet at most.
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "debug/Rsp.h"

namespace vboard::debug::testing {
namespace {

std::string frame(const std::string& payload) { return fmt::format("${}#{:02x}", payload, Rsp::checksum(payload)); }

class RspPair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void hangUp() {
        ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

TEST_F(RspPair, APeerThatSendsAndGoesAtOnceIsSeenGoneWithItsPacketKept) {
    send("$g#67$m2000");  // a whole packet, then a broken one
    hangUp();
    Rsp rsp(fds[0], 4096);
    rsp.setNoAck(true);  // nobody is there to read a `+`
    EXPECT_FALSE(rsp.receive());
    EXPECT_TRUE(rsp.hungUp());
    RspEvent e;
    ASSERT_TRUE(rsp.next(e));
    EXPECT_EQ(e.kind, RspEvent::Kind::Packet);
    EXPECT_EQ(e.data, "g");
    EXPECT_FALSE(rsp.next(e));
}

// The first byte decides: what a GDB client opens with, or anything else (an HTTP
// request a web page sent, with packets in its body; telnet's negotiation; a line typed
// into nc), which is parsed no further, packets and all.
TEST_F(RspPair, TheFirstByteTellsAClientFromAForeignPeer) {
    const std::string packets = frame("QStartNoAckMode") + frame("vFlashDone") + frame("D");
    const struct {
        const char* what;
        std::string bytes;
        bool foreign;
    } cases[] = {
        {"GDB's opening ack", "+" + packets, false},
        {"a packet", packets, false},
        {"a refusal", "-" + packets, false},
        {"Ctrl-C", "\x03" + packets, false},
        {"an HTTP POST", "POST / HTTP/1.1\r\nHost: 127.0.0.1:3333\r\nContent-Type: text/plain\r\n\r\n" + packets, true},
        {"an HTTP GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1:3333\r\n\r\n", true},
        {"a header line", "Host: 127.0.0.1:3333\r\n" + packets, true},
        {"telnet's negotiation", "\xff\xfd\x03\xff\xfb\x18" + packets, true},
        {"a typed line", "help\r\n" + packets, true},
        {"a space first", " +" + packets, true},
    };
    for (const auto& c : cases) {
        SetUp();
        send(c.bytes);
        Rsp rsp(fds[0], 4096);
        rsp.setNoAck(true);
        EXPECT_EQ(rsp.receive(), !c.foreign) << c.what;
        EXPECT_EQ(rsp.foreign(), c.foreign) << c.what;
        EXPECT_EQ(rsp.started(), !c.foreign) << c.what;
        int packetsSeen = 0;
        for (RspEvent e; rsp.next(e);) packetsSeen += e.kind == RspEvent::Kind::Packet;
        EXPECT_EQ(packetsSeen, c.foreign ? 0 : 3) << c.what;
        if (c.foreign) {
            EXPECT_EQ(rsp.opening(), c.bytes) << c.what;
        }
        TearDown();
    }
}

// Many megabytes through the socket, read as a server reads (a receive whenever the
// socket is readable, each waiting event taken): the connection never holds more than
// one read (4 KB) and one packet of the packet size, and every packet still comes.
TEST_F(RspPair, WhateverThePeerSendsTheConnectionHoldsOneReadAndOnePacket) {
    constexpr size_t kPacketSize = 4096, kBound = kPacketSize + 4096, kTotal = 24 << 20;
    const std::string small = frame("m20000000,4");
    const std::string tooLong = frame(std::string(kPacketSize + 1, 'a'));
    const struct {
        const char* what;
        std::string opening, unit;  // the stream: the opening, then the unit again and again
        RspEvent::Kind kind;        // of the events each unit makes
        bool eventPerUnit;
    } cases[] = {
        {"stray bytes after an ack", "+", "line noise, no packet ", RspEvent::Kind::Packet, false},
        {"an endless packet", "$", std::string(1000, 'a'), RspEvent::Kind::Packet, false},
        {"packets back to back", "+", small, RspEvent::Kind::Packet, true},
        {"too long packets back to back", "+", tooLong, RspEvent::Kind::TooLong, true},
        {"Ctrl-C after Ctrl-C", "\x03", "\x03", RspEvent::Kind::Interrupt, false},
    };
    for (const auto& c : cases) {
        SetUp();
        std::string block;
        while (block.size() < 65536) block += c.unit;
        const size_t blocks = kTotal / block.size(), units = blocks * (block.size() / c.unit.size());
        std::thread writer([&] {
            send(c.opening);
            for (size_t i = 0; i < blocks; ++i) send(block);
            hangUp();
        });
        Rsp rsp(fds[0], kPacketSize);
        rsp.setNoAck(true);
        size_t peak = 0, events = 0, others = 0;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 10000), 0) << c.what;
            rsp.receive();
            peak = std::max(peak, rsp.buffered());
            for (RspEvent e; rsp.next(e);) (e.kind == c.kind ? events : others) += 1;
            char byte;
            if (rsp.hungUp() && ::recv(fds[0], &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 && !rsp.pending()) break;
        }
        writer.join();
        EXPECT_LE(peak, kBound) << c.what;
        EXPECT_EQ(others, 0U) << c.what;
        if (c.eventPerUnit) {
            EXPECT_EQ(events, units) << c.what;
        } else if (c.kind == RspEvent::Kind::Interrupt) {
            EXPECT_GE(events, 1U) << c.what;  // one halt, however many came together
        } else {
            EXPECT_EQ(events, 0U) << c.what;
        }
        TearDown();
    }
}

}  // namespace
}  // namespace vboard::debug::testing
