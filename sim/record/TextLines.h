// The text a port sent, as the console logs show it (uartN.log, itm.log): one line per
// text line, stamped with the device time of its first character:
//
//     12.345678 ms  hello, world
//
// A line ends at LF; a CR right before the LF is dropped. Other control characters and
// bytes above 0x7E show as \xNN, a backslash as \\, a 9-bit character as \x{1NN}; marks
// such as <break> go in as they are.
#pragma once

#include <cstdint>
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
    void put(Picos t, uint16_t c);
    void mark(Picos t, std::string_view text);
    // The lines so far; a CR that no LF followed yet shows as sent.
    std::vector<TextLine> lines() const;

private:
    void append(Picos t, std::string_view s);
    void flushCr();

    std::vector<TextLine> lines_;
    bool open_ = false;
    std::optional<Picos> cr_;  // a CR the next character may drop
};

// Each line with its time, as the logs have them.
void writeTextLog(const std::vector<TextLine>& lines, std::ostream& out);

}  // namespace vboard
