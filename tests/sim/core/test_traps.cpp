// The architecture's traps and hints on the board's core: unaligned multiple, dual and
// exclusive accesses, the CCR traps, unprivileged access to the system control space,
// WFE/YIELD/SEV and sleep with nothing to wake it, lock-ups that end the run at once,
// the call-return address, and code written into RAM.
#include <gtest/gtest.h>

#include "CoreFixture.h"

namespace vboard::test {
namespace {

constexpr uint32_t kCcr = 0xE000ED14, kShcsr = 0xE000ED24, kVtor = 0xE000ED08;
constexpr uint32_t kUnalignTrp = 1U << 3, kDiv0Trp = 1U << 4;

class Traps : public CoreFixture {
protected:
    void SetUp() override { load("traps"); }
    RunResult runFrom(const std::string& function, std::initializer_list<uint32_t> args = {}) {
        enter(function, args);
        RunLimits l = guard();
        l.stopOnIdle = true;
        return m.run(l);
    }
    uint32_t odd() { return addr("ram_buffer") + 1; }
};

TEST_F(Traps, UnalignedMultipleDualAndExclusiveAccessesAreUsageFaults) {
    for (const char* s : {"unaligned_ldrd", "unaligned_strd", "unaligned_ldm", "unaligned_stm", "unaligned_ldrex"}) {
        SCOPED_TRACE(s);
        SetUp();
        const RunResult r = runFrom(s, {odd()});
        EXPECT_EQ(r.reason, StopReason::Idle);
        EXPECT_EQ(r.pc, addr("HardFault_spin"));
        ASSERT_EQ(m.faults().size(), 1U);
        EXPECT_EQ(m.faults()[0].kind, FaultKind::Unaligned);
        EXPECT_EQ(m.faults()[0].pc, addr(std::string(s) + "_at"));
        EXPECT_EQ(var("recorded", 1), scb::UNALIGNED);
        EXPECT_EQ(var("recorded", 0), addr(std::string(s) + "_at"));
    }
}

TEST_F(Traps, UnalignedSingleAccessesWorkUnlessCcrTrapsThem) {
    struct Case {
        const char* scenario;
        bool trap;
    };
    for (const Case c : {Case{"unaligned_ldr", false}, Case{"unaligned_ldr", true}, Case{"unaligned_strh", false},
                         Case{"unaligned_strh", true}}) {
        SCOPED_TRACE(std::string(c.scenario) + (c.trap ? " trapped" : ""));
        SetUp();
        m.write32(addr("ram_buffer"), 0x44332211);
        m.write32(addr("ram_buffer") + 4, 0x88776655);
        if (c.trap) m.write32(kCcr, m.read32(kCcr) | kUnalignTrp);
        const RunResult r = runFrom(c.scenario, {odd(), 0xBBAA});
        if (c.trap) {
            EXPECT_EQ(r.reason, StopReason::Idle);
            ASSERT_EQ(m.faults().size(), 1U);
            EXPECT_EQ(m.faults()[0].kind, FaultKind::Unaligned);
            EXPECT_EQ(var("recorded", 1), scb::UNALIGNED);
        } else {
            EXPECT_EQ(r.reason, StopReason::Returned);
            EXPECT_TRUE(m.faults().empty());
            if (std::string(c.scenario) == "unaligned_ldr")
                EXPECT_EQ(m.reg(Reg::R0), 0x55443322U);
            else
                EXPECT_EQ(m.read32(addr("ram_buffer")), 0x44BBAA11U);
        }
    }
}

TEST_F(Traps, DivisionByZeroGivesZeroOrTheTrap) {
    EXPECT_EQ(m.call("divide", {100, 7}), 28U);
    EXPECT_EQ(m.call("divide", {0xFFFFFFF2U, 7}), 0xFFFFFFF2U / 7 + static_cast<uint32_t>(-14 / 7));
    EXPECT_EQ(m.call("divide", {100, 0}), 0U);
    EXPECT_TRUE(m.faults().empty());
    m.write32(kCcr, m.read32(kCcr) | kDiv0Trp);
    m.write32(kShcsr, scb::USGFAULTENA);  // UsageFault is still the default handler: it spins there
    const RunResult r = runFrom("divide", {100, 0});
    EXPECT_EQ(r.reason, StopReason::Idle);
    ASSERT_EQ(m.faults().size(), 1U);
    EXPECT_EQ(m.faults()[0].kind, FaultKind::DivideByZero);
    EXPECT_EQ(m.faults()[0].pc, addr("divide_at"));
    EXPECT_EQ(m.activeException(), exc::UsageFault);
    EXPECT_FALSE(m.faults()[0].escalated);
}

TEST_F(Traps, UnprivilegedCodeCannotStoreToTheSystemControlSpace) {
    const uint32_t table = addr("zero_table");
    EXPECT_EQ(runFrom("privileged_store", {kVtor, table}).reason, StopReason::Returned);
    EXPECT_EQ(m.read32(kVtor), table);

    SetUp();
    const uint32_t before = m.read32(kVtor);
    const RunResult r = runFrom("unprivileged_store", {kVtor, table});
    EXPECT_EQ(r.reason, StopReason::Idle);
    EXPECT_EQ(m.read32(kVtor), before);
    ASSERT_EQ(m.faults().size(), 1U);
    EXPECT_EQ(m.faults()[0].kind, FaultKind::Unprivileged);
    EXPECT_EQ(m.faults()[0].pc, addr("unprivileged_store_at"));
    EXPECT_EQ(var("recorded", 1), scb::PRECISERR | scb::BFARVALID);
    EXPECT_EQ(var("recorded", 2), kVtor);
    // CPSID without privilege did nothing.
    EXPECT_EQ(m.reg(Reg::PRIMASK), 0U);
}

TEST_F(Traps, YieldSevAndWfeAreHints) {
    EXPECT_EQ(m.call("hints"), 7U);
    EXPECT_TRUE(m.faults().empty());
}

TEST_F(Traps, ASleepThatNothingCanEndIsIdleEvenUnderAGuard) {
    enter("sleep_forever");
    RunLimits l;
    l.maxTime = 5'000'000'000'000ULL;
    const RunResult r = m.run(l);
    EXPECT_EQ(r.reason, StopReason::Idle);
    EXPECT_EQ(r.pc, addr("sleep_forever_at") + 2);
    // With a time asked for, it sleeps until then.
    l = RunLimits{};
    l.untilTime = clock.picos() + 1'000'000'000ULL;
    EXPECT_EQ(m.run(l).reason, StopReason::TimeReached);
}

TEST_F(Traps, CodeWrittenToRamRunsAsWrittenEachTime) {
    EXPECT_EQ(m.call("ram_code"), 0x12U);
    EXPECT_TRUE(m.faults().empty());
}

// Each of these locks the core up during an exception entry or return: the run stops
// at once, with the fault, and stays stopped until a reset.
TEST_F(Traps, ALockUpStopsTheRunAtOnce) {
    enum Cause { ErasedVectors, VtorAtZeroedRam, CorruptMsp };
    const std::pair<Cause, const char*> cases[] = {
        {ErasedVectors, "erased vector table"},
        {VtorAtZeroedRam, "VTOR at zeroed RAM with PendSV pending"},
        {CorruptMsp, "a handler that corrupts MSP before returning"},
    };
    for (const auto& [cause, what] : cases) {
        SCOPED_TRACE(what);
        SetUp();
        if (cause == ErasedVectors) {
            m.write32(0x08000000, 0xFFFFFFFF);
            m.write32(0x08000004, 0xFFFFFFFF);
            m.reset();
        } else {
            if (cause == VtorAtZeroedRam) m.write32(kVtor, addr("zero_table"));
            enter("sleep_forever");
            m.pend(exc::PendSV);
        }
        RunLimits l;
        l.maxTime = 120'000'000'000'000ULL;
        const RunResult r = m.run(l);
        EXPECT_EQ(r.reason, StopReason::Fault);
        EXPECT_TRUE(m.lockedUp());
        ASSERT_TRUE(r.fault);
        EXPECT_EQ(r.fault->handler, 0);
        EXPECT_LT(m.stats().executed, 100U);
        EXPECT_LT(m.faults().size(), 4U);
        EXPECT_EQ(m.run(l).reason, StopReason::Fault);
    }
}

TEST_F(Traps, TheCallReturnAddressEndsOnlyARunThatPlantedIt) {
    m.write32(0x08000004, Cpu::kReturnAddress);
    m.reset();
    RunLimits l = guard();
    l.stopOnIdle = true;
    const RunResult r = m.run(l);
    EXPECT_NE(r.reason, StopReason::Returned);
    ASSERT_FALSE(m.faults().empty());
    EXPECT_EQ(m.faults()[0].kind, FaultKind::ExecuteNever);
    EXPECT_EQ(m.faults()[0].pc, Cpu::kReturnAddress & ~1U);
}

}  // namespace
}  // namespace vboard::test

namespace vboard::test {
namespace {

// A register that reads 0 until an event at `readyAt` sets it; it may call itself stable.
class Flag : public Peripheral {
public:
    Flag(Clock& clock, Cycles readyAt, bool stable) : Peripheral("FLAG", 0x40013000, 0x400), stable_(stable) {
        clock.schedule(readyAt, [this](Cycles) { value_ = 0x5A; });
    }
    uint32_t readWord(uint32_t) override { return value_; }
    void writeWord(uint32_t, uint32_t, uint32_t) override {}
    void reset() override {}
    bool readIsStable(uint32_t) const override { return stable_; }

private:
    uint32_t value_ = 0;
    bool stable_;
};

// A loop that polls a register whose model says it cannot change before the next event
// is fast-forwarded to it, cycle for cycle as when every round runs.
TEST(PollFastForward, SkipsToTheEventThatEndsThePollAndLandsOnTheSameCycle) {
    struct Outcome {
        Cycles end;
        Cycles skipped;
        uint32_t result;
    };
    const auto once = [](bool fastForward, bool stable) {
        Clock clock{72000000U};
        Diagnostics diag{clock};
        Machine m{clock, diag};
        m.load(ElfImage::load(testImagePath("traps.elf")));
        m.reset();
        m.setFastForward(fastForward);
        Flag flag{clock, 3'000'017, stable};
        m.addPeripheral(flag);
        const uint32_t result = m.call("poll", {0x40013000});
        return Outcome{m.cpu().cycle(), m.stats().fastForwarded, result};
    };
    const Outcome fast = once(true, true), slow = once(false, true), unstable = once(true, false);
    EXPECT_EQ(fast.result, 0x5AU);
    EXPECT_EQ(fast.end, slow.end);
    EXPECT_GT(fast.end, 3'000'017U);
    EXPECT_GT(fast.skipped, 2'900'000U);
    EXPECT_EQ(slow.skipped, 0U);
    EXPECT_EQ(unstable.skipped, 0U);
    EXPECT_EQ(unstable.end, slow.end);
}

}  // namespace
}  // namespace vboard::test

#include "Board.h"

namespace vboard::test {
namespace {

// The board's verdict on a core that idles in a handler: a fault or a device interrupt
// has stopped it for good; a waiting SVC handler has not.
TEST(IdleInAHandler, IsAFaultOnlyForFaultsAndDeviceInterrupts) {
    struct Case {
        int exception;
        Stop stop;
    };
    for (const Case c : {Case{exc::SVCall, Stop::Idle}, Case{exc::kFirstIrq + 3, Stop::Fault},
                         Case{exc::UsageFault, Stop::Fault}}) {
        SCOPED_TRACE(c.exception);
        Board board;
        board.load(testImagePath("traps.elf"));
        if (c.exception >= exc::kFirstIrq) {
            board.machine().injectIrq(c.exception - exc::kFirstIrq);
        } else {
            if (c.exception == exc::UsageFault) board.machine().write32(kShcsr, scb::USGFAULTENA);
            board.machine().pend(c.exception);
        }
        const RunOutcome o = board.run();
        EXPECT_EQ(o.stop, c.stop) << o.what;
        EXPECT_EQ(board.machine().activeException(), c.exception);
    }
}

}  // namespace
}  // namespace vboard::test
