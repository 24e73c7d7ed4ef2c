/*
 * Sends a framebuffer through write_buffer and checks what the fake records, either as the raw
 * byte stream or as display RAM by page and column. Each test fills fb first and calls
 * write_buffer before it looks at hal(). The byte-level test fixes the order on the wire; the
 * others rely on it and check only where the bits land.
 */
#include <array>

#include "Fixture.h"

using namespace fake;

namespace {

class WriteBuffer : public AppTest {
protected:
    std::array<uint8_t, FRAMEBUFFER_SIZE> fb{};
};

TEST_F(WriteBuffer, SendsEachPageAsThreeCommandsAnd132DataBytes) {
    // Multiplying by 7 modulo 256 gives 256 different values before repeating, so a shift by one
    // column or one page shows up.
    for (size_t i = 0; i < fb.size(); i++) fb[i] = static_cast<uint8_t>(i * 7);
    const auto copy = fb;
    write_buffer(fb.data());
    const auto bytes = hal().bytes();
    ASSERT_EQ(bytes.size(), 1080u);
    for (uint8_t p = 0; p < 8; p++) {
        // A page takes 3 + 132 = 135 bytes. Page 2 starts at 270 with 0xB2, and its data comes
        // from fb[256] to fb[387].
        const size_t at = p * 135u;
        EXPECT_EQ(bytes[at], (SentByte{static_cast<uint8_t>(0xB0 | p), false}));
        EXPECT_EQ(bytes[at + 1], (SentByte{0x10, false}));
        EXPECT_EQ(bytes[at + 2], (SentByte{0x00, false}));
        for (size_t c = 0; c < 132; c++)
            ASSERT_EQ(bytes[at + 3 + c], (SentByte{fb[128 * p + c], true})) << "page " << int(p) << " col " << c;
    }
    EXPECT_EQ(fb, copy) << "the buffer is only read";
}

TEST_F(WriteBuffer, ClearedBufferBlanksDisplayRamLikeLcdClr) {
    clearBuffer(fb.data());
    write_buffer(fb.data());
    for (uint8_t p = 0; p < 8; p++)
        for (uint8_t c = 0; c < 132; c++) ASSERT_EQ(hal().ram[p][c], 0) << "page " << int(p) << " col " << int(c);
}

// The 128-byte stride against 132 columns a page: the first four columns of the next
// page show again at columns 128-131.
TEST_F(WriteBuffer, WhereSinglePixelsLand) {
    struct Case {
        uint8_t x, y;
        std::vector<std::pair<int, int>> shownAt;  // (page, column)
        uint8_t bit;
    };
    // Pixel (3, 63) sets bit 7 of byte 7 * 128 + 3 = 899, which page 6 also sends as column 131.
    // Byte 132 of (4, 8) lies past page 0's last byte, 131.
    const Case cases[] = {
        {0, 8, {{1, 0}, {0, 128}}, 0},
        {3, 63, {{7, 3}, {6, 131}}, 7},
        {4, 8, {{1, 4}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pixel (" << int(c.x) << ", " << int(c.y) << ")");
        hal().reset();
        clearBuffer(fb.data());
        setpixel(fb.data(), c.x, c.y);
        write_buffer(fb.data());
        size_t lit = 0;
        for (int p = 0; p < 8; p++) {
            for (int col = 0; col < 132; col++) {
                const bool expected =
                    std::find(c.shownAt.begin(), c.shownAt.end(), std::make_pair(p, col)) != c.shownAt.end();
                lit += hal().ram[p][col] != 0;
                if (expected) {
                    EXPECT_EQ(hal().ram[p][col], 1u << c.bit) << "page " << p << " col " << col;
                }
            }
        }
        EXPECT_EQ(lit, c.shownAt.size());
    }
}

TEST_F(WriteBuffer, TailBytesShowOnlyAsTheLastColumnsOfPageSeven) {
    clearBuffer(fb.data());
    for (size_t i = 1024; i < FRAMEBUFFER_SIZE; i++) fb[i] = 0xFF;
    write_buffer(fb.data());
    for (int p = 0; p < 8; p++)
        for (int col = 0; col < 132; col++)
            EXPECT_EQ(hal().ram[p][col], (p == 7 && col >= 128) ? 0xFF : 0) << "page " << p << " col " << col;
}

}  // namespace
