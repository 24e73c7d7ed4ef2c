/*
 * Stamps control-line changes and SPI frames with picosecond times, counts them, keeps them while
 * the budget allows and passes them to the sinks. Line changes update `now_`, and a frame copies
 * its RST, A0 and CS levels from there, so a change must be reported before the frames it applies
 * to. The queries by line, type or time read the kept events, while `level()` reads `now_` and so
 * stays current after keeping has stopped.
 */
#include "record/LinkRecorder.h"

#include <algorithm>
#include <iterator>

namespace vboard {

namespace {

// Null for a line without a tracked level; `lineChanged()` then skips its duplicate check and
// records every call.
bool* slot(LinkRecorder::Levels& levels, Line line) {
    switch (line) {
        case Line::RST: return &levels.rst;
        case Line::A0: return &levels.a0;
        case Line::CS: return &levels.cs;
        default: return nullptr;
    }
}

bool get(const LinkRecorder::Levels& levels, Line line) {
    switch (line) {
        case Line::RST: return levels.rst;
        case Line::A0: return levels.a0;
        case Line::CS: return levels.cs;
        default: return false;
    }
}

}  // namespace

LinkRecorder::LinkRecorder(const Clock& clock, Levels initial, RecordBudget* budget)
    : clock_(clock), budget_(budget ? *budget : own_), initial_(initial), now_(initial) {}

void LinkRecorder::lineChanged(Line line, bool level, Cycles when) {
    if (bool* s = slot(now_, line)) {
        if (*s == level) return;
        *s = level;
    }
    // Reached only for a real change or an untracked line, so repeated levels add nothing to the
    // totals or the sinks either.
    const LineEvent e{line, level, when, clock_.picosAt(when)};
    ++totals_.lines;
    if (keep(sizeof e)) lines_.push_back(e);
    for (LinkSink* s : sinks_) s->line(e);
}

void LinkRecorder::byteSent(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha) {
    byteSent(value, start, end, sckHz, cpol, cpha, 0);
}

void LinkRecorder::byteSent(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha,
                            uint32_t sender) {
    const ByteEvent b{value, now_.a0, now_.cs, now_.rst, start, end, clock_.picosAt(start), clock_.picosAt(end),
                      sckHz, cpol, cpha, sender};
    ++totals_.bytes;
    if (b.isCommand()) ++totals_.commands;
    if (!totals_.firstByteStart) totals_.firstByteStart = b.startPicos;
    totals_.lastByteEnd = b.endPicos;
    if (keep(sizeof b)) bytes_.push_back(b);
    for (LinkSink* s : sinks_) s->byte(b);
}

// `full_` latches on the first refusal, so a smaller event, or room freed by another record on the
// same budget, cannot leave a gap: lines and bytes both stop until `clear()`.
bool LinkRecorder::keep(size_t size) {
    if (!full_ && budget_.take(size)) {
        kept_ += size;
        return true;
    }
    full_ = true;
    return false;
}

void LinkRecorder::removeSink(LinkSink& sink) { std::erase(sinks_, &sink); }

void replay(const LinkRecorder& record, LinkSink& sink) {
    ReplayPosition at;
    replay(record, sink, at);
}

void replay(const LinkRecorder& record, LinkSink& sink, ReplayPosition& at) {
    const auto& lines = record.lines();
    const auto& bytes = record.bytes();
    // A change at cycle 100 goes before a frame ending at 100 but after one ending at 99. Changes
    // later than the last frame follow in the final loop.
    for (; at.bytes < bytes.size(); ++at.bytes) {
        const ByteEvent& b = bytes[at.bytes];
        while (at.lines < lines.size() && lines[at.lines].cycles <= b.end) sink.line(lines[at.lines++]);
        sink.byte(b);
    }
    while (at.lines < lines.size()) sink.line(lines[at.lines++]);
}

std::vector<LineEvent> LinkRecorder::lines(Line line) const {
    std::vector<LineEvent> out;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                 [&](const LineEvent& e) { return e.line == line; });
    return out;
}

std::vector<ByteEvent> LinkRecorder::commands() const {
    std::vector<ByteEvent> out;
    std::copy_if(bytes_.begin(), bytes_.end(), std::back_inserter(out), [](const ByteEvent& b) { return !b.a0; });
    return out;
}

std::vector<ByteEvent> LinkRecorder::data() const {
    std::vector<ByteEvent> out;
    std::copy_if(bytes_.begin(), bytes_.end(), std::back_inserter(out), [](const ByteEvent& b) { return b.a0; });
    return out;
}

size_t LinkRecorder::commandCount() const {
    return static_cast<size_t>(std::count_if(bytes_.begin(), bytes_.end(), [](const ByteEvent& b) { return !b.a0; }));
}

size_t LinkRecorder::dataCount() const { return bytes_.size() - commandCount(); }

std::optional<Picos> LinkRecorder::firstByteTime() const {
    if (bytes_.empty()) return std::nullopt;
    return bytes_.front().startPicos;
}

std::optional<Picos> LinkRecorder::lastByteTime() const {
    if (bytes_.empty()) return std::nullopt;
    return bytes_.back().endPicos;
}

bool LinkRecorder::level(Line line) const { return get(now_, line); }

// Walks forward from `initial_` and stops at the first later event, which relies on `lines_` being
// in time order. Changes that were not kept are not seen here.
bool LinkRecorder::levelAt(Line line, Cycles c) const {
    bool v = get(initial_, line);
    for (const auto& e : lines_) {
        if (e.cycles > c) break;
        if (e.line == line) v = e.level;
    }
    return v;
}

void LinkRecorder::clear() {
    lines_.clear();
    bytes_.clear();
    // With the changes gone, `levelAt()` needs the present levels as its new starting point.
    initial_ = now_;
    // Returns only this recorder's own charge, since other records may share the budget.
    budget_.give(kept_);
    kept_ = 0;
    full_ = false;
    totals_ = {};
}
}  // namespace vboard
