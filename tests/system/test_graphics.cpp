// The framebuffer primitives and the framebuffer transfer, called on the compiled test
// image with a scratch framebuffer in free RAM fenced by guard bytes.
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SystemFixture.h"

namespace {

using systest::kMs;
using vboard::Board;
using vboard::ByteEvent;
using vboard::Picos;
using Bytes = std::vector<uint8_t>;

// The image takes 1024 bytes and 32 more follow as a tail. The transfer reads 132 columns from
// each page start, so page 7 reaches byte 896 + 131 = 1027, inside that tail.
constexpr size_t kSize = 1056;  // the caller's framebuffer
constexpr size_t kImageBytes = 1024;
constexpr int kWidth = 128, kHeight = 64;
// A page is 128 bytes apart from the next in the buffer but 132 columns wide in display RAM. The
// transfer tests turn on this difference.
constexpr int kPages = 8, kRamColumns = 132;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
// Neither 0x00 nor 0xFF, so a stray fill or clear of the tail changes it visibly.
constexpr uint8_t kTailByte = 0x3C;

// A buffer's content as the drawing rules give it, at full integer width: nothing wraps.
struct Frame {
    Bytes bytes;

    static Frame blank() {
        Frame f{Bytes(kSize, 0)};
        for (size_t i = kImageBytes; i < kSize; ++i) f.bytes[i] = kTailByte;
        return f;
    }
    // The factor 29 is odd, so 256 consecutive bytes all differ, and the same column of
    // neighbouring pages differs by 0x80. A byte sent from the wrong column or from the next page
    // is therefore noticed.
    static Frame pattern() {
        Frame f{Bytes(kSize)};
        for (size_t i = 0; i < kSize; ++i) f.bytes[i] = uint8_t(i * 29 + 7);
        return f;
    }
    // Each byte holds eight rows of one column, with the topmost in bit 0. Pixel (5, 9) is in byte
    // 5 + 128 * 1 = 133 under mask 1 << 1 = 0x02. The result is meaningful only for coordinates
    // that pass inImage.
    static size_t index(int x, int y) { return size_t(x) + 128U * size_t(y / 8); }
    static uint8_t mask(int y) { return uint8_t(1U << (y % 8)); }
    static bool inImage(int x, int y) { return x >= 0 && x < kWidth && y >= 0 && y < kHeight; }

    // Pixels outside the image are dropped here, which is how filled and outlined get their
    // clipping without cutting the box first.
    void set(int x, int y) {
        if (inImage(x, y)) bytes[index(x, y)] |= mask(y);
    }
    // Unlike set, this has no range check, so the caller keeps x and y inside the image.
    bool get(int x, int y) const { return (bytes[index(x, y)] & mask(y)) != 0; }
    // The box covers x to x + w - 1 and y to y + h - 1, and a zero width or height leaves the copy
    // unchanged. With int coordinates a box at 200 of width 100 ends at 299 instead of wrapping
    // round to 43.
    Frame filled(int x, int y, int w, int h) const {
        Frame f = *this;
        for (int i = x; i < x + w; ++i)
            for (int j = y; j < y + h; ++j) f.set(i, j);
        return f;
    }
    // The border of the box, for w and h both at least 1.
    Frame outlined(int x, int y, int w, int h) const {
        // Corners are set more than once, which does no harm because set only ORs. A width of 0
        // with a height above 0 would still draw columns x and x - 1, hence the lower bound on
        // both sizes.
        Frame f = *this;
        for (int i = x; i < x + w; ++i) {
            f.set(i, y);
            f.set(i, y + h - 1);
        }
        for (int j = y; j < y + h; ++j) {
            f.set(x, j);
            f.set(x + w - 1, j);
        }
        return f;
    }
};

class Graphics : public ::testing::Test {
protected:
    // Every test gets a fresh board, run to idle first so that start-up has finished and SP holds
    // the level the stack check below relies on.
    void SetUp() override {
        board_ = systest::boot({}, "firmware-test.elf");
        const auto outcome = board_->run();
        ASSERT_EQ(outcome.stop, vboard::Stop::Idle) << outcome.what;
        // Free RAM between the image's static data and the stack, 1 KB clear of both.
        base_ = ((board_->symbol("_ebss") + 0x400U + 0xFFU) & ~0xFFU) + kGuard;
        // Rounding up puts the lower guard on a 256-byte boundary: with _ebss at 0x20000234 it
        // starts at 0x20000700 and the buffer at 0x20000740. A failed check here keeps the test
        // body from running, so nothing is drawn over the stack.
        ASSERT_LE(base_ + kSize + kGuard + 0x400U, board_->machine().reg(vboard::Reg::SP));
    }

    Board& board() { return *board_; }
    uint32_t buffer() const { return base_; }

    // Puts `f` in the buffer with fresh guard bytes on both sides.
    void load(const Frame& f) {
        Bytes all(kGuard, kGuardByte);
        all.insert(all.end(), f.bytes.begin(), f.bytes.end());
        all.insert(all.end(), kGuard, kGuardByte);
        board_->machine().writeMemory(base_ - kGuard, all);
    }
    Frame contents() { return Frame{board_->machine().readMemory(base_, kSize)}; }
    // Covers writes since the last load, up to 64 bytes on either side of the buffer. It has to
    // follow the drawing calls and come before another load, which renews the guards.
    void expectGuardsIntact() {
        EXPECT_EQ(board_->machine().readMemory(base_ - kGuard, kGuard), Bytes(kGuard, kGuardByte)) << "below";
        EXPECT_EQ(board_->machine().readMemory(base_ + kSize, kGuard), Bytes(kGuard, kGuardByte)) << "above";
    }

    // Calls a primitive on the buffer; a call that does not return within a second of
    // device time fails instead of hanging the run.
    bool draw(const std::string& function, std::initializer_list<uint32_t> coordinates) {
        std::vector<uint32_t> a{buffer()};
        a.insert(a.end(), coordinates);
        auto& m = board_->machine();
        const uint32_t sp = m.reg(vboard::Reg::SP);
        vboard::RunLimits limits;
        limits.maxTime = kCallGuard;
        try {
            // The count includes the buffer address: 1 for clearBuffer, 3 for the pixel operations
            // and 5 for the rectangles.
            switch (a.size()) {
                case 1: m.call(function, {a[0]}, limits); break;
                case 3: m.call(function, {a[0], a[1], a[2]}, limits); break;
                case 5: {
                    // The fifth AAPCS argument is the word at SP on entry.
                    const uint32_t frame = (sp & ~7U) - 8U;
                    // SP is rounded down to a multiple of 8, as AAPCS requires at a call, and
                    // lowered by 8 more to make room for the word. From 0x20004FFC it becomes
                    // 0x20004FF0. SP goes back to its old value afterwards, so repeated calls do
                    // not creep down the stack.
                    m.write32(frame, a[4]);
                    m.setReg(vboard::Reg::SP, frame);
                    m.call(function, {a[0], a[1], a[2], a[3]}, limits);
                    m.setReg(vboard::Reg::SP, sp);
                    break;
                }
                default: throw std::invalid_argument("no primitive takes that many arguments");
            }
        } catch (const vboard::CallError& e) {
            // The failure is recorded here with its cause. The result tells the caller to stop,
            // which is why the tests wrap draw in ASSERT_TRUE.
            ADD_FAILURE() << function << ": " << e.what();
            return false;
        }
        return true;
    }

    static constexpr Picos kCallGuard = 1000 * kMs;
    std::unique_ptr<Board> board_;
    uint32_t base_ = 0;
};

std::string describe(const char* function, int x, int y, int w, int h) {
    return std::string(function) + "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) +
           ", " + std::to_string(h) + ")";
}

// ---- Pixels ------------------------------------------------------------------------------

TEST_F(Graphics, PixelOperationsChangeOneBitAndLeaveEveryOtherBit) {
    struct Case {
        int x, y;
        std::optional<size_t> byte;  // where the pixel lives; none outside the image
        uint8_t mask;
    };
    // Byte and mask are written out by hand instead of coming from Frame, so this test also holds
    // without the model that the rectangle tests use.
    const Case cases[] = {
        {0, 0, 0, 0x01},           {5, 9, 133, 0x02},        {127, 63, 1023, 0x80},       {64, 32, 576, 0x01},
        {128, 0, std::nullopt, 0}, {0, 64, std::nullopt, 0}, {255, 255, std::nullopt, 0},
    };
    // The zero buffer exposes bits set by mistake, the 0xFF buffer bits cleared by mistake, and
    // the pattern both among mixed neighbours.
    const Frame bases[] = {Frame{Bytes(kSize, 0x00)}, Frame{Bytes(kSize, 0xFF)}, Frame::pattern()};
    for (const auto& c : cases) {
        for (const auto& base : bases) {
            SCOPED_TRACE(testing::Message() << "pixel (" << c.x << ", " << c.y << ") on a buffer starting 0x"
                                            << std::hex << int(base.bytes[0]));
            // For a pixel outside the image both expectations stay equal to the base, so either
            // operation must leave the whole buffer alone.
            Frame set = base, cleared = base;
            if (c.byte) {
                set.bytes[*c.byte] |= c.mask;
                cleared.bytes[*c.byte] &= uint8_t(~c.mask);
            }
            // The five calls share this one load and build on each other. Comparing with a fixed
            // expectation still works, since the last operation alone decides the state of the
            // bit.
            load(base);
            // Twice each: setting a set pixel or clearing a clear one changes nothing.
            for (const char* op : {"setpixel", "setpixel", "clearpixel", "clearpixel", "setpixel"}) {
                SCOPED_TRACE(op);
                ASSERT_TRUE(draw(op, {uint32_t(c.x), uint32_t(c.y)}));
                EXPECT_EQ(contents().bytes, std::string(op) == "setpixel" ? set.bytes : cleared.bytes);
            }
            expectGuardsIntact();
        }
    }
}

// ---- Rectangles --------------------------------------------------------------------------

TEST_F(Graphics, FillrectSetsTheBoxCutAtTheImageEdge) {
    struct Case {
        int x, y, w, h;
    };
    // The boxes include empty ones, one cut to 8 by 4 pixels at the corner, and one wholly
    // outside. Several end beyond 255: 100 + 255 = 355 would be 99 in eight bits, and the box
    // would then come out empty or misplaced.
    const Case cases[] = {
        {3, 4, 0, 5},         {3, 4, 5, 0},     {17, 5, 30, 20},   {120, 60, 20, 20},
        {200, 200, 100, 100}, {0, 0, 255, 255}, {100, 50, 255, 1},
    };
    for (const auto& c : cases) {
        const std::string label = describe("fillrect", c.x, c.y, c.w, c.h);
        SCOPED_TRACE(label);
        load(Frame::blank());
        ASSERT_TRUE(draw("fillrect", {uint32_t(c.x), uint32_t(c.y), uint32_t(c.w), uint32_t(c.h)}));
        EXPECT_EQ(contents().bytes, Frame::blank().filled(c.x, c.y, c.w, c.h).bytes);
        expectGuardsIntact();
    }
}

TEST_F(Graphics, FillrectFiguresForACrossingColumnAndTheWholeImage) {
    load(Frame::blank());
    // Six rows from row 3 reach row 8, so the column crosses from page 0 into page 1 and needs two
    // partial masks.
    ASSERT_TRUE(draw("fillrect", {10, 3, 1, 6}));
    Frame expected = Frame::blank();
    expected.bytes[10] = 0xF8;   // rows 3-7 of page 0
    expected.bytes[138] = 0x01;  // row 8, the top of page 1
    EXPECT_EQ(contents().bytes, expected.bytes);

    load(Frame::blank());
    ASSERT_TRUE(draw("fillrect", {0, 0, 128, 64}));
    const Frame f = contents();
    for (size_t i = 0; i < kImageBytes; ++i) EXPECT_EQ(f.bytes[i], 0xFF) << "byte " << i;
    for (size_t i = kImageBytes; i < kSize; ++i) EXPECT_EQ(f.bytes[i], kTailByte) << "tail byte " << i;
    expectGuardsIntact();
}

TEST_F(Graphics, DrawrectSetsTheBorderCutAtTheImageEdge) {
    struct Case {
        int x, y, w, h;
    };
    // Besides single pixels and lines, these cover far edges that leave the image. For y 10 and
    // height 250 the bottom row is 259, which in eight bits would show up as a line at row 3.
    const Case cases[] = {
        {5, 3, 10, 7},     {7, 9, 1, 1},      {7, 9, 0, 0},         {7, 9, 1, 12},    {7, 9, 12, 1},
        {120, 60, 20, 20}, {10, 10, 20, 250}, {250, 250, 100, 100}, {0, 0, 255, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe("drawrect", c.x, c.y, c.w, c.h));
        load(Frame::blank());
        ASSERT_TRUE(draw("drawrect", {uint32_t(c.x), uint32_t(c.y), uint32_t(c.w), uint32_t(c.h)}));
        const Frame expected = c.w == 0 && c.h == 0 ? Frame::blank() : Frame::blank().outlined(c.x, c.y, c.w, c.h);
        EXPECT_EQ(contents().bytes, expected.bytes);
        expectGuardsIntact();
    }
}

TEST_F(Graphics, DrawrectOfTheWholeImageGivesTheBorderBytes) {
    load(Frame{Bytes(kSize, 0)});
    ASSERT_TRUE(draw("drawrect", {0, 0, 128, 64}));
    const Frame f = contents();
    for (size_t i = 0; i < kSize; ++i) {
        // The order of the tests below matters. The tail comes first because byte 1024 also has
        // column 0, and the side columns come before the top and bottom pages because a corner
        // byte is 0xFF, not 0x01 or 0x80.
        const size_t column = i % 128;
        uint8_t expected = 0;
        if (i >= kImageBytes)
            expected = 0;
        else if (column == 0 || column == 127)
            expected = 0xFF;
        else if (i < 128)
            expected = 0x01;
        else if (i >= 896)
            expected = 0x80;
        EXPECT_EQ(f.bytes[i], expected) << "byte " << i;
    }
    expectGuardsIntact();
}

TEST_F(Graphics, RectanglesOnlyEverSetPixels) {
    load(Frame::blank());
    ASSERT_TRUE(draw("fillrect", {20, 10, 30, 20}));
    const Frame filled = contents();
    EXPECT_EQ(filled.bytes, Frame::blank().filled(20, 10, 30, 20).bytes);
    // Both outlines lie within pixels that are already set, so an implementation that inverted or
    // cleared anything would change the buffer.
    ASSERT_TRUE(draw("drawrect", {20, 10, 30, 20}));
    ASSERT_TRUE(draw("drawrect", {25, 12, 10, 10}));
    EXPECT_EQ(contents().bytes, filled.bytes);

    load(Frame::pattern());
    ASSERT_TRUE(draw("drawrect", {3, 5, 60, 40}));
    ASSERT_TRUE(draw("fillrect", {70, 20, 40, 30}));
    EXPECT_EQ(contents().bytes, Frame::pattern().outlined(3, 5, 60, 40).filled(70, 20, 40, 30).bytes);
    expectGuardsIntact();
}

TEST_F(Graphics, ClearBufferZeroesAllOfItAndNothingBeyond) {
    // Starting from 0xFF shows that the tail is cleared as well, all 1056 bytes and not just the
    // 1024 of the image.
    load(Frame{Bytes(kSize, 0xFF)});
    ASSERT_TRUE(draw("clearBuffer", {}));
    EXPECT_EQ(contents().bytes, Bytes(kSize, 0));
    expectGuardsIntact();
}

// ---- Transfer ----------------------------------------------------------------------------

struct Transfer {
    std::vector<ByteEvent> bytes;
    Picos duration;
};

class FramebufferTransfer : public Graphics {
protected:
    Transfer send() {
        // The link log keeps growing from reset, so the bytes of this transfer are those after the
        // count noted here. They are copied out, so a result does not depend on later additions to
        // the log.
        const size_t first = board().link().bytes().size();
        const Picos start = board().clock().picos();
        // This does not go through draw, whose limit of one second would cut off a transfer that
        // takes about 4.3 s.
        board().call("write_buffer", {buffer()});
        const auto& all = board().link().bytes();
        return {std::vector<ByteEvent>(all.begin() + std::ptrdiff_t(first), all.end()),
                board().clock().picos() - start};
    }
};

TEST_F(FramebufferTransfer, SendsEveryPageAsPositionAndAllColumnsFromThePageStride) {
    const Frame image = Frame::pattern();
    load(image);
    const Transfer t = send();

    // Eight pages of 3 command bytes and 132 data bytes make 1080.
    ASSERT_EQ(t.bytes.size(), size_t(kPages * (3 + kRamColumns)));
    size_t i = 0;
    for (int p = 0; p < kPages; ++p) {
        SCOPED_TRACE(testing::Message() << "page " << p);
        for (const uint8_t command : {uint8_t(0xB0 | p), uint8_t(0x10), uint8_t(0x00)}) {
            EXPECT_EQ(t.bytes[i].value, command);
            EXPECT_FALSE(t.bytes[i].a0);
            ++i;
        }
        for (int c = 0; c < kRamColumns; ++c, ++i) {
            // The offset grows by 128 for each page while c runs to 131. Page 1 column 130 is thus
            // byte 258, which page 2 sends again as its column 2.
            EXPECT_EQ(t.bytes[i].value, image.bytes[size_t(128 * p + c)]) << "column " << c;
            EXPECT_TRUE(t.bytes[i].a0) << "column " << c;
            EXPECT_EQ(board().display().ram(p, c), image.bytes[size_t(128 * p + c)]) << "column " << c;
        }
    }
    // Columns 128-131 repeat the next page's first bytes; page 7 shows the tail there.
    for (int c = 128; c < kRamColumns; ++c) EXPECT_EQ(board().display().ram(7, c), image.bytes[size_t(896 + c)]);

    const vboard::Bitmap screen = board().screen();
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) EXPECT_EQ(screen.get(x, y), image.get(x, y)) << "pixel " << x << "," << y;

    EXPECT_EQ(contents().bytes, image.bytes) << "the transfer only reads";
    expectGuardsIntact();

    for (size_t k = 1; k < t.bytes.size(); ++k)
        EXPECT_NEAR(double(t.bytes[k].startPicos - t.bytes[k - 1].startPicos), double(4 * kMs),
                    double(50 * systest::kUs))
            << "byte " << k;
    // At 4 ms a byte, 1080 bytes take 4320 ms. The call can begin anywhere between two ticks, so
    // the first wait may be up to 1 ms short, which gives the lower bound of 4319 ms.
    EXPECT_GT(t.duration, Picos(2 * 2160 - 1) * kMs);
    EXPECT_LE(t.duration, Picos(2 * 2160) * kMs + 50 * systest::kUs);
    std::printf("[figure] write_buffer: %zu bytes, %.6f ms\n", t.bytes.size(), double(t.duration) / double(kMs));
}

TEST_F(FramebufferTransfer, ClearedBufferBlanksDisplayRamAsLcdClrDoes) {
    load(Frame{Bytes(kSize, 0xFF)});
    // Sending the 0xFF buffer first fills display RAM, so the zeros found later must come from the
    // second transfer.
    send();
    ASSERT_TRUE(draw("clearBuffer", {}));
    send();
    for (int p = 0; p < kPages; ++p)
        for (int c = 0; c < kRamColumns; ++c) EXPECT_EQ(board().display().ram(p, c), 0) << p << "/" << c;
    EXPECT_EQ(board().screen().litCount(), 0u);
}

TEST_F(FramebufferTransfer, APixelShowsWhereThePageStrideAndTheTwoExtraColumnsPutIt) {
    struct Spot {
        int page, column;
        uint8_t bits;
    };
    struct Case {
        int x, y;
        std::vector<Spot> spots;
    };
    // Pixel (0, 8) is byte 128, sent as column 0 of page 1 and also as column 128 of page 0. Pixel
    // (3, 63) is byte 899, or 768 + 131, so page 6 shows it too. Pixel (4, 8) is byte 132, one
    // past the last that page 0 sends, and appears once.
    const Case cases[] = {
        {0, 8, {{1, 0, 0x01}, {0, 128, 0x01}}},
        {3, 63, {{7, 3, 0x80}, {6, 131, 0x80}}},
        {4, 8, {{1, 4, 0x01}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pixel (" << c.x << ", " << c.y << ")");
        // The buffer is emptied with clearBuffer rather than loaded from Frame::blank, whose tail
        // bytes of 0x3C would appear in columns 128 to 131 of page 7, where zeros are expected.
        load(Frame{Bytes(kSize, 0xFF)});
        ASSERT_TRUE(draw("clearBuffer", {}));
        ASSERT_TRUE(draw("setpixel", {uint32_t(c.x), uint32_t(c.y)}));
        send();
        for (int p = 0; p < kPages; ++p)
            for (int col = 0; col < kRamColumns; ++col) {
                uint8_t expected = 0;
                for (const auto& s : c.spots)
                    if (s.page == p && s.column == col) expected = s.bits;
                EXPECT_EQ(board().display().ram(p, col), expected) << "page " << p << " column " << col;
            }
    }
}

}  // namespace
