// Clock faults on the real image, each run once from reset to idle: how long the clock
// set-up waits and what it returns, the clock tree it leaves (the core stays on the HSI
// with the tick at 2 ms), and the rest of start-up: the same bytes and A0 levels as the
// default run, the reference's screen, at half the speed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "Reference.h"
#include "SystemFixture.h"

namespace {

using namespace vboard;
using systest::kMs;
using systest::kUs;

constexpr uint32_t kHalOk = 0, kHalError = 1, kHalTimeout = 3;
// The tick HAL_Init arms from SystemCoreClock = 16000000 while the core runs at 8 MHz.
constexpr Picos kSlowTick = 2 * kMs;
constexpr uint32_t kApbDiv16 = 0x7U;
// Besides the time-out itself: oscillator start-up and PLL lock, and the calls around them.
constexpr Picos kSlack = 500 * kUs;

struct FaultCase {
    const char* name;
    BoardFaults faults;
    uint32_t oscStatus;    // HAL_RCC_OscConfig
    uint32_t clockStatus;  // HAL_RCC_ClockConfig
    const char* waiter;    // the call that waits out its time-out
    uint32_t timeoutTicks;
};

BoardFaults noOscIn() {
    BoardFaults f;
    f.noOscIn = true;
    return f;
}
BoardFaults pllNeverLocks() {
    BoardFaults f;
    f.pllNeverLocks = true;
    return f;
}
BoardFaults switchNeverConfirmed() {
    BoardFaults f;
    f.switchNeverConfirmed = true;
    return f;
}

const FaultCase kCases[] = {
    {"NoClockOnOscIn", noOscIn(), kHalTimeout, kHalError, "HAL_RCC_OscConfig", 100},
    {"PllNeverLocks", pllNeverLocks(), kHalTimeout, kHalError, "HAL_RCC_OscConfig", 2},
    {"SwitchNeverConfirmed", switchNeverConfirmed(), kHalOk, kHalTimeout, "HAL_RCC_ClockConfig", 5000},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

double ms(Picos t) { return static_cast<double>(t) / static_cast<double>(kMs); }

class ClockFault : public ::testing::TestWithParam<FaultCase> {
protected:
    // Stops at `symbol`, runs it to its return and gives its result and duration.
    struct Returned {
        uint32_t r0;
        Picos duration;
    };
    Returned runThrough(Board& b, const std::string& symbol) {
        RunOptions o;
        o.breakAt = symbol;
        const RunOutcome at = b.run(o);
        EXPECT_EQ(at.stop, Stop::Breakpoint) << symbol << ": " << at.what;
        const Picos entry = b.clock().picos();
        const RunOutcome back = b.finish();
        EXPECT_EQ(back.stop, Stop::Breakpoint) << symbol << " did not return: " << back.what;
        return {b.machine().reg(Reg::R0), b.clock().picos() - entry};
    }
};

TEST_P(ClockFault, StartUpGoesOnAtHalfSpeedWithTheSameBytesAndScreen) {
    const FaultCase& c = GetParam();
    BoardSettings settings;
    settings.faults = c.faults;
    auto board = systest::boot(settings);
    Board& b = *board;

    // The clock set-up: its two calls, then back in main.
    RunOptions o;
    o.breakAt = "SystemClock_Config";
    ASSERT_EQ(b.run(o).stop, Stop::Breakpoint);
    const Picos configEntry = b.clock().picos();
    const uint32_t backInMain = b.machine().reg(Reg::LR) & ~1U;
    const Returned osc = runThrough(b, "HAL_RCC_OscConfig");
    const Returned clk = runThrough(b, "HAL_RCC_ClockConfig");
    RunLimits toMain;
    toMain.breakAt = backInMain;
    toMain.maxTime = kMs;
    ASSERT_EQ(b.machine().run(toMain).reason, StopReason::Breakpoint);
    const Picos config = b.clock().picos() - configEntry;

    EXPECT_EQ(osc.r0, c.oscStatus);
    EXPECT_EQ(clk.r0, c.clockStatus);
    // A time-out gives up once more than its count of ticks has passed.
    const Picos waited = std::string(c.waiter) == "HAL_RCC_OscConfig" ? osc.duration : clk.duration;
    EXPECT_GT(waited, c.timeoutTicks * kSlowTick);
    EXPECT_LE(waited, (c.timeoutTicks + 1) * kSlowTick + kSlack);
    EXPECT_GT(config, c.timeoutTicks * kSlowTick);
    EXPECT_LE(config, (c.timeoutTicks + 1) * kSlowTick + kSlack);
    std::printf("[ figure ] %s: SystemClock_Config %.3f ms, %s returned %u after %.3f ms\n", c.name, ms(config),
                c.waiter, std::string(c.waiter) == "HAL_RCC_OscConfig" ? osc.r0 : clk.r0, ms(waited));

    // What the failed configuration leaves.
    const uint32_t hsi = b.rcc().settings().hsiHz;
    const uint32_t cfgr = b.read32(rcc::kBase + rcc::CFGR);
    EXPECT_EQ(b.rcc().sysclkSource(), SysclkSource::Hsi);
    EXPECT_EQ((cfgr & rcc::SWS) >> rcc::SWS_Pos, static_cast<uint32_t>(SysclkSource::Hsi));
    EXPECT_EQ((cfgr & rcc::HPRE) >> rcc::HPRE_Pos, 0U);
    EXPECT_EQ((cfgr & rcc::PPRE1) >> rcc::PPRE1_Pos, kApbDiv16);
    EXPECT_EQ((cfgr & rcc::PPRE2) >> rcc::PPRE2_Pos, kApbDiv16);
    EXPECT_EQ(b.read32(rcc::kBase + rcc::CR) & (rcc::HSION | rcc::HSIRDY), rcc::HSION | rcc::HSIRDY);
    EXPECT_EQ(b.clock().hclkHz(), hsi);
    EXPECT_EQ(b.rcc().hclkHz(), hsi);
    EXPECT_EQ(b.rcc().pclk1Hz(), 500000U);
    EXPECT_EQ(b.rcc().pclk2Hz(), 500000U);
    EXPECT_EQ(b.flash().latency(), 2U);
    EXPECT_EQ(b.read32("SystemCoreClock"), 16000000U);
    EXPECT_EQ(b.read32(systick::kBase + systick::LOAD), 15999U);

    // The tick keeps its 2 ms: HAL_Delay(0) returns right after the next increment, so
    // two in a row are one period apart, give or take the call and a turn of its poll
    // loop, which at 8 MHz with two flash wait states take a few microseconds.
    const uint32_t tickCount = b.read32("uwTick");
    b.call("HAL_Delay", {0});
    const Picos tick0 = b.clock().picos();
    b.call("HAL_Delay", {0});
    const Picos tick = b.clock().picos() - tick0;
    EXPECT_EQ(b.read32("uwTick"), tickCount + 2);
    EXPECT_NEAR(static_cast<double>(tick), static_cast<double>(kSlowTick), static_cast<double>(4 * kUs));

    // The rest of start-up.
    const RunOutcome end = b.run();
    ASSERT_EQ(end.stop, Stop::Idle) << end.what;
    EXPECT_EQ(b.where(), "main");

    Board& reference = systest::demo();
    const auto& bytes = b.link().bytes();
    const auto& expected = reference.link().bytes();
    ASSERT_EQ(expected.size(), reference::committed().figures.bytes);
    ASSERT_EQ(bytes.size(), expected.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "byte " << i + 1);
        EXPECT_EQ(bytes[i].value, expected[i].value);
        EXPECT_EQ(bytes[i].a0, expected[i].a0);
        EXPECT_EQ(bytes[i].cs, expected[i].cs);
        EXPECT_EQ(bytes[i].rst, expected[i].rst);
        // SPI1 divides the slow APB2 clock by 2.
        EXPECT_EQ(bytes[i].sckHz, b.rcc().pclk2Hz() / 2);
        if (HasFailure()) break;
    }

    const Bitmap& golden = reference::committed().screen;
    EXPECT_EQ(b.screen(), golden) << diffText(golden, b.screen());

    // Every delay lasts two ticks of 2 ms instead of two of 1 ms.
    const Picos span = *b.link().lastByteTime() - *b.link().firstByteTime();
    const Picos normalSpan = *reference.link().lastByteTime() - *reference.link().firstByteTime();
    const double ratio = static_cast<double>(span) / static_cast<double>(normalSpan);
    EXPECT_NEAR(ratio, 2.0, 0.01);
    std::printf("[ figure ] %s: tick %.4f ms, first byte %.3f ms, last byte %.3f ms, %.3f times the default run\n",
                c.name, ms(tick), ms(*b.link().firstByteTime()), ms(*b.link().lastByteTime()), ratio);
}

INSTANTIATE_TEST_SUITE_P(Clock, ClockFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
