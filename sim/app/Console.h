// The USART consoles of `vboard`: where a port's RX comes from (the terminal's standard
// input, a pseudo-terminal that a terminal program opens, or one TCP client on
// 127.0.0.1) and where its TX goes (the terminal, and the same pty or client).
//
// On the terminal, TX shows as it is sent, and so does what the ITM's stimulus ports
// send; once more than one stream has talked, every line carries its prefix ("uart2| ",
// "itm0| "). Everything is non-blocking: the run loop
// polls between slices of device time and injects what the line takes in the next.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "chip/Usart.h"
#include "core/Itm.h"

namespace vboard {

struct ConsoleSetting {
    enum class Kind { Stdio, Pty, Tcp };
    int port = 1;  // 1, 2, 3
    Kind kind = Kind::Stdio;
    uint16_t tcpPort = 0;  // 0: any free port
};

// "stdio", "pty", "tcp:PORT"; throws std::invalid_argument.
ConsoleSetting parseConsole(int port, const std::string& text);

class Console {
public:
    // `terminal` gets the TX of every port unless `quiet`; `info` the lines that say
    // where a pty or socket is.
    Console(std::ostream& terminal, std::ostream& info, bool quiet);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Opens the source; throws std::runtime_error when it cannot.
    void attach(const ConsoleSetting& setting);
    bool attached(int port) const { return sources_[port - 1].kind != Source::None; }
    bool anyAttached() const;
    // More input can still come on this port (standard input not at its end).
    bool open(int port) const;
    // Where the pty or socket is ("/dev/pts/4", "127.0.0.1:5000"); "" for stdio.
    std::string where(int port) const;

    // A frame USARTn sent: to the terminal at once, to a pty or client at the next poll
    // or wait (between slices of device time).
    void frameSent(int port, const UartFrame& frame);
    // A packet an ITM stimulus port sent: its bytes, lowest first, to the terminal.
    void itmSent(const ItmPacket& packet);
    // What arrived, at most `room(port)` bytes for each port: the rest stays in the
    // terminal's, pty's or socket's own buffer, so that a sender goes only as fast as
    // the line takes it.
    std::vector<std::pair<int, std::vector<uint8_t>>> poll(const std::function<size_t(int)>& room);
    // Blocks until input may be there for a port `wanted` says takes it, at most `timeout`.
    void wait(std::chrono::milliseconds timeout, const std::function<bool(int)>& wanted);
    // Ends an open terminal line.
    void finish();

private:
    struct Source {
        enum Kind { None, Stdio, Pty, Tcp } kind = None;
        int fd = -1;        // stdin, pty master, or the connected client
        int slave = -1;     // pty: kept open so that the master reads nothing rather than EIO
        int listener = -1;  // tcp
        bool eof = false;
        std::string where;
        std::string out;  // TX not yet passed to the pty or client
    };
    // TX goes to a pty or client between slices, or once this much waits.
    static constexpr size_t kOutBatch = 4096;
    // The terminal's streams: USART1 to 3, then ITM ports 0 to 31.
    static constexpr int kStreams = 3 + itm::kPorts;
    static constexpr int kItmStream = 3;
    void acceptClient(Source& s);
    void flush(Source& s);
    void writeTerminal(int stream, char c);

    std::ostream& terminal_;
    std::ostream& info_;
    bool quiet_;
    std::array<Source, 3> sources_{};
    std::array<bool, kStreams> talked_{};
    int lastStream_ = -1;
    bool lineOpen_ = false;
    bool termiosSaved_ = false;
    std::array<unsigned char, 64> savedTermios_{};
};

}  // namespace vboard
