// What a debugger and the lock-step oracle use: exact single steps, every data access
// seen in order, breakpoints, watchpoints, a halt request, BKPT with a debugger
// attached, and the semihosting hook.
#include <gtest/gtest.h>

#include <atomic>
#include <tuple>
#include <vector>

#include "CoreFixture.h"

namespace vboard::test {
namespace {

struct Recorder : AccessObserver {
    struct Access {
        uint32_t pc, addr;
        unsigned size;
        bool write;
        uint32_t value;
        bool operator==(const Access&) const = default;
    };
    std::vector<Access> log;
    void onAccess(uint32_t pc, uint32_t addr, unsigned size, bool write, uint32_t value) override {
        log.push_back({pc, addr, size, write, value});
    }
};

class Debug : public CoreFixture {
protected:
    void SetUp() override {
        load("traps");
        setVar("ram_word", 41);  // .data as the start-up code would have copied it
    }
    static RunLimits step() {
        RunLimits l;
        l.maxInstructions = 1;
        return l;
    }
};

TEST_F(Debug, AStepRunsExactlyOneInstructionOfEitherWidth) {
    enter("accesses");
    const uint32_t start = addr("accesses");
    // ldr (literal, 16-bit), ldr, adds, str, ldr, ldr, ldr (literal), ldr.
    std::vector<uint32_t> pcs;
    for (int i = 0; i < 8; ++i) {
        pcs.push_back(m.reg(Reg::PC));
        const uint64_t before = m.stats().instructions;
        EXPECT_EQ(m.run(step()).reason, StopReason::GuardHit);
        EXPECT_EQ(m.stats().instructions, before + 1);
    }
    EXPECT_EQ(pcs.front(), start);
    EXPECT_EQ(m.reg(Reg::PC), addr("accesses_at"));
    EXPECT_EQ(m.reg(Reg::R2), 42U);
}

TEST_F(Debug, TheObserverSeesEachDataAccessButNotTheStacking) {
    Recorder rec;
    m.cpu().setAccessObserver(&rec);
    RunLimits l = guard();
    l.breakAt = addr("accesses_at");
    enter("accesses");
    ASSERT_EQ(m.run(l).reason, StopReason::Breakpoint);
    m.cpu().setAccessObserver(nullptr);
    const uint32_t ramWord = addr("ram_word"), flashWord = addr("flash_word");
    std::vector<std::tuple<uint32_t, bool, uint32_t>> seen;
    for (const auto& a : rec.log)
        if (a.addr == ramWord || a.addr == flashWord || a.addr == 0xE000E010) seen.emplace_back(a.addr, a.write, a.value);
    const std::vector<std::tuple<uint32_t, bool, uint32_t>> expected = {
        {ramWord, false, 41}, {ramWord, true, 42}, {flashWord, false, 0x12345678}, {0xE000E010, false, 0}};
    EXPECT_EQ(seen, expected);
    // Three literal loads besides: each access is attributed to its instruction.
    EXPECT_EQ(rec.log.size(), 7U);
    for (const auto& a : rec.log) EXPECT_GE(a.pc, addr("accesses"));

    // An interrupt taken in code without loads or stores: its frame is not an access.
    rec.log.clear();
    m.cpu().setAccessObserver(&rec);
    enter("count_forever");
    m.pend(exc::SysTick);
    m.run(guard(20));
    m.cpu().setAccessObserver(nullptr);
    EXPECT_EQ(m.activeException(), exc::SysTick);
    EXPECT_TRUE(rec.log.empty());
}

TEST_F(Debug, BreakpointsWatchpointsAndHaltStopWhereAsked) {
    const std::vector<uint32_t> breaks = {addr("accesses") + 2, addr("accesses_at")};
    RunLimits l = guard();
    l.breakpoints = &breaks;
    enter("accesses");
    EXPECT_EQ(m.run(l).reason, StopReason::Breakpoint);
    EXPECT_EQ(m.reg(Reg::PC), breaks[0]);
    EXPECT_EQ(m.run(l).reason, StopReason::Breakpoint);
    EXPECT_EQ(m.reg(Reg::PC), breaks[1]);

    struct Case {
        Watchpoint::Kind kind;
        uint32_t stoppedAfter;  // the value of r2 when it stops
    };
    for (const Case c : {Case{Watchpoint::Kind::Read, 41}, Case{Watchpoint::Kind::Write, 42},
                         Case{Watchpoint::Kind::Access, 41}}) {
        SetUp();
        const std::vector<Watchpoint> watch = {{addr("ram_word"), 4, c.kind}};
        RunLimits w = guard();
        w.watchpoints = &watch;
        enter("accesses");
        const RunResult r = m.run(w);
        EXPECT_EQ(r.reason, StopReason::Watchpoint);
        EXPECT_EQ(r.watchAddress, addr("ram_word"));
        EXPECT_EQ(m.reg(Reg::R2), c.stoppedAfter);
    }

    std::atomic<bool> halt{true};
    RunLimits h;
    h.haltRequest = &halt;
    enter("count_forever");
    const RunResult r = m.run(h);
    EXPECT_EQ(r.reason, StopReason::Halted);
    EXPECT_LE(m.stats().instructions, 3U * 4096U);
}

TEST_F(Debug, BkptStopsForADebuggerAndGoesToTheSemihostingHook) {
    m.cpu().setDebuggerAttached(true);
    enter("accesses");
    RunResult r = m.run(guard());
    EXPECT_EQ(r.reason, StopReason::Breakpoint);
    EXPECT_EQ(r.pc, addr("accesses_at"));
    EXPECT_TRUE(m.faults().empty());

    int calls = 0;
    m.cpu().semihost = [&](Cpu& cpu) {
        ++calls;
        return cpu.reg(Reg::R2) == 42;
    };
    r = m.run(guard());
    EXPECT_EQ(r.reason, StopReason::Returned);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m.reg(Reg::R0), 42U);

    // Without a debugger and not handled: a debug event escalated to HardFault.
    m.cpu().setDebuggerAttached(false);
    m.cpu().semihost = [](Cpu&) { return false; };
    enter("accesses");
    RunLimits l = guard();
    l.stopOnIdle = true;
    EXPECT_EQ(m.run(l).reason, StopReason::Idle);
    ASSERT_EQ(m.faults().size(), 1U);
    EXPECT_EQ(m.faults()[0].kind, FaultKind::Breakpoint);
}

}  // namespace
}  // namespace vboard::test
