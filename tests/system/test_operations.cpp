// The display link, the controller commands and the text writers, each called on the
// compiled test image after its demo has brought the link up.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SystemFixture.h"

namespace {

using systest::kMs;
using systest::kUs;
using vboard::Board;
using vboard::ByteEvent;
using vboard::Line;
using vboard::LineEvent;
using vboard::Picos;
using Bytes = std::vector<uint8_t>;

// Back to back, every HAL_Delay(1) starts just after a tick and ends two ticks later.
constexpr Picos kDelay = 2 * kMs;
// Instructions between a tick and the next byte or delay: a few microseconds at most.
constexpr Picos kSlack = 50 * kUs;

constexpr int kPages = 8;
constexpr int kRamColumns = 132;
constexpr size_t kFramebufferSize = 1056;

// What the link carried while one function of the image ran.
struct Traffic {
    std::vector<ByteEvent> bytes;
    std::vector<LineEvent> a0;  // A0 changes
    Picos start = 0;
    Picos end = 0;

    Picos duration() const { return end - start; }
    Bytes values() const { return vboard::valuesOf(bytes); }
};

// Each test gets its own board, run through the demo until it idles, so tests cannot disturb one
// another. Within a test the state carries over from call to call: display position, A0 level and
// scratch RAM stay as the previous call left them.
class Operations : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = systest::boot({}, "firmware-test.elf");
        const auto outcome = board_->run();
        ASSERT_EQ(outcome.stop, vboard::Stop::Idle) << outcome.what;
        // Free RAM between the image's static data and the stack, 1 KB clear of both.
        scratch_ = (board_->symbol("_ebss") + 0x400U + 0xFFU) & ~0xFFU;
        // The stack grows down from SP, so the scratch area must end at least 1 KB below it. Its
        // start is rounded up to 256 bytes: an _ebss of 0x20000123 gives 0x20000622 before masking
        // and 0x20000600 after.
        ASSERT_LE(scratch_ + kScratchSize + 0x400U, board_->machine().reg(vboard::Reg::SP));
    }

    Board& board() { return *board_; }

    // Counts the link's records before the call and copies out what was appended after them. The
    // clock is read directly before and after the call, so the duration covers the function alone.
    Traffic invoke(const std::string& function, const std::vector<uint32_t>& args = {}) {
        Traffic t;
        const size_t firstByte = board_->link().bytes().size();
        const size_t firstA0 = board_->link().lines(Line::A0).size();
        t.start = board_->clock().picos();
        switch (args.size()) {
            case 0: board_->call(function); break;
            case 1: board_->call(function, {args[0]}); break;
            case 2: board_->call(function, {args[0], args[1]}); break;
            default: throw std::invalid_argument("at most two arguments here");
        }
        t.end = board_->clock().picos();
        const auto& all = board_->link().bytes();
        t.bytes.assign(all.begin() + static_cast<std::ptrdiff_t>(firstByte), all.end());
        const auto a0 = board_->link().lines(Line::A0);
        t.a0.assign(a0.begin() + static_cast<std::ptrdiff_t>(firstA0), a0.end());
        return t;
    }

    // Places bytes in scratch RAM and returns their address.
    uint32_t place(const Bytes& bytes) {
        // The address is the same on every call, so a new block overwrites the last one and the
        // image must be done with the old bytes first. A block must not be longer than
        // kScratchSize.
        board_->machine().writeMemory(scratch_, bytes);
        return scratch_;
    }

    // Fills display RAM pages 0-7 through the image's own transfer, so that whatever an
    // operation writes afterwards stands out.
    void fillDisplayRam(uint8_t value) {
        board_->call("write_buffer", {place(Bytes(kFramebufferSize, value))});
        for (int p = 0; p < kPages; ++p)
            for (int c = 0; c < kRamColumns; ++c) ASSERT_EQ(board_->display().ram(p, c), value);
    }

    // Expected bytes come from the image's own font table, six per row with row 0 for the space.
    // 'A' (0x41) is row 33, at offset 198; a code outside 0x20 to 0x7E falls back to '?', row 31,
    // at offset 186.
    Bytes glyph(uint8_t code) {
        const uint32_t row = (code >= 0x20 && code <= 0x7E) ? code - 0x20U : '?' - 0x20U;
        return board_->machine().readMemory(board_->symbol("font6x8") + 6U * row, 6);
    }

    bool a0() { return board_->link().level(Line::A0); }

    static constexpr uint32_t kScratchSize = 0x600;
    std::unique_ptr<Board> board_;
    uint32_t scratch_ = 0;
};

// Every gap between consecutive byte starts, in delays, each close to its whole number.
void expectGaps(const Traffic& t, const std::vector<int>& delays) {
    ASSERT_EQ(t.bytes.size(), delays.size() + 1);
    for (size_t i = 0; i < delays.size(); ++i) {
        // Measured from start to start, so the time of the byte itself is included. Two delays
        // should give 4 ms, give or take 50 us.
        const Picos gap = t.bytes[i + 1].startPicos - t.bytes[i].startPicos;
        EXPECT_NEAR(double(gap), double(delays[i] * kDelay), double(kSlack)) << "gap before byte " << i + 1;
    }
}

// A run of n delays: each more than 1 ms and at most 2 ms, and back to back close to 2 ms.
void expectDelayCount(const Traffic& t, int n) {
    // Neighbouring counts cannot be confused: 6 delays allow more than 11 ms up to 12.05 ms, while
    // 5 end at 10.05 ms and 7 begin above 13 ms. The lower bound is loose by 1 ms because the
    // first delay may start anywhere between two ticks.
    EXPECT_GT(t.duration(), (2 * n - 1) * kMs);
    EXPECT_LE(t.duration(), n * kDelay + kSlack);
}

double ms(Picos p) { return double(p) / double(kMs); }

// ---- Display link ------------------------------------------------------------------------

TEST_F(Operations, LcdDcDrivesA0HighForEveryNonZeroArgumentAndLowOnlyForZero) {
    // Zero and non-zero alternate so that each call really changes the level and leaves one event;
    // the first zero therefore needs A0 high on entry. The value 2 would catch a function that
    // looks at bit 0 alone.
    for (const uint8_t value : {1, 2, 0xFF}) {
        SCOPED_TRACE(testing::Message() << "lcd_dc(" << int(value) << ")");
        for (const uint8_t arg : {uint8_t(0), value}) {
            const bool high = arg != 0;
            const Traffic t = invoke("lcd_dc", {arg});
            EXPECT_EQ(a0(), high);
            EXPECT_EQ(board().gpio('A').odrBit(6), high);
            ASSERT_EQ(t.a0.size(), 1u) << "one A0 change per toggle";
            EXPECT_EQ(t.a0[0].level, high);
            EXPECT_TRUE(t.bytes.empty());
            EXPECT_GT(t.duration(), 1 * kMs);
            EXPECT_LE(t.duration(), 2 * kMs + kSlack);
            std::printf("[figure] lcd_dc(%d): %.6f ms\n", int(arg), ms(t.duration()));
        }
    }
}

TEST_F(Operations, BareDoSpiSendsWithTheA0LevelTheFramedByteBeforeLeft) {
    struct Case {
        const char* framed;
        uint8_t framedByte;
        uint8_t bareByte;
        bool a0;
    };
    // 0xB3 selects page 3 and 0xE3 is the controller's no-operation.
    const Case cases[] = {{"sendCmd", 0xB3, 0xE3, false}, {"sendData", 0x81, 0x18, true}};
    // The order of the cases matters: the first one selects page 3, where the data bytes of the
    // second are looked up at the end. Those must count as data; with A0 low, 0x18 would set the
    // upper half of the column address instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.framed);
        invoke("lcd_dc", {c.a0 ? 0U : 1U});  // the framed call has to move A0
        const Traffic framed = invoke(c.framed, {c.framedByte});
        EXPECT_EQ(board().read8(board().symbol("aTxBuffer")), c.framedByte);
        ASSERT_EQ(framed.bytes.size(), 1u);
        EXPECT_EQ(framed.bytes[0].value, c.framedByte);
        EXPECT_EQ(framed.bytes[0].a0, c.a0);
        ASSERT_EQ(framed.a0.size(), 1u);
        EXPECT_LT(framed.a0[0].picos + 1 * kMs, framed.bytes[0].startPicos) << "A0 settles one delay before";
        // One delay follows the A0 change and one follows the byte; the bare call below has just
        // the second.
        expectDelayCount(framed, 2);

        const Traffic bare = invoke("doSPI", {c.bareByte});
        EXPECT_EQ(board().read8(board().symbol("aTxBuffer")), c.bareByte);
        ASSERT_EQ(bare.bytes.size(), 1u);
        EXPECT_EQ(bare.bytes[0].value, c.bareByte);
        EXPECT_EQ(bare.bytes[0].a0, c.a0);
        EXPECT_TRUE(bare.a0.empty()) << "doSPI never changes A0";
        EXPECT_LT(bare.bytes[0].startPicos - bare.start, kSlack) << "no delay before the byte";
        expectDelayCount(bare, 1);
        // From start to start there is one delay, the one that ends the framed call, because doSPI
        // puts its byte out at once.
        EXPECT_NEAR(double(bare.bytes[0].startPicos - framed.bytes[0].startPicos), double(kDelay), double(kSlack));
        std::printf("[figure] %s then doSPI: framed %.6f ms, bare %.6f ms\n", c.framed, ms(framed.duration()),
                    ms(bare.duration()));
    }
    // The controller took the framed data byte and the bare one after it as display data.
    EXPECT_EQ(board().display().page(), 3);
    const int column = board().display().column();
    EXPECT_EQ(board().display().ram(3, column - 2), 0x81);
    EXPECT_EQ(board().display().ram(3, column - 1), 0x18);
}

// ---- Controller commands -----------------------------------------------------------------

TEST_F(Operations, PositioningCommandsSendTheirBytesWithA0Low) {
    struct Case {
        std::string label;
        std::string function;
        std::vector<uint32_t> args;
        Bytes bytes;
        // Two between bytes that each have their own A0 write, one between bytes that share a
        // single write.
        std::vector<int> gaps;  // delays between consecutive byte starts
        // Each A0 write and each byte costs one: gotoXy frames three bytes for 2 * 3 = 6, while
        // lcdCol sets A0 once for two bytes, 1 + 2 = 3.
        int delays;             // HAL_Delay(1) calls in all
        std::optional<int> page, column;
    };
    // Every case starts from page 5, column 77, with A0 high.
    const Case cases[] = {
        {"gotoXy(0, 0)", "gotoXy", {0, 0}, {0xB0, 0x10, 0x00}, {2, 2}, 6, 0, 0},
        {"goHome", "goHome", {}, {0xB0, 0x10, 0x00}, {2, 2}, 6, 0, 0},
        {"gotoXy(7, 131)", "gotoXy", {7, 131}, {0xB7, 0x18, 0x03}, {2, 2}, 6, 7, 131},
        {"gotoXy(17, 0)", "gotoXy", {17, 0}, {0xB1, 0x10, 0x00}, {2, 2}, 6, 1, 0},
        {"gotoXy(2, 200)", "gotoXy", {2, 200}, {0xB2, 0x1C, 0x08}, {2, 2}, 6, 2, 200},
        {"lcdRow(3)", "lcdRow", {3}, {0xB3}, {}, 2, 3, 77},
        {"lcdRow(0x1A)", "lcdRow", {0x1A}, {0xBA}, {}, 2, std::nullopt, std::nullopt},
        {"lcdCol(0x5C)", "lcdCol", {0x5C}, {0x15, 0x0C}, {1}, 3, 5, 0x5C},
    };
    // The page is cut to its low four bits, 17 = 0x11 giving 0xB1. The column is sent as two
    // nibbles, high first: 131 = 0x83 becomes 0x18, 0x03, and 200 = 0xC8 becomes 0x1C, 0x08,
    // although it lies past the last RAM column.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A position that lcdRow and lcdCol do not ask for, so that lcdRow can be seen to keep
        // column 77 and lcdCol to keep page 5. A0 then goes high, since a write to an already low
        // line would leave no event.
        invoke("gotoXy", {5, 77});
        invoke("lcd_dc", {1});
        ASSERT_TRUE(a0());
        const Traffic t = invoke(c.function, c.args);
        EXPECT_EQ(t.values(), c.bytes);
        for (const auto& b : t.bytes) EXPECT_FALSE(b.a0) << "byte 0x" << std::hex << int(b.value);
        // One A0 write that shows, before the first byte; none between the bytes.
        ASSERT_EQ(t.a0.size(), 1u);
        EXPECT_FALSE(t.a0[0].level);
        ASSERT_FALSE(t.bytes.empty());
        EXPECT_LT(t.a0[0].picos, t.bytes.front().startPicos);
        expectGaps(t, c.gaps);
        expectDelayCount(t, c.delays);
        if (c.page) {
            EXPECT_EQ(board().display().page(), *c.page);
        }
        if (c.column) {
            EXPECT_EQ(board().display().column(), *c.column);
        }
        std::printf("[figure] %s: %zu bytes, %.6f ms\n", c.label.c_str(), t.bytes.size(), ms(t.duration()));
    }
}

TEST_F(Operations, LcdClrBlanksPagesZeroToSevenInOrder) {
    // Zeros written over zeros would prove nothing, so each cell of pages 0 to 7 starts at 0xFF.
    // Page 8 is recorded as it stands, for the comparison at the end.
    fillDisplayRam(0xFF);
    std::vector<uint8_t> page8;
    for (int c = 0; c < kRamColumns; ++c) page8.push_back(board().display().ram(8, c));

    const Traffic t = invoke("lcdClr");
    ASSERT_EQ(t.bytes.size(), size_t(kPages * (3 + kRamColumns)));
    size_t i = 0;
    for (int p = 0; p < kPages; ++p) {
        SCOPED_TRACE(testing::Message() << "page " << p);
        const Bytes commands{uint8_t(0xB0 + p), 0x10, 0x00};
        for (const uint8_t expected : commands) {
            EXPECT_EQ(t.bytes[i].value, expected);
            EXPECT_FALSE(t.bytes[i].a0);
            ++i;
        }
        for (int c = 0; c < kRamColumns; ++c, ++i) {
            EXPECT_EQ(t.bytes[i].value, 0x00) << "column " << c;
            EXPECT_TRUE(t.bytes[i].a0) << "column " << c;
        }
    }
    // Data and commands cost the same, two delays a byte: 1080 bytes make 2160 delays, about 4.32
    // s. The slack does not grow with the count because each delay ends on a tick.
    expectGaps(t, std::vector<int>(t.bytes.size() - 1, 2));
    expectDelayCount(t, 2 * int(t.bytes.size()));

    for (int p = 0; p < kPages; ++p)
        for (int c = 0; c < kRamColumns; ++c) EXPECT_EQ(board().display().ram(p, c), 0) << p << "/" << c;
    for (int c = 0; c < kRamColumns; ++c) EXPECT_EQ(board().display().ram(8, c), page8[size_t(c)]);
    EXPECT_EQ(board().screen().litCount(), 0u);
    std::printf("[figure] lcdClr: %zu bytes, %.6f ms\n", t.bytes.size(), ms(t.duration()));
}

// ---- Text output -------------------------------------------------------------------------

TEST_F(Operations, PrintcSendsTheGlyphOfTheTableOrAQuestionMarkInOneCell) {
    struct Case {
        uint8_t code;
        std::optional<Bytes> bytes;  // as the glyph table gives it; else the substitute
    };
    // The first three glyphs are written out because glyph() would agree with a damaged table. The
    // codes sit on both sides of the printable range, 0x1F and 0x20, 0x7E and 0x7F, and at the two
    // ends 0x00 and 0xFF.
    const Case cases[] = {
        {0x41, Bytes{0x00, 0x7C, 0x12, 0x11, 0x12, 0x7C}},
        {0x20, Bytes(6, 0x00)},
        {0x7E, Bytes{0x00, 0x02, 0x04, 0x02, 0x01, 0x02}},
        {0x00, std::nullopt},
        {0x1F, std::nullopt},
        {0x7F, std::nullopt},
        {0xFF, std::nullopt},
    };
    fillDisplayRam(0xFF);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "printc(0x" << std::hex << int(c.code) << ")");
        const Bytes expected = c.bytes.value_or(glyph('?'));
        // The same cell is rewritten for each code, so columns 29 and 36 must still hold the fill
        // value after the last one.
        invoke("gotoXy", {6, 30});
        const Traffic t = invoke("printc", {c.code});
        EXPECT_EQ(t.values(), expected);
        for (const auto& b : t.bytes) EXPECT_TRUE(b.a0);
        expectGaps(t, {2, 2, 2, 2, 2});
        expectDelayCount(t, 12);
        EXPECT_EQ(board().display().page(), 6);
        EXPECT_EQ(board().display().column(), 36);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(board().display().ram(6, 30 + k), expected[size_t(k)]);
        EXPECT_EQ(board().display().ram(6, 29), 0xFF);
        EXPECT_EQ(board().display().ram(6, 36), 0xFF);
        std::printf("[figure] printc(0x%02X): %zu data bytes, %.6f ms\n", c.code, t.bytes.size(), ms(t.duration()));
    }
}

TEST_F(Operations, PrintcOfEveryCodeReadsOnlyTheGlyphTable) {
    // An int, because a uint8_t would wrap from 0xFF to 0 and never end the loop. The position is
    // not set, since just the bytes on the link are compared and not where they land.
    for (int code = 0; code <= 0xFF; ++code) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
        const Traffic t = invoke("printc", {uint32_t(code)});
        EXPECT_EQ(t.values(), glyph(uint8_t(code)));
    }
}

TEST_F(Operations, PrintsSendsTheStringUpToItsNulOnTheCurrentPage) {
    struct Case {
        std::string label;
        // Built with an explicit length, since the constructor from a plain C string would stop at
        // the first NUL.
        std::string buffer;  // as it lies in memory, NULs included
        int page, column;
        size_t length;  // characters before the first NUL
    };
    const std::string longText = "The quick brown fox jumps over";
    const Case cases[] = {
        {"empty", std::string("\0", 1), 2, 40, 0},
        {"demo line", std::string("ST7565 Display\0", 15), 0, 0, 14},
        {"bytes after the NUL", std::string("AB\0CD\0", 6), 3, 12, 2},
        {"longer than its page", longText + '\0', 5, 0, longText.size()},
    };
    // The display is filled once for the four cases, so their pages are chosen such that a
    // neighbour has not been written when it is checked for 0xFF: page 3 is checked before its own
    // text goes out, and 4 and 6 stay unused.
    fillDisplayRam(0xFF);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        invoke("gotoXy", {uint32_t(c.page), uint32_t(c.column)});
        const uint32_t address = place(Bytes(c.buffer.begin(), c.buffer.end()));
        const Traffic t = invoke("prints", {address});

        Bytes expected;
        for (size_t k = 0; k < c.length; ++k) {
            const Bytes g = glyph(uint8_t(c.buffer[k]));
            expected.insert(expected.end(), g.begin(), g.end());
        }
        EXPECT_EQ(t.values(), expected);
        for (const auto& b : t.bytes) EXPECT_TRUE(b.a0) << "no command";
        EXPECT_EQ(board().display().page(), c.page);
        // An empty string returns before touching A0 or the link. The gap check must be skipped,
        // as size() - 1 would wrap around for zero bytes.
        if (expected.empty()) {
            EXPECT_TRUE(t.a0.empty());
            EXPECT_LT(t.duration(), kSlack) << "no delay";
            continue;
        }
        expectGaps(t, std::vector<int>(expected.size() - 1, 2));
        expectDelayCount(t, 2 * int(expected.size()));
        // Columns from the start on; the controller keeps the last column for any excess.
        const int written = std::min<int>(int(expected.size()), kRamColumns - 1 - c.column);
        // The 30 characters of the long text make 180 bytes from column 0, so written is 131 and
        // columns 0 to 130 are compared; column 131 takes the later bytes one after another. The
        // demo line's 84 bytes are compared in full.
        for (int k = 0; k < written; ++k)
            EXPECT_EQ(board().display().ram(c.page, c.column + k), expected[size_t(k)]) << "column " << c.column + k;
        if (c.column + int(expected.size()) < kRamColumns) {
            EXPECT_EQ(board().display().ram(c.page, c.column + int(expected.size())), 0xFF);
        }
        // Nothing wraps onto a neighbouring page.
        for (const int neighbour : {c.page - 1, c.page + 1}) {
            if (neighbour < 0 || neighbour >= kPages) continue;
            for (int cc = 0; cc < kRamColumns; ++cc)
                EXPECT_EQ(board().display().ram(neighbour, cc), 0xFF) << "page " << neighbour << ", column " << cc;
        }
        if (c.label == "demo line") {
            EXPECT_EQ(board().display().column(), 84);
            // Bit 0 of a byte is the top pixel of its column: on page 0, bit b of column x shows
            // at row b.
            const vboard::Bitmap screen = board().screen();
            for (int x = 0; x < 84; ++x)
                for (int bit = 0; bit < 8; ++bit)
                    EXPECT_EQ(screen.get(x, bit), ((expected[size_t(x)] >> bit) & 1) != 0) << x << "," << bit;
            std::printf("[figure] prints(\"ST7565 Display\"): %zu data bytes, %.6f ms\n", t.bytes.size(),
                        ms(t.duration()));
        }
    }
}

TEST_F(Operations, SecondPrintsContinuesRightAfterTheFirstOnTheSamePage) {
    fillDisplayRam(0xFF);
    // The first string takes columns 10 to 33 and the second 34 to 51, which leaves the column at
    // 52.
    invoke("gotoXy", {3, 10});
    const std::string first = "CUBE", second = " MX";
    const auto terminated = [](const std::string& s) { return Bytes(s.c_str(), s.c_str() + s.size() + 1); };
    // Both strings use the same scratch address, which works because the first prints has returned
    // before the second string is placed.
    const Traffic a = invoke("prints", {place(terminated(first))});
    const Traffic b = invoke("prints", {place(terminated(second))});
    EXPECT_EQ(a.bytes.size(), 6 * first.size());
    EXPECT_EQ(b.bytes.size(), 6 * second.size());
    const std::string text = first + second;
    for (size_t k = 0; k < text.size(); ++k) {
        const Bytes g = glyph(uint8_t(text[k]));
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(board().display().ram(3, 10 + 6 * int(k) + i), g[size_t(i)]) << "cell " << k << " byte " << i;
    }
    EXPECT_EQ(board().display().page(), 3);
    EXPECT_EQ(board().display().column(), 10 + 6 * int(text.size()));
}

}  // namespace
