// The examples of examples/ on the board: what each printed, through the port it prints
// on, and the trace set-up the ITM one makes as firmware must without a debugger.
#include <gtest/gtest.h>

#include <string>

#include "SystemFixture.h"

namespace systest {
namespace {

using namespace vboard;

// Runs example images on the simulated board until they go idle, then compares everything they
// printed with the exact expected text. Both tests start from this helper, which hands over the
// stopped board so its records and peripheral state can still be read. Each also checks that the
// other output port stayed silent and that no diagnostics were raised. The stop check is non-fatal
// because a fatal gtest assertion cannot be used in a function that returns a value.
std::unique_ptr<Board> runExample(const std::string& name) {
    auto board = boot({}, "examples/" + name + ".elf");
    const RunOutcome o = board->run();
    EXPECT_EQ(o.stop, Stop::Idle) << o.what;
    return board;
}

TEST(Examples, UartPrintfPrintsThroughUsart1) {
    const auto board = runExample("uart_printf");
    EXPECT_EQ(board->uartRecord(1).text(),
              "uart_printf: printf through USART1\r\n"
              "1 squared is 1\r\n2 squared is 4\r\n3 squared is 9\r\n"
              "hex 0xBEEF, padded [   42], text [ok]\r\n");
    const UartFrame& f = board->uartRecord(1).frames().back().frame;
    // The divisor is the clock over the baud rate: 8000000 / 115200 is 69.4, so 69, giving about
    // 115942 baud.
    EXPECT_EQ(f.brr, 69U);
    EXPECT_EQ(f.pclkHz, 8000000U);
    EXPECT_TRUE(board->itmRecord().writes().empty());
    EXPECT_TRUE(board->diagnostics().all().empty()) << board->diagnostics().all().front().message;
}

TEST(Examples, ItmPrintfPrintsThroughStimulusPortZero) {
    const auto board = runExample("itm_printf");
    EXPECT_EQ(board->itmRecord().text(0),
              "itm_printf: printf through ITM port 0\n"
              "1 cubed is 1\n2 cubed is 8\n3 cubed is 27\n"
              "hex 0xCAFE, padded [    7], text [ok]\n");
    EXPECT_EQ(board->itmRecord().ports(), std::vector<int>{0});
    for (const auto& w : board->itmRecord().writes()) {
        EXPECT_EQ(w.packet.size, 1U);
        EXPECT_DOUBLE_EQ(w.packet.swoBitRate, 2e6);
    }
    Machine& m = board->machine();
    EXPECT_STREQ(m.tpiu().protocolName(), "NRZ");
    EXPECT_FALSE(m.tpiu().formatterOn());
    EXPECT_FALSE(m.itm().locked());
    // Masking both fields shows that trace pins are enabled while the mode bits stay zero, which
    // selects asynchronous single-wire output.
    EXPECT_EQ(board->dbgmcu().cr() & (dbgmcu::TRACE_IOEN | dbgmcu::TRACE_MODE), dbgmcu::TRACE_IOEN);
    EXPECT_TRUE(board->uartRecord(1).frames().empty());
    EXPECT_TRUE(board->diagnostics().all().empty()) << board->diagnostics().all().front().message;
}

}  // namespace
}  // namespace systest
