#include "record/VcdWriter.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vboard {

namespace {

enum Signal : uint8_t { kRst, kA0, kCs, kSck, kMosi, kByte, kSignals };

constexpr std::array<const char*, kSignals> kIds = {"!", "\"", "#", "$", "%", "&"};

struct Change {
    Picos time;
    size_t seq;  // keeps the order of changes at the same instant
    int signal;  // a Signal, or kSignals + i for the i-th USART TX wire
    int value;   // 0/1 for wires, 0-255 for the byte, -1 for unknown
};

std::string valueText(int s, int v) {
    if (s == kByte) return v < 0 ? "bxxxxxxxx " : fmt::format("b{:08b} ", v);
    return v < 0 ? "x" : (v ? "1" : "0");
}

class Timeline {
public:
    void add(Picos t, int s, int v) { changes_.push_back({t, changes_.size(), s, v}); }
    void sort() {
        std::sort(changes_.begin(), changes_.end(),
                  [](const Change& a, const Change& b) { return a.time != b.time ? a.time < b.time : a.seq < b.seq; });
    }
    const std::vector<Change>& changes() const { return changes_; }

private:
    std::vector<Change> changes_;
};

Picos halfPeriods(unsigned k, uint32_t sckHz) { return k * kPicosPerSecond / (2ULL * sckHz); }

void addFrame(Timeline& tl, const ByteEvent& b) {
    tl.add(b.startPicos, kByte, b.value);
    if (b.sckHz == 0) return;
    const int active = b.cpol ? 0 : 1, idle = b.cpol ? 1 : 0;
    for (unsigned k = 0; k < 8; ++k) {
        const int bit = (b.value >> (7 - k)) & 1;
        const Picos period = b.startPicos + halfPeriods(2 * k, b.sckHz);
        const Picos middle = b.startPicos + halfPeriods(2 * k + 1, b.sckHz);
        tl.add(period, kMosi, bit);
        if (b.cpha) {
            tl.add(period, kSck, active);
            tl.add(middle, kSck, idle);
        } else {
            tl.add(middle, kSck, active);
            tl.add(b.startPicos + halfPeriods(2 * k + 2, b.sckHz), kSck, idle);
        }
    }
}

Picos bitTime(const UartFrame& f, unsigned k) { return uint64_t{k} * f.brr * kPicosPerSecond / f.pclkHz; }

void addUartFrame(Timeline& tl, int signal, const UartRecord& r) {
    const UartFrame& f = r.frame;
    if (f.pclkHz == 0) return;
    tl.add(r.startPicos, signal, 0);
    if (f.kind == UartFrame::Kind::Data)
        for (unsigned k = 0; k < f.bits; ++k) tl.add(r.startPicos + bitTime(f, k + 1), signal, (f.value >> k) & 1);
    // The stop bits, or for a break its closing high bit.
    tl.add(r.startPicos + bitTime(f, (f.kind == UartFrame::Kind::Data ? 1U : 2U) + f.bits), signal, 1);
}

// The TX wires' ids follow the link's.
std::string uartId(size_t i) { return std::string(1, static_cast<char>('\'' + i)); }

}  // namespace

void writeVcd(const LinkRecorder& record, std::ostream& out) { writeVcd(record, {}, out); }

void writeVcd(const LinkRecorder& record, const std::vector<const UartRecorder*>& uarts, std::ostream& out) {
    out << "$version vboard link record $end\n"
           "$timescale 1 ps $end\n"
           "$scope module link $end\n";
    const std::array<const char*, kSignals> names = {"RST", "A0", "CS", "SCK", "MOSI", "byte [7:0]"};
    for (int s = 0; s < kSignals; ++s)
        out << "$var wire " << (s == kByte ? 8 : 1) << ' ' << kIds[s] << ' ' << names[s] << " $end\n";
    out << "$upscope $end\n";
    if (!uarts.empty()) {
        out << "$scope module uart $end\n";
        for (size_t i = 0; i < uarts.size(); ++i)
            out << "$var wire 1 " << uartId(i) << ' ' << uarts[i]->name() << "_TX $end\n";
        out << "$upscope $end\n";
    }
    out << "$enddefinitions $end\n";

    std::vector<int> current(kSignals + uarts.size(), 1);
    current[kRst] = record.initial().rst;
    current[kA0] = record.initial().a0;
    current[kCs] = record.initial().cs;
    current[kSck] = record.bytes().empty() ? 0 : record.bytes().front().cpol;
    current[kMosi] = 0;
    current[kByte] = -1;
    out << "#0\n$dumpvars\n";
    for (int s = 0; s < kSignals; ++s) out << valueText(s, current[s]) << kIds[s] << '\n';
    for (size_t i = 0; i < uarts.size(); ++i) out << "1" << uartId(i) << '\n';
    out << "$end\n";

    Timeline tl;
    for (const auto& e : record.lines()) {
        switch (e.line) {
            case Line::RST: tl.add(e.picos, kRst, e.level); break;
            case Line::A0: tl.add(e.picos, kA0, e.level); break;
            case Line::CS: tl.add(e.picos, kCs, e.level); break;
            default: break;  // SCK and MOSI come from the frames
        }
    }
    for (const auto& b : record.bytes()) addFrame(tl, b);
    for (size_t i = 0; i < uarts.size(); ++i)
        for (const auto& r : uarts[i]->frames()) addUartFrame(tl, kSignals + static_cast<int>(i), r);
    tl.sort();

    Picos shown = 0;
    for (const auto& c : tl.changes()) {
        // A repeated byte value is still written: each frame shows as a new segment.
        if (current[c.signal] == c.value && c.signal != kByte) continue;
        current[c.signal] = c.value;
        if (c.time != shown) {
            out << '#' << c.time << '\n';
            shown = c.time;
        }
        out << valueText(c.signal, c.value) << (c.signal < kSignals ? std::string(kIds[c.signal]) : uartId(c.signal - kSignals))
            << '\n';
    }
}

}  // namespace vboard
