// Faults: each cause is recorded, reported in the fault status registers and taken as
// HardFault (the configurable faults are off), or locks the core up when it cannot be.
#include <gtest/gtest.h>

#include "CoreFixture.h"

namespace vboard::test {
namespace {

// The System Handler Control and State Register. Its enable bits are clear after a reset, which is
// why a configurable fault escalates until a test sets them.
constexpr uint32_t kShcsr = 0xE000ED24;

// A scenario is a routine in the faults image. Its fault handler stores what the core showed it in
// fault_handler, so each test can compare the target's view with the host's list in m.faults().
class Faults : public CoreFixture {
protected:
    void SetUp() override { load("faults"); }

    // Ends when the core settles in a loop, normally the handler's spin, with guard() bounding a
    // run that never does. It does not reload the image, so registers and vectors written
    // beforehand still apply.
    RunResult runScenario(const std::string& name) {
        enter(name);
        RunLimits l = guard();
        l.stopOnIdle = true;
        return m.run(l);
    }
    uint32_t recorded(int field) { return var("fault_handler", static_cast<uint32_t>(field)); }
    // Indexes into fault_handler: the order must match the one in which the image's handler stores
    // its values.
    enum Field { Handler, StackedPc, Lr, Cfsr, Hfsr, Bfar };
};

TEST_F(Faults, EachCauseEscalatesToHardFaultWithItsStatus) {
    struct Case {
        // Also the prefix of a label: "read_unmapped" is entered by name and must fault at
        // "read_unmapped_at".
        const char* scenario;
        FaultKind kind;
        uint32_t cfsr;
        uint32_t hfsr;
        bool address;  // BFAR holds the data address
    };
    const Case cases[] = {
        {"read_unmapped", FaultKind::ReadUnmapped, scb::PRECISERR | scb::BFARVALID, scb::FORCED, true},
        {"write_unmapped", FaultKind::WriteUnmapped, scb::PRECISERR | scb::BFARVALID, scb::FORCED, true},
        {"write_flash", FaultKind::FlashWrite, scb::PRECISERR | scb::BFARVALID, scb::FORCED, true},
        {"undefined16", FaultKind::UndefinedInstruction, scb::UNDEFINSTR, scb::FORCED, false},
        {"undefined32", FaultKind::UndefinedInstruction, scb::UNDEFINSTR, scb::FORCED, false},
        {"coprocessor", FaultKind::NoCoprocessor, scb::NOCP, scb::FORCED, false},
        {"fetch_unmapped", FaultKind::FetchUnmapped, scb::IBUSERR, scb::FORCED, false},
        {"execute_never", FaultKind::ExecuteNever, scb::IACCVIOL, scb::FORCED, false},
        {"even_branch", FaultKind::InvalidState, scb::INVSTATE, scb::FORCED, false},
        {"breakpoint", FaultKind::Breakpoint, 0, scb::DEBUGEVT, false},
        {"masked_svc", FaultKind::SvcEscalated, 0, scb::FORCED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // The framework sets up once per test, so each row reloads here. Otherwise faults and
        // status bits would pile up and the count of one below would fail.
        SetUp();
        const RunResult r = runScenario(c.scenario);
        EXPECT_EQ(r.reason, StopReason::Idle);
        EXPECT_EQ(r.pc, addr("HardFault_Handler_spin"));
        EXPECT_EQ(m.activeException(), exc::HardFault);
        ASSERT_EQ(m.faults().size(), 1U);
        const FaultInfo& f = m.faults()[0];
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.pc, addr(std::string(c.scenario) + "_at"));
        EXPECT_EQ(f.handler, exc::HardFault);
        // Only configurable faults count as escalated here. A masked SVC still sets FORCED in
        // HFSR, but has no fault status of its own, so its CFSR stays 0.
        EXPECT_EQ(f.escalated, c.kind != FaultKind::Breakpoint && c.kind != FaultKind::SvcEscalated);
        EXPECT_EQ(recorded(Handler), 3U);
        EXPECT_EQ(recorded(Cfsr), c.cfsr);
        EXPECT_EQ(recorded(Hfsr), c.hfsr);
        // The EXC_RETURN value for Thread mode on the main stack.
        EXPECT_EQ(recorded(Lr), 0xFFFFFFF9U);
        // The frame's return address is the faulting instruction; for SVC, the next one.
        const uint32_t resume = c.kind == FaultKind::SvcEscalated ? f.pc + 2 : f.pc;
        EXPECT_EQ(recorded(StackedPc), resume);
        if (c.address) {
            EXPECT_EQ(recorded(Bfar), f.address);
        }
        EXPECT_FALSE(f.describe().empty());
    }
}

TEST_F(Faults, AFaultIsTakenAsItselfOnceEnabled) {
    // Must follow the load in SetUp and precede the run.
    m.write32(kShcsr, scb::BUSFAULTENA | scb::USGFAULTENA);
    EXPECT_EQ(runScenario("read_unmapped").reason, StopReason::Idle);
    EXPECT_EQ(m.activeException(), exc::BusFault);
    EXPECT_EQ(recorded(Handler), 5U);
    // Nothing escalated, so FORCED stays clear.
    EXPECT_EQ(recorded(Hfsr), 0U);
    EXPECT_EQ(recorded(Bfar), 0x30000000U);
    EXPECT_FALSE(m.faults()[0].escalated);
    // Starts afresh, so that only the UsageFault enable is set for the second half.
    SetUp();
    m.write32(kShcsr, scb::USGFAULTENA);
    runScenario("undefined16");
    EXPECT_EQ(m.activeException(), exc::UsageFault);
}

TEST_F(Faults, ABadExceptionReturnFaultsIntoHardFault) {
    EXPECT_EQ(runScenario("bad_return").reason, StopReason::Idle);
    EXPECT_EQ(m.activeException(), exc::HardFault);
    ASSERT_EQ(m.faults().size(), 1U);
    EXPECT_EQ(m.faults()[0].kind, FaultKind::InvalidReturn);
    EXPECT_EQ(m.faults()[0].pc, addr("bad_return_branch"));
    EXPECT_EQ(recorded(Cfsr), scb::INVPC);
    // No new frame: LR marks the failed return, and SVCall is still active below.
    EXPECT_EQ(recorded(Lr), 0xF0000000U + 0xFFFFFFE1U);
    EXPECT_TRUE(m.exceptions().active(exc::SVCall));
}

TEST_F(Faults, AVectorWithoutTheThumbBitFaults) {
    // The vector table starts at the flash base with 4 bytes per exception: PendSV is number 14,
    // so its entry is at 0x08000038.
    const uint32_t entry = 0x08000000 + 4 * exc::PendSV;
    m.write32(entry, m.read32(entry) & ~1U);
    m.pend(exc::PendSV);
    // PendSV is already pending, so it is taken before the instruction at this label runs. The
    // first fault is therefore the handler's, not the unmapped read.
    EXPECT_EQ(runScenario("read_unmapped_at").reason, StopReason::Idle);
    EXPECT_EQ(m.activeException(), exc::HardFault);
    ASSERT_FALSE(m.faults().empty());
    EXPECT_EQ(m.faults()[0].kind, FaultKind::InvalidState);
    EXPECT_EQ(m.faults()[0].pc, addr("Default_Handler"));
    EXPECT_TRUE(m.exceptions().active(exc::PendSV));
}

TEST_F(Faults, AFaultInTheHardFaultHandlerLocksTheCoreUp) {
    // Makes the HardFault handler itself read an unmapped address, so the scenario's write fault
    // is followed by a second fault at HardFault priority.
    setVar("lockup_mode", 1);
    const RunResult r = runScenario("write_unmapped");
    EXPECT_EQ(r.reason, StopReason::Fault);
    EXPECT_TRUE(m.lockedUp());
    ASSERT_TRUE(r.fault);
    EXPECT_EQ(r.fault->kind, FaultKind::ReadUnmapped);
    // Zero means that no exception took this fault.
    EXPECT_EQ(r.fault->handler, 0);
    EXPECT_EQ(r.fault->address, 0x30000000U);
    EXPECT_NE(r.fault->describe().find("locked up"), std::string::npos);
    ASSERT_EQ(m.faults().size(), 2U);
    EXPECT_EQ(m.faults()[0].kind, FaultKind::WriteUnmapped);
    // Stays locked up until a reset.
    EXPECT_EQ(m.run(guard()).reason, StopReason::Fault);
    m.reset();
    EXPECT_FALSE(m.lockedUp());
    EXPECT_TRUE(m.faults().empty());
}

TEST_F(Faults, AFaultInAnNmiHandlerLocksUpToo) {
    // Bit 0 is the Thumb bit, without which the entry would fault as InvalidState instead.
    m.write32(0x08000000 + 4 * exc::NMI, addr("read_unmapped") | 1U);
    m.pend(exc::NMI);
    // Outside the NMI this same instruction would reach HardFault and end Idle. Stopping with
    // Fault shows that it ran at NMI priority, which HardFault cannot preempt.
    const RunResult r = runScenario("read_unmapped_at");
    EXPECT_EQ(r.reason, StopReason::Fault);
    EXPECT_EQ(r.fault->pc, addr("read_unmapped_at"));
}

}  // namespace
}  // namespace vboard::test
