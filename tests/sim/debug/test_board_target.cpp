// The board as a debug target, on the hand-written fault image: what a debugger's
// requests do to the real core and memory.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "debug/BoardTarget.h"

namespace vboard::debug {
namespace {

class BoardTargetTest : public ::testing::Test {
protected:
    static constexpr uint32_t kFlashPage = 1024;
    explicit BoardTargetTest(const char* image = "faults.elf", bool unlimited = false)
        : target(settings(image, unlimited)) {}
    static BoardTargetSettings settings(const char* image, bool unlimited) {
        BoardTargetSettings s;
        s.image = std::string(SIM_TEST_IMAGE_DIR) + "/" + image;
        s.unlimitedBreakpoints = unlimited;
        return s;
    }
    uint32_t sym(const char* name) { return target.board().symbol(name); }
    uint32_t pc() { return *target.readRegister(kPc); }
    StopEvent step() { return target.resume(true, std::atomic<bool>{false}); }
    // Steps until the PC is at `addr`; false when it never gets there.
    bool stepTo(uint32_t addr) {
        for (int i = 0; i < 100 && pc() != addr; ++i) step();
        return pc() == addr;
    }
    uint16_t halfword(uint32_t addr) {
        uint8_t b[2] = {};
        EXPECT_TRUE(target.readMemory(addr, b));
        return static_cast<uint16_t>(b[0] | b[1] << 8);
    }
    // Calls a scenario of the image: PC on it, LR back to a spin.
    void enter(const char* scenario) {
        target.writeRegister(kPc, sym(scenario));
        target.writeRegister(kLr, sym("Reset_Handler") | 1U);
    }
    // A continue that is halted after `ms` of wall time, as Ctrl-C would.
    StopEvent runFor(int ms) {
        std::atomic<bool> halt{false}, done{false};
        std::thread ctrlC([&] {
            for (int i = 0; i < ms && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            halt = true;
        });
        const StopEvent e = target.resume(false, halt);
        done = true;
        ctrlC.join();
        return e;
    }

    BoardTarget target;
};

TEST_F(BoardTargetTest, ABkptHaltsIntoAnAttachedDebuggerAndFaultsWithoutOne) {
    target.attach(true);
    enter("breakpoint");
    StopEvent e = runFor(2000);
    EXPECT_EQ(e.signal, kSigTrap);
    EXPECT_EQ(*target.readRegister(kPc), sym("breakpoint_at"));
    EXPECT_NE(e.text.find("BKPT"), std::string::npos) << e.text;
    EXPECT_EQ(target.board().machine().activeException(), 0);

    target.attach(false);
    e = runFor(50);
    EXPECT_EQ(e.kind, StopEvent::Kind::Halted);
    EXPECT_EQ(e.signal, kSigInt);
    EXPECT_EQ(target.board().machine().activeException(), 3);  // HardFault
    EXPECT_EQ(*target.readRegister(kPc), sym("HardFault_Handler_spin"));
}

TEST_F(BoardTargetTest, ALockupIsAStopWithTheFaultDescribed) {
    const uint8_t on[4] = {1, 0, 0, 0};
    ASSERT_TRUE(target.writeMemory(sym("lockup_mode"), on));
    enter("read_unmapped");
    const StopEvent e = runFor(2000);
    EXPECT_EQ(e.kind, StopEvent::Kind::Fault);
    EXPECT_EQ(e.signal, kSigSegv);
    EXPECT_NE(e.text.find("locked up"), std::string::npos) << e.text;
    EXPECT_NE(target.faultInfo().find("locked up"), std::string::npos) << target.faultInfo();
    // A locked-up core stays where it is: the next continue reports the same.
    EXPECT_EQ(runFor(2000).kind, StopEvent::Kind::Fault);
}

TEST_F(BoardTargetTest, BreakpointsAndSteps) {
    enter("breakpoint");
    // One instruction per step: the nop, then onto the BKPT.
    EXPECT_EQ(target.resume(true, std::atomic<bool>{false}).kind, StopEvent::Kind::Step);
    EXPECT_EQ(*target.readRegister(kPc), sym("breakpoint_at"));

    // A step with an interrupt pending steps into its handler.
    enter("breakpoint");
    EXPECT_EQ(target.injectFault("nmi"), "NMI pending");
    target.resume(true, std::atomic<bool>{false});
    EXPECT_EQ(target.board().machine().activeException(), 2);
    EXPECT_EQ(*target.readRegister(kPc), sym("NMI_Handler"));

    // A hardware breakpoint on a spin already run stops there.
    target.reset();
    enter("breakpoint");
    target.attach(true);
    ASSERT_EQ(target.addBreakpoint(BreakKind::Hardware, sym("breakpoint_at")), Insertion::Done);
    const StopEvent e = runFor(2000);
    EXPECT_EQ(e.kind, StopEvent::Kind::Breakpoint);
    EXPECT_TRUE(e.hardware);
    EXPECT_TRUE(target.removeBreakpoint(BreakKind::Hardware, sym("breakpoint_at")));
    EXPECT_FALSE(target.removeBreakpoint(BreakKind::Hardware, sym("breakpoint_at")));
}

// A step that takes an exception halts on the handler's first instruction, as the chip
// does: a fault or an SVC the stepped instruction raises.
TEST_F(BoardTargetTest, AStepIntoAFaultOrAnSvcHaltsOnTheHandlersFirstInstruction) {
    const struct {
        const char* scenario;
        const char* at;
        const char* handler;
        int exception;
    } cases[] = {
        {"read_unmapped", "read_unmapped_at", "HardFault_Handler", 3},  // BusFault is off: escalated
        {"undefined16", "undefined16_at", "HardFault_Handler", 3},
        {"bad_return", "bad_return_at", "SVC_Handler", 11},
    };
    for (const auto& c : cases) {
        target.reset();
        enter(c.scenario);
        ASSERT_TRUE(stepTo(sym(c.at))) << c.scenario;
        EXPECT_EQ(step().kind, StopEvent::Kind::Step) << c.scenario;
        EXPECT_EQ(pc(), sym(c.handler)) << c.scenario;
        EXPECT_EQ(target.board().machine().activeException(), c.exception) << c.scenario;
    }
}

// The chip's comparators: six for breakpoints (hardware ones, and software ones outside
// RAM, which a probe sets with a comparator too), four for watchpoints.
TEST_F(BoardTargetTest, SixBreakpointComparatorsAndFourWatchpointComparators) {
    const uint32_t flash = sym("breakpoint"), ram = memmap::kRamBase + 0x400;
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(target.addBreakpoint(BreakKind::Hardware, flash + 2 * i), Insertion::Done);
    for (uint32_t i = 4; i < 6; ++i) EXPECT_EQ(target.addBreakpoint(BreakKind::Software, flash + 2 * i), Insertion::Done);
    EXPECT_EQ(target.addBreakpoint(BreakKind::Hardware, flash + 12), Insertion::NoComparator);
    EXPECT_EQ(target.addBreakpoint(BreakKind::Software, flash + 12), Insertion::NoComparator);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(target.addBreakpoint(BreakKind::Software, ram + 2 * i), Insertion::Done);
    EXPECT_EQ(target.addBreakpoint(BreakKind::Hardware, flash), Insertion::Done);  // set already: no second one
    EXPECT_TRUE(target.removeBreakpoint(BreakKind::Software, flash + 8));
    EXPECT_EQ(target.addBreakpoint(BreakKind::Hardware, flash + 12), Insertion::Done);  // the freed comparator

    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(target.addWatchpoint(WatchKind::Write, ram + 4 * i, 4), Insertion::Done);
    EXPECT_EQ(target.addWatchpoint(WatchKind::Write, ram, 4), Insertion::Done);  // set already
    EXPECT_EQ(target.addWatchpoint(WatchKind::Read, ram + 16, 4), Insertion::NoComparator);
    EXPECT_EQ(target.addWatchpoint(WatchKind::Read, ram + 16, 0), Insertion::Refused);
    target.clearBreakpoints();
    EXPECT_EQ(target.addWatchpoint(WatchKind::Read, ram + 16, 4), Insertion::Done);
}

class UnlimitedBoardTargetTest : public BoardTargetTest {
protected:
    UnlimitedBoardTargetTest() : BoardTargetTest("faults.elf", true) {}
};

TEST_F(UnlimitedBoardTargetTest, TheLimitLifted) {
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(target.addBreakpoint(BreakKind::Hardware, sym("breakpoint") + 2 * i), Insertion::Done);
        EXPECT_EQ(target.addWatchpoint(WatchKind::Access, memmap::kRamBase + 4 * i, 4), Insertion::Done);
    }
}

// The SysTick image: a 1 ms tick whose handler counts in `ticks`, delays that poll it.
class TimerTargetTest : public BoardTargetTest {
protected:
    TimerTargetTest() : BoardTargetTest("timer.elf") {}
    void SetUp() override {
        target.attach(true);
        // Into the first delay, with SysTick running.
        ASSERT_EQ(target.addBreakpoint(BreakKind::Hardware, sym("get_tick")), Insertion::Done);
        ASSERT_EQ(runFor(2000).kind, StopEvent::Kind::Breakpoint);
        target.clearBreakpoints();
    }
    void pend(uint32_t icsrBit) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(icsrBit), static_cast<uint8_t>(icsrBit >> 8),
                                  static_cast<uint8_t>(icsrBit >> 16), static_cast<uint8_t>(icsrBit >> 24)};
        ASSERT_TRUE(target.writeMemory(0xE000ED04, bytes));  // ICSR
    }
    static constexpr uint32_t kPendSysTick = 1U << 26, kPendNmi = 1U << 31;
};

TEST_F(TimerTargetTest, AStepWithAnExceptionPendingHaltsOnTheHandlersFirstInstruction) {
    const struct {
        uint32_t pend;
        const char* handler;
        int exception;
    } cases[] = {{kPendSysTick, "SysTick_Handler", 15}, {kPendNmi, "NMI_Handler", 2}};
    for (const auto& c : cases) {
        const uint32_t thread = pc(), r0 = *target.readRegister(kR0);
        pend(c.pend);
        EXPECT_EQ(step().kind, StopEvent::Kind::Step) << c.handler;
        EXPECT_EQ(pc(), sym(c.handler)) << c.handler;
        EXPECT_EQ(target.board().machine().activeException(), c.exception) << c.handler;
        EXPECT_EQ(*target.readRegister(kR0), r0) << c.handler;  // the handler's first instruction has not run
        // Stepped through, the handler returns to where the core was.
        for (int i = 0; i < 10 && target.board().machine().activeException() != 0; ++i) step();
        EXPECT_EQ(pc(), thread) << c.handler;
        EXPECT_EQ(*target.readRegister(kR0), r0) << c.handler;
    }
}

// A step of the handler's return with the exception pending again chains onto it: the
// step ends on the handler's first instruction, not back in the thread.
TEST_F(TimerTargetTest, AStepOfAnExceptionReturnTakesTheExceptionChainedOntoIt) {
    const uint32_t thread = pc();
    pend(kPendSysTick);
    step();
    const uint32_t ret = sym("NMI_Handler") - 2;  // SysTick_Handler's `bx lr`
    ASSERT_EQ(halfword(ret), 0x4770);
    ASSERT_TRUE(stepTo(ret));
    pend(kPendSysTick);
    step();
    EXPECT_EQ(pc(), sym("SysTick_Handler"));
    EXPECT_EQ(target.board().machine().activeException(), 15);
    ASSERT_TRUE(stepTo(ret));
    step();
    EXPECT_EQ(pc(), thread);
    EXPECT_EQ(target.board().machine().activeException(), 0);
}

// A watchpoint stops right after the access, in the function that made it (the tick's
// handler writes `ticks`, the delay's get_tick reads it), with the first watched address
// the access touched.
TEST_F(TimerTargetTest, AWatchpointStopsRightAfterTheAccessAlsoInAHandler) {
    const uint32_t ticks = sym("ticks");
    const struct {
        WatchKind kind;
        uint32_t addr, length;
        const char* function;
        int exception;
        uint16_t access;  // the instruction before the stop
    } cases[] = {
        {WatchKind::Write, ticks, 4, "SysTick_Handler", 15, 0x6001},      // str r1, [r0]
        {WatchKind::Write, ticks + 1, 1, "SysTick_Handler", 15, 0x6001},  // a word stored over the byte
        {WatchKind::Read, ticks + 2, 2, "get_tick", 0, 0x6800},           // ldr r0, [r0]
        {WatchKind::Access, ticks, 4, "get_tick", 0, 0x6800},
    };
    for (const auto& c : cases) {
        target.clearBreakpoints();
        ASSERT_EQ(target.addWatchpoint(c.kind, c.addr, c.length), Insertion::Done);
        const StopEvent e = runFor(2000);
        EXPECT_EQ(e.kind, StopEvent::Kind::Watchpoint) << c.function;
        EXPECT_EQ(e.watchAddress, c.addr) << c.function;
        EXPECT_EQ(e.watchKind, c.kind) << c.function;
        EXPECT_EQ(target.board().machine().activeException(), c.exception) << c.function;
        EXPECT_GT(pc(), sym(c.function)) << c.function;  // both are a few instructions long
        EXPECT_LE(pc(), sym(c.function) + 8) << c.function;
        EXPECT_EQ(halfword(pc() - 2), c.access) << c.function;
        // Out of the handler, so that the next case starts in the thread.
        target.clearBreakpoints();
        for (int i = 0; i < 10 && target.board().machine().activeException() != 0; ++i) step();
    }
}

TEST_F(BoardTargetTest, MemoryAndFlashRules) {
    uint8_t word[4] = {0x11, 0x22, 0x33, 0x44};
    // RAM takes plain writes; flash (and its alias at 0) and unmapped space do not.
    EXPECT_TRUE(target.writeMemory(memmap::kRamBase + 0x100, word));
    uint8_t back[4] = {};
    EXPECT_TRUE(target.readMemory(memmap::kRamBase + 0x100, back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(word, word + 4));
    const std::vector<uint8_t> vectors = target.board().machine().readMemory(memmap::kFlashBase, 4);
    for (uint32_t addr : {memmap::kFlashBase, 0U, memmap::kFlashBase + memmap::kFlashSize - 2})
        EXPECT_FALSE(target.writeMemory(addr, word)) << addr;
    for (uint32_t addr : {0x30000000U, memmap::kRamBase + memmap::kRamSize - 2, 0xFFFFFFFEU}) {
        EXPECT_FALSE(target.writeMemory(addr, word)) << addr;
        EXPECT_FALSE(target.readMemory(addr, back)) << addr;
    }
    EXPECT_EQ(target.board().machine().readMemory(memmap::kFlashBase, 4), vectors);

    // Flash: whole pages erased, programming only clears bits, done resets the board.
    EXPECT_FALSE(target.flashErase(memmap::kFlashBase + 0x200, 0x400));
    EXPECT_FALSE(target.flashWrite(memmap::kFlashBase, word));  // over the vector table, not erased
    EXPECT_TRUE(target.flashErase(memmap::kFlashBase + 0x8000, 0x400));
    EXPECT_TRUE(target.flashWrite(memmap::kFlashBase + 0x8000, word));
    EXPECT_FALSE(target.flashWrite(memmap::kFlashBase + 0x8000, std::vector<uint8_t>{0xFF}));  // bits do not come back
    target.writeRegister(kR0 + 4, 0x1234);
    EXPECT_TRUE(target.flashDone());
    EXPECT_EQ(*target.readRegister(kPc), sym("Reset_Handler"));
    EXPECT_TRUE(target.readMemory(memmap::kFlashBase + 0x8000, back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(word, word + 4));  // kept over the reset
    EXPECT_EQ(target.board().clock().picos(), 0U);  // a power-on reset: time starts again
}

// A debugger's read of the I/O ranges, every byte of them: what the bus answers the
// core (a register's value, 0 where nothing is modelled), and no warning of the
// firmware's, as a qCRC over the private peripheral bus reads it.
TEST_F(BoardTargetTest, ADebuggersReadOfTheIoRangesIsNoFirmwareAccess) {
    const size_t warnings = target.board().diagnostics().all().size();
    for (const auto& [base, size] : {std::pair{busmap::kPrivateBase, busmap::kPrivateSize},
                                     std::pair{busmap::kPeripheralBase, busmap::kPeripheralSize}}) {
        std::vector<uint8_t> bytes(size);
        EXPECT_TRUE(target.readMemory(base, bytes)) << std::hex << base;
    }
    EXPECT_EQ(target.board().diagnostics().all().size(), warnings);
    const auto word = [this](uint32_t addr) {
        uint8_t b[4] = {};
        EXPECT_TRUE(target.readMemory(addr, b));
        return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
    };
    EXPECT_EQ(word(0xE000ED00), scb::kCpuid);
    EXPECT_EQ(word(0xE0042000), dbgmcu::kIdcode);
    EXPECT_EQ(word(0xE000EDF0), 0U);  // DHCSR: the debugger's own, not modelled
    EXPECT_EQ(word(0x40013C00), 0U);  // no peripheral there
    EXPECT_EQ(target.board().diagnostics().all().size(), warnings);
}

TEST_F(BoardTargetTest, AFaultsNumberIsTheWholeWordInRange) {
    const struct {
        const char* fault;
        int irq;  // pending after it; -1 none
    } cases[] = {
        {"irq 5abc", -1}, {"irq +5", -1}, {"irq -0", -1}, {"irq 43", -1}, {"irq 0x5", -1},
        {"irq 5 6", -1},  {"irq 42", 42}, {"irq 5", 5},   {"irq", 0},
    };
    for (const auto& c : cases) {
        target.reset();
        const std::string out = target.injectFault(c.fault);
        Exceptions& e = target.board().machine().exceptions();
        int pending = -1;
        for (int irq = 0; irq < 43; ++irq)
            if (e.pending(exc::kFirstIrq + irq)) pending = irq;
        EXPECT_EQ(pending, c.irq) << c.fault;
        EXPECT_EQ(out.starts_with("usage: fault irq [N]"), c.irq < 0) << c.fault << ": " << out;
    }
    EXPECT_EQ(target.injectFault("nmi\x1b[2J").find('\x1b'), std::string::npos);
}

// The image with code and data in a RAM section of their own, and accesses of every
// width over small variables; the core is stopped after the call into RAM, past the
// start-up's zeroing of the variables.
class RamCodeTargetTest : public BoardTargetTest {
protected:
    RamCodeTargetTest() : BoardTargetTest("ramcode.elf") {}
    void SetUp() override { runTo("after_call"); }
    void runTo(const char* label) {
        ASSERT_EQ(target.addBreakpoint(BreakKind::Hardware, sym(label)), Insertion::Done);
        ASSERT_EQ(runFor(2000).kind, StopEvent::Kind::Breakpoint) << label;
        target.clearBreakpoints();
    }
    uint32_t word(uint32_t addr) {
        uint8_t b[4] = {};
        EXPECT_TRUE(target.readMemory(addr, b));
        return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
    }
};

// A watchpoint stops after any access that overlaps its range, of any width, and the
// stop names the watchpoint as it was set (its start, its kind), not the access: a word
// stored over a byte, two words read at once, a multiple store, a halfword.
TEST_F(RamCodeTargetTest, AWatchpointOnAnyPartOfAnAccessReportsItselfAndItsKind) {
    struct Watch {
        WatchKind kind;
        const char* symbol;
        uint32_t offset, length;
    };
    const struct {
        const char* what;
        std::vector<Watch> watches;
        size_t hit;         // which of them the stop names
        const char* after;  // where the core stops; nullptr: it never does
    } cases[] = {
        {"a byte under a word store", {{WatchKind::Write, "result", 1, 1}}, 0, "after_str"},
        {"a halfword under a double read", {{WatchKind::Read, "ram_table", 2, 2}}, 0, "after_ldrd"},
        {"its second word", {{WatchKind::Access, "ram_table", 4, 4}}, 0, "after_ldrd"},
        {"across the two words of a multiple", {{WatchKind::Write, "pair", 3, 2}}, 0, "after_stm"},
        {"the second word of a multiple", {{WatchKind::Access, "pair", 4, 4}}, 0, "after_stm"},
        {"a byte under a halfword store", {{WatchKind::Write, "halves", 3, 1}}, 0, "after_strh"},
        {"a read after the store", {{WatchKind::Read, "halves", 3, 1}}, 0, "idle"},
        {"the write among a read and a write",
         {{WatchKind::Read, "result", 0, 4}, {WatchKind::Write, "result", 1, 1}, {WatchKind::Read, "result", 1, 1}},
         1,
         "after_str"},
        {"the first of two hit", {{WatchKind::Access, "result", 0, 4}, {WatchKind::Write, "result", 1, 1}}, 0,
         "after_str"},
        {"a range no access overlaps", {{WatchKind::Access, "halves", 0, 2}}, 0, nullptr},
    };
    for (const auto& c : cases) {
        target.clearBreakpoints();
        target.reset();
        SetUp();
        for (const Watch& w : c.watches)
            ASSERT_EQ(target.addWatchpoint(w.kind, sym(w.symbol) + w.offset, w.length), Insertion::Done) << c.what;
        const StopEvent e = runFor(c.after ? 2000 : 100);
        if (!c.after) {
            EXPECT_EQ(e.kind, StopEvent::Kind::Halted) << c.what;
            continue;
        }
        const Watch& hit = c.watches[c.hit];
        EXPECT_EQ(e.kind, StopEvent::Kind::Watchpoint) << c.what;
        EXPECT_EQ(e.watchAddress, sym(hit.symbol) + hit.offset) << c.what;
        EXPECT_EQ(e.watchKind, hit.kind) << c.what;
        EXPECT_EQ(pc(), sym(c.after)) << c.what;
    }
}

// The core flashed as GDB's `load` does it: RAM written first, then the flash, then the
// reset. RAM is as the debugger wrote it after that reset (and any other), and the image
// runs with it.
TEST_F(RamCodeTargetTest, RamIsKeptThroughTheResetAfterFlashing) {
    const uint32_t table = sym("ram_table");
    const uint8_t written[8] = {0x0D, 0xF0, 0xFE, 0xCA, 0xEF, 0xBE, 0xAD, 0xDE};
    ASSERT_TRUE(target.writeMemory(table, written));
    std::vector<uint8_t> page(kFlashPage);
    ASSERT_TRUE(target.readMemory(memmap::kFlashBase, page));
    ASSERT_TRUE(target.flashErase(memmap::kFlashBase, kFlashPage));
    ASSERT_TRUE(target.flashWrite(memmap::kFlashBase, page));
    ASSERT_TRUE(target.flashDone());
    EXPECT_EQ(pc(), sym("Reset_Handler"));
    EXPECT_EQ(target.board().clock().picos(), 0U);
    EXPECT_EQ(word(table), 0xCAFEF00DU);
    target.reset();
    EXPECT_EQ(word(table + 4), 0xDEADBEEFU);
    runTo("idle");
    EXPECT_EQ(word(sym("result")), 0x10CU);  // the code in RAM ran
    EXPECT_EQ(word(sym("pair")), 0xCAFEF00DU);
    EXPECT_EQ(word(sym("pair") + 4), 0xDEADBEEFU);
}

// Halted while asleep in WFI, the core wakes as on the chip: the PC is after the WFI.
// A continue is paced to the wall clock once asked to, so the halt finds it waiting for
// the first tick.
TEST(BoardTargetSleep, AHaltWhileAsleepLeavesThePcAfterTheWfi) {
    BoardTargetSettings s;
    s.image = std::string(SIM_TEST_IMAGE_DIR) + "/wfi.elf";
    BoardTarget target(s);
    EXPECT_EQ(target.speedText(), "speed max: the board runs as fast as the host allows");
    EXPECT_EQ(target.setSpeed("slow").rfind("error: ", 0), 0U);
    EXPECT_EQ(target.setSpeed("realtime"), "speed realtime: the board runs paced to the wall clock");
    EXPECT_DOUBLE_EQ(target.runner().speed(), 1.0);
    target.attach(true);
    std::atomic<bool> halt{false};
    std::thread ctrlC([&halt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        halt = true;
    });
    const StopEvent e = target.resume(false, halt);
    ctrlC.join();
    EXPECT_EQ(e.kind, StopEvent::Kind::Halted);
    EXPECT_EQ(*target.readRegister(kPc), target.board().symbol("wait_loop") + 2);
    EXPECT_FALSE(target.board().machine().cpu().asleep());
    EXPECT_EQ(target.lastOutcome().stop, Stop::Halted);
}

}  // namespace
}  // namespace vboard::debug
