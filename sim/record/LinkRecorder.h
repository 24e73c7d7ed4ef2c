// The record of the link: every control-line change and every SPI frame, with device
// time in cycles and picoseconds, for tests and for the log and waveform writers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "chip/Link.h"
#include "core/Clock.h"
#include "record/RecordBudget.h"
#include "record/Senders.h"

namespace vboard {

struct LineEvent {
    Line line;
    bool level;
    Cycles cycles;
    Picos picos;
};

struct ByteEvent {
    uint8_t value;
    // The control lines as they stood when the frame ended (when the controller latches A0).
    bool a0;
    bool cs;
    bool rst;
    Cycles start;  // as the link delivers them: the frame's first SCK period begins
    Cycles end;    // its last SCK period is over
    Picos startPicos;
    Picos endPicos;
    uint32_t sckHz;
    bool cpol;
    bool cpha;
    // Who wrote it into the SPI data register: a number in the recorder's senders(), 0
    // when not known.
    uint32_t sender = 0;

    bool isCommand() const { return !a0; }
};

// Control-line levels; the defaults are the recorder's assumption for power-on.
struct LinkLevels {
    bool rst = true;
    bool a0 = false;
    bool cs = true;
};

// Something that takes the recorder's events as they happen, stamped and with the line
// levels of each frame: the streaming log and waveform writers.
class LinkSink {
public:
    virtual ~LinkSink() = default;
    virtual void line(const LineEvent& e) = 0;
    virtual void byte(const ByteEvent& b) = 0;
};

// What crossed the link since the last clear(), kept or not.
struct LinkTotals {
    uint64_t bytes = 0;
    uint64_t commands = 0;  // A0 low
    uint64_t lines = 0;
    std::optional<Picos> firstByteStart;
    std::optional<Picos> lastByteEnd;
};

class LinkRecorder : public LinkListener {
public:
    using Levels = LinkLevels;

    // Kept events are charged to `budget` (a board's, shared with its other records); by
    // default the recorder has one of its own.
    explicit LinkRecorder(const Clock& clock, Levels initial = {}, RecordBudget* budget = nullptr);
    LinkRecorder(const LinkRecorder&) = delete;
    LinkRecorder& operator=(const LinkRecorder&) = delete;

    void lineChanged(Line line, bool level, Cycles when) override;
    void byteSent(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha) override;
    // The same, with the frame's sender (from senders()).
    void byteSent(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha, uint32_t sender);

    // The senders the bytes name; kept across clear(), so that numbers stay valid.
    SenderTable& senders() { return senders_; }
    const SenderTable& senders() const { return senders_; }

    const Levels& initial() const { return initial_; }
    // Changes only: a level that a line already had is not recorded again.
    const RecordList<LineEvent>& lines() const { return lines_; }
    std::vector<LineEvent> lines(Line line) const;
    const RecordList<ByteEvent>& bytes() const { return bytes_; }
    std::vector<ByteEvent> commands() const;  // A0 low
    std::vector<ByteEvent> data() const;      // A0 high
    size_t commandCount() const;
    size_t dataCount() const;
    std::optional<Picos> firstByteTime() const;  // start of the first frame
    std::optional<Picos> lastByteTime() const;   // end of the last frame

    bool level(Line line) const;
    // The level a control line had at cycle `c` (after any change at `c`).
    bool levelAt(Line line, Cycles c) const;

    void clear();

    // What the kept events may take (their size in bytes, whole events); past it events
    // are still counted and passed to the sinks but no longer kept.
    RecordBudget& budget() { return budget_; }
    // Events were left out since the last clear().
    bool full() const { return full_; }
    // Everything seen since the last clear(), including what the cap dropped.
    const LinkTotals& totals() const { return totals_; }

    // Sinks see every event after the recorder, in the order they happen; not owned.
    void addSink(LinkSink& sink) { sinks_.push_back(&sink); }
    void removeSink(LinkSink& sink);

private:
    bool keep(size_t size);

    const Clock& clock_;
    RecordBudget own_;
    RecordBudget& budget_;
    Levels initial_;
    Levels now_;
    RecordList<LineEvent> lines_;
    RecordList<ByteEvent> bytes_;
    uint64_t kept_ = 0;  // charged to the budget
    bool full_ = false;
    LinkTotals totals_;
    std::vector<LinkSink*> sinks_;
    SenderTable senders_;
};

// Feeds a record's kept events to a sink in the order the link delivered them: a line
// change before a frame that ends at or after it.
void replay(const LinkRecorder& record, LinkSink& sink);
// Where a replay has got to in a record's kept events.
struct ReplayPosition {
    size_t lines = 0;
    size_t bytes = 0;
};
// The same from `at` on, moving `at` past what it fed: replays in steps feed what one
// replay does, in the same order.
void replay(const LinkRecorder& record, LinkSink& sink, ReplayPosition& at);

// The values of a run of frames, in order.
template <typename Frames>
std::vector<uint8_t> valuesOf(const Frames& frames) {
    std::vector<uint8_t> out;
    out.reserve(frames.size());
    for (const ByteEvent& f : frames) out.push_back(f.value);
    return out;
}

}  // namespace vboard
