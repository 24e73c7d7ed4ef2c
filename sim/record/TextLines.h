// The text a port sent, as the console logs show it (uartN.log, itm.log): one line per
// text line, stamped with the device time of its first character:
//
//     12.345678 ms  hello, world
//
// A line ends at LF; a CR right before the LF is dropped. Other control characters and
// bytes above 0x7E show as \xNN, a backslash as \\, a 9-bit character as \x{1NN}; marks
// such as <break> go in as they are. A line longer than kMaxLine goes on in the next,
// so that a port that never sends LF is still written as it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/Clock.h"

namespace vboard {

struct TextLine {
    Picos time;
    std::string text;
};

class TextLines {
public:
    using Ended = std::function<void(const TextLine&)>;
    static constexpr size_t kMaxLine = 16384;

    // `ended` takes each line once it has ended; without it the lines are kept.
    explicit TextLines(Ended ended = {}) : ended_(std::move(ended)) {}
    void put(Picos t, uint16_t c);
    void mark(Picos t, std::string_view text);
    // Where the line not ended yet began (a CR that no LF followed yet included).
    std::optional<Picos> openSince() const;
    // The kept lines from the `from`-th and the open one; a CR that no LF followed yet
    // shows as sent.
    std::vector<TextLine> lines(size_t from = 0) const;
    // The open line ends here.
    void finish();

private:
    void append(Picos t, std::string_view s);
    void flushCr();
    void end();

    Ended ended_;
    std::vector<TextLine> kept_;
    TextLine open_{0, {}};
    bool isOpen_ = false;
    std::optional<Picos> cr_;  // a CR the next character may drop
};

// "   12.345678 ms  text", as the logs have a line.
std::string formatTextLine(const TextLine& line);
// Each line with its time, as the logs have them.
void writeTextLog(const std::vector<TextLine>& lines, std::ostream& out);

}  // namespace vboard
