#include "record/TextLines.h"

#include <fmt/format.h>

#include "core/Diagnostics.h"

namespace vboard {

void TextLines::append(Picos t, std::string_view s) {
    if (!open_) lines_.push_back({t, ""});
    open_ = true;
    lines_.back().text += s;
}

void TextLines::flushCr() {
    if (cr_) append(*cr_, "\\x0D");
    cr_.reset();
}

void TextLines::put(Picos t, uint16_t c) {
    if (c == '\n' && cr_) {
        append(*cr_, "");  // the line the CR ended starts at the CR
        cr_.reset();
    }
    flushCr();
    if (c == '\n') {
        if (!open_) lines_.push_back({t, ""});
        open_ = false;
    } else if (c == '\r') {
        cr_ = t;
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

void TextLines::mark(Picos t, std::string_view text) {
    flushCr();
    append(t, text);
}

std::vector<TextLine> TextLines::lines() const {
    TextLines copy = *this;
    copy.flushCr();
    return copy.lines_;
}

void writeTextLog(const std::vector<TextLine>& lines, std::ostream& out) {
    for (const auto& line : lines) out << fmt::format("{:>15}  {}\n", formatTime(line.time), line.text);
}

}  // namespace vboard
