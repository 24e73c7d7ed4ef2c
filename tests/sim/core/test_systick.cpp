// SysTick: the counter, COUNTFLAG and the exception request, exact in cycles; then the
// handler entries they cause on the core.
#include <gtest/gtest.h>

#include <vector>

#include "core/SysTick.h"
#include "CoreFixture.h"
#include "PeripheralFixture.h"

namespace vboard::test {
namespace {

class SysTickModel : public PeripheralFixture {
protected:
    Exceptions exc;
    SysTick tick{clock, diag, exc};

    void start(uint32_t load, uint32_t ctrl) {
        tick.writeWord(systick::LOAD, load, kWord);
        tick.writeWord(systick::VAL, 0, kWord);
        tick.writeWord(systick::CTRL, ctrl, kWord);
    }
    bool countflag() { return tick.readWord(systick::CTRL) & systick::COUNTFLAG; }
};

TEST_F(SysTickModel, CountsDownFromLoadAndWrapsEveryLoadPlusOneCycles) {
    start(9, systick::ENABLE | systick::CLKSOURCE);  // enabled at cycle 0
    struct Step {
        Cycles at;
        uint32_t val;
    };
    // The first edge reloads, the tenth reaches 0, the eleventh reloads again.
    for (const Step s : {Step{0, 0}, Step{1, 9}, Step{2, 8}, Step{9, 1}, Step{10, 0}, Step{11, 9}, Step{20, 0},
                         Step{25, 5}, Step{1000, 0}, Step{1001, 9}}) {
        advanceTo(s.at);
        EXPECT_EQ(tick.readWord(systick::VAL), s.val) << "cycle " << s.at;
    }
}

TEST_F(SysTickModel, CountflagSetsOnTheStepToZeroAndClearsWhenRead) {
    start(4, systick::ENABLE | systick::CLKSOURCE);
    advanceTo(4);
    EXPECT_FALSE(countflag());
    advanceTo(5);  // 1 -> 0
    EXPECT_TRUE(countflag());
    EXPECT_FALSE(countflag());  // the read cleared it
    advanceTo(23);              // two more wraps: the flag says "at least one"
    EXPECT_TRUE(countflag());
    advanceTo(24);
    tick.writeWord(systick::VAL, 1234, kWord);  // any write clears the counter and the flag
    EXPECT_EQ(tick.readWord(systick::VAL), 0U);
    advanceTo(25);
    EXPECT_FALSE(countflag());
    EXPECT_EQ(tick.readWord(systick::VAL), 4U);
}

TEST_F(SysTickModel, PendsTheExceptionAtEachWrapWithTickint) {
    start(99, systick::ENABLE | systick::CLKSOURCE | systick::TICKINT);
    std::vector<Cycles> pends;
    for (Cycles c = 1; c <= 350; ++c) {
        advanceTo(c);
        if (exc.pending(exc::SysTick)) {
            pends.push_back(c);
            exc.setPending(exc::SysTick, false);
        }
    }
    EXPECT_EQ(pends, (std::vector<Cycles>{100, 200, 300}));
    // Without TICKINT the counter wraps and flags, but nothing is pended.
    tick.writeWord(systick::CTRL, systick::ENABLE | systick::CLKSOURCE, kWord);
    advanceTo(450);
    EXPECT_FALSE(exc.pending(exc::SysTick));
    EXPECT_TRUE(countflag());
    EXPECT_EQ(tick.nextUnderflow(), 500U);
}

TEST_F(SysTickModel, ExternalClockIsHclkOverEightOnMultiplesOfEight) {
    advanceTo(3);
    start(2, systick::ENABLE | systick::TICKINT);  // CLKSOURCE = 0
    struct Step {
        Cycles at;
        uint32_t val;
    };
    for (const Step s : {Step{7, 0}, Step{8, 2}, Step{15, 2}, Step{16, 1}, Step{23, 1}, Step{24, 0}, Step{32, 2}}) {
        advanceTo(s.at);
        EXPECT_EQ(tick.value(), s.val) << "cycle " << s.at;
    }
    EXPECT_TRUE(exc.pending(exc::SysTick));
    EXPECT_EQ(tick.nextUnderflow(), 48U);
}

TEST_F(SysTickModel, StopsWhileDisabledAndResumesFromItsValue) {
    start(99, systick::ENABLE | systick::CLKSOURCE);
    advanceTo(31);  // 99 - 30 = 69
    tick.writeWord(systick::CTRL, systick::CLKSOURCE, kWord);
    advanceTo(1000);
    EXPECT_EQ(tick.readWord(systick::VAL), 69U);
    tick.writeWord(systick::CTRL, systick::ENABLE | systick::CLKSOURCE | systick::TICKINT, kWord);
    EXPECT_EQ(tick.nextUnderflow(), 1069U);
    EXPECT_EQ(tick.readWord(systick::CALIB), 9000U);
    EXPECT_EQ(tick.readWord(systick::LOAD), 99U);
    tick.writeWord(systick::LOAD, 0xFFFFFFFF, kWord);
    EXPECT_EQ(tick.readWord(systick::LOAD), 0x00FFFFFFU);
}

// On the core: each handler entry is the first instruction boundary of the spin (a taken
// branch, 3 cycles) at or after its wrap, plus the 12 cycles of the entry; the handler
// (8 cycles) and its return (10) bring the spin back.
TEST_F(CoreFixture, HandlerEntriesFollowTheCounterExactly) {
    load("timer");
    struct Case {
        uint32_t ctrl;
        Cycles period;
    };
    for (const Case c : {Case{7, 1000}, Case{3, 8000}}) {
        load("timer");
        m.call("start_systick", {999, c.ctrl});
        const Cycles started = m.cpu().cycle();
        m.setReg(Reg::PC, m.symbol("idle").entry());
        std::vector<Cycles> entries;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(runToSymbol("SysTick_Handler").reason, StopReason::Breakpoint);
            entries.push_back(m.cpu().cycle());
        }
        // The counter runs from the CTRL write: the store (pipelined after the one before
        // it, 1 cycle) and the return (1 + 2) end the call.
        const Cycles enabled = started - 4;
        const Cycles wrap = c.ctrl & systick::CLKSOURCE ? enabled + c.period : (enabled / 8 + 1000) * 8;
        std::vector<Cycles> expected;
        Cycles spin = started;
        for (Cycles k = 0; k < 3; ++k) {
            const Cycles due = wrap + k * c.period;
            const Cycles boundary = spin + (due - spin + 2) / 3 * 3;
            expected.push_back(boundary + 12);
            spin = boundary + 12 + 8 + 10;
        }
        EXPECT_EQ(entries, expected) << "CTRL " << c.ctrl;
        EXPECT_EQ(var("ticks"), 2U);
    }
}

TEST_F(CoreFixture, ReadsOfValSeeTheCycleOfTheirInstruction) {
    load("timer");
    m.call("start_systick", {0xFFFFFF, 7});
    // The first read takes 2 cycles (its base is the register the literal load before it
    // wrote, so the two do not pipeline), then three nops: the second read is 5 later.
    EXPECT_EQ(m.call("read_val_twice"), 5U);
}

}  // namespace
}  // namespace vboard::test
