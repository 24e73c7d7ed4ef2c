// The glass drawn in a terminal, inside a thin frame.
//   Braille:   2 x 4 pixels per cell, 64 x 16 cells (66 x 18 with the frame); the
//              default, fits an 80-column terminal.
//   Quadrants: Unicode quadrant blocks, 2 x 2 pixels per cell, 64 x 32 cells.
//   Ascii:     the same 2 x 2 cells in plain ASCII look-alikes ('#' all four lit,
//              '"' the top two, '_' the bottom two, ...) inside a +-| frame.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "parts/Panel.h"

namespace vboard {

enum class TerminalStyle { Braille, Quadrants, Ascii };

// The framed picture, every line ending in '\n'.
std::string renderTerminal(const Bitmap& bitmap, TerminalStyle style = TerminalStyle::Braille);

// Draws into a live terminal. The first show() prints the picture; each later one moves
// the cursor back over it (ANSI cursor up) and draws it again in place, so a picture
// that fills up over a run redraws like the real panel. The cursor ends below it.
class TerminalView {
public:
    explicit TerminalView(std::ostream& out, TerminalStyle style = TerminalStyle::Braille);

    // Writes nothing if the picture is the one already shown.
    void show(const Bitmap& bitmap);
    // The next show() prints below whatever was written since, instead of over it.
    void detach() {
        lines_ = 0;
        shown_.reset();
    }

private:
    std::ostream& out_;
    TerminalStyle style_;
    int lines_ = 0;
    std::optional<Bitmap> shown_;
};

}  // namespace vboard
