// The core's cycle counts, each from a small image timed with the SysTick counter: the
// instruction classes of the timing table, flash wait states and the prefetch buffer
// at LATENCY 0, 1 and 2, and the exception latencies (12 in, 10 out, 6 to chain).
#include <gtest/gtest.h>

#include "CoreFixture.h"

namespace vboard::test {
namespace {

class Timing : public CoreFixture {
protected:
    void SetUp() override {
        load("cycles");
        m.write32(0xE000E014, 0xFFFFFF);  // LOAD
        m.write32(0xE000E018, 0);         // VAL
        m.write32(0xE000E010, 5);         // ENABLE | CLKSOURCE (HCLK), no interrupt
    }
    // Cycles of the code in `time_<name>`, less the frame around it.
    unsigned cycles(const std::string& name) { return m.call("time_" + name) - m.call("time_empty"); }
};

TEST_F(Timing, EachInstructionClassTakesItsCycles) {
    struct Case {
        const char* name;
        unsigned cycles;
    };
    const Case cases[] = {
        {"alu", 4},                // 4 x 1
        {"mul", 1},
        {"mla", 2},
        {"umull_short", 3},        // multiplier of 3 bits
        {"umull_long", 1 + 5},     // mvn, then a 32-bit multiplier
        {"udiv_small", 2},         // the divisor is larger than the dividend
        {"udiv_large", 1 + 12},    // mvn, then 31 quotient bits
        {"ldr", 2},
        {"ldr_pair", 2 + 1},       // the second pipelines behind the first
        {"ldr_pair_r0", 1 + 2 + 1 + 1},  // an immediate offset has no offset register to wait for
        {"ldr_dependent", 2 + 2},  // the second's base is the first's result
        {"ldm", 1 + 4},
        {"branch", 1 + 2},         // 1 + P
        {"branch_not_taken", 1 + 1},  // cmp, then the branch that falls through
    };
    for (const Case& c : cases) EXPECT_EQ(cycles(c.name), c.cycles) << c.name;
}

TEST_F(Timing, FlashWaitStatesCostOnBranchesAndWithoutThePrefetchBuffer) {
    struct Case {
        uint32_t latency;
        bool prefetch;
        unsigned perLine;    // 8 bytes of sequential nops
        unsigned perRound;   // subs + a taken bne back to the line
    };
    const Case cases[] = {
        {0, true, 4, 4},  {1, true, 4, 5},  {2, true, 4, 6},
        {0, false, 4, 4}, {1, false, 5, 5}, {2, false, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "LATENCY " << c.latency << (c.prefetch ? " prefetch" : " no prefetch"));
        m.cpu().setFlashTiming(c.latency, c.prefetch);
        EXPECT_EQ(m.call("time_nops64") - m.call("time_nops32"), 8 * c.perLine);
        EXPECT_EQ(m.call("time_loop48") - m.call("time_loop16"), 32 * c.perRound);
    }
}

TEST_F(Timing, CodeInRamFetchesWithoutWaitStates) {
    // The 48-round loop copied to RAM runs at the zero-wait-state rate whatever LATENCY is.
    const uint32_t from = addr("time_loop48") & ~1U, to = addr("spin") & ~1U;
    const uint32_t ram = 0x20001000;
    m.writeMemory(ram, m.readMemory(from, to - from));
    m.cpu().setFlashTiming(2, false);
    const uint32_t inRam = m.call(ram | 1), inFlash = m.call("time_loop48");
    m.cpu().setFlashTiming(0, true);
    EXPECT_EQ(inRam, m.call(ram | 1));
    EXPECT_LT(inRam, inFlash);
}

TEST_F(Timing, ExceptionsTakeTwelveInTenOutAndSixToChain) {
    m.write32(0xE000E010, 0);  // SysTick stopped: pended by hand below
    enter("spin");
    ASSERT_EQ(m.run(guard(3)).reason, StopReason::GuardHit);
    m.pend(exc::PendSV);
    Cycles at = m.cpu().cycle();
    ASSERT_EQ(runToSymbol("pendsv_return").reason, StopReason::Breakpoint);
    EXPECT_EQ(m.cpu().cycle() - at, 12U);

    // Out: the bx (1 cycle) and the return (10), back at the spin.
    at = m.cpu().cycle();
    ASSERT_EQ(runToSymbol("spin").reason, StopReason::Breakpoint);
    EXPECT_EQ(m.cpu().cycle() - at, 1U + 10U);

    // Two pending at one priority: PendSV (the lower number) first, SysTick chained onto
    // its return.
    m.pend(exc::PendSV);
    m.pend(exc::SysTick);
    ASSERT_EQ(runToSymbol("pendsv_return").reason, StopReason::Breakpoint);
    at = m.cpu().cycle();
    ASSERT_EQ(runToSymbol("systick_return").reason, StopReason::Breakpoint);
    EXPECT_EQ(m.cpu().cycle() - at, 1U + 6U);
    EXPECT_EQ(m.exceptions().current(), exc::SysTick);
    EXPECT_FALSE(m.exceptions().active(exc::PendSV));
}

}  // namespace
}  // namespace vboard::test
