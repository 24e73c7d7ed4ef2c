/*
 * Turns a port's characters into time-stamped, escaped lines. put() and mark() feed append(),
 * which opens a line at its first piece's time; end() hands it to the callback or keeps it. A CR
 * waits in cr_ until the next input shows whether it belongs to a line end.
 */
#include "record/TextLines.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/Diagnostics.h"

namespace vboard {

void TextLines::append(Picos t, std::string_view s) {
    // Checked before adding, so an escape is never split: at 16382 characters, a four-character
    // \x1B starts a new line with its own time.
    if (isOpen_ && open_.text.size() + s.size() > kMaxLine) end();
    if (!isOpen_) open_ = {t, ""};
    isOpen_ = true;
    open_.text += s;
}

void TextLines::end() {
    if (ended_)
        ended_(open_);
    else
        kept_.push_back(std::move(open_));
    open_ = {0, {}};
    isOpen_ = false;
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
        if (!isOpen_) open_ = {t, ""};
        end();
    } else if (c == '\r') {
        // In CR CR LF the second CR makes flushCr() write out the first as \x0D; only the second
        // is dropped.
        cr_ = t;
    } else if (c > 0xFF) {
        append(t, fmt::format("\\x{{{:03X}}}", c));
    } else if (c == '\\') {
        append(t, "\\\\");
    } else if (c < 0x20 || c > 0x7E) {
        append(t, fmt::format("\\x{:02X}", c));
    } else {
        const char ch = static_cast<char>(c);
        append(t, std::string_view(&ch, 1));
    }
}

void TextLines::mark(Picos t, std::string_view text) {
    flushCr();
    append(t, text);
}

std::optional<Picos> TextLines::openSince() const {
    if (isOpen_) return open_.time;
    return cr_;
}

std::vector<TextLine> TextLines::lines(size_t from) const {
    // The copy has no callback, so finish() puts the pending text into its own kept_ and this
    // object stays unchanged.
    TextLines copy;
    copy.open_ = open_;
    copy.isOpen_ = isOpen_;
    copy.cr_ = cr_;
    copy.finish();
    std::vector<TextLine> out(kept_.begin() + static_cast<std::ptrdiff_t>(std::min(from, kept_.size())), kept_.end());
    out.insert(out.end(), copy.kept_.begin(), copy.kept_.end());
    return out;
}

void TextLines::finish() {
    flushCr();
    if (isOpen_) end();
}

std::string formatTextLine(const TextLine& line) { return fmt::format("{:>15}  {}", formatTime(line.time), line.text); }

void writeTextLog(const std::vector<TextLine>& lines, std::ostream& out) {
    for (const auto& line : lines) out << formatTextLine(line) << '\n';
}

}  // namespace vboard
