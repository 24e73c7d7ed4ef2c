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
    Signal signal;
    int value;  // 0/1 for wires, 0-255 for the byte, -1 for unknown
};

std::string valueText(Signal s, int v) {
    if (s == kByte) return v < 0 ? "bxxxxxxxx " : fmt::format("b{:08b} ", v);
    return v < 0 ? "x" : (v ? "1" : "0");
}

class Timeline {
public:
    void add(Picos t, Signal s, int v) { changes_.push_back({t, changes_.size(), s, v}); }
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

}  // namespace

void writeVcd(const LinkRecorder& record, std::ostream& out) {
    out << "$version vboard link record $end\n"
           "$timescale 1 ps $end\n"
           "$scope module link $end\n";
    const std::array<const char*, kSignals> names = {"RST", "A0", "CS", "SCK", "MOSI", "byte [7:0]"};
    for (int s = 0; s < kSignals; ++s)
        out << "$var wire " << (s == kByte ? 8 : 1) << ' ' << kIds[s] << ' ' << names[s] << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";

    std::array<int, kSignals> current{};
    current[kRst] = record.initial().rst;
    current[kA0] = record.initial().a0;
    current[kCs] = record.initial().cs;
    current[kSck] = record.bytes().empty() ? 0 : record.bytes().front().cpol;
    current[kMosi] = 0;
    current[kByte] = -1;
    out << "#0\n$dumpvars\n";
    for (int s = 0; s < kSignals; ++s) out << valueText(static_cast<Signal>(s), current[s]) << kIds[s] << '\n';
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
        out << valueText(c.signal, c.value) << kIds[c.signal] << '\n';
    }
}

}  // namespace vboard
