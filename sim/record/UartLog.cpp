#include "record/UartLog.h"

#include <fmt/format.h>

namespace vboard {

void UartRecorder::frameSent(const UartFrame& frame) {
    frames_.push_back({frame, clock_.picosAt(frame.start), clock_.picosAt(frame.end)});
}

std::string UartRecorder::text() const {
    std::string s;
    for (const auto& r : frames_)
        if (r.frame.kind == UartFrame::Kind::Data) s += static_cast<char>(r.frame.data() & 0xFFU);
    return s;
}

std::vector<TextLine> decodeUart(const UartRecorder& record) {
    TextLines text;
    for (const auto& r : record.frames()) {
        if (r.frame.kind == UartFrame::Kind::Break)
            text.mark(r.startPicos, "<break>");
        else
            text.put(r.startPicos, r.frame.data());
    }
    return text.lines();
}

void writeUartLog(const UartRecorder& record, std::ostream& out) { writeTextLog(decodeUart(record), out); }

std::string formatName(const UartFrame& frame) {
    const int data = frame.parity ? frame.bits - 1 : frame.bits;
    static const char* kStops[] = {"?", "0.5", "1", "1.5", "2"};
    return fmt::format("{}{}{}", data, !frame.parity ? 'N' : frame.odd ? 'O' : 'E',
                       kStops[frame.stopHalves <= 4 ? frame.stopHalves : 0]);
}

}  // namespace vboard
