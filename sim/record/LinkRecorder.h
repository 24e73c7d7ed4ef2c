// The record of the link: every control-line change and every SPI frame, with device
// time in cycles and picoseconds, for tests and for the log and waveform writers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "chip/Link.h"
#include "core/Clock.h"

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

    bool isCommand() const { return !a0; }
};

// Control-line levels; the defaults are the recorder's assumption for power-on.
struct LinkLevels {
    bool rst = true;
    bool a0 = false;
    bool cs = true;
};

class LinkRecorder : public LinkListener {
public:
    using Levels = LinkLevels;

    explicit LinkRecorder(const Clock& clock, Levels initial = {});

    void lineChanged(Line line, bool level, Cycles when) override;
    void byteSent(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha) override;

    const Levels& initial() const { return initial_; }
    // Changes only: a level that a line already had is not recorded again.
    const std::vector<LineEvent>& lines() const { return lines_; }
    std::vector<LineEvent> lines(Line line) const;
    const std::vector<ByteEvent>& bytes() const { return bytes_; }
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

private:
    const Clock& clock_;
    Levels initial_;
    Levels now_;
    std::vector<LineEvent> lines_;
    std::vector<ByteEvent> bytes_;
};

// The values of a run of frames, in order.
std::vector<uint8_t> valuesOf(const std::vector<ByteEvent>& frames);

}  // namespace vboard
