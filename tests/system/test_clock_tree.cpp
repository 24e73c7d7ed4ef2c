// The clock tree as SystemClock_Config leaves it on the compiled image: the registers and
// variables of the 72 MHz configuration, the bus clocks the board derives from them, and
// the tick count carried across the change into a 1 ms tick.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "SystemFixture.h"

namespace {

using namespace vboard;
using systest::kMs;
using systest::kUs;

constexpr uint32_t kHse = 8000000U;
constexpr uint32_t kPllMul = 9;
constexpr uint32_t kSysclk = kHse * kPllMul;
// A count the start-up could not reach by itself before the change.
constexpr uint32_t kCarriedTick = 1000;

class ClockTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        board_ = systest::boot().release();
        RunOptions o;
        o.breakAt = "SystemClock_Config";
        reached_ = board_->run(o).stop == Stop::Breakpoint;
        if (!reached_) return;
        board_->write32(board_->symbol("uwTick"), kCarriedTick);
        const Picos entry = board_->clock().picos();
        finished_ = board_->finish();
        duration_ = board_->clock().picos() - entry;
        tickAfter_ = board_->read32("uwTick");
        std::printf("[ figure ] SystemClock_Config: %.3f ms\n", static_cast<double>(duration_) / kMs);
    }
    static void TearDownTestSuite() {
        delete board_;
        board_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(reached_);
        ASSERT_EQ(finished_.stop, Stop::Breakpoint) << finished_.what;
    }

    static uint32_t cfgr() { return board_->read32(rcc::kBase + rcc::CFGR); }
    static uint32_t field(uint32_t value, uint32_t mask, uint32_t pos) { return (value & mask) >> pos; }

    static Board* board_;
    static bool reached_;
    static RunOutcome finished_;
    static Picos duration_;
    static uint32_t tickAfter_;
};

Board* ClockTree::board_ = nullptr;
bool ClockTree::reached_ = false;
RunOutcome ClockTree::finished_{};
Picos ClockTree::duration_ = 0;
uint32_t ClockTree::tickAfter_ = 0;

TEST_F(ClockTree, ReturnsToMainWithoutAnyTimeOutOrWarning) {
    EXPECT_EQ(board_->where(), "main");
    // The shortest platform time-out on this path is more than 2 ticks of 2 ms.
    EXPECT_LT(duration_, 4 * kMs);
    EXPECT_TRUE(board_->diagnostics().all().empty());
}

TEST_F(ClockTree, RunsTheCoreAndBusesFromThePllAt72MHz) {
    Board& b = *board_;
    const uint32_t c = cfgr();
    EXPECT_EQ(field(c, rcc::SWS, rcc::SWS_Pos), static_cast<uint32_t>(SysclkSource::Pll));
    EXPECT_EQ(field(c, rcc::HPRE, rcc::HPRE_Pos), 0U);    // AHB / 1
    EXPECT_EQ(field(c, rcc::PPRE1, rcc::PPRE1_Pos), 4U);  // APB1 / 2
    EXPECT_EQ(field(c, rcc::PPRE2, rcc::PPRE2_Pos), 0U);  // APB2 / 1
    EXPECT_EQ(c & rcc::PLLSRC, rcc::PLLSRC);              // HSE
    EXPECT_EQ(c & rcc::PLLXTPRE, 0U);                     // undivided
    EXPECT_EQ(field(c, rcc::PLLMULL, rcc::PLLMULL_Pos) + 2U, kPllMul);

    const uint32_t cr = b.read32(rcc::kBase + rcc::CR);
    for (const uint32_t bit : {rcc::HSEON, rcc::HSEBYP, rcc::HSERDY, rcc::PLLON, rcc::PLLRDY, rcc::HSION, rcc::HSIRDY})
        EXPECT_EQ(cr & bit, bit) << "CR 0x" << std::hex << cr << " bit 0x" << bit;

    EXPECT_EQ(b.flash().latency(), 2U);
    EXPECT_EQ(b.rcc().sysclkSource(), SysclkSource::Pll);
    EXPECT_EQ(b.rcc().hclkHz(), kSysclk);
    EXPECT_EQ(b.rcc().pclk1Hz(), kSysclk / 2);
    EXPECT_EQ(b.rcc().pclk2Hz(), kSysclk);
    EXPECT_EQ(b.clock().hclkHz(), kSysclk);
}

TEST_F(ClockTree, RearmsTheTickFor1MsAtTheHighestPriority) {
    Board& b = *board_;
    EXPECT_EQ(b.read32("SystemCoreClock"), kSysclk);
    EXPECT_EQ(b.read32(systick::kBase + systick::LOAD), 71999U);
    EXPECT_EQ(b.machine().exceptions().priorityByte(exc::SysTick), 0U);
    EXPECT_EQ(b.read32("uwTickPrio"), 0U);
}

// Runs last in this suite: it lets the image go on into the display set-up.
TEST_F(ClockTree, CarriesTheTickCountAcrossTheChangeAndCounts1MsTicks) {
    Board& b = *board_;
    // No tick of 2 ms can fall into the change, which takes less than one.
    EXPECT_EQ(tickAfter_, kCarriedTick);

    RunOptions o;
    o.breakAt = "HAL_IncTick";
    ASSERT_EQ(b.run(o).stop, Stop::Breakpoint);
    const Picos first = b.clock().picos();
    EXPECT_EQ(b.read32("uwTick"), kCarriedTick);
    ASSERT_EQ(b.run(o).stop, Stop::Breakpoint);
    const Picos period = b.clock().picos() - first;
    EXPECT_EQ(b.read32("uwTick"), kCarriedTick + 1);
    ASSERT_EQ(b.run(o).stop, Stop::Breakpoint);
    EXPECT_EQ(b.read32("uwTick"), kCarriedTick + 2);

    EXPECT_NEAR(static_cast<double>(period), static_cast<double>(kMs), static_cast<double>(kUs));
    std::printf("[ figure ] tick period after SystemClock_Config: %.4f ms\n", static_cast<double>(period) / kMs);
}

}  // namespace
