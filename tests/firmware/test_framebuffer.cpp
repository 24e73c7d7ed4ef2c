/*
 * Tests the drawing functions on a plain memory buffer, without the fake platform. Each test
 * starts with a zeroed buffer between two guard zones, draws, and then checks single bytes, single
 * pixels or the number of lit pixels. The 32 bytes after the 1,024 of the image are watched
 * separately, because a write there stays inside the buffer and the guards would miss it.
 */
#include <algorithm>
#include <array>

#include "Fixture.h"

namespace {

// The caller's 1,056 bytes with guard bytes on both sides, to catch stray writes.
class Framebuffer : public ::testing::Test {
protected:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardValue = 0x5A;
    std::array<uint8_t, kGuard + FRAMEBUFFER_SIZE + kGuard> mem{};
    // Points into `mem`, so it must stay declared after it: members are initialised in order of
    // declaration.
    uint8_t* buf = mem.data() + kGuard;

    void SetUp() override {
        mem.fill(kGuardValue);
        std::fill(buf, buf + FRAMEBUFFER_SIZE, 0);
    }
    void TearDown() override {
        // Runs after each test of this fixture, so a stray write within 64 bytes of either end
        // fails the test even if its own checks pass.
        for (size_t i = 0; i < kGuard; i++) {
            EXPECT_EQ(mem[i], kGuardValue) << "write before the buffer at -" << kGuard - i;
            EXPECT_EQ(mem[kGuard + FRAMEBUFFER_SIZE + i], kGuardValue) << "write past the buffer at +" << i;
        }
    }
    // One byte holds eight rows of one column, lowest bit on top. Pixel (5, 9) is in byte 5 + 128
    // * 1 = 133, bit 1.
    bool pixel(unsigned x, unsigned y) const { return buf[x + 128 * (y / 8)] & (1u << (y % 8)); }
    size_t litPixels() const {
        size_t n = 0;
        for (unsigned y = 0; y < 64; y++)
            for (unsigned x = 0; x < 128; x++) n += pixel(x, y);
        return n;
    }
    // `v` is the value the tail was filled with; the default fits the zeroed buffer from `SetUp`.
    bool tailUntouched(uint8_t v = 0) const {
        return std::all_of(buf + 1024, buf + FRAMEBUFFER_SIZE, [v](uint8_t b) { return b == v; });
    }
};

TEST_F(Framebuffer, PixelAddressing) {
    struct Case {
        uint8_t x, y;
        size_t byte;
        uint8_t bit;
    };
    const Case cases[] = {{0, 0, 0, 0}, {5, 9, 133, 1}, {127, 63, 1023, 7}, {64, 32, 576, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << int(c.x) << ", " << int(c.y) << ")");
        buf[c.byte] = 0x00;
        setpixel(buf, c.x, c.y);
        EXPECT_EQ(buf[c.byte], 1u << c.bit);
        setpixel(buf, c.x, c.y);
        EXPECT_EQ(buf[c.byte], 1u << c.bit) << "setting a set pixel changes nothing";
        // Starting from all ones shows that clearing removes one bit only, which a zeroed byte
        // could not show.
        buf[c.byte] = 0xFF;
        clearpixel(buf, c.x, c.y);
        EXPECT_EQ(buf[c.byte], static_cast<uint8_t>(~(1u << c.bit))) << "the other bits stay";
        clearpixel(buf, c.x, c.y);
        EXPECT_EQ(buf[c.byte], static_cast<uint8_t>(~(1u << c.bit)));
        buf[c.byte] = 0;
    }
}

TEST_F(Framebuffer, FillrectCoversExactlyTheBox) {
    fillrect(buf, 10, 3, 1, 6);  // a column crossing from page 0 into page 1
    // Rows 3 to 7 are the upper five bits of byte 10, 0xF8. The sixth row, 8, is bit 0 of the byte
    // one page on, 10 + 128 = 138.
    EXPECT_EQ(buf[10], 0xF8);
    EXPECT_EQ(buf[138], 0x01);
    EXPECT_EQ(litPixels(), 6u);

    clearBuffer(buf);
    fillrect(buf, 20, 10, 7, 5);
    for (unsigned y = 0; y < 64; y++)
        for (unsigned x = 0; x < 128; x++)
            ASSERT_EQ(pixel(x, y), x >= 20 && x < 27 && y >= 10 && y < 15) << x << "," << y;
}

TEST_F(Framebuffer, FillrectWithAZeroExtentSetsNothing) {
    fillrect(buf, 5, 5, 0, 10);
    fillrect(buf, 5, 5, 10, 0);
    EXPECT_EQ(litPixels(), 0u);
}

TEST_F(Framebuffer, FillrectWholeImageLeavesTheTailAlone) {
    // A pattern with both set and clear bits reveals a fill as well as a clear of the tail.
    std::fill(buf + 1024, buf + FRAMEBUFFER_SIZE, 0x3C);
    fillrect(buf, 0, 0, 128, 64);
    EXPECT_TRUE(std::all_of(buf, buf + 1024, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(tailUntouched(0x3C));
}

TEST_F(Framebuffer, DrawrectOutlinesTheWholeImage) {
    drawrect(buf, 0, 0, 128, 64);
    for (unsigned p = 0; p < 8; p++) {
        for (unsigned x = 0; x < 128; x++) {
            uint8_t expected = 0;
            if (x == 0 || x == 127)
                expected = 0xFF;
            else if (p == 0)
                expected = 0x01;
            else if (p == 7)
                expected = 0x80;
            ASSERT_EQ(buf[128 * p + x], expected) << "page " << p << " column " << x;
        }
    }
    EXPECT_TRUE(tailUntouched());
}

TEST_F(Framebuffer, DrawrectDegenerateSizes) {
    drawrect(buf, 9, 9, 1, 1);
    EXPECT_EQ(litPixels(), 1u);
    EXPECT_TRUE(pixel(9, 9));
    clearBuffer(buf);
    drawrect(buf, 9, 9, 0, 0);
    EXPECT_EQ(litPixels(), 0u);
    drawrect(buf, 2, 2, 3, 1);  // one row: top and bottom edges coincide
    EXPECT_EQ(litPixels(), 3u);
}

TEST_F(Framebuffer, DrawrectNeverClearsAFilledArea) {
    fillrect(buf, 4, 4, 20, 20);
    // Copies the guards too, so the comparison covers the whole allocation.
    const auto before = mem;
    drawrect(buf, 4, 4, 20, 20);
    EXPECT_EQ(mem, before);
}

TEST_F(Framebuffer, ClearBufferZeroesAllBytesAndNoMore) {
    std::fill(buf, buf + FRAMEBUFFER_SIZE, 0xEE);
    clearBuffer(buf);
    EXPECT_TRUE(std::all_of(buf, buf + FRAMEBUFFER_SIZE, [](uint8_t b) { return b == 0; }));
    // The guard after byte 1055 is checked in TearDown.
}

// Beyond the image nothing is drawn, nothing outside the buffer is written, and no
// loop runs for ever when an end passes 255.
TEST_F(Framebuffer, CallsBeyondTheImageAreClipped) {
    // Unclipped, (128, 0) would address byte 128 and light (0, 8), while (0, 64) would address
    // byte 1024 in the tail. The two checks below catch one each.
    setpixel(buf, 128, 0);
    setpixel(buf, 0, 64);
    setpixel(buf, 255, 255);
    clearpixel(buf, 200, 200);
    EXPECT_EQ(litPixels(), 0u);
    EXPECT_TRUE(tailUntouched());

    // Only columns 120 to 127 and rows 60 to 63 are inside the image. The end 120 + 200 = 320
    // would become 64 in eight bits.
    fillrect(buf, 120, 60, 200, 200);
    EXPECT_EQ(litPixels(), 8u * 4u);
    EXPECT_TRUE(pixel(127, 63));
    EXPECT_TRUE(tailUntouched());

    clearBuffer(buf);
    fillrect(buf, 255, 255, 255, 255);
    drawrect(buf, 250, 250, 100, 100);
    EXPECT_EQ(litPixels(), 0u);

    drawrect(buf, 100, 40, 255, 255);
    EXPECT_TRUE(pixel(100, 40));
    EXPECT_TRUE(pixel(127, 40));
    EXPECT_TRUE(pixel(100, 63));
    EXPECT_TRUE(tailUntouched());
}

// A far edge past 255 must not wrap round into the image.
TEST_F(Framebuffer, FarEdgesPast255AreNotDrawnWrapped) {
    // The bottom edge is 10 + 250 - 1 = 259, which would become row 3 in eight bits.
    drawrect(buf, 10, 10, 20, 250);  // bottom edge at row 259
    for (unsigned x = 0; x < 128; x++) EXPECT_FALSE(pixel(x, 3)) << "wrapped bottom edge at column " << x;
    // Rows 10 to 63 make 54 per side. The two top corners belong to both the top edge and a side,
    // so 2 is taken off: 126.
    EXPECT_EQ(litPixels(), 20u + 2u * 54u - 2u);  // top edge, both sides down to row 63, corners once
    clearBuffer(buf);
    // The right edge, 299, would become column 43 if it wrapped.
    drawrect(buf, 200, 10, 100, 5);  // starts right of the image; right edge at column 299
    EXPECT_EQ(litPixels(), 0u);
}

TEST_F(Framebuffer, DrawrectWithOneZeroExtentDrawsTheNearEdgeAndTheOneBefore) {
    // The far edge is computed as 10 + 0 - 1 = 9, so two columns of three rows are drawn. The
    // horizontal edges have no width and add nothing.
    drawrect(buf, 10, 5, 0, 3);  // columns 10 and 9, rows 5..7
    EXPECT_EQ(litPixels(), 6u);
    EXPECT_TRUE(pixel(9, 5) && pixel(10, 7));
    clearBuffer(buf);
    drawrect(buf, 0, 5, 0, 3);  // the far edge would be column 255: outside, dropped
    EXPECT_EQ(litPixels(), 3u);
}

}  // namespace
