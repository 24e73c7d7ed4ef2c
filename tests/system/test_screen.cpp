// The demo's final screen: the glass against the reference's, the pages no text line
// touches blank, and the controller's display RAM against what the recorded stream wrote
// into it.
#include <array>
#include <optional>
#include <set>

#include "Measurements.h"
#include "SystemFixture.h"

namespace {

using measure::kPages;
using measure::kRamColumns;
using vboard::Bitmap;

TEST(DemoScreen, MatchesTheReference) {
    const Bitmap& expected = reference::committed().screen;
    const Bitmap actual = systest::demo().screen();
    EXPECT_EQ(actual, expected) << "'+' lit only on the board, '-' only in the reference (make golden takes the "
                                   "board's as the new one):\n"
                                << vboard::diffText(expected, actual);
}

// Pages 5 to 7 in the shipped demo: nothing is written on them after the clear.
TEST(DemoScreen, PagesWithoutTextStayBlank) {
    vboard::Board& board = systest::demo();
    std::set<unsigned> written;
    for (const auto& line : measure::textLines(reference::bytesOf(board.link().bytes()), board))
        written.insert(line.page);
    ASSERT_FALSE(written.empty()) << "no text after the clear";
    const Bitmap screen = board.screen();
    for (uint8_t page = 0; page < kPages; ++page) {
        if (written.count(page)) continue;
        for (int y = page * 8; y < page * 8 + 8; ++y)
            for (int x = 0; x < Bitmap::kWidth; ++x) ASSERT_FALSE(screen.get(x, y)) << "pixel " << x << "," << y;
        for (int col = 0; col < kRamColumns; ++col)
            ASSERT_EQ(board.display().ram(page, col), 0) << "page " << int(page) << " column " << col;
    }
}

// Page and column addressing as the system uses it, applied to the bytes the link carried.
using Ram = std::array<std::array<std::optional<uint8_t>, kRamColumns>, kPages>;
Ram written(const vboard::RecordList<vboard::ByteEvent>& stream) {
    Ram ram{};
    unsigned page = 0, column = 0;
    for (const auto& b : stream) {
        if (b.a0) {
            if (page < kPages && column < kRamColumns) ram[page][column] = b.value;
            ++column;
        } else if ((b.value & 0xF0) == measure::kPageCommand) {
            page = b.value & 0x0F;
        } else if ((b.value & 0xF0) == measure::kColumnHighCommand) {
            column = (column & 0x0F) | ((b.value & 0x0FU) << 4);
        } else if ((b.value & 0xF0) == measure::kColumnLowCommand) {
            column = (column & 0xF0) | (b.value & 0x0FU);
        }
    }
    return ram;
}

TEST(DemoScreen, DisplayRamHoldsWhatTheStreamWrote) {
    vboard::Board& board = systest::demo();
    const Ram ram = written(board.link().bytes());
    for (uint8_t page = 0; page < kPages; ++page)
        for (int col = 0; col < kRamColumns; ++col) {
            // Checked first, because dereferencing an empty optional is undefined.
            ASSERT_TRUE(ram[page][col].has_value()) << "the stream never wrote page " << int(page) << " column " << col;
            ASSERT_EQ(board.display().ram(page, col), *ram[page][col]) << "page " << int(page) << " column " << col;
        }
}

}  // namespace
