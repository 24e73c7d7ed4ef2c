// The demo uses no USART: every port stays off and silent, so its record and waveform
// are those of a board without them.
#include <gtest/gtest.h>

#include <sstream>

#include "SystemFixture.h"
#include "record/VcdWriter.h"

namespace systest {
namespace {

TEST(Usarts, TheDemoLeavesEveryPortOffAndItsWaveformWithoutThem) {
    vboard::Board& board = demo();
    std::vector<const vboard::UartRecorder*> active;
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(board.usart(n).enabled());
        EXPECT_EQ(board.usart(n).framesSent(), 0U);
        if (!board.uartRecord(n).frames().empty()) active.push_back(&board.uartRecord(n));
    }
    EXPECT_TRUE(active.empty());
    for (const auto& d : board.diagnostics().all()) EXPECT_EQ(d.kind.rfind("usart", 0), std::string::npos) << d.message;
    std::ostringstream vcd;
    vboard::writeVcd(board.link(), active, vcd);
    EXPECT_EQ(vcd.str().find("uart"), std::string::npos);
}

}  // namespace
}  // namespace systest
