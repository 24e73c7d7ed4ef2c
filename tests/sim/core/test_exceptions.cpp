// Exception entry and return on the core: the frame, its alignment, EXC_RETURN values,
// pre-emption by priority, tail order, and no entry inside an IT block.
#include <gtest/gtest.h>

#include <vector>

#include "CoreFixture.h"

namespace vboard::test {
namespace {

// Small images run on the simulated core, and the exception entries and returns they cause are
// judged by what the handlers stored in RAM: stacked frames, link register values, or a log of
// handlers entered and left. A test loads an image, sets its variables, priorities or masks, calls
// a function that raises exceptions, and then reads the results. Loading again starts the next
// case afresh, which is why loops over cases repeat it. The constants are the addresses of the
// enable, priority and grouping registers, written through the bus as firmware would.
constexpr uint32_t kNvicIser = 0xE000E100, kNvicIpr = 0xE000E400, kAircr = 0xE000ED0C;

TEST_F(CoreFixture, EntryStacksTheFrameAndReturnRestoresEverything) {
    struct Case {
        uint32_t below;  // bytes below an 8-byte aligned SP when the SVC comes
        bool psp;
        uint32_t excReturn;
    };
    // Both stacks are tried with an aligned and a misaligned pointer, as alignment padding and the
    // choice of stack are independent of each other.
    for (const Case c : {Case{0, false, 0xFFFFFFF9}, Case{4, false, 0xFFFFFFF9}, Case{0, true, 0xFFFFFFFD},
                         Case{4, true, 0xFFFFFFFD}}) {
        SCOPED_TRACE(testing::Message() << "below " << c.below << (c.psp ? " on PSP" : " on MSP"));
        load("frame");
        // Taken before the call, as the upper bound for the handler's stack pointer in the PSP
        // cases.
        const uint32_t msp = m.reg(Reg::SP);
        m.call("frame_test", {c.below, c.psp ? 1U : 0U});
        const uint32_t before = var("sp_before");
        const uint32_t frame = c.psp ? var("handler_psp") : var("handler_sp");
        EXPECT_EQ(before % 8, c.below);
        // The frame is eight words, 32 bytes, and a misaligned pointer costs 4 bytes of padding
        // more, so the frame starts 36 below and is 8-byte aligned again.
        EXPECT_EQ(frame, before - 32 - c.below);
        // The order is r0 to r3, r12, lr, return address, xPSR. Bit 9 (0x200) of the stacked xPSR
        // records the padding, so that the return knows to remove it.
        const std::vector<uint32_t> expected = {0xA0A0A0A0, 0xA1A1A1A1, 0xA2A2A2A2, 0xA3A3A3A3, 0xACACACAC,
                                                0xAEAEAEAE, addr("svc_return"),
                                                0xA1000000 | (c.below ? 0x200U : 0U)};
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(m.read32(frame + 4 * i), expected[i]) << "frame word " << i;
        // The last digit tells the return where to go: 9 is thread mode on the main stack, D
        // thread mode on the process stack.
        EXPECT_EQ(var("handler_lr"), c.excReturn);
        EXPECT_EQ(var("handler_ipsr"), 11U);
        if (c.psp) {
            EXPECT_LT(var("handler_sp"), msp);  // the handler ran on the main stack
        }
        // After the return: the registers, flags and stack of before.
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(var("after", i), expected[i]) << "register " << i;
        // The mask keeps the flags N, Z, C, V and Q; 0xA0000000 is N and C set.
        EXPECT_EQ(var("after", 6) & 0xF8000000U, 0xA0000000U);
        EXPECT_EQ(var("after", 7), before);
        EXPECT_EQ(var("after", 8), c.psp ? 2U : 0U);
        EXPECT_EQ(m.activeException(), 0);
        EXPECT_TRUE(m.faults().empty());
    }
}

TEST_F(CoreFixture, ANestedHandlerGetsTheHandlerReturnValue) {
    load("frame");
    setVar("nest", 1);
    m.call("frame_test", {0, 0});
    // The final 1 means a return to handler mode, as the NMI came in while SVCall was running.
    EXPECT_EQ(var("nmi_lr"), 0xFFFFFFF1U);
    const uint32_t nmiFrame = var("nmi_sp");
    EXPECT_EQ(nmiFrame, (var("handler_sp") - 32) & ~7U);
    // Taken right after the store that pended it.
    EXPECT_EQ(m.read32(nmiFrame + 24), addr("nmi_pended"));
    EXPECT_EQ(m.read32(nmiFrame + 28) & 0x1FFU, 11U);  // it interrupted SVCall
    EXPECT_EQ(var("after", 0), 0xA0A0A0A0U);
    EXPECT_EQ(m.stats().exceptions, 2U);
}

// Handlers log 0x10 plus their IRQ number on entry and 0x20 plus it on exit, so nesting can be
// read off: 0x10, 0x11, 0x21, 0x20 is IRQ1 running inside IRQ0.
class Priorities : public CoreFixture {
protected:
    void SetUp() override {
        load("priority");
        m.write32(kNvicIser, 0xF);
    }
    void priorities(uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3) {
        // IRQ0 has the lowest byte. p3 is widened to unsigned first, since a byte promotes to int
        // and 0x80 shifted by 24 would reach the sign bit.
        m.write32(kNvicIpr, p0 | p1 << 8 | p2 << 16 | uint32_t{p3} << 24);
    }
    std::vector<uint32_t> log() {
        std::vector<uint32_t> l;
        for (uint32_t i = 0; i < var("log_count"); ++i) l.push_back(var("log_buf", i));
        return l;
    }
};

TEST_F(Priorities, OnlyAHigherPriorityPreempts) {
    struct Case {
        const char* what;
        uint8_t p1;
        std::vector<uint32_t> log;
    };
    // IRQ0 at 0x80 pends IRQ1 from inside its handler.
    const Case cases[] = {
        {"higher", 0x40, {0x10, 0x11, 0x21, 0x20}},
        {"equal", 0x80, {0x10, 0x20, 0x11, 0x21}},
        {"lower", 0xC0, {0x10, 0x20, 0x11, 0x21}},
    };
    for (const auto& c : cases) {
        SetUp();
        priorities(0x80, c.p1, 0, 0);
        // Entry 0 of the table belongs to IRQ0's handler, and bit 1 tells it to pend IRQ1.
        setVar("actions", 1U << 1, 0);
        m.call("pend_irqs", {1U << 0});
        EXPECT_EQ(log(), c.log) << c.what;
        EXPECT_EQ(m.activeException(), 0) << c.what;
    }
}

TEST_F(Priorities, PendingExceptionsAreTakenInPriorityThenNumberOrder) {
    // IRQ1 at 0x40 goes first, IRQ0 and IRQ2 tie at 0x80 and go by number, and IRQ3 at 0xC0 is
    // last.
    priorities(0x80, 0x40, 0x80, 0xC0);
    m.call("pend_masked", {0xF});
    EXPECT_EQ(log(), (std::vector<uint32_t>{0x11, 0x21, 0x10, 0x20, 0x12, 0x22, 0x13, 0x23}));
}

TEST_F(Priorities, SubPriorityDoesNotPreempt) {
    // PRIGROUP 3 compares bits 7-4, so 0x40 beats 0x50. PRIGROUP 5 compares only bits 7-6, which
    // are equal, so IRQ1 waits until IRQ0 has ended.
    for (const uint32_t prigroup : {3U, 5U}) {
        SetUp();
        m.write32(kAircr, 0x05FA0000 | prigroup << 8);
        priorities(0x50, 0x40, 0, 0);
        setVar("actions", 1U << 1, 0);
        m.call("pend_irqs", {1U << 0});
        const std::vector<uint32_t> nested = {0x10, 0x11, 0x21, 0x20}, after = {0x10, 0x20, 0x11, 0x21};
        EXPECT_EQ(log(), prigroup == 3 ? nested : after) << "PRIGROUP " << prigroup;
    }
}

TEST_F(Priorities, MaskRegistersHoldBackWhatTheyCover) {
    struct Case {
        Reg mask;
        uint32_t value;
        std::vector<uint32_t> taken;  // of IRQ0 at 0x80 and IRQ1 at 0x40, both pended
    };
    // BASEPRI holds back its own level and every weaker one: 0x80 stops IRQ0 but lets IRQ1
    // through, 0x40 stops both, and 0 switches the mask off.
    const Case cases[] = {{Reg::BASEPRI, 0x80, {0x11, 0x21}}, {Reg::BASEPRI, 0x40, {}},   {Reg::PRIMASK, 1, {}},
                          {Reg::FAULTMASK, 1, {}},          {Reg::BASEPRI, 0, {0x11, 0x21, 0x10, 0x20}}};
    for (const auto& c : cases) {
        SetUp();
        priorities(0x80, 0x40, 0, 0);
        m.setReg(c.mask, c.value);
        m.call("pend_irqs", {0x3});
        EXPECT_EQ(log(), c.taken) << "mask " << static_cast<int>(c.mask) << " = " << c.value;
    }
}

TEST_F(Priorities, ADisabledInterruptWaitsUntilEnabled) {
    m.write32(kNvicIser + 0x80, 0x1);  // ICER: IRQ0 off
    m.call("pend_irqs", {1U << 0});
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(m.exceptions().pending(exc::kFirstIrq));
    m.write32(kNvicIser, 0x1);
    // This call pends nothing new; it only gives the core code to run, in which the request left
    // over from before is taken.
    m.call("pend_irqs", {0});
    EXPECT_EQ(log(), (std::vector<uint32_t>{0x10, 0x20}));
}

TEST_F(CoreFixture, AStrayInterruptIsTakenAndSpinsInTheDefaultHandler) {
    load("priority");
    m.setIrqPending(35);  // not enabled: stays pending
    enter("pend_irqs", {0});
    EXPECT_EQ(m.run(guard()).reason, StopReason::Returned);
    EXPECT_EQ(m.activeException(), 0);
    // Unlike the pend above, this one gets the interrupt taken although the test never enabled IRQ
    // 35.
    m.injectIrq(35);
    enter("pend_irqs", {0});
    RunLimits l = guard();
    // The default handler never returns, so the run has to end when the core is seen to spin.
    l.stopOnIdle = true;
    const RunResult r = m.run(l);
    EXPECT_EQ(r.reason, StopReason::Idle);
    EXPECT_EQ(r.pc, addr("Default_Handler"));
    EXPECT_EQ(m.activeException(), exc::kFirstIrq + 35);
}

TEST_F(CoreFixture, NoEntryInsideAnItBlock) {
    struct Case {
        const char* function;
        const char* inside;
        const char* expected;
    };
    // Pended inside the IT block, taken at the first instruction after it.
    for (const Case c : {Case{"it_straddle", "it_inside", "it_end"},
                         Case{"plain_straddle", "plain_inside", "plain_inside"}}) {
        load("itblock");
        enter(c.function, {0, 0, 0, 0});
        ASSERT_EQ(runToSymbol(c.inside).reason, StopReason::Breakpoint) << c.function;
        m.pend(exc::PendSV);
        ASSERT_EQ(m.run(guard()).reason, StopReason::Returned) << c.function;
        EXPECT_EQ(var("stacked_pc"), addr(c.expected)) << c.function;
        // A 1 in each register after the return shows that the interrupted instructions took
        // effect despite the exception.
        for (Reg r : {Reg::R1, Reg::R2, Reg::R3, Reg::R4}) EXPECT_EQ(m.reg(r), 1U) << c.function;
    }
}

TEST_F(CoreFixture, AnInjectedNmiReturnsWithoutChangingAnything) {
    load("timer");
    m.call("start_systick", {71999, 7});
    // The PC is set directly, so the core sits in the idle loop with only the timer interrupting
    // it.
    m.setReg(Reg::PC, m.symbol("idle").entry());
    RunLimits l;
    // Times are in picoseconds. Stopping halfway between two ticks keeps the counts clear of a
    // tick falling right on the limit.
    l.untilTime = 3'500'000'000ULL;  // 3.5 ms
    m.run(l);
    const uint32_t ticks = var("ticks");
    const uint32_t sp = m.reg(Reg::SP);
    m.pend(exc::NMI);
    l.untilTime = 5'500'000'000ULL;
    EXPECT_EQ(m.run(l).reason, StopReason::TimeReached);
    // The ticks at 4 and 5 ms both arrive, so the NMI has cost none.
    EXPECT_EQ(var("ticks"), ticks + 2);
    EXPECT_EQ(m.reg(Reg::SP), sp);
    EXPECT_EQ(m.reg(Reg::PC), addr("idle"));
    EXPECT_FALSE(m.exceptions().pending(exc::NMI));
    // All ticks so far, ticks + 2, and the one NMI make ticks + 3.
    EXPECT_EQ(m.stats().exceptions, ticks + 3);
}

}  // namespace
}  // namespace vboard::test
