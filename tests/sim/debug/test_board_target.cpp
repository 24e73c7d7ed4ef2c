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
    BoardTargetTest() : target(settings()) {}
    static BoardTargetSettings settings() {
        BoardTargetSettings s;
        s.image = std::string(SIM_TEST_IMAGE_DIR) + "/faults.elf";
        return s;
    }
    uint32_t sym(const char* name) { return target.board().symbol(name); }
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
    ASSERT_TRUE(target.addBreakpoint(BreakKind::Hardware, sym("breakpoint_at")));
    const StopEvent e = runFor(2000);
    EXPECT_EQ(e.kind, StopEvent::Kind::Breakpoint);
    EXPECT_TRUE(e.hardware);
    EXPECT_TRUE(target.removeBreakpoint(BreakKind::Hardware, sym("breakpoint_at")));
    EXPECT_FALSE(target.removeBreakpoint(BreakKind::Hardware, sym("breakpoint_at")));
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
