/*
 * Keeps a port's frames with their device times while the budget lasts, hands each one on to the
 * sinks, and turns frames into console text. The live stream and the two functions that read a
 * finished record share putFrame, so both make the same lines.
 */
#include "record/UartLog.h"

#include <fmt/format.h>

namespace vboard {

void UartRecorder::frameSent(const UartFrame& frame) {
    const UartRecord r{frame, clock_.picosAt(frame.start), clock_.picosAt(frame.end)};
    ++totals_.frames;
    totals_.last = r;
    // The first take that fails sets full_, which stops later tries, so the kept frames are an
    // unbroken run from the last clear(). Totals and sinks get the frame either way.
    if (!full_ && budget_.take(sizeof r))
        frames_.push_back(r);
    else
        full_ = true;
    for (UartSink* s : sinks_) s->frame(r);
}

void UartRecorder::clear() {
    // Has to precede frames_.clear(), since the amount given back comes from the list's size.
    budget_.give(frames_.size() * sizeof(UartRecord));
    frames_.clear();
    totals_ = {};
    full_ = false;
}

void UartRecorder::removeSink(UartSink& sink) { std::erase(sinks_, &sink); }

std::string UartRecorder::text() const {
    std::string s;
    for (const auto& r : frames_)
        if (r.frame.kind == UartFrame::Kind::Data) s += static_cast<char>(r.frame.data() & 0xFFU);
    return s;
}

void putFrame(TextLines& text, const UartRecord& r) {
    if (r.frame.kind == UartFrame::Kind::Break)
        text.mark(r.startPicos, "<break>");
    else
        text.put(r.startPicos, r.frame.data());
}

UartLogStream::UartLogStream(std::ostream& out)
    : text_([&out](const TextLine& line) { out << formatTextLine(line) << '\n'; }) {}

std::vector<TextLine> decodeUart(const UartRecorder& record) {
    TextLines text;
    for (const auto& r : record.frames()) putFrame(text, r);
    return text.lines();
}

void writeUartLog(const UartRecorder& record, std::ostream& out) {
    UartLogStream log(out);
    for (const auto& r : record.frames()) log.frame(r);
    log.finish();
}

std::string formatName(const UartFrame& frame) {
    // bits counts the parity bit: 9 bits with even parity and 2 stop halves give "8E1".
    const int data = frame.parity ? frame.bits - 1 : frame.bits;
    static const char* kStops[] = {"?", "0.5", "1", "1.5", "2"};
    return fmt::format("{}{}{}", data, !frame.parity ? 'N' : frame.odd ? 'O' : 'E',
                       kStops[frame.stopHalves <= 4 ? frame.stopHalves : 0]);
}

}  // namespace vboard
