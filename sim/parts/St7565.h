// The ST7565 display controller as the module's pins see it: fed only from the levels of
// RST, A0 and CS and from whole SPI frames, write-only (serial mode has no read).
//
// Modelled choices where the datasheet leaves room:
// - Column counter: it advances after every data byte and saturates at 131 (0x83); the
//   page never changes by itself. A data byte at a column above 131 (an address set out
//   of range) lands nowhere and the column stays.
// - Page 8 is one row: only bit 0 of a data byte is stored there.
// - Page addresses 0xB9-0xBF are no command of the controller: "unknown-command".
// - Two-byte commands (0x81, 0xAC/0xAD, 0xF8) take the next command byte as their value.
//   A data byte in between ends the command without a value and is written as data.
// - RST low resets the registers at once and holds them while low; the power-up state is
//   the same reset state, with display RAM filled per the settings.
// - 0xE2 (software reset) resets start line, page, column, COM direction, resistor ratio,
//   electronic volume, static indicator and read-modify-write, and keeps the rest.
// - A frame is taken only if RST was high and CS low at its start (after any change in
//   that same cycle) and stayed so to its end, in SPI mode 0 or 3 (the controller samples
//   on rising edges). A0 is latched at the frame's end.
//
// Warning kinds (Diagnostics):
//   byte-in-reset              a frame while RST was low; ignored
//   byte-not-selected          a frame while CS was high; ignored
//   spi-mode                   a frame in SPI mode 1 or 2; ignored
//   a0-during-byte             A0 changed from a frame's start (inclusive) to its end
//   reset-pulse-short          RST low for less than the minimum pulse
//   byte-too-soon-after-reset  the first frame after release began too early; still taken
//   sck-too-fast               SCK above the rating, once each time the rate of the frames
//                              taken changes to such a rate; the bytes are still taken
//   unknown-command            an opcode the controller does not have
//   bad-argument               a two-byte command's value out of its range
//   incomplete-command         a data byte where a two-byte command's value was due
//   column-out-of-range        a data byte at a column above 131
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "chip/Link.h"
#include "core/Clock.h"
#include "core/Diagnostics.h"

namespace vboard {

struct St7565Settings {
    enum class PowerUpRam { Random, Zeros };
    // A firmware that forgets to clear shows the noise that the real RAM powers up with.
    PowerUpRam powerUpRam = PowerUpRam::Random;
    uint32_t ramSeed = 0x7565;
    uint32_t maxSckHz = 20000000;      // 50 ns minimum SCK cycle
    Picos minResetPulse = 1000000;     // 1 us
    Picos resetToFirstByte = 1000000;  // 1 us
    // Line levels at power-on, before the board delivers any change.
    bool rst = true;
    bool a0 = false;
    bool cs = true;
};

class St7565 : public LinkListener {
public:
    static constexpr int kColumns = 132;
    static constexpr int kPages = 9;  // page 8 is the single indicator row
    static constexpr int kLastColumn = kColumns - 1;

    enum class Op : uint8_t {
        DisplayOnOff,  // arg 1 = on
        StartLine,     // arg 0-63
        PageAddress,   // arg 0-8
        ColumnHigh,    // arg upper nibble
        ColumnLow,     // arg lower nibble
        Adc,           // arg 1 = reverse
        Reverse,       // arg 1 = reverse (inverse) display
        AllPoints,     // arg 1 = all points on
        Bias,          // arg 1 = 1/7, 0 = 1/9
        ReadModifyWrite,
        End,
        Reset,
        ComDirection,     // arg 1 = reverse
        PowerControl,     // arg bits: 4 booster, 2 regulator, 1 follower
        ResistorRatio,    // arg 0-7
        Volume,           // two-byte
        StaticIndicator,  // two-byte, arg 1 = on
        BoosterRatio,     // two-byte
        Nop,
        Unknown,
    };
    struct Command {
        Op op;
        uint8_t arg;
        bool twoByte() const { return op == Op::Volume || op == Op::StaticIndicator || op == Op::BoosterRatio; }
    };
    // What a command byte (A0 low) means, with no state involved.
    static Command decode(uint8_t byte);

    St7565(const Clock& clock, Diagnostics& diag, St7565Settings settings = {});

    void lineChanged(Line line, bool level, Cycles when) override;
    void byteSent(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha) override;

    const St7565Settings& settings() const { return settings_; }

    bool inReset() const { return !rst_; }
    uint8_t page() const { return page_; }
    uint8_t column() const { return column_; }
    bool displayOn() const { return displayOn_; }
    uint8_t startLine() const { return startLine_; }
    bool adcReverse() const { return adcReverse_; }
    bool comReverse() const { return comReverse_; }
    bool inverse() const { return inverse_; }
    bool allPointsOn() const { return allPointsOn_; }
    uint8_t powerControl() const { return powerControl_; }
    int bias() const { return biasSeventh_ ? 7 : 9; }  // the denominator: 1/9 or 1/7
    uint8_t volume() const { return volume_; }
    uint8_t resistorRatio() const { return resistorRatio_; }
    uint8_t boosterRatio() const { return boosterRatio_; }
    bool staticIndicator() const { return staticIndicator_; }
    uint8_t staticIndicatorMode() const { return staticMode_; }
    bool readModifyWrite() const { return rmw_; }
    uint8_t ram(int page, int column) const { return ram_.at(page).at(column); }
    // Frames the controller has taken as commands or data since power-up.
    uint64_t bytesTaken() const { return taken_; }
    // Where a display RAM byte came from: the 0-based number of the frame that last wrote
    // it, counting every frame that reached the pins since power-up (taken or not, as the
    // board's link record numbers them), or kPowerUp while it still holds power-up content.
    static constexpr int64_t kPowerUp = -1;
    int64_t writerOf(int page, int column) const { return writer_.at(page).at(column); }

private:
    struct Change {
        Line line;
        bool before;
        Cycles when;
    };
    bool& level(Line line);
    bool levelAt(Line line, Cycles t);
    bool changedWithin(Line line, Cycles from, Cycles to) const;
    void powerUpRam();
    void hardwareReset();
    void softwareReset();
    void command(uint8_t byte);
    void argument(uint8_t byte);
    void data(uint8_t byte);

    const Clock& clock_;
    Diagnostics& diag_;
    St7565Settings settings_;

    bool rst_, a0_, cs_;
    std::deque<Change> recent_;  // line changes that a frame still arriving may overlap
    Picos resetFell_ = 0;
    Picos resetRose_ = 0;
    bool awaitingFirstByte_ = false;
    uint32_t lastSckHz_ = 0;  // of the last frame taken
    uint64_t taken_ = 0;
    uint64_t framesSeen_ = 0;

    std::array<std::array<uint8_t, kColumns>, kPages> ram_{};
    std::array<std::array<int64_t, kColumns>, kPages> writer_{};
    uint8_t page_ = 0;
    uint8_t column_ = 0;
    bool displayOn_ = false;
    uint8_t startLine_ = 0;
    bool adcReverse_ = false;
    bool comReverse_ = false;
    bool inverse_ = false;
    bool allPointsOn_ = false;
    uint8_t powerControl_ = 0;
    bool biasSeventh_ = false;
    uint8_t volume_ = 0x20;
    uint8_t resistorRatio_ = 4;  // reset state 0b100
    uint8_t boosterRatio_ = 0;
    bool staticIndicator_ = false;
    uint8_t staticMode_ = 0;
    bool rmw_ = false;
    uint8_t rmwColumn_ = 0;
    bool pending_ = false;  // a two-byte command waits for its value
    Command pendingCmd_{Op::Nop, 0};
};

}  // namespace vboard
