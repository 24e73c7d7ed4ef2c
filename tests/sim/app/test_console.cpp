// `vboard` with a USART console on a real TCP socket: the usart image greets, echoes
// what a client sends, and the run ends once the image has switched its receiver off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "CoreFixture.h"
#include "app/Console.h"

namespace vboard::test {
namespace {

using namespace std::chrono_literals;

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// What the peer sends until `text` is in, or `timeout`.
std::string receiveUntil(int s, const std::string& text, std::chrono::milliseconds timeout) {
    std::string got;
    // One deadline covers the whole call, so a peer that trickles bytes cannot stretch it: each
    // poll gets only the time that is left.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (got.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{s, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        // Zero means the peer has closed, negative an error. Either way what came so far is
        // returned, so the caller's comparison shows the partial text.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(Console, TcpClientTypesToTheImageAndReadsItsEcho) {
    // The process id in the name keeps runs going on at the same time out of each other's
    // directory.
    const auto out = std::filesystem::temp_directory_path() / ("vboard-console-" + std::to_string(getpid()));
    std::filesystem::create_directories(out);
    ChildProcess vboard({VBOARD_PATH, testImagePath("usart.elf"), "--terminal", "none", "--out", out.string(), "--uart1",
                  "tcp:0"});
    // With tcp:0 the port number is known only once the program runs, so it is read from the
    // digits that follow this text in its output.
    const std::string announce = "uart1            tcp 127.0.0.1:";
    ASSERT_TRUE(vboard.readUntil(announce, 10s)) << vboard.output();
    // Waiting for the greeting before connecting means that it has gone by when the client
    // attaches, which is why the client's expected text below starts at its own echo.
    ASSERT_TRUE(vboard.readUntil("hello\r\n", 10s)) << vboard.output();
    const int port = std::atoi(vboard.output().c_str() + vboard.output().find(announce) + announce.size());

    const int client = connectTo(port);
    ASSERT_GE(client, 0);
    // A second client is turned away while the first is attached.
    const int second = connectTo(port);
    // Being turned away shows as a line of text on a connection that was accepted, not as a failed
    // connect.
    ASSERT_GE(second, 0);
    EXPECT_EQ(receiveUntil(second, "\n", 10s), "another client is attached to this port\r\n");
    close(second);

    // Only these three characters are typed. The line ending and "bye" that the client then reads
    // come from the image.
    const std::string typed = "hi.";
    ASSERT_EQ(send(client, typed.data(), typed.size(), 0), static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(receiveUntil(client, "bye\r\n", 10s), "hi.\r\nbye\r\n");
    close(client);

    EXPECT_EQ(vboard.wait(10s), 0) << vboard.output();
    EXPECT_NE(vboard.output().find("hello\r\nhi.\r\nbye\r\n"), std::string::npos) << vboard.output();
    EXPECT_NE(vboard.output().find("uart1.log"), std::string::npos) << vboard.output();
    std::ifstream log(out / "uart1.log");
    std::stringstream text;
    text << log.rdbuf();
    // The log holds one line per line of output, with a time in front and the carriage return
    // dropped, unlike the raw text on the terminal.
    EXPECT_NE(text.str().find(" ms  hello\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" ms  hi.\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" ms  bye\n"), std::string::npos) << text.str();
    std::filesystem::remove_all(out);
}

// What a client sends stays in the socket until the line can take it: each poll reads
// at most what it is allowed, in order, and nothing for a port that takes nothing.
TEST(Console, AClientIsReadOnlyAsFastAsTheLineTakesIt) {
    std::ostringstream terminal, info;
    Console console(terminal, info, true);
    console.attach(parseConsole(2, "tcp:0"));
    const std::string where = console.where(2);
    const int client = connectTo(std::atoi(where.c_str() + where.find(':') + 1));
    ASSERT_GE(client, 0);
    std::string sent;
    // Counting numbers make a lost, repeated or reordered piece show up in the comparison. The
    // loop ends at 100004 bytes, after "18518,".
    for (int i = 0; sent.size() < 100000; ++i) sent += std::to_string(i) + ",";
    ASSERT_EQ(send(client, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    std::string got;
    size_t polls = 0, room = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < end) {
        // The callback captures room by reference, so each poll sees the value set at the end of
        // the previous round. The first poll is allowed nothing.
        for (const auto& [port, bytes] : console.poll([&room](int port) { return port == 2 ? room : 0; })) {
            EXPECT_EQ(port, 2);
            EXPECT_LE(bytes.size(), room);
            got.append(bytes.begin(), bytes.end());
        }
        ++polls;
        room = polls % 2 ? 1000 : 0;  // every other look the line is full
        console.wait(1ms, [](int) { return true; });
    }
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two texts of 100 KB.
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    // At 1000 bytes on every second poll, 100004 bytes need 101 reads and so at least 202 polls;
    // the bound works out at 200. Fewer polls would mean that a read took more than its allowance.
    EXPECT_GE(polls, 2 * sent.size() / 1000);
    close(client);
}

UartFrame character(char c) {
    UartFrame f;
    f.value = static_cast<uint8_t>(c);
    return f;
}

// Hands the console one finished frame per character, as if the port's transmitter had just sent
// the text.
void type(Console& console, int port, const std::string& text) {
    for (char c : text) console.frameSent(port, character(c));
}

TEST(Console, OnePortTalksPlainAndTwoTalkWithAPrefixPerLine) {
    std::ostringstream terminal, info;
    {
        Console console(terminal, info, false);
        type(console, 2, "boot\nprompt> ");
        EXPECT_EQ(terminal.str(), "boot\nprompt> ") << "a lone port's output is passed as it comes";
        // The prompt of port 2 is still an open line here. A second port speaking ends that line
        // first, and from then on each line carries its port's prefix, port 2's included.
        type(console, 1, "one\n");
        type(console, 2, "x\n");
        type(console, 1, "partial");
        // Port 1 has left "partial" open, so this text must start on a new line and not run on
        // behind it.
        type(console, 3, "three");
        UartFrame brk;
        brk.kind = UartFrame::Kind::Break;
        // A break is not a character: the expected text shows nothing for it after "three".
        console.frameSent(3, brk);
    }
    EXPECT_EQ(terminal.str(),
              "boot\nprompt> \nuart1| one\nuart2| x\nuart1| partial\nuart3| three\n");
    EXPECT_TRUE(info.str().empty());

    std::ostringstream quiet;
    {
        // The last argument, true here, keeps port output off the terminal altogether.
        Console console(quiet, info, true);
        type(console, 1, "hidden\n");
    }
    EXPECT_TRUE(quiet.str().empty());
}

// The value carries up to four characters, lowest byte first, and size says how many count: 'h' |
// 'i' << 8 is 0x6968, which with size 2 comes out as "hi".
ItmPacket packet(int port, uint32_t value, uint8_t size) {
    ItmPacket p;
    p.port = static_cast<uint8_t>(port);
    p.value = value;
    p.size = size;
    return p;
}

TEST(Console, ItmPortsAreStreamsBesideTheUsarts) {
    std::ostringstream terminal, info;
    {
        // The inner scope destroys the console before the final comparison. That ends the line
        // still open, which is where the newline after the last "z" comes from.
        Console console(terminal, info, false);
        console.itmSent(packet(0, 'h' | 'i' << 8, 2));
        console.itmSent(packet(0, '\n', 1));
        EXPECT_EQ(terminal.str(), "hi\n") << "port 0 alone talks plain";
        // A second stream starts the prefixes, whether it is an ITM port or a USART. Port 0, plain
        // until now, gets one as well when it next speaks.
        console.itmSent(packet(5, 'a' | 'b' << 8 | 'c' << 16 | '\n' << 24, 4));
        type(console, 1, "u");
        console.itmSent(packet(0, 'z', 1));
    }
    EXPECT_EQ(terminal.str(), "hi\nitm5| abc\nuart1| u\nitm0| z\n");
    std::ostringstream quiet;
    {
        Console console(quiet, info, true);
        console.itmSent(packet(0, 'q', 1));
    }
    EXPECT_TRUE(quiet.str().empty());
}

TEST(Console, SourcesAreStdioPtyOrATcpPort) {
    struct Case {
        const char* text;
        bool valid;
        ConsoleSetting::Kind kind;
        uint16_t port;
    };
    // Port 0 is valid and leaves the choice to the system. 70000 does not fit the 16-bit port and
    // must be refused, not wrapped to 4464; in "12x" the leading digits must not be enough.
    const std::vector<Case> cases = {
        {"stdio", true, ConsoleSetting::Kind::Stdio, 0}, {"pty", true, ConsoleSetting::Kind::Pty, 0},
        {"tcp:5000", true, ConsoleSetting::Kind::Tcp, 5000}, {"tcp:0", true, ConsoleSetting::Kind::Tcp, 0},
        {"tcp:", false, {}, 0}, {"tcp:70000", false, {}, 0}, {"tcp:12x", false, {}, 0},
        {"serial", false, {}, 0}, {"", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.valid) {
            EXPECT_THROW(parseConsole(2, c.text), std::invalid_argument);
            continue;
        }
        const ConsoleSetting setting = parseConsole(2, c.text);
        EXPECT_EQ(setting.port, 2);
        EXPECT_EQ(setting.kind, c.kind);
        EXPECT_EQ(setting.tcpPort, c.port);
    }
}

}  // namespace
}  // namespace vboard::test
