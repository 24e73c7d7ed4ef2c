// Run control: idle, time and guard limits, breakpoints, calls into the image, sleep,
// and fast-forwarding that leaves every cycle where it was.
#include <gtest/gtest.h>

#include <vector>

#include "CoreFixture.h"

namespace vboard::test {
namespace {

constexpr Cycles kTick = 72000;  // the timer image's SysTick period

class Timer : public CoreFixture {
protected:
    void SetUp() override { load("timer"); }
    // Thread code spinning in place with the 1 ms tick running.
    void tickingIdle() {
        m.call("start_systick", {kTick - 1, 7});
        m.setReg(Reg::PC, m.symbol("idle").entry());
    }
};

TEST_F(Timer, RunsFromResetToIdleAfterTheDelays) {
    RunLimits l;
    l.stopOnIdle = true;
    l.maxTime = 10'000'000'000'000ULL;
    const RunResult r = m.run(l);
    EXPECT_EQ(r.reason, StopReason::Idle);
    EXPECT_EQ(r.pc, addr("idle"));
    EXPECT_FALSE(r.idleReadsMemory);
    EXPECT_EQ(var("delays_done"), 2900U);
    // Every delay of one tick lasts two.
    EXPECT_EQ(var("ticks"), 5800U);
    EXPECT_GT(r.cycle, 5800 * kTick);
    EXPECT_LT(r.cycle, 5801 * kTick);
    EXPECT_EQ(r.time, clock.picosAt(r.cycle));
    EXPECT_EQ(clock.now(), r.cycle);
    EXPECT_GT(m.stats().fastForwarded, r.cycle * 9 / 10);
}

TEST_F(Timer, ALoopThatNothingCanEndIsIdleAndSaysItReadsMemory) {
    struct Case {
        bool stopOnIdle;
        Cycles until;
        StopReason reason;
    };
    for (const Case c : {Case{false, Clock::kNever, StopReason::Idle}, Case{true, Clock::kNever, StopReason::Idle},
                         Case{true, 5'000'000, StopReason::TimeReached}}) {
        SetUp();
        enter("wait_forever");
        RunLimits l;
        l.stopOnIdle = c.stopOnIdle;
        l.untilCycle = c.until;
        const RunResult r = m.run(l);
        EXPECT_EQ(r.reason, c.reason);
        if (c.reason == StopReason::Idle) {
            EXPECT_TRUE(r.idleReadsMemory);
        }
        if (c.until != Clock::kNever) {
            EXPECT_GE(r.cycle, c.until);
            EXPECT_LT(r.cycle, c.until + 8);
        }
    }
}

TEST_F(Timer, TimeAndGuardLimitsStopAtTheFirstBoundaryPastThem) {
    tickingIdle();
    const Cycles start = m.cpu().cycle();
    RunLimits l;
    // The idle loop is one taken branch (3 cycles): the first boundary at or after a
    // limit is at most 2 cycles past it.
    l.untilCycle = start + 100'000;
    RunResult r = m.run(l);
    EXPECT_EQ(r.reason, StopReason::TimeReached);
    EXPECT_GE(r.cycle, start + 100'000);
    EXPECT_LT(r.cycle, start + 100'003);

    l = RunLimits{};
    const Cycles from = r.cycle;
    l.untilTime = clock.picos() + 2'000'000'000ULL;  // 2 ms
    r = m.run(l);
    EXPECT_EQ(r.reason, StopReason::TimeReached);
    EXPECT_GE(r.cycle, from + 144'000);
    EXPECT_LT(r.cycle, from + 144'003);

    l = RunLimits{};
    l.maxInstructions = 5000;
    const uint64_t before = m.stats().instructions;
    r = m.run(l);
    EXPECT_EQ(r.reason, StopReason::GuardHit);
    EXPECT_EQ(m.stats().instructions - before, 5000U);

    l = RunLimits{};
    l.maxTime = 1'000'000'000ULL;
    const Cycles at = m.cpu().cycle();
    r = m.run(l);
    EXPECT_EQ(r.reason, StopReason::GuardHit);
    EXPECT_GE(r.cycle, at + kTick);
    EXPECT_LT(r.cycle, at + kTick + 3);
}

TEST_F(Timer, BreakpointsStopBeforeTheInstructionAndNotAgainAtTheStart) {
    tickingIdle();
    ASSERT_EQ(runToSymbol("SysTick_Handler").reason, StopReason::Breakpoint);
    EXPECT_EQ(m.reg(Reg::PC), addr("SysTick_Handler"));
    EXPECT_EQ(m.activeException(), exc::SysTick);
    const Cycles first = m.cpu().cycle();
    EXPECT_EQ(var("ticks"), 0U);
    ASSERT_EQ(runToSymbol("SysTick_Handler").reason, StopReason::Breakpoint);
    EXPECT_EQ(m.cpu().cycle(), first + kTick);
    EXPECT_EQ(var("ticks"), 1U);
}

TEST_F(Timer, ABreakpointHitsAgainAfterItsCodeRanUnwatched) {
    // Into a function, out to its caller, in again: the second time its code has run
    // without the breakpoint in between.
    const uint32_t delay = addr("delay");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        RunLimits l;
        l.maxTime = 100'000'000'000ULL;
        l.breakAt = delay;
        ASSERT_EQ(m.run(l).reason, StopReason::Breakpoint);
        EXPECT_EQ(m.reg(Reg::PC), delay);
        l.breakAt = m.reg(Reg::LR) & ~1U;
        ASSERT_EQ(m.run(l).reason, StopReason::Breakpoint);
        EXPECT_EQ(var("delays_done"), static_cast<uint32_t>(i));
    }
}

TEST_F(CoreFixture, AnExceptionPendedAtABreakpointIsTakenBeforeItsInstruction) {
    load("itblock");
    enter("plain_straddle", {0, 0, 0, 0});
    RunLimits l = guard();
    l.breakAt = addr("plain_straddle") + 4;  // the first adds
    ASSERT_EQ(m.run(l).reason, StopReason::Breakpoint);
    const Cycles stopped = m.cpu().cycle();
    m.pend(exc::PendSV);
    ASSERT_EQ(m.run(guard()).reason, StopReason::Returned);
    // Every instruction boundary outside an IT block takes it, the stopped one too.
    EXPECT_EQ(var("stacked_pc"), addr("plain_straddle") + 4);
    EXPECT_GT(m.cpu().cycle(), stopped);
}

TEST_F(Timer, CallsPassArgumentsAndGiveTheMachineItsRegistersBack) {
    EXPECT_EQ(m.call("sum4", {1, 2, 3, 4}), 10U);
    EXPECT_EQ(m.call("sum_twice", {100, 20, 3, 0}), 223U);
    EXPECT_EQ(m.call(m.symbol("sum4").entry(), {7}), 7U + m.reg(Reg::R1) + m.reg(Reg::R2) + m.reg(Reg::R3));
    // MOV r0, pc at +2 and ADD r1, pc at +4 read their own address + 4.
    EXPECT_EQ(m.call("pc_operands"), (addr("pc_operands") + 6) + (addr("pc_operands") + 8));

    tickingIdle();
    m.run([] {
        RunLimits l;
        l.untilTime = 2'500'000'000ULL;
        return l;
    }());
    m.setReg(Reg::R4, 0x4444);
    const uint32_t sp = m.reg(Reg::SP), pc = m.reg(Reg::PC);
    const uint32_t ticks = var("ticks");
    // A delay needs the tick to go on during the call.
    m.call("delay", {3});
    EXPECT_EQ(var("ticks"), ticks + 4);
    EXPECT_EQ(m.reg(Reg::R4), 0x4444U);
    EXPECT_EQ(m.reg(Reg::SP), sp);
    EXPECT_EQ(m.reg(Reg::PC), pc);
    EXPECT_EQ(m.activeException(), 0);

    RunLimits l;
    l.maxTime = 5'000'000'000ULL;
    try {
        m.call("wait_forever", {}, l);
        ADD_FAILURE() << "returned";
    } catch (const CallError& e) {
        EXPECT_EQ(e.result().reason, StopReason::GuardHit);
        EXPECT_NE(std::string(e.what()).find("guard"), std::string::npos) << e.what();
    }
    EXPECT_THROW(m.call("no_such_function"), LoadError);
}

TEST_F(Timer, WfiSleepsUntilTheNextTick) {
    tickingIdle();
    const Cycles start = m.cpu().cycle();
    m.call("sleep_once");
    EXPECT_EQ(var("ticks"), 1U);
    EXPECT_GT(m.stats().slept, kTick / 2);
    EXPECT_GE(m.cpu().cycle(), start + kTick - 40);
    EXPECT_LT(m.cpu().cycle(), start + kTick + 40);
}

// Fast-forwarding only skips work: every handler entry and the final state match a run
// that executes every iteration.
TEST(FastForward, IsCycleIdenticalToRunningEveryIteration) {
    struct Outcome {
        std::vector<Cycles> entries;
        std::vector<uint32_t> registers;
        uint32_t ticks, delays;
        Cycles end, skipped;
    };
    auto runOnce = [](bool fastForward) {
        Clock clock{72000000U};
        Diagnostics diag{clock};
        Machine m{clock, diag};
        m.load(ElfImage::load(testImagePath("timer.elf")));
        m.reset();
        m.setFastForward(fastForward);
        Outcome o;
        RunLimits l;
        l.breakAt = m.symbol("SysTick_Handler").address;
        l.untilTime = 30'500'000'000ULL;  // 30.5 ms
        for (;;) {
            const RunResult r = m.run(l);
            if (r.reason != StopReason::Breakpoint) {
                EXPECT_EQ(r.reason, StopReason::TimeReached);
                o.end = r.cycle;
                break;
            }
            o.entries.push_back(r.cycle);
        }
        for (int i = 0; i <= static_cast<int>(Reg::XPSR); ++i) o.registers.push_back(m.reg(static_cast<Reg>(i)));
        o.ticks = m.read32(m.symbol("ticks").address);
        o.delays = m.read32(m.symbol("delays_done").address);
        o.skipped = m.stats().fastForwarded;
        return o;
    };
    const Outcome fast = runOnce(true), slow = runOnce(false);
    EXPECT_EQ(fast.entries.size(), 30U);
    EXPECT_EQ(fast.entries, slow.entries);
    EXPECT_EQ(fast.end, slow.end);
    EXPECT_EQ(fast.registers, slow.registers);
    EXPECT_EQ(fast.ticks, slow.ticks);
    EXPECT_EQ(fast.delays, slow.delays);
    EXPECT_GT(fast.skipped, fast.end / 2);
    EXPECT_EQ(slow.skipped, 0U);
}

}  // namespace
}  // namespace vboard::test
