/*
 * Checks the bytes that the positioning and clearing functions send, and the page, column and
 * display RAM the fake derives from them. The short cases compare the full log, delays and A0
 * writes included; the clear is long, so its bytes, RAM and event counts are checked separately.
 */
#include "Fixture.h"

using namespace fake;

using ControllerCommands = AppTest;

TEST_F(ControllerCommands, GotoXyTakesPageThenColumnAndMasksOnlyThePage) {
    struct Case {
        uint8_t page, column;
        std::initializer_list<uint8_t> bytes;
    };
    // The column is sent high nibble first: 131 is 0x83, giving 0x18 and 0x03, and 200 is 0xC8,
    // giving 0x1C and 0x08. Page 17 is 0x11 and keeps only its low nibble, hence 0xB1.
    const Case cases[] = {
        {0, 0, {0xB0, 0x10, 0x00}},
        {7, 131, {0xB7, 0x18, 0x03}},
        {17, 0, {0xB1, 0x10, 0x00}},    // page masked to four bits
        {2, 200, {0xB2, 0x1C, 0x08}},   // column past 131 not refused
        {0xFF, 0xFF, {0xBF, 0x1F, 0x0F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "gotoXy(" << int(c.page) << ", " << int(c.column) << ")");
        gotoXy(c.page, c.column);
        expectLog(commands(c.bytes));
    }
}

TEST_F(ControllerCommands, GoHomeIsGotoXyZeroZero) {
    goHome();
    expectLog(commands({0xB0, 0x10, 0x00}));
}

TEST_F(ControllerCommands, LcdRowSetsOnlyThePage) {
    lcdRow(0x1A);
    expectLog(commands({0xBA}));
}

TEST_F(ControllerCommands, LcdColSendsTheLowNibbleWithoutItsOwnA0Write) {
    lcdCol(0x5C);
    // The second byte goes out bare and relies on A0 still being low from the first.
    expectLog({pin(A0, false), delay(1), byte(0x15, false), delay(1), byte(0x0C, false), delay(1)});
    EXPECT_EQ(hal().column, 0x5C);
}

TEST_F(ControllerCommands, ClearBlanksEveryColumnOfPagesZeroToSeven) {
    lcdClr();
    const auto bytes = hal().bytes();
    // Eight pages of three positioning commands and 132 data bytes: 8 * 135 = 1080.
    ASSERT_EQ(bytes.size(), 1080u);
    for (uint8_t p = 0; p < 8; p++) {
        const size_t at = p * 135u;
        EXPECT_EQ(bytes[at], (SentByte{static_cast<uint8_t>(0xB0 + p), false}));
        EXPECT_EQ(bytes[at + 1], (SentByte{0x10, false}));
        EXPECT_EQ(bytes[at + 2], (SentByte{0x00, false}));
        for (size_t c = 0; c < 132; c++) ASSERT_EQ(bytes[at + 3 + c], (SentByte{0x00, true})) << "page " << int(p);
    }
    for (uint8_t p = 0; p < 8; p++)
        for (uint8_t c = 0; c < 132; c++) ASSERT_EQ(hal().ram[p][c], 0) << "page " << int(p) << " column " << int(c);
    EXPECT_EQ(hal().ram[8][0], 0xA5) << "page 8 is never written";
    // Every byte framed: two delays each, one A0 write each.
    size_t delays = 0, a0Writes = 0;
    for (const auto& e : hal().log) {
        delays += e.kind == Event::Kind::Delay;
        a0Writes += e.kind == Event::Kind::PinWrite && e.pins == A0;
    }
    EXPECT_EQ(delays, 2160u);
    EXPECT_EQ(a0Writes, 1080u);
}
