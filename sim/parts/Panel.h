// The module's glass: which of its 128 x 64 pixels are lit, from the controller's state.
//
// Wiring modelled: the glass's 128 columns sit on 128 consecutive segment outputs, wired
// so that with ADC reversed (0xA1, RAM column 0 on SEG131) RAM column `firstColumn` is
// at the left edge: pixel x shows SEG(131 - firstColumn - x). A firmware that selects
// normal ADC (0xA0) then sees RAM columns 131 - firstColumn down to 4 - firstColumn
// from left to right: a mirrored image. Glass row y sits on COM y; COM reverse flips
// the scan, so row y shows display line (startLine + (comReverse ? 63 - y : y)) mod 64.
// A pixel is lit when (RAM bit XOR reverse display) OR all points on, and only while the
// display is on and booster, regulator and follower are all on (power control 0b111).
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

#include "parts/St7565.h"

namespace vboard {

class Bitmap {
public:
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 64;

    bool get(int x, int y) const { return rows_.at(y).test(x); }
    void set(int x, int y, bool lit = true) { rows_.at(y).set(x, lit); }
    size_t litCount() const;
    bool operator==(const Bitmap&) const = default;

    // 64 lines of 128 characters, '#' lit and '.' dark, each ending in '\n'.
    std::string text() const;
    // The inverse of text(); throws std::invalid_argument on any other shape or character.
    static Bitmap fromText(std::string_view text);

private:
    std::array<std::bitset<kWidth>, kHeight> rows_{};
};

// Like text(), but '+' where only `actual` is lit and '-' where only `expected` is.
std::string diffText(const Bitmap& expected, const Bitmap& actual);

struct PanelSettings {
    int firstColumn = 0;  // 0-4: the RAM column at the left edge with ADC reversed
};

class Panel {
public:
    static constexpr int kMaxFirstColumn = St7565::kColumns - Bitmap::kWidth;

    // Throws std::invalid_argument for a firstColumn outside 0-4.
    explicit Panel(const St7565& controller, PanelSettings settings = {});

    // Display on and all three power circuits on: the glass shows anything at all.
    bool showing() const;
    // The RAM column behind pixel column x, and the display line behind pixel row y.
    int ramColumnAt(int x) const;
    int lineAt(int y) const;
    Bitmap image() const;

private:
    const St7565& lcd_;
    PanelSettings settings_;
};

}  // namespace vboard
