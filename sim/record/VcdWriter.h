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
// VcdStream writes the dump as the events come, holding only the changes that a later
// event could still precede: a frame is reported when it ends, so nothing earlier than
// the end of the last frame can come any more.
#pragma once

#include <array>
#include <ostream>
#include <vector>

#include "record/LinkRecorder.h"
#include "record/UartLog.h"

namespace vboard {

class VcdStream : public LinkSink {
public:
    VcdStream(std::ostream& out, LinkLevels initial);
    void line(const LineEvent& e) override;
    void byte(const ByteEvent& b) override;
    // Writes what is held; the stream takes no events after it.
    void finish();

    enum Signal : uint8_t { kRst, kA0, kCs, kSck, kMosi, kByte, kSignals };
    struct Change {
        Picos time;
        bool frame;  // at one instant the line changes come before the frames' changes
        uint64_t seq;
        Signal signal;
        int value;  // 0/1 for wires, 0-255 for the byte, -1 for unknown
    };

private:
    void add(Picos t, bool frame, Signal s, int v) { held_.push_back({t, frame, seq_++, s, v}); }
    void header(int sckIdle);
    void flushBefore(Picos t);
    void emit(const Change& c);

    std::ostream& out_;
    LinkLevels initial_;
    bool started_ = false;
    bool finished_ = false;
    std::vector<Change> held_;
    uint64_t seq_ = 0;
    std::array<int, kSignals> current_{};
    Picos shown_ = 0;
};

void writeVcd(const LinkRecorder& record, std::ostream& out);
// With the TX wires of the ports that talked; without any, the same as the stream.
void writeVcd(const LinkRecorder& record, const std::vector<const UartRecorder*>& uarts, std::ostream& out);

}  // namespace vboard
