// Who sent each byte of the demo: the shadow call stack on the real image, as the link
// record and link.log name it, and the exact stop one byte on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "SystemFixture.h"
#include "record/LinkLog.h"

namespace systest {
namespace {

using namespace vboard;

// The link log's lines of bytes, with what they say after "  from ".
std::vector<std::pair<std::string, std::string>> loggedSenders(Board& board) {
    std::ostringstream out;
    writeLinkLog(board.link(), out, senderNames(board.link(), board.machine().image()));
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) {
        if (l.find("  cmd  ") == std::string::npos && l.find("  data  ") == std::string::npos) continue;
        const auto at = l.find("  from ");
        lines.emplace_back(l, at == std::string::npos ? "" : l.substr(at + 7));
    }
    return lines;
}

TEST(Senders, EveryByteOfTheDemoNamesTheFunctionsThatSentIt) {
    Board& board = demo();
    const auto lines = loggedSenders(board);
    ASSERT_EQ(lines.size(), board.link().bytes().size()) << "one line per byte: the demo sends no two-byte command";
    size_t text = 0, clear = 0, init = 0, position = 0;
    for (const auto& [line, from] : lines) {
        SCOPED_TRACE(line);
        const bool data = line.find("  data  ") != std::string::npos;
        // Every byte goes out through the HAL's transmit, called from doSPI.
        ASSERT_NE(from.find("doSPI → HAL_SPI_Transmit"), std::string::npos);
        ASSERT_EQ(from.rfind("Reset_Handler → main → ", 0), 0U);
        if (from == "Reset_Handler → main → prints → printc → sendData ⇢ doSPI → HAL_SPI_Transmit") {
            ++text;
            EXPECT_TRUE(data) << "text is data";
        } else if (from.rfind("Reset_Handler → main → lcdClr → ", 0) == 0) {
            ++clear;
        } else if (from == "Reset_Handler → main → gotoXy → sendCmd ⇢ doSPI → HAL_SPI_Transmit" ||
                   from == "Reset_Handler → main → gotoXy ⇢ doSPI → HAL_SPI_Transmit") {
            // Each line of text starts at its page, column 0; the last command gotoXy
            // sends by a tail call.
            ++position;
            EXPECT_FALSE(data);
        } else if (from == "Reset_Handler → main → doSPI → HAL_SPI_Transmit") {
            ++init;  // lcd_init's sequence, inlined into main: doSPI called from main itself
            EXPECT_FALSE(data);
        } else {
            ADD_FAILURE() << "an unexpected sender";
        }
    }
    // The clear: 8 pages of 132 columns, 3 commands each; the text: whole glyphs of 6
    // columns, the rest of the data; each line of text placed by 3 commands.
    const size_t dataBytes = board.link().dataCount();
    EXPECT_EQ(clear, 8U * (132U + 3U));
    EXPECT_EQ(text, dataBytes - 8U * 132U);
    EXPECT_EQ(text % 6, 0U);
    EXPECT_EQ(position % 3, 0U);
    EXPECT_GT(init, 0U);
    EXPECT_EQ(clear + text + init + position, lines.size());
}

TEST(Senders, TheSenderIsThePcOfTheStoreIntoSpiDr) {
    Board& board = demo();
    const uint32_t transmit = board.symbol("HAL_SPI_Transmit");
    for (const ByteEvent& b : board.link().bytes()) {
        const Sender* s = board.link().senders().find(b.sender);
        ASSERT_NE(s, nullptr);
        EXPECT_GE(s->pc, transmit);
        EXPECT_LT(s->pc, transmit + board.machine().symbol("HAL_SPI_Transmit").size);
        EXPECT_EQ(board.machine().read16(s->pc) & 0xF800U, 0x6000U) << "STR (immediate), 16-bit";
    }
}

TEST(Senders, WithoutTheCallStackABytesNamesOnlyItsStore) {
    BoardSettings settings;
    settings.callStack = false;
    auto board = boot(settings);
    RunOptions o;
    o.until = 50 * kMs;
    board->run(o);
    ASSERT_FALSE(board->link().bytes().empty());
    for (const ByteEvent& b : board->link().bytes()) EXPECT_EQ(board->senderText(b.sender), "HAL_SPI_Transmit");
    EXPECT_EQ(board->callStack().depth(), 0U);
}

TEST(Senders, ARunUntilTheNextByteStopsWithExactlyOneMore) {
    auto board = boot();
    // Through the start-up, a spin with nothing on the link, then byte after byte.
    for (size_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        RunOptions o;
        o.untilByte = true;
        o.stopOnIdle = false;
        o.until = board->clock().picos() + 30 * kSecond;
        const RunOutcome out = board->run(o);
        ASSERT_EQ(out.stop, Stop::Byte) << out.what;
        ASSERT_EQ(board->link().bytes().size(), n);
        // Stopped within the instruction after the frame's end.
        const Picos end = board->link().bytes().back().endPicos;
        EXPECT_GE(out.time, end);
        EXPECT_LT(out.time, end + kUs);
    }
    // And once the demo is done: no byte, a time limit.
    board->run();
    const size_t all = board->link().bytes().size();
    RunOptions o;
    o.untilByte = true;
    o.stopOnIdle = false;
    o.until = board->clock().picos() + kSecond;
    EXPECT_EQ(board->run(o).stop, Stop::TimeReached);
    EXPECT_EQ(board->link().bytes().size(), all);
}

}  // namespace
}  // namespace systest
