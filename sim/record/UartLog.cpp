/*
 * Collects UART frames with their device times and turns them into text. UartRecorder converts the
 * clock times as each frame arrives; decodeUart later walks the stored frames once, building
 * stamped lines that writeUartLog prints.
 */
#include "record/UartLog.h"

#include <fmt/format.h>

#include "core/Diagnostics.h"

namespace vboard {

void UartRecorder::frameSent(const UartFrame& frame) {
    frames_.push_back({frame, clock_.picosAt(frame.start), clock_.picosAt(frame.end)});
}

std::string UartRecorder::text() const {
    std::string s;
    // Keeps the low eight bits, so a 9-bit character 0x141 comes out as 'A'.
    for (const auto& r : frames_)
        if (r.frame.kind == UartFrame::Kind::Data) s += static_cast<char>(r.frame.data() & 0xFFU);
    return s;
}

std::vector<UartLogLine> decodeUart(const UartRecorder& record) {
    std::vector<UartLogLine> lines;
    // True while the last line still takes text. The first append after an LF starts a new line
    // with its own time, and text without a final LF still stays in the result.
    bool open = false;
    auto append = [&](Picos t, const std::string& s) {
        if (!open) lines.push_back({t, ""});
        open = true;
        lines.back().text += s;
    };
    const auto& frames = record.frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        const UartFrame& f = frames[i].frame;
        const Picos t = frames[i].startPicos;
        if (f.kind == UartFrame::Kind::Break) {
            append(t, "<break>");
            continue;
        }
        const uint16_t c = f.data();
        // Needs the LF as the very next frame: a CR before a break, or as the last frame, shows as
        // \x0D.
        const bool crBeforeLf = c == '\r' && i + 1 < frames.size() &&
                                frames[i + 1].frame.kind == UartFrame::Kind::Data && frames[i + 1].frame.data() == '\n';
        if (c == '\n') {
            // An LF with no line open still adds an empty line, so blank lines survive.
            if (!open) lines.push_back({t, ""});
            open = false;
        } else if (crBeforeLf) {
            // Opens the line without text, so an empty CR LF line carries the CR's time.
            if (!open) append(t, "");
        } else if (c > 0xFF) {
            append(t, fmt::format("\\x{{{:03X}}}", c));
        } else if (c == '\\') {
            append(t, "\\\\");
        } else if (c < 0x20 || c > 0x7E) {
            append(t, fmt::format("\\x{:02X}", c));
        } else {
            append(t, std::string(1, static_cast<char>(c)));
        }
    }
    return lines;
}

void writeUartLog(const UartRecorder& record, std::ostream& out) {
    for (const auto& line : decodeUart(record)) out << fmt::format("{:>15}  {}\n", formatTime(line.time), line.text);
}

std::string formatName(const UartFrame& frame) {
    // The frame's bit count includes parity: 9 bits with even parity and 2 stop halves give "8E1".
    const int data = frame.parity ? frame.bits - 1 : frame.bits;
    static const char* kStops[] = {"?", "0.5", "1", "1.5", "2"};
    return fmt::format("{}{}{}", data, !frame.parity ? 'N' : frame.odd ? 'O' : 'E',
                       kStops[frame.stopHalves <= 4 ? frame.stopHalves : 0]);
}

}  // namespace vboard
