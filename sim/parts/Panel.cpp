/*
 * Computes the picture on the glass from the controller's registers and RAM, and converts pictures
 * to and from text for comparison. image() first asks showing() whether anything is visible, then
 * maps a pixel to a RAM bit through lineAt() and ramColumnAt(). Panel keeps a reference to the
 * controller, so the controller must outlive it, and each query reflects the state at that moment.
 */
#include "parts/Panel.h"

#include <stdexcept>

namespace vboard {

size_t Bitmap::litCount() const {
    size_t n = 0;
    for (const auto& row : rows_) n += row.count();
    return n;
}

std::string Bitmap::text() const {
    std::string s;
    s.reserve((kWidth + 1) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) s += get(x, y) ? '#' : '.';
        s += '\n';
    }
    return s;
}

Bitmap Bitmap::fromText(std::string_view text) {
    Bitmap b;
    int y = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        // If the last line has no newline, pos ends up one past the text's size, which ends the
        // loop.
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (y >= kHeight) {
            if (line.empty()) continue;  // trailing blank lines are harmless
            throw std::invalid_argument("bitmap text has more than 64 rows");
        }
        // Before row 64 an empty line is an error as well, reported as having 0 characters.
        if (line.size() != static_cast<size_t>(kWidth))
            throw std::invalid_argument("bitmap row " + std::to_string(y) + " has " + std::to_string(line.size()) +
                                        " characters, not 128");
        for (int x = 0; x < kWidth; ++x) {
            const char c = line[x];
            if (c != '#' && c != '.')
                throw std::invalid_argument("bitmap row " + std::to_string(y) + " has '" + std::string(1, c) +
                                            "', not '#' or '.'");
            b.set(x, y, c == '#');
        }
        ++y;
    }
    if (y != kHeight) throw std::invalid_argument("bitmap text has " + std::to_string(y) + " rows, not 64");
    return b;
}

std::string diffText(const Bitmap& expected, const Bitmap& actual) {
    std::string s;
    for (int y = 0; y < Bitmap::kHeight; ++y) {
        for (int x = 0; x < Bitmap::kWidth; ++x) {
            const bool e = expected.get(x, y), a = actual.get(x, y);
            s += e == a ? (a ? '#' : '.') : (a ? '+' : '-');
        }
        s += '\n';
    }
    return s;
}

Panel::Panel(const St7565& controller, PanelSettings settings) : lcd_(controller), settings_(settings) {
    if (settings.firstColumn < 0 || settings.firstColumn > kMaxFirstColumn)
        throw std::invalid_argument("panel firstColumn " + std::to_string(settings.firstColumn) + " outside 0-" +
                                    std::to_string(kMaxFirstColumn));
}

bool Panel::showing() const { return lcd_.displayOn() && lcd_.powerControl() == 0x7 && !lcd_.inReset(); }

int Panel::ramColumnAt(int x) const {
    // With firstColumn 0, x = 0 is SEG131: RAM column 0 with ADC reversed, 131 without. With
    // firstColumn 4, x = 127 reaches SEG0, so the limit checked in the constructor keeps the
    // result within 0-131.
    const int seg = St7565::kLastColumn - settings_.firstColumn - x;
    return lcd_.adcReverse() ? St7565::kLastColumn - seg : seg;
}

int Panel::lineAt(int y) const {
    const int com = lcd_.comReverse() ? Bitmap::kHeight - 1 - y : y;
    return (lcd_.startLine() + com) % Bitmap::kHeight;
}

Bitmap Panel::image() const {
    Bitmap b;
    if (!showing()) return b;
    for (int y = 0; y < Bitmap::kHeight; ++y) {
        const int line = lineAt(y);
        const int page = line / 8;
        const int bit = line % 8;
        for (int x = 0; x < Bitmap::kWidth; ++x) {
            const bool ram = (lcd_.ram(page, ramColumnAt(x)) >> bit) & 1;
            b.set(x, y, (ram != lcd_.inverse()) || lcd_.allPointsOn());
        }
    }
    return b;
}

}  // namespace vboard
