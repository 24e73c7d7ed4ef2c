// The demo's final screen: the glass against the golden bitmap, the blank lower pages, and
// the controller's display RAM against what the recorded stream wrote into it.
#include <array>
#include <fstream>
#include <optional>
#include <sstream>

#include "Measurements.h"
#include "SystemFixture.h"

namespace {

using measure::kPages;
using measure::kRamColumns;
using vboard::Bitmap;

Bitmap golden() {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/demo_screen.txt");
    std::stringstream text;
    text << in.rdbuf();
    return Bitmap::fromText(text.str());
}

TEST(DemoScreen, MatchesTheGoldenBitmap) {
    const Bitmap expected = golden();
    const Bitmap actual = systest::demo().screen();
    EXPECT_EQ(actual, expected) << "'+' lit only on the board, '-' only in the golden bitmap:\n"
                                << vboard::diffText(expected, actual);
}

TEST(DemoScreen, PagesFiveToSevenStayBlank) {
    vboard::Board& board = systest::demo();
    const Bitmap screen = board.screen();
    // Each demo line fills one page of eight pixel rows, so the first page without text is the
    // number of lines: five lines leave the rows from 40 down blank.
    const uint8_t firstBlank = static_cast<uint8_t>(measure::kDemoLines.size());
    for (int y = firstBlank * 8; y < Bitmap::kHeight; ++y)
        for (int x = 0; x < Bitmap::kWidth; ++x) ASSERT_FALSE(screen.get(x, y)) << "pixel " << x << "," << y;
    for (uint8_t page = firstBlank; page < kPages; ++page)
        for (int col = 0; col < kRamColumns; ++col)
            ASSERT_EQ(board.display().ram(page, col), 0) << "page " << int(page) << " column " << col;
}

// Page and column addressing as the system uses it, applied to the bytes the link carried.
using Ram = std::array<std::array<std::optional<uint8_t>, kRamColumns>, kPages>;
// Replays the stream on a small model of the controller: bytes with A0 high are stored and advance
// the column, the others set page or column by their upper four bits, and remaining commands are
// ignored. Cells never written stay empty, which tells them from a written 0.
Ram written(const std::vector<vboard::ByteEvent>& stream) {
    Ram ram{};
    unsigned page = 0, column = 0;
    for (const auto& b : stream) {
        if (b.a0) {
            // Data for a page or column outside the array is dropped, but the column still counts
            // on.
            if (page < kPages && column < kRamColumns) ram[page][column] = b.value;
            ++column;
        } else if ((b.value & 0xF0) == measure::kPageCommand) {
            page = b.value & 0x0F;
        } else if ((b.value & 0xF0) == measure::kColumnHighCommand) {
            // Each half replaces its own four bits and keeps the other: from column 0, 0x18 gives
            // 0x80 and 0x03 then gives 0x83, column 131.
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
