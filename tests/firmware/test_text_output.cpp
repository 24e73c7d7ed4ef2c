/*
 * Checks that text becomes six data bytes per character, taken from the font table, with no
 * positioning commands in between. Short cases compare the exact log, longer strings the byte
 * count or the display RAM that the fake fills from the stream. A last group checks the table
 * itself.
 */
#include <cstring>

#include "Fixture.h"

using namespace fake;

using TextOutput = AppTest;

namespace {
// The table starts at the space, so `code` must lie between 0x20 and 0x7E; anything else would
// read outside it.
std::vector<uint8_t> glyph(uint8_t code) { return {font6x8[code - 0x20], font6x8[code - 0x20] + 6}; }
}  // namespace

TEST_F(TextOutput, PrintcSendsTheSixGlyphBytesAsData) {
    struct Case {
        uint8_t code;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {0x41, {0x00, 0x7C, 0x12, 0x11, 0x12, 0x7C}},
        {0x20, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0x7E, {0x00, 0x02, 0x04, 0x02, 0x01, 0x02}},
        {0x67, {0x00, 0x18, 0xA4, 0xA4, 0xA4, 0x7C}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int(c.code));
        printc(c.code);
        expectLog(data(c.bytes));
    }
}

TEST_F(TextOutput, CodesWithoutAGlyphTakeOneCellAsAQuestionMark) {
    for (const uint8_t code : {0x00, 0x0A, 0x1F, 0x7F, 0x80, 0xFF}) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int(code));
        printc(code);
        expectLog(data(glyph('?')));
    }
}

TEST_F(TextOutput, EmptyStringSendsNothing) {
    prints("");
    expectLog({});
}

TEST_F(TextOutput, StringFillsCellsOnTheCurrentPageWithoutCommands) {
    gotoXy(0, 0);
    // Discards the positioning events, so that the bytes counted below are those of the text
    // alone.
    hal().take();
    prints("ST7565 Display");
    const auto bytes = hal().bytes();
    // Fourteen characters of six columns.
    ASSERT_EQ(bytes.size(), 84u);
    for (const auto& b : bytes) EXPECT_TRUE(b.a0);
    EXPECT_EQ(hal().page, 0);
    for (size_t k = 0; k < 14; k++)
        for (size_t i = 0; i < 6; i++)
            EXPECT_EQ(hal().ram[0][6 * k + i], font6x8["ST7565 Display"[k] - 0x20][i]) << "cell " << k;
}

TEST_F(TextOutput, SecondStringContinuesRightAfterTheFirst) {
    gotoXy(3, 10);
    prints("AB");
    prints("C");
    // "AB" fills columns 10 to 21, so "C" has to start at 22.
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(hal().ram[3][10 + 12 + i], glyph('C')[i]);
    EXPECT_EQ(hal().page, 3);
}

TEST_F(TextOutput, LongStringIsSentWholeWithoutWrapping) {
    const std::string text(30, 'W');  // 180 columns' worth
    gotoXy(1, 0);
    hal().take();
    prints(text.c_str());
    // 180 bytes is more than the 132 columns of a page, yet all are sent and the page stays the
    // same. The fake's column stops at the edge, so the bytes are counted and the RAM is not
    // compared.
    EXPECT_EQ(hal().bytes().size(), 180u);
    EXPECT_EQ(hal().page, 1);
}

TEST_F(TextOutput, WritesOnlyUpToTheFirstNul) {
    const char buffer[] = {'H', 'i', '\0', 'X', 'Y', '\0'};
    prints(buffer);
    // Two characters before the first NUL, six bytes each.
    EXPECT_EQ(hal().bytes().size(), 12u);
}

TEST(FontTable, EveryGlyphHasABlankLeftColumnAndInkOnlyAboveTheDescenderRow) {
    // Codes 0x20 to 0x7E are 95 glyphs of six bytes.
    EXPECT_EQ(sizeof font6x8, 570u);
    const std::string descenders = "gjpqy";
    for (int code = 0x20; code <= 0x7E; code++) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
        EXPECT_EQ(font6x8[code - 0x20][0], 0);
        const bool descends = descenders.find(static_cast<char>(code)) != std::string::npos;
        bool bit7 = false;
        // Bit 7 is the lowest row of the cell. Ink there in any of the six columns marks a
        // descender, and the comparison works both ways: the five listed letters must have it and
        // the rest must not.
        for (int i = 0; i < 6; i++) bit7 = bit7 || (font6x8[code - 0x20][i] & 0x80);
        EXPECT_EQ(bit7, descends);
    }
    for (int i = 0; i < 6; i++) EXPECT_EQ(font6x8[0][i], 0) << "space is blank";
    EXPECT_EQ(glyph('~'), (std::vector<uint8_t>{0x00, 0x02, 0x04, 0x02, 0x01, 0x02}));
}
