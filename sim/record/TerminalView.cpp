/*
 * Draws a bitmap as framed text and repaints it in place. renderTerminal goes through the glass
 * cell by cell, packs the lit pixels of a cell into bits and turns those into one character.
 * TerminalView keeps the last bitmap and its line count between calls, which lets show() skip an
 * unchanged picture or find the top of the old one.
 */
#include "record/TerminalView.h"

#include <array>
#include <cstdint>

namespace vboard {

namespace {

// Encodes up to three bytes, enough for code points to U+FFFF; the highest used here is U+28FF.
// U+2588 becomes E2 96 88.
void appendUtf8(std::string& s, char32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool lit(const Bitmap& b, int x, int y) { return x < Bitmap::kWidth && y < Bitmap::kHeight && b.get(x, y); }

// Braille dots 1-8 by position in the 2 x 4 cell.
char32_t brailleCell(const Bitmap& b, int x0, int y0) {
    // Indexed [dx][dy]. The bottom row holds dots 7 and 8, hence 0x40 and 0x80 out of sequence. A
    // fully lit left column gives 0x47, so U+2847.
    static constexpr std::array<std::array<uint8_t, 4>, 2> kDot = {
        {{0x01, 0x02, 0x04, 0x40}, {0x08, 0x10, 0x20, 0x80}}};
    unsigned bits = 0;
    for (int dx = 0; dx < 2; ++dx)
        for (int dy = 0; dy < 4; ++dy)
            if (lit(b, x0 + dx, y0 + dy)) bits |= kDot[dx][dy];
    return 0x2800 + bits;
}

// Index: 1 top left, 2 top right, 4 bottom left, 8 bottom right.
unsigned quadIndex(const Bitmap& b, int x0, int y0) {
    return (lit(b, x0, y0) ? 1 : 0) | (lit(b, x0 + 1, y0) ? 2 : 0) | (lit(b, x0, y0 + 1) ? 4 : 0) |
           (lit(b, x0 + 1, y0 + 1) ? 8 : 0);
}

// Both tables are indexed by quadIndex, so their order must follow its bit weights: top left and
// bottom right lit is 1 + 8 = 9, which gives U+259A here and a backslash in kAscii.
constexpr std::array<char32_t, 16> kQuadrants = {0x20,   0x2598, 0x259D, 0x2580, 0x2596, 0x258C, 0x259E, 0x259B,
                                                 0x2597, 0x259A, 0x2590, 0x259C, 0x2584, 0x2599, 0x259F, 0x2588};
constexpr std::array<char, 16> kAscii = {' ', '`',  '\'', '"', ',', '[', '/', 'F',
                                         '.', '\\', ']',  '7', '_', 'L', 'J', '#'};

}  // namespace

std::string renderTerminal(const Bitmap& bitmap, TerminalStyle style) {
    const bool ascii = style == TerminalStyle::Ascii;
    const int cellH = style == TerminalStyle::Braille ? 4 : 2;
    const int cols = Bitmap::kWidth / 2, rows = Bitmap::kHeight / cellH;
    const char32_t h = ascii ? U'-' : U'─', v = ascii ? U'|' : U'│';
    std::string s;
    // The border is cols + 2 characters wide, matching a row with its two side bars.
    auto rule = [&](char32_t left, char32_t right) {
        appendUtf8(s, left);
        for (int i = 0; i < cols; ++i) appendUtf8(s, h);
        appendUtf8(s, right);
        s += '\n';
    };
    rule(ascii ? U'+' : U'┌', ascii ? U'+' : U'┐');
    for (int r = 0; r < rows; ++r) {
        appendUtf8(s, v);
        for (int c = 0; c < cols; ++c) {
            const int x = 2 * c, y = cellH * r;
            switch (style) {
                case TerminalStyle::Braille: appendUtf8(s, brailleCell(bitmap, x, y)); break;
                case TerminalStyle::Quadrants: appendUtf8(s, kQuadrants[quadIndex(bitmap, x, y)]); break;
                case TerminalStyle::Ascii: s += kAscii[quadIndex(bitmap, x, y)]; break;
            }
        }
        appendUtf8(s, v);
        s += '\n';
    }
    rule(ascii ? U'+' : U'└', ascii ? U'+' : U'┘');
    return s;
}

TerminalView::TerminalView(std::ostream& out, TerminalStyle style) : out_(out), style_(style) {}

void TerminalView::show(const Bitmap& bitmap) {
    if (shown_ && *shown_ == bitmap) return;
    const std::string picture = renderTerminal(bitmap, style_);
    // The last picture ended in a newline, so the cursor is in the line below it and moving up by
    // its line count reaches the top border. This holds only if nothing else was written since;
    // otherwise detach() must come first. It zeroes lines_, and no movement is sent.
    if (lines_ > 0) out_ << "\x1b[" << lines_ << "A\r";
    out_ << picture << std::flush;
    lines_ = 0;
    // Counts the frame too: a Braille picture is 16 rows plus 2 borders, 18 lines.
    for (char c : picture) lines_ += c == '\n';
    shown_ = bitmap;
}

}  // namespace vboard
