// The controller model driven through its pins alone: line levels and SPI frames at
// chosen device times.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "parts/St7565.h"

namespace vboard {
namespace {

constexpr uint32_t kHclk = 72000000;  // 72 cycles per microsecond
// One millisecond at the rate above. The two constants belong together: change the clock rate and
// this must follow, or the waits below stop being milliseconds.
constexpr Cycles kMs = 72000;
constexpr uint32_t kSck = 18000000;  // within the rating: no warning unless a test wants one

// The default settings fill the RAM with seeded noise. Starting from zeros lets a test claim that
// a cell nobody wrote still reads 0.
St7565Settings zeros() {
    St7565Settings s;
    s.powerUpRam = St7565Settings::PowerUpRam::Zeros;
    return s;
}

class St7565Test : public ::testing::Test {
protected:
    // The settings come in through the constructor because the controller takes them when it is
    // built. A derived fixture can pass its own, and plain tests get zeroed RAM.
    explicit St7565Test(St7565Settings settings = zeros()) : lcd(clock, diag, settings) {}

    // Relative wait: moves device time on by c cycles without touching a pin.
    void wait(Cycles c) { clock.advanceTo(clock.now() + c); }
    // The edge happens at the present time and takes none itself, so two calls in a row change two
    // lines in the same cycle.
    void line(Line l, bool level) { lcd.lineChanged(l, level, clock.now()); }
    // One frame of 8 SCK periods starting now; time moves to its end.
    void frame(uint8_t v, uint32_t sckHz = kSck, bool cpol = false, bool cpha = false) {
        // The start is taken before the clock moves, because the controller is told of a frame
        // only when it has ended and needs both ends to judge edges in between.
        const Cycles start = clock.now();
        // Whole HCLK cycles per bit, times eight. At 18 MHz this is 72 / 18 = 4, so 32 cycles; at
        // 20 MHz 3.6 is cut to 3, so 24. A rate above HCLK would give 0, and the fallback to 1
        // keeps the frame from having no length.
        const Cycles end = start + 8 * (kHclk / sckHz > 0 ? kHclk / sckHz : 1);
        clock.advanceTo(end);
        lcd.byteSent(v, start, end, sckHz, cpol, cpha);
        // A millisecond of quiet follows, so that a line change made by the next call falls
        // clearly outside this frame.
        wait(kMs);
    }
    // Reset pulse as the firmware makes it, then chip select asserted.
    void powerUp() {
        // A0 is not driven here. A test that calls frame() directly after this sets A0 itself,
        // while cmd() and data() do it for the caller.
        line(Line::RST, false);
        wait(kMs);
        line(Line::RST, true);
        // Two milliseconds is far beyond the 72 cycles after release within which a first byte
        // draws a warning, so tests that start here begin with no diagnostics.
        wait(2 * kMs);
        line(Line::CS, false);
    }
    // A0 first, settled for a millisecond as the firmware does, then the bytes.
    void cmd(std::initializer_list<uint8_t> bytes) {
        // A0 low marks the bytes as commands. The level stays after the call, so later bare frames
        // are commands too.
        line(Line::A0, false);
        wait(kMs);
        for (uint8_t b : bytes) frame(b);
    }
    void data(std::initializer_list<uint8_t> bytes) {
        // A0 high marks the bytes as display data, and it stays high until the next cmd() or
        // explicit change.
        line(Line::A0, true);
        wait(kMs);
        for (uint8_t b : bytes) frame(b);
    }
    // Counts diagnostics of whatever kind, where diag.count() looks at one kind.
    size_t warnings() const { return diag.all().size(); }

    // Members are built in the order they are declared. The controller is given the clock and the
    // diagnostics when it is built, so both have to stand before it.
    Clock clock{kHclk};
    Diagnostics diag{clock};
    St7565 lcd;
};

// ---- command decoding ----

struct StateCase {
    std::string name;
    std::vector<uint8_t> commands;
    // Returns int so that flags and numbers fit one table; a bool getter yields 0 or 1.
    std::function<int(const St7565&)> read;
    int expected;
};

// Table test of single registers. A row sends its bytes to a controller of its own and then reads
// one value back, so no row depends on what an earlier one left.
TEST(St7565Commands, SetTheirRegisters) {
    using S = const St7565&;
    const std::vector<StateCase> cases = {
        {"display on", {0xAF}, [](S c) { return c.displayOn(); }, 1},
        {"display off again", {0xAF, 0xAE}, [](S c) { return c.displayOn(); }, 0},
        {"start line 37", {0x40 | 37}, [](S c) { return c.startLine(); }, 37},
        {"start line 63", {0x7F}, [](S c) { return c.startLine(); }, 63},
        {"page 5", {0xB5}, [](S c) { return c.page(); }, 5},
        {"page 8", {0xB8}, [](S c) { return c.page(); }, 8},
        {"column upper then lower", {0x13, 0x0A}, [](S c) { return c.column(); }, 0x3A},
        {"column lower then upper", {0x0A, 0x13}, [](S c) { return c.column(); }, 0x3A},
        {"column 131", {0x18, 0x03}, [](S c) { return c.column(); }, 131},
        {"ADC reverse", {0xA1}, [](S c) { return c.adcReverse(); }, 1},
        {"ADC normal again", {0xA1, 0xA0}, [](S c) { return c.adcReverse(); }, 0},
        {"reverse display", {0xA7}, [](S c) { return c.inverse(); }, 1},
        {"normal display again", {0xA7, 0xA6}, [](S c) { return c.inverse(); }, 0},
        {"all points on", {0xA5}, [](S c) { return c.allPointsOn(); }, 1},
        {"all points normal again", {0xA5, 0xA4}, [](S c) { return c.allPointsOn(); }, 0},
        {"bias 1/7", {0xA3}, [](S c) { return c.bias(); }, 7},
        {"bias 1/9 again", {0xA3, 0xA2}, [](S c) { return c.bias(); }, 9},
        {"COM reverse 0xC8", {0xC8}, [](S c) { return c.comReverse(); }, 1},
        {"COM reverse 0xCF", {0xCF}, [](S c) { return c.comReverse(); }, 1},
        {"COM normal 0xC7", {0xC8, 0xC7}, [](S c) { return c.comReverse(); }, 0},
        {"booster only", {0x2C}, [](S c) { return c.powerControl(); }, 4},
        {"all power circuits", {0x2C, 0x2F}, [](S c) { return c.powerControl(); }, 7},
        {"regulator and follower", {0x2B}, [](S c) { return c.powerControl(); }, 3},
        {"resistor ratio 3", {0x23}, [](S c) { return c.resistorRatio(); }, 3},
        {"resistor ratio 7", {0x27}, [](S c) { return c.resistorRatio(); }, 7},
        {"volume 0x15", {0x81, 0x15}, [](S c) { return c.volume(); }, 0x15},
        {"volume value looks like power control", {0x81, 0x2F}, [](S c) { return c.volume(); }, 0x2F},
        {"value byte is not a command", {0x81, 0x2F}, [](S c) { return c.powerControl(); }, 0},
        {"static indicator on", {0xAD, 0x02}, [](S c) { return c.staticIndicator(); }, 1},
        {"static indicator mode", {0xAD, 0x02}, [](S c) { return c.staticIndicatorMode(); }, 2},
        {"static indicator off", {0xAD, 0x03, 0xAC, 0x00}, [](S c) { return c.staticIndicator(); }, 0},
        {"booster ratio 5x", {0xF8, 0x01}, [](S c) { return c.boosterRatio(); }, 1},
        {"booster ratio 6x", {0xF8, 0x03}, [](S c) { return c.boosterRatio(); }, 3},
        {"after a two-byte command, commands again", {0xF8, 0x01, 0xAF}, [](S c) { return c.displayOn(); }, 1},
        {"read-modify-write", {0xE0}, [](S c) { return c.readModifyWrite(); }, 1},
        {"read-modify-write end", {0xE0, 0xEE}, [](S c) { return c.readModifyWrite(); }, 0},
        {"no operation keeps the page", {0xB2, 0xE3}, [](S c) { return c.page(); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock clk{kHclk};
        Diagnostics d{clk};
        // No reset pulse is given and A0 is never driven, so the rows also rely on a new
        // controller being out of reset with A0 low.
        St7565 fresh{clk, d, zeros()};
        auto send = [&](Line l, bool v) { fresh.lineChanged(l, v, clk.now()); };
        send(Line::CS, false);
        clk.advanceTo(clk.now() + kMs);
        for (uint8_t b : c.commands) {
            const Cycles start = clk.now();
            // 32 cycles are eight bits of four cycles, the length of a frame at 18 MHz.
            clk.advanceTo(start + 32);
            fresh.byteSent(b, start, start + 32, kSck, false, false);
            clk.advanceTo(clk.now() + kMs);
        }
        EXPECT_EQ(c.read(fresh), c.expected);
        // The message is evaluated only when the check fails. The list then has an entry, so
        // front() is valid there.
        EXPECT_TRUE(d.all().empty()) << d.all().front().kind;
    }
}

TEST_F(St7565Test, UnknownOpcodesWarnAndChangeNothing) {
    powerUp();
    // Page 3 and column 0x52 differ from the reset values, so an unknown opcode that touched the
    // addressing would show up at the end.
    cmd({0xB3, 0x15, 0x02});
    for (uint8_t b :
         {0xB9, 0xBF, 0x30, 0x3F, 0x80, 0x82, 0x9F, 0xA8, 0xAB, 0xBE, 0xD0, 0xE1, 0xE4, 0xEF, 0xF7, 0xF9, 0xFF}) {
        SCOPED_TRACE(b);
        // The count is compared before and after, so an opcode that warned twice, or not at all,
        // is caught by its own step and not hidden in a total.
        const size_t before = diag.count("unknown-command");
        // decode() needs no controller. Checking it as well separates a wrong decoding from a
        // wrong reaction to it.
        EXPECT_EQ(St7565::decode(b).op, St7565::Op::Unknown);
        cmd({b});
        EXPECT_EQ(diag.count("unknown-command"), before + 1);
    }
    EXPECT_EQ(lcd.page(), 3);
    EXPECT_EQ(lcd.column(), 0x52);
    EXPECT_FALSE(lcd.displayOn());
    EXPECT_EQ(lcd.startLine(), 0);
    EXPECT_EQ(lcd.powerControl(), 0);
    // 0x20 is the value after reset. It also shows that none of these opcodes was taken for the
    // start of a volume command.
    EXPECT_EQ(lcd.volume(), 0x20);
}

TEST_F(St7565Test, TwoByteCommandValuesOutOfRange) {
    powerUp();
    // The volume has six bits, so 0x7F ends as 0x3F. The other two bad values differ in effect:
    // 0x02 leaves the booster ratio at 0, and 0x05 gives indicator mode 1, which is what its low
    // two bits hold. Each of the three is reported once.
    cmd({0x81, 0x7F});
    EXPECT_EQ(lcd.volume(), 0x3F);
    cmd({0xF8, 0x02});
    EXPECT_EQ(lcd.boosterRatio(), 0);
    cmd({0xAD, 0x05});
    EXPECT_EQ(lcd.staticIndicatorMode(), 1);
    EXPECT_EQ(diag.count("bad-argument"), 3u);
}

TEST_F(St7565Test, DataWhereAValueWasDueEndsTheCommand) {
    powerUp();
    // Page 1 and column 4 are set first, then 0x81 is left waiting for its value.
    cmd({0xB1, 0x10, 0x04, 0x81});
    // With A0 high this byte cannot be the value. It ends the waiting command with a warning and
    // is stored as ordinary data at page 1, column 4.
    data({0x55});
    EXPECT_EQ(diag.count("incomplete-command"), 1u);
    EXPECT_EQ(lcd.volume(), 0x20);
    EXPECT_EQ(lcd.ram(1, 4), 0x55);
    // Proves that nothing is still waiting: a pending volume command would swallow 0xAF as its
    // value and the display would stay off.
    cmd({0xAF});
    EXPECT_TRUE(lcd.displayOn());
}

// ---- display RAM ----

TEST_F(St7565Test, DataAdvancesTheColumnAndKeepsThePage) {
    powerUp();
    // Column 10, from upper half 0 and lower half 0x0A. Both halves are sent so that the result
    // does not depend on an earlier column.
    cmd({0xB3, 0x10, 0x0A});
    data({0x11, 0x22, 0x33});
    EXPECT_EQ(lcd.ram(3, 10), 0x11);
    EXPECT_EQ(lcd.ram(3, 11), 0x22);
    EXPECT_EQ(lcd.ram(3, 12), 0x33);
    // The cell after the last write and the same column on both neighbouring pages must be
    // untouched.
    EXPECT_EQ(lcd.ram(3, 13), 0x00);
    EXPECT_EQ(lcd.ram(2, 10), 0x00);
    EXPECT_EQ(lcd.ram(4, 10), 0x00);
    EXPECT_EQ(lcd.page(), 3);
    EXPECT_EQ(lcd.column(), 13);
}

TEST_F(St7565Test, ColumnSaturatesAtTheLastColumn) {
    powerUp();
    // 0x18 and 0x02 give column 0x82, which is 130, one before the last.
    cmd({0xB7, 0x18, 0x02});
    data({0xA1, 0xA2, 0xA3});
    EXPECT_EQ(lcd.ram(7, 130), 0xA1);
    // 0xA2 was written here first. The column then stayed at 131, so 0xA3 replaced it instead of
    // wrapping to column 0 or moving to the next page.
    EXPECT_EQ(lcd.ram(7, 131), 0xA3);
    EXPECT_EQ(lcd.column(), 131);
    EXPECT_EQ(lcd.page(), 7);
    EXPECT_EQ(lcd.ram(0, 0), 0x00);
}

TEST_F(St7565Test, DataBeyondTheRamIsDropped) {
    powerUp();
    cmd({0xB2, 0x1C, 0x08});  // column 200
    data({0xFF, 0xFF});
    EXPECT_EQ(diag.count("column-out-of-range"), 2u);
    // A column set beyond the RAM is neither clamped nor advanced by the dropped bytes; it keeps
    // the number it was given.
    EXPECT_EQ(lcd.column(), 200);
    // The whole RAM is searched, so a byte stored at a wrapped or clamped address would be found
    // too. ASSERT stops at the first such cell.
    for (int p = 0; p < St7565::kPages; ++p)
        for (int c = 0; c < St7565::kColumns; ++c) ASSERT_EQ(lcd.ram(p, c), 0) << p << "," << c;
}

TEST_F(St7565Test, PageEightHoldsOneRow) {
    powerUp();
    cmd({0xB8, 0x10, 0x00});
    // Only bit 0 of this page is stored: 0xFE has it clear and reads back as 0x00, while 0xFF
    // reads back as 0x01.
    data({0xFE, 0xFF});
    EXPECT_EQ(lcd.ram(8, 0), 0x00);
    EXPECT_EQ(lcd.ram(8, 1), 0x01);
}

TEST_F(St7565Test, ReadModifyWriteEndReturnsToTheColumn) {
    powerUp();
    // 0xE0 remembers the column at that moment, which is 5. Writes go on advancing it, so three
    // bytes fill columns 5 to 7 and leave it at 8 until 0xEE brings it back.
    cmd({0xB0, 0x10, 0x05, 0xE0});
    data({1, 2, 3});
    EXPECT_EQ(lcd.column(), 8);
    cmd({0xEE});
    EXPECT_EQ(lcd.column(), 5);
    EXPECT_EQ(lcd.ram(0, 7), 3);
    cmd({0xEE});  // outside the mode: nothing to return to
    EXPECT_EQ(lcd.column(), 5);
}

TEST(St7565PowerUp, RamPatternFollowsTheSetting) {
    Clock clock{kHclk};
    Diagnostics diag{clock};
    St7565Settings random;
    // Two controllers with equal settings must start with the same noise, or a run could not be
    // repeated. The third differs from them only in its seed.
    St7565 a{clock, diag, random}, b{clock, diag, random};
    St7565Settings other = random;
    other.ramSeed = random.ramSeed + 1;
    St7565 c{clock, diag, other};
    St7565 z{clock, diag, zeros()};
    int differFromB = 0, differFromC = 0, set = 0, zeroSet = 0, page8High = 0;
    for (int p = 0; p < St7565::kPages; ++p) {
        for (int col = 0; col < St7565::kColumns; ++col) {
            // A comparison adds 0 or 1, so these sums count the cells that differ.
            differFromB += a.ram(p, col) != b.ram(p, col);
            differFromC += a.ram(p, col) != c.ram(p, col);
            set += __builtin_popcount(a.ram(p, col));
            zeroSet += z.ram(p, col) != 0;
            if (p == 8) page8High += (a.ram(p, col) & 0xFE) != 0;
        }
    }
    EXPECT_EQ(differFromB, 0);
    EXPECT_GT(differFromC, St7565::kColumns);
    // Eight pages of eight bits per column, plus the single bit per column of page 8. With 132
    // columns that is 8448 + 132 = 8580, so the set bits must number between 2860 and 5720.
    const int bits = 8 * 8 * St7565::kColumns + St7565::kColumns;
    EXPECT_GT(set, bits / 3);  // noise, neither blank nor solid
    EXPECT_LT(set, 2 * bits / 3);
    EXPECT_EQ(zeroSet, 0);
    EXPECT_EQ(page8High, 0);
}

// ---- reset ----

TEST_F(St7565Test, HardwareResetRestoresDefaultsAndKeepsRam) {
    powerUp();
    cmd({0xAF, 0x45, 0xB4, 0x13, 0x07, 0xA1, 0xC8, 0xA7, 0xA5, 0x2F, 0xA3, 0x81, 0x11, 0x21, 0xF8, 0x03, 0xAD, 0x01,
         0xE0});
    data({0x5A});
    // A warning here would mean that part of the setup was refused, and the checks after the reset
    // would then prove nothing.
    ASSERT_EQ(warnings(), 0u);
    line(Line::RST, false);
    EXPECT_TRUE(lcd.inReset());
    wait(kMs);
    line(Line::RST, true);
    EXPECT_FALSE(lcd.inReset());
    EXPECT_FALSE(lcd.displayOn());
    EXPECT_EQ(lcd.startLine(), 0);
    EXPECT_EQ(lcd.page(), 0);
    EXPECT_EQ(lcd.column(), 0);
    EXPECT_FALSE(lcd.adcReverse());
    EXPECT_FALSE(lcd.comReverse());
    EXPECT_FALSE(lcd.inverse());
    EXPECT_FALSE(lcd.allPointsOn());
    EXPECT_EQ(lcd.powerControl(), 0);
    EXPECT_EQ(lcd.bias(), 9);
    EXPECT_EQ(lcd.volume(), 0x20);
    EXPECT_EQ(lcd.resistorRatio(), 4);
    EXPECT_EQ(lcd.boosterRatio(), 0);
    EXPECT_FALSE(lcd.staticIndicator());
    EXPECT_FALSE(lcd.readModifyWrite());
    // The byte went to the address set before the reset, page 4 and column 0x37, and the reset did
    // not clear it.
    EXPECT_EQ(lcd.ram(4, 0x37), 0x5A);
}

// Uses the same setup as the hardware reset test so that the two results can be compared. The
// command returns addressing, COM direction, volume, resistor ratio, indicator and
// read-modify-write to their defaults. On/off, ADC, inverse, all points, power circuits, bias and
// booster ratio survive it.
TEST_F(St7565Test, SoftwareResetClearsAddressingAndKeepsDisplayMode) {
    powerUp();
    cmd({0xAF, 0x45, 0xB4, 0x13, 0x07, 0xA1, 0xC8, 0xA7, 0xA5, 0x2F, 0xA3, 0x81, 0x11, 0x21, 0xF8, 0x03, 0xAD, 0x01,
         0xE0});
    cmd({0xE2});
    EXPECT_EQ(lcd.startLine(), 0);
    EXPECT_EQ(lcd.page(), 0);
    EXPECT_EQ(lcd.column(), 0);
    EXPECT_FALSE(lcd.comReverse());
    EXPECT_EQ(lcd.volume(), 0x20);
    EXPECT_EQ(lcd.resistorRatio(), 4);
    EXPECT_FALSE(lcd.staticIndicator());
    EXPECT_FALSE(lcd.readModifyWrite());
    // kept
    EXPECT_TRUE(lcd.displayOn());
    EXPECT_TRUE(lcd.adcReverse());
    EXPECT_TRUE(lcd.inverse());
    EXPECT_TRUE(lcd.allPointsOn());
    EXPECT_EQ(lcd.powerControl(), 7);
    EXPECT_EQ(lcd.bias(), 7);
    EXPECT_EQ(lcd.boosterRatio(), 3);
}

TEST_F(St7565Test, ResetInTheMiddleOfATwoByteCommandDropsIt) {
    powerUp();
    // Left waiting for a value on purpose. If the wait outlived the reset, the 0xAF below would be
    // taken as the volume, the display would stay off and the volume would move from 0x20.
    cmd({0x81});
    powerUp();
    cmd({0xAF});
    EXPECT_TRUE(lcd.displayOn());
    EXPECT_EQ(lcd.volume(), 0x20);
}

// ---- bytes the controller does not take ----

TEST_F(St7565Test, BytesInResetOrNotSelectedAreIgnored) {
    line(Line::RST, false);
    // Chip select is low, so reset is the only reason for refusing the first byte.
    line(Line::CS, false);
    wait(kMs);
    cmd({0xAF});
    EXPECT_EQ(diag.count("byte-in-reset"), 1u);
    line(Line::RST, true);
    wait(kMs);
    line(Line::CS, true);
    cmd({0xB5});
    EXPECT_EQ(diag.count("byte-not-selected"), 1u);
    data({0xFF});
    EXPECT_EQ(diag.count("byte-not-selected"), 2u);
    EXPECT_FALSE(lcd.displayOn());
    EXPECT_EQ(lcd.page(), 0);
    EXPECT_EQ(lcd.column(), 0);
    EXPECT_EQ(lcd.ram(0, 0), 0);
    // Refused bytes are not counted as taken. The registers and the RAM cell above show that they
    // had no effect either.
    EXPECT_EQ(lcd.bytesTaken(), 0u);
    line(Line::CS, false);
    // Once selected again the controller works without another reset, so the refused bytes left
    // nothing behind that blocks it.
    cmd({0xB5});
    EXPECT_EQ(lcd.page(), 5);
}

TEST(St7565Frames, LineEdgesInsideAFrame) {
    struct EdgeCase {
        const char* name;
        Line line;
        bool level;
        Cycles offset;  // from the frame's start
        const char* kind;
        // CS or RST changing inside a frame costs the byte; a change of A0 only draws a warning
        // and the byte is still taken.
        bool taken;
    };
    const std::vector<EdgeCase> cases = {
        {"CS high mid-frame", Line::CS, true, 10, "byte-not-selected", false},
        {"RST low mid-frame", Line::RST, false, 10, "byte-in-reset", false},
        {"A0 at the first edge", Line::A0, true, 0, "a0-during-byte", true},
        {"A0 mid-frame", Line::A0, true, 20, "a0-during-byte", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock clk{kHclk};
        Diagnostics d{clk};
        St7565 fresh{clk, d, zeros()};
        fresh.lineChanged(Line::CS, false, 0);
        // Ten milliseconds in, so nothing at power-up can add a diagnostic of its own.
        const Cycles start = 10 * kMs, end = start + 32;
        // The board delivers the edge when it happens and the frame when it ends.
        clk.advanceTo(start + c.offset);
        fresh.lineChanged(c.line, c.level, start + c.offset);
        clk.advanceTo(end);
        fresh.byteSent(0xAF, start, end, kSck, false, false);
        EXPECT_EQ(d.count(c.kind), 1u);
        // One edge gives one diagnostic: the expected kind and nothing beside it.
        EXPECT_EQ(d.all().size(), 1u);
        EXPECT_EQ(fresh.bytesTaken(), c.taken ? 1u : 0u);
    }
}

TEST_F(St7565Test, A0SettledBeforeTheFrameIsQuiet) {
    powerUp();
    cmd({0xB1, 0x10, 0x00});
    data({0x3C});
    EXPECT_EQ(diag.count("a0-during-byte"), 0u);
    EXPECT_EQ(lcd.ram(1, 0), 0x3C);
}

TEST_F(St7565Test, A0ChangeDuringAFrameIsLatchedAtItsEnd) {
    powerUp();
    cmd({0xB1, 0x10, 0x00});
    const Cycles start = clock.now(), end = start + 32;
    // Half way through the 32-cycle frame. A0 was low at the start, but its level at the end
    // decides, so the byte is stored as data instead of being decoded as a command.
    clock.advanceTo(start + 16);
    lcd.lineChanged(Line::A0, true, start + 16);
    clock.advanceTo(end);
    lcd.byteSent(0x3C, start, end, kSck, false, false);
    EXPECT_EQ(diag.count("a0-during-byte"), 1u);
    EXPECT_EQ(lcd.ram(1, 0), 0x3C);
}

TEST_F(St7565Test, SpiModesOneAndTwoAreIgnored) {
    powerUp();
    line(Line::A0, false);
    // CPOL and CPHA must be equal. The two mixed pairs are refused with a warning each, while both
    // set, mode 3, is accepted like the default mode 0.
    frame(0xAF, kSck, false, true);
    frame(0xAF, kSck, true, false);
    EXPECT_EQ(diag.count("spi-mode"), 2u);
    EXPECT_FALSE(lcd.displayOn());
    frame(0xAF, kSck, true, true);
    EXPECT_TRUE(lcd.displayOn());
    EXPECT_EQ(diag.count("spi-mode"), 2u);
}

// ---- timing checks ----

TEST_F(St7565Test, ResetPulseWidth) {
    // The limit is 72 cycles, one microsecond, and it is inclusive: 71 is too short, 72 is enough.
    const struct {
        Cycles low;
        size_t warnings;
    } cases[] = {{1, 1}, {71, 1}, {72, 0}, {kMs, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.low);
        // Cleared for each row, so the counts below belong to this pulse alone.
        diag.clear();
        line(Line::RST, false);
        wait(c.low);
        line(Line::RST, true);
        wait(kMs);
        EXPECT_EQ(diag.count("reset-pulse-short"), c.warnings);
        EXPECT_EQ(diag.all().size(), c.warnings);
    }
}

TEST_F(St7565Test, FirstByteAfterRelease) {
    // The gap runs from the rising RST edge to the start of the first frame. As with the pulse
    // width, 72 cycles is the first value that passes.
    const struct {
        Cycles gap;
        size_t warnings;
    } cases[] = {{0, 1}, {36, 1}, {71, 1}, {72, 0}, {2 * kMs, 0}};
    line(Line::CS, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        diag.clear();
        line(Line::RST, false);
        wait(kMs);
        line(Line::RST, true);
        wait(c.gap);
        frame(0xAF);
        frame(0xA4);  // only the first byte counts
        EXPECT_EQ(diag.count("byte-too-soon-after-reset"), c.warnings);
        EXPECT_EQ(diag.all().size(), c.warnings);
        // Each round's reset turns the display off, so finding it on shows that this round's early
        // byte was carried out.
        EXPECT_TRUE(lcd.displayOn());  // taken all the same
    }
}

TEST_F(St7565Test, SckAboveTheRatingIsReportedOncePerRate) {
    powerUp();
    line(Line::A0, false);
    // Totals after each frame. A report is due when a frame is too fast and its rate differs from
    // the previous frame's. Repeats of 36 MHz stay silent, 20 MHz is within the rating, and 24 MHz
    // reports anew. Going back to 36 MHz reports again, even after a slow frame, so this is not a
    // list of rates already seen.
    const struct {
        uint32_t hz;
        size_t total;
    } steps[] = {
        {36000000, 1}, {36000000, 1}, {36000000, 1}, {20000000, 1}, {24000000, 2},
        {24000000, 2}, {36000000, 3}, {9000000, 3},  {36000000, 4},
    };
    uint64_t taken = 0;
    for (const auto& s : steps) {
        // 0xE3 is the no-operation command, so the frames can repeat without changing a register.
        frame(0xE3, s.hz);
        EXPECT_EQ(diag.count("sck-too-fast"), s.total) << s.hz;
        EXPECT_EQ(lcd.bytesTaken(), ++taken);
    }
    EXPECT_EQ(diag.all().size(), diag.count("sck-too-fast"));
}

class St7565FastRating : public St7565Test {
protected:
    // Static because it runs to supply the base class argument, before any part of the fixture
    // object exists.
    static St7565Settings rated() {
        St7565Settings s = zeros();
        s.maxSckHz = 40000000;
        return s;
    }
    St7565FastRating() : St7565Test(rated()) {}
};

TEST_F(St7565FastRating, RatingIsASetting) {
    powerUp();
    cmd({0xAF});
    // The default rating reports this rate, as the test before shows; with 40 MHz allowed it
    // passes.
    frame(0xA4, 36000000);
    EXPECT_EQ(diag.count("sck-too-fast"), 0u);
    frame(0xA4, 72000000);
    EXPECT_EQ(diag.count("sck-too-fast"), 1u);
}

}  // namespace
}  // namespace vboard

// ---- where each RAM byte came from ----

namespace vboard {
namespace {

// Frames are numbered as the link record numbers them: every frame at the pins, taken
// or not, so that a number found behind a pixel indexes the record.
TEST_F(St7565Test, RamBytesKnowTheFrameThatLastWroteThem) {
    powerUp();
    // A cell that no frame has written names the power-up state instead of a frame number.
    EXPECT_EQ(lcd.writerOf(2, 5), St7565::kPowerUp);
    line(Line::CS, true);
    frame(0xAA);  // #0, not selected: ignored but counted
    line(Line::CS, false);
    cmd({0xB2, 0x10, 0x05});  // #1-#3: page 2, column 5
    data({0x11, 0x22});       // #4 at column 5, #5 at column 6
    cmd({0xB2, 0x10, 0x05});  // #6-#8
    data({0x33});             // #9 overwrites column 5
    EXPECT_EQ(lcd.writerOf(2, 5), 9);
    // Column 6 keeps its older frame, because the second write touched column 5 only.
    EXPECT_EQ(lcd.writerOf(2, 6), 5);
    EXPECT_EQ(lcd.writerOf(2, 7), St7565::kPowerUp);
    EXPECT_EQ(lcd.writerOf(0, 5), St7565::kPowerUp);
    EXPECT_EQ(lcd.ram(2, 5), 0x33);
}

TEST_F(St7565Test, ADroppedByteLeavesTheWriterAlone) {
    powerUp();
    cmd({0xB0, 0x18, 0x03});  // #0-#2: page 0, column 0x83 = 131, the last
    data({0x01, 0x02});       // #3 lands at 131; the column saturates, #4 overwrites it
    EXPECT_EQ(lcd.writerOf(0, 131), 4);
    cmd({0xB0, 0x18, 0x04});  // #5-#7: column 132, beyond the RAM
    data({0x03});             // #8 dropped
    // Column 131 reached by writing on is the last cell and takes more bytes, but column 132 set
    // by command takes none. The dropped byte must change neither the cell nor the number of the
    // frame behind it.
    EXPECT_EQ(lcd.writerOf(0, 131), 4);
    EXPECT_EQ(lcd.ram(0, 131), 0x02);
}

}  // namespace
}  // namespace vboard
