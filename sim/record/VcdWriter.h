// The link record as a Value Change Dump (IEEE 1364) for GTKWave or PulseView:
// 1-bit wires RST, A0, CS, SCK and MOSI and the 8-bit vector "byte", in one scope
// "link", timescale 1 ps.
//
// SCK and MOSI are rebuilt from each frame: eight bits MSB first filling eight SCK
// periods from the frame's start (its `end` is the end of the eighth), period from the
// frame's rate, idle level from CPOL. Each bit goes on MOSI at the start of its period
// and is sampled in its middle: with CPHA 0 the leading SCK edge falls mid-period, with
// CPHA 1 it opens the period and the trailing edge falls mid-period. MOSI keeps the last
// bit after a frame; "byte" takes the frame's value at its start, written again even
// when it repeats, so back-to-back equal bytes stay apart.
// Initial values: the recorder's initial line levels, SCK at the first frame's idle
// level, MOSI 0, byte x.
//
// With USART traces, a second scope "uart" holds one wire per port, USARTn_TX, idle
// high, rebuilt from its frames: the start bit low, the data and parity bits LSB first,
// the stop bits high, each BRR bus clock cycles long; a break low for 10 (11) bits.
//
// VcdStream writes the dump in time order as the events come. Frames are reported when
// they end, so it holds the changes that an event still to come could precede, and
// writes the rest once the board says that nothing earlier can come (`recordedUntil`).
// At one instant line changes come first, then the SPI frames', then each USART's.
// The header goes out with the first SPI frame (SCK's idle level is its CPOL), or once
// more than kMaxHeld changes wait, or at the end; it declares the TX wire of each port
// that has sent a frame by then or is in use (`inUse`). A port that starts sending
// only after it has no wire in the dump (`missed` is told once).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "record/LinkRecorder.h"
#include "record/UartLog.h"

namespace vboard {

// The USART TX wires a dump may carry: wire i is names[i] + "_TX".
struct VcdUarts {
    std::vector<std::string> names;
    std::function<bool(size_t)> inUse;   // declared at the header even though silent so far
    std::function<void(size_t)> missed;  // a frame of a port the header did not declare
};

class VcdStream : public LinkSink {
public:
    // Changes held before the header, or while the board reports nothing as settled;
    // past this many the oldest half is written.
    static constexpr size_t kMaxHeld = 1U << 18;

    // Without `recordedUntil` nothing is written before finish() or the hold is full.
    VcdStream(std::ostream& out, LinkLevels initial, VcdUarts uarts = {},
              std::function<Picos()> recordedUntil = {});
    void line(const LineEvent& e) override;
    void byte(const ByteEvent& b) override;
    // A frame of uarts.names[port], reported when it has ended.
    void uartFrame(size_t port, const UartRecord& r);
    // Nothing earlier than `t` comes any more: writes what comes before it.
    void advance(Picos t);
    // Writes what is held; the stream takes no events after it.
    void finish();

private:
    enum Signal : uint8_t { kRst, kA0, kCs, kSck, kMosi, kByte, kLinkSignals };
    // At one instant: line changes, then the SPI frames' changes, then each USART's.
    enum Source : uint8_t { kLines, kSpi, kFirstUart };
    struct Change {
        Picos time;
        uint64_t seq;  // keeps the order of a source's changes at one instant
        uint8_t source;
        uint8_t signal;  // a Signal, or kLinkSignals + port for a USART TX wire
        int16_t value;   // 0/1 for wires, 0-255 for the byte, -1 for unknown
    };
    struct Later {
        bool operator()(const Change& a, const Change& b) const;
    };

    void add(Picos t, uint8_t source, uint8_t signal, int value);
    void settled(Picos t);
    void header(int sckIdle);
    void write(const Change& c);
    const std::string& idOf(uint8_t signal) const { return ids_[signal]; }

    std::ostream& out_;
    LinkLevels initial_;
    VcdUarts uarts_;
    std::function<Picos()> recordedUntil_;
    bool started_ = false;
    bool finished_ = false;
    std::vector<Change> held_;  // a heap, the earliest change on top
    uint64_t seq_ = 0;
    std::vector<int> current_;
    std::vector<std::string> ids_;
    std::vector<bool> declared_, talked_, missed_;
    Picos shown_ = 0;
};

void writeVcd(const LinkRecorder& record, std::ostream& out);
// With the TX wires of `uarts`; without any, the same as the link's alone.
void writeVcd(const LinkRecorder& record, const std::vector<const UartRecorder*>& uarts, std::ostream& out);

}  // namespace vboard
