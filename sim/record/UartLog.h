// What each USART put on its TX line (or took on RX): the frames with device times, and
// the console log written from them (build/uartN.log): its text lines (TextLines.h)
// stamped with the start bit of their first character, a break shown as <break>.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "chip/Usart.h"
#include "core/Clock.h"
#include "record/TextLines.h"

namespace vboard {

struct UartRecord {
    UartFrame frame;
    Picos startPicos;
    Picos endPicos;
};

class UartRecorder {
public:
    UartRecorder(const Clock& clock, std::string name) : clock_(clock), name_(std::move(name)) {}

    void frameSent(const UartFrame& frame);
    const std::string& name() const { return name_; }
    const std::vector<UartRecord>& frames() const { return frames_; }
    // The characters of the data frames, in order (breaks left out).
    std::string text() const;
    void clear() { frames_.clear(); }

private:
    const Clock& clock_;
    std::string name_;
    std::vector<UartRecord> frames_;
};

std::vector<TextLine> decodeUart(const UartRecorder& record);
void writeUartLog(const UartRecorder& record, std::ostream& out);

// "8N1", "9E2", "8O1.5": data bits without parity, parity, stop bits.
std::string formatName(const UartFrame& frame);

}  // namespace vboard
