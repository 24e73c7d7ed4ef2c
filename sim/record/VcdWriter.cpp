#include "record/VcdWriter.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace vboard {

namespace {

constexpr std::array<const char*, 6> kNames = {"RST", "A0", "CS", "SCK", "MOSI", "byte [7:0]"};

Picos halfPeriods(unsigned k, uint32_t sckHz) { return k * kPicosPerSecond / (2ULL * sckHz); }

Picos bitTime(const UartFrame& f, unsigned k) { return uint64_t{k} * f.brr * kPicosPerSecond / f.pclkHz; }

}  // namespace

bool VcdStream::Later::operator()(const Change& a, const Change& b) const {
    return std::tie(a.time, a.source, a.seq) > std::tie(b.time, b.source, b.seq);
}

VcdStream::VcdStream(std::ostream& out, LinkLevels initial, VcdUarts uarts, std::function<Picos()> recordedUntil)
    : out_(out),
      initial_(initial),
      uarts_(std::move(uarts)),
      recordedUntil_(std::move(recordedUntil)),
      current_(kLinkSignals + uarts_.names.size(), 1),
      ids_(kLinkSignals + uarts_.names.size()),
      declared_(uarts_.names.size()),
      talked_(uarts_.names.size()),
      missed_(uarts_.names.size()) {
    for (int s = 0; s < kLinkSignals; ++s) ids_[s] = std::string(1, static_cast<char>('!' + s));
}

void VcdStream::add(Picos t, uint8_t source, uint8_t signal, int value) {
    held_.push_back({t, seq_++, source, signal, static_cast<int16_t>(value)});
    std::push_heap(held_.begin(), held_.end(), Later{});
}

void VcdStream::header(int sckIdle) {
    out_ << "$version vboard link record $end\n"
            "$timescale 1 ps $end\n"
            "$scope module link $end\n";
    for (int s = 0; s < kLinkSignals; ++s)
        out_ << "$var wire " << (s == kByte ? 8 : 1) << ' ' << ids_[s] << ' ' << kNames[s] << " $end\n";
    out_ << "$upscope $end\n";
    // The TX wires' ids follow the link's, in port order.
    std::string uartVars;
    char id = static_cast<char>('!' + kLinkSignals);
    for (size_t i = 0; i < uarts_.names.size(); ++i) {
        declared_[i] = talked_[i] || (uarts_.inUse && uarts_.inUse(i));
        if (!declared_[i]) continue;
        ids_[kLinkSignals + i] = std::string(1, id++);
        uartVars += fmt::format("$var wire 1 {} {}_TX $end\n", ids_[kLinkSignals + i], uarts_.names[i]);
    }
    if (!uartVars.empty()) out_ << "$scope module uart $end\n" << uartVars << "$upscope $end\n";
    out_ << "$enddefinitions $end\n";

    current_[kRst] = initial_.rst;
    current_[kA0] = initial_.a0;
    current_[kCs] = initial_.cs;
    current_[kSck] = sckIdle;
    current_[kMosi] = 0;
    current_[kByte] = -1;
    out_ << "#0\n$dumpvars\n";
    for (int s = 0; s < kLinkSignals; ++s)
        out_ << (s == kByte ? "bxxxxxxxx " : current_[s] ? "1" : "0") << ids_[s] << '\n';
    for (size_t i = 0; i < uarts_.names.size(); ++i)
        if (declared_[i]) out_ << '1' << ids_[kLinkSignals + i] << '\n';
    out_ << "$end\n";
    started_ = true;
}

void VcdStream::line(const LineEvent& e) {
    if (finished_) return;
    switch (e.line) {
        case Line::RST: add(e.picos, kLines, kRst, e.level); break;
        case Line::A0: add(e.picos, kLines, kA0, e.level); break;
        case Line::CS: add(e.picos, kLines, kCs, e.level); break;
        default: return;  // SCK and MOSI come from the frames
    }
    settled(e.picos);
}

void VcdStream::byte(const ByteEvent& b) {
    if (finished_) return;
    if (!started_) header(b.cpol);
    add(b.startPicos, kSpi, kByte, b.value);
    if (b.sckHz != 0) {
        const int active = b.cpol ? 0 : 1, idle = b.cpol ? 1 : 0;
        for (unsigned k = 0; k < 8; ++k) {
            const int bit = (b.value >> (7 - k)) & 1;
            const Picos period = b.startPicos + halfPeriods(2 * k, b.sckHz);
            const Picos middle = b.startPicos + halfPeriods(2 * k + 1, b.sckHz);
            add(period, kSpi, kMosi, bit);
            if (b.cpha) {
                add(period, kSpi, kSck, active);
                add(middle, kSpi, kSck, idle);
            } else {
                add(middle, kSpi, kSck, active);
                add(b.startPicos + halfPeriods(2 * k + 2, b.sckHz), kSpi, kSck, idle);
            }
        }
    }
    settled(b.endPicos);
}

void VcdStream::uartFrame(size_t port, const UartRecord& r) {
    if (finished_ || port >= uarts_.names.size()) return;
    if (started_ && !declared_[port]) {
        if (!missed_[port] && uarts_.missed) uarts_.missed(port);
        missed_[port] = true;
        return;
    }
    talked_[port] = true;
    const UartFrame& f = r.frame;
    if (f.pclkHz != 0) {
        const auto source = static_cast<uint8_t>(kFirstUart + port), wire = static_cast<uint8_t>(kLinkSignals + port);
        add(r.startPicos, source, wire, 0);
        if (f.kind == UartFrame::Kind::Data)
            for (unsigned k = 0; k < f.bits; ++k) add(r.startPicos + bitTime(f, k + 1), source, wire, (f.value >> k) & 1);
        // The stop bits, or for a break its closing high bit.
        add(r.startPicos + bitTime(f, (f.kind == UartFrame::Kind::Data ? 1U : 2U) + f.bits), source, wire, 1);
    }
    settled(r.endPicos);
}

// An event reported at `t`: nothing earlier than it, or than what the board has not
// reported yet, comes any more.
void VcdStream::settled(Picos t) {
    if (recordedUntil_) advance(std::min(t, recordedUntil_()));
    if (held_.size() <= kMaxHeld) return;
    if (!started_) header(0);
    while (held_.size() > kMaxHeld / 2) {
        write(held_.front());
        std::pop_heap(held_.begin(), held_.end(), Later{});
        held_.pop_back();
    }
}

void VcdStream::advance(Picos t) {
    if (!started_ || finished_) return;
    while (!held_.empty() && held_.front().time < t) {
        write(held_.front());
        std::pop_heap(held_.begin(), held_.end(), Later{});
        held_.pop_back();
    }
}

void VcdStream::write(const Change& c) {
    // A repeated byte value is still written: each frame shows as a new segment.
    if (current_[c.signal] == c.value && c.signal != kByte) return;
    current_[c.signal] = c.value;
    // Time never runs backwards in a dump: a late change shows at the last time written.
    const Picos t = std::max(c.time, shown_);
    if (t != shown_) {
        out_ << '#' << t << '\n';
        shown_ = t;
    }
    if (c.signal == kByte)
        out_ << (c.value < 0 ? std::string("bxxxxxxxx ") : fmt::format("b{:08b} ", c.value));
    else
        out_ << (c.value ? '1' : '0');
    out_ << idOf(c.signal) << '\n';
}

void VcdStream::finish() {
    if (finished_) return;
    if (!started_) header(0);
    advance(std::numeric_limits<Picos>::max());
    // The one instant left (max) cannot hold a change a run reaches.
    finished_ = true;
}

void writeVcd(const LinkRecorder& record, std::ostream& out) { writeVcd(record, {}, out); }

// The events in the order a run reports them (each when it ends; a line change before
// a frame that ends at or after it), each port's frames merged in, and after each, what
// is settled: nothing still to come starts before the next event of any source.
void writeVcd(const LinkRecorder& record, const std::vector<const UartRecorder*>& uarts, std::ostream& out) {
    VcdUarts ports;
    for (const UartRecorder* u : uarts) ports.names.push_back(u->name());
    ports.inUse = [](size_t) { return true; };
    VcdStream vcd(out, record.initial(), std::move(ports));
    const auto& lines = record.lines();
    const auto& bytes = record.bytes();
    size_t line = 0, byte = 0;
    std::vector<size_t> frame(uarts.size(), 0);
    constexpr Picos kNone = std::numeric_limits<Picos>::max();
    for (;;) {
        // Which source reports next, and the earliest change still to come.
        const Picos lineAt = line < lines.size() ? lines[line].picos : kNone;
        const Picos byteAt = byte < bytes.size() ? bytes[byte].endPicos : kNone;
        Picos next = std::min(lineAt, byteAt), earliest = std::min(lineAt, byte < bytes.size() ? bytes[byte].startPicos : kNone);
        size_t port = uarts.size();
        for (size_t i = 0; i < uarts.size(); ++i) {
            if (frame[i] >= uarts[i]->frames().size()) continue;
            const UartRecord& r = uarts[i]->frames()[frame[i]];
            earliest = std::min(earliest, r.startPicos);
            if (r.endPicos < next) {
                next = r.endPicos;
                port = i;
            }
        }
        if (next == kNone) break;
        if (port < uarts.size())
            vcd.uartFrame(port, uarts[port]->frames()[frame[port]++]);
        else if (lineAt <= byteAt)
            vcd.line(lines[line++]);
        else
            vcd.byte(bytes[byte++]);
        vcd.advance(earliest);
    }
    vcd.finish();
}

}  // namespace vboard
