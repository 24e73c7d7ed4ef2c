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

}  // namespace vboard
