// What each USART put on its TX line (or took on RX): the frames with device times, and
// the console log written from them (build/uartN.log): its text lines (TextLines.h)
// stamped with the start bit of their first character, a break shown as <break>.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "chip/Usart.h"
#include "core/Clock.h"
#include "record/RecordBudget.h"
#include "record/TextLines.h"

namespace vboard {

struct UartRecord {
    UartFrame frame;
    Picos startPicos;
    Picos endPicos;
};

// Something that takes a port's frames as they complete: the streaming log and waveform.
class UartSink {
public:
    virtual ~UartSink() = default;
    virtual void frame(const UartRecord& r) = 0;
};

// What a port carried since the last clear(), kept or not.
struct UartTotals {
    uint64_t frames = 0;
    std::optional<UartRecord> last;
};

class UartRecorder {
public:
    // Kept frames are charged to `budget` (the board's); by default the recorder has its own.
    UartRecorder(const Clock& clock, std::string name, RecordBudget* budget = nullptr)
        : clock_(clock), name_(std::move(name)), budget_(budget ? *budget : own_) {}
    UartRecorder(const UartRecorder&) = delete;
    UartRecorder& operator=(const UartRecorder&) = delete;

    void frameSent(const UartFrame& frame);
    const std::string& name() const { return name_; }
    // The frames kept: all of them until the budget is spent.
    const RecordList<UartRecord>& frames() const { return frames_; }
    const UartTotals& totals() const { return totals_; }
    bool full() const { return full_; }
    // The characters of the kept data frames, in order (breaks left out).
    std::string text() const;
    void clear();

    // Sinks see every frame after the recorder; not owned.
    void addSink(UartSink& sink) { sinks_.push_back(&sink); }
    void removeSink(UartSink& sink);

private:
    const Clock& clock_;
    std::string name_;
    RecordBudget own_;
    RecordBudget& budget_;
    RecordList<UartRecord> frames_;
    UartTotals totals_;
    bool full_ = false;
    std::vector<UartSink*> sinks_;
};

// A frame's text: its character, or <break>.
void putFrame(TextLines& text, const UartRecord& r);

// The log as the frames come.
class UartLogStream : public UartSink {
public:
    explicit UartLogStream(std::ostream& out);
    void frame(const UartRecord& r) override { putFrame(text_, r); }
    // Writes the line still open; the stream takes no frames after it.
    void finish() { text_.finish(); }

private:
    TextLines text_;
};

std::vector<TextLine> decodeUart(const UartRecorder& record);
void writeUartLog(const UartRecorder& record, std::ostream& out);

// "8N1", "9E2", "8O1.5": data bits without parity, parity, stop bits.
std::string formatName(const UartFrame& frame);

}  // namespace vboard
