#include "record/VcdWriter.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vboard {

namespace {

using Signal = VcdStream::Signal;
constexpr int kSignals = VcdStream::kSignals;

constexpr std::array<const char*, kSignals> kIds = {"!", "\"", "#", "$", "%", "&"};

// Changes held before the first frame (which sets SCK's initial level) or while only
// lines change; past this many the oldest are written.
constexpr size_t kMaxHeld = 1U << 20;

std::string valueText(Signal s, int v) {
    if (s == VcdStream::kByte) return v < 0 ? "bxxxxxxxx " : fmt::format("b{:08b} ", v);
    return v < 0 ? "x" : (v ? "1" : "0");
}

Picos halfPeriods(unsigned k, uint32_t sckHz) { return k * kPicosPerSecond / (2ULL * sckHz); }

bool before(const VcdStream::Change& a, const VcdStream::Change& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.frame != b.frame) return !a.frame;
    return a.seq < b.seq;
}

}  // namespace

namespace {
// The whole record at once, with the USART TX wires in a scope of their own: the ports
// that talked are known only at the end, and a dump declares its wires first.
namespace whole {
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
void write(const LinkRecorder& record, const std::vector<const UartRecorder*>& uarts, std::ostream& out) {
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

}  // namespace whole

}  // namespace

VcdStream::VcdStream(std::ostream& out, LinkLevels initial) : out_(out), initial_(initial) {}

void VcdStream::header(int sckIdle) {
    out_ << "$version vboard link record $end\n"
            "$timescale 1 ps $end\n"
            "$scope module link $end\n";
    const std::array<const char*, kSignals> names = {"RST", "A0", "CS", "SCK", "MOSI", "byte [7:0]"};
    for (int s = 0; s < kSignals; ++s)
        out_ << "$var wire " << (s == kByte ? 8 : 1) << ' ' << kIds[s] << ' ' << names[s] << " $end\n";
    out_ << "$upscope $end\n$enddefinitions $end\n";

    current_[kRst] = initial_.rst;
    current_[kA0] = initial_.a0;
    current_[kCs] = initial_.cs;
    current_[kSck] = sckIdle;
    current_[kMosi] = 0;
    current_[kByte] = -1;
    out_ << "#0\n$dumpvars\n";
    for (int s = 0; s < kSignals; ++s) out_ << valueText(static_cast<Signal>(s), current_[s]) << kIds[s] << '\n';
    out_ << "$end\n";
    started_ = true;
}

void VcdStream::line(const LineEvent& e) {
    if (finished_) return;
    switch (e.line) {
        case Line::RST: add(e.picos, false, kRst, e.level); break;
        case Line::A0: add(e.picos, false, kA0, e.level); break;
        case Line::CS: add(e.picos, false, kCs, e.level); break;
        default: return;  // SCK and MOSI come from the frames
    }
    if (held_.size() > kMaxHeld) {
        if (!started_) header(0);
        flushBefore(held_[held_.size() / 2].time);
    }
}

void VcdStream::byte(const ByteEvent& b) {
    if (finished_) return;
    if (!started_) header(b.cpol);
    add(b.startPicos, true, kByte, b.value);
    if (b.sckHz != 0) {
        const int active = b.cpol ? 0 : 1, idle = b.cpol ? 1 : 0;
        for (unsigned k = 0; k < 8; ++k) {
            const int bit = (b.value >> (7 - k)) & 1;
            const Picos period = b.startPicos + halfPeriods(2 * k, b.sckHz);
            const Picos middle = b.startPicos + halfPeriods(2 * k + 1, b.sckHz);
            add(period, true, kMosi, bit);
            if (b.cpha) {
                add(period, true, kSck, active);
                add(middle, true, kSck, idle);
            } else {
                add(middle, true, kSck, active);
                add(b.startPicos + halfPeriods(2 * k + 2, b.sckHz), true, kSck, idle);
            }
        }
    }
    // Later lines change at or after this frame's end, later frames start there or later.
    flushBefore(b.endPicos);
}

void VcdStream::flushBefore(Picos t) {
    std::sort(held_.begin(), held_.end(), before);
    size_t n = 0;
    while (n < held_.size() && held_[n].time < t) emit(held_[n++]);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
}

void VcdStream::emit(const Change& c) {
    // A repeated byte value is still written: each frame shows as a new segment.
    if (current_[c.signal] == c.value && c.signal != kByte) return;
    current_[c.signal] = c.value;
    // Time never runs backwards in a dump: a late change shows at the last time written.
    const Picos t = std::max(c.time, shown_);
    if (t != shown_) {
        out_ << '#' << t << '\n';
        shown_ = t;
    }
    out_ << valueText(c.signal, c.value) << kIds[c.signal] << '\n';
}

void VcdStream::finish() {
    if (finished_) return;
    if (!started_) header(0);
    std::sort(held_.begin(), held_.end(), before);
    for (const auto& c : held_) emit(c);
    held_.clear();
    finished_ = true;
}

void writeVcd(const LinkRecorder& record, std::ostream& out) {
    VcdStream vcd(out, record.initial());
    replay(record, vcd);
    vcd.finish();
}

void writeVcd(const LinkRecorder& record, const std::vector<const UartRecorder*>& uarts, std::ostream& out) {
    if (uarts.empty())
        writeVcd(record, out);
    else
        whole::write(record, uarts, out);
}

}  // namespace vboard
