// The glass: which pixels the controller's state lights, and the bitmap's text form.
#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "parts/Panel.h"

namespace vboard {
namespace {

// One millisecond in cycles of the fixture's 72 MHz clock: 72000000 / 1000.
constexpr Cycles kMs = 72000;

// A controller brought up as the demo firmware does, with three marks in display RAM:
// RAM column 0 line 0, column 5 line 9, column 131 line 63.
class PanelTest : public ::testing::Test {
protected:
    // Reset is pulsed low and high and CS pulled low before the first byte goes out. The page loop
    // then zeroes all 132 columns of pages 0 to 7, so that the marks are the only bits set in
    // those 64 lines.
    PanelTest() {
        line(Line::RST, false);
        line(Line::RST, true);
        line(Line::CS, false);
        send(false, {0xA2, 0xA1, 0xC0, 0x40, 0x2C, 0x2F, 0xAF, 0xA4});
        for (uint8_t p = 0; p < 8; ++p) {
            send(false, {static_cast<uint8_t>(0xB0 | p), 0x10, 0x00});
            send(true, std::vector<uint8_t>(132, 0));
        }
        mark(0, 0, 0x01);
        mark(1, 5, 0x02);
        mark(7, 131, 0x80);
    }

    // Time passes on both sides of the edge, so every line change, the A0 change at the start of
    // each send() included, costs 2 ms of simulated time.
    void line(Line l, bool level) {
        clock.advanceTo(clock.now() + kMs);
        lcd.lineChanged(l, level, clock.now());
        clock.advanceTo(clock.now() + kMs);
    }
    // A0 low marks the bytes as commands, high as display data. Bytes follow back to back: each
    // starts at the cycle where the one before ended, and the clock already stands at a byte's end
    // when the controller receives it.
    void send(bool a0, const std::vector<uint8_t>& bytes) {
        line(Line::A0, a0);
        for (uint8_t b : bytes) {
            const Cycles start = clock.now();
            clock.advanceTo(start + 16);
            lcd.byteSent(b, start, start + 16, 18000000, false, false);
        }
    }
    void cmd(std::initializer_list<uint8_t> bytes) { send(false, bytes); }
    void mark(uint8_t page, uint8_t column, uint8_t bits) {
        cmd({static_cast<uint8_t>(0xB0 | page), static_cast<uint8_t>(0x10 | (column >> 4)),
             static_cast<uint8_t>(column & 0x0F)});
        send(true, {bits});
    }

    // Declaration order matters: members are constructed from top to bottom, and each of the later
    // two is built from those above it.
    Clock clock{72000000};
    Diagnostics diag{clock};
    St7565 lcd{clock, diag};
};

using Pixels = std::vector<std::pair<int, int>>;

struct MappingCase {
    const char* name;
    std::vector<uint8_t> commands;
    // The controller column output that meets the left edge of the 128-pixel glass.
    int firstColumn;
    Pixels lit;  // exactly these
};

TEST_F(PanelTest, RamMarksLandWhereTheWiringPutsThem) {
    const std::vector<MappingCase> cases = {
        {"demo set-up", {}, 0, {{0, 0}, {5, 9}}},
        {"glass from column 4", {}, 4, {{1, 9}, {127, 63}}},
        {"ADC normal mirrors", {0xA0}, 0, {{0, 63}, {126, 9}}},
        {"ADC normal, glass from column 4", {0xA0}, 4, {{127, 0}, {122, 9}}},
        {"COM reverse flips", {0xC8}, 0, {{0, 63}, {5, 54}}},
        {"start line 8 scrolls up", {0x48}, 0, {{0, 56}, {5, 1}}},
        {"start line 8 with COM reverse", {0x48, 0xC8}, 0, {{0, 7}, {5, 62}}},
    };
    ASSERT_TRUE(diag.all().empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the three settings the cases alter, since the controller is shared and would
        // carry them into the next case.
        cmd({0xA1, 0xC0, 0x40});
        send(false, c.commands);
        const Bitmap img = Panel(lcd, {c.firstColumn}).image();
        Bitmap expected;
        for (auto [x, y] : c.lit) expected.set(x, y);
        EXPECT_EQ(img, expected) << diffText(expected, img);
    }
}

// Two pixels are lit at rest, not three: the mark in column 131 lies beyond the glass.
TEST_F(PanelTest, DisplayModes) {
    constexpr size_t kAll = Bitmap::kWidth * Bitmap::kHeight;
    const struct {
        const char* name;
        std::vector<uint8_t> commands;
        size_t litCount;
        bool topLeftLit;
    } cases[] = {
        {"normal", {}, 2, true},
        {"reverse display", {0xA7}, kAll - 2, false},
        {"all points on", {0xA5}, kAll, true},
        {"all points on over reverse", {0xA7, 0xA5}, kAll, true},
        {"display off", {0xAE}, 0, false},
        {"display off hides all points", {0xA5, 0xAE}, 0, false},
        {"booster only", {0x2C}, 0, false},
        {"regulator and follower only", {0x2B}, 0, false},
        {"powered again", {0x2C, 0x2F}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to display on, all three power circuits on, not reversed and all-points off, so
        // that no case depends on the one before.
        cmd({0xAF, 0x2F, 0xA6, 0xA4});
        send(false, c.commands);
        const Bitmap img = Panel(lcd).image();
        EXPECT_EQ(img.litCount(), c.litCount);
        EXPECT_EQ(img.get(0, 0), c.topLeftLit);
    }
}

TEST_F(PanelTest, NothingShowsInReset) {
    // Shows that the marks were visible, so the zero count below is due to the reset line.
    ASSERT_EQ(Panel(lcd).image().litCount(), 2u);
    line(Line::RST, false);
    EXPECT_FALSE(Panel(lcd).showing());
    EXPECT_EQ(Panel(lcd).image().litCount(), 0u);
}

// The controller has 132 columns and the glass 128, which leaves 4 as the largest offset.
TEST(Panel, FirstColumnMustLeaveRoomForTheGlass) {
    Clock clock;
    Diagnostics diag{clock};
    St7565 lcd{clock, diag};
    EXPECT_NO_THROW(Panel(lcd, {4}));
    EXPECT_THROW(Panel(lcd, {5}), std::invalid_argument);
    EXPECT_THROW(Panel(lcd, {-1}), std::invalid_argument);
}

TEST(Bitmap, TextRoundTrip) {
    Bitmap b;
    b.set(0, 0);
    b.set(127, 0);
    b.set(64, 63);
    const std::string text = b.text();
    // Each of the 64 rows is 128 characters and a newline, so pixel (x, y) is at y * 129 + x.
    ASSERT_EQ(text.size(), 129u * 64u);
    EXPECT_EQ(text.substr(0, 129), "#" + std::string(126, '.') + "#\n");
    EXPECT_EQ(text[63 * 129 + 64], '#');
    EXPECT_EQ(Bitmap::fromText(text), b);
    // Windows line ends and a trailing blank line read the same.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(Bitmap::fromText(crlf + "\n"), b);
}

TEST(Bitmap, MalformedTextIsRefused) {
    const std::string row(128, '.');
    std::string rows;
    for (int i = 0; i < 64; ++i) rows += row + "\n";
    const std::vector<std::string> bad = {
        "",
        rows.substr(0, 63 * 129),                      // 63 rows
        rows + row + "\n",                             // 65 rows
        "x" + rows.substr(1),                          // foreign character
        rows.substr(0, 128) + "." + rows.substr(128),  // a row too long
    };
    // The text's length in the message tells which case failed.
    for (const auto& t : bad) EXPECT_THROW(Bitmap::fromText(t), std::invalid_argument) << t.size();
}

TEST(Bitmap, DiffMarksBothWays) {
    Bitmap expected, actual;
    expected.set(1, 0);
    expected.set(2, 0);
    actual.set(2, 0);
    actual.set(3, 0);
    // From x = 1: '-' is expected but not lit, '#' lit in both, '+' lit but not expected.
    EXPECT_EQ(diffText(expected, actual).substr(0, 5), ".-#+.");
    EXPECT_NE(expected, actual);
}

}  // namespace
}  // namespace vboard
