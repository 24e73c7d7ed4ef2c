// What ends a run: injected faults still to come and an asked-for time carry it past the
// firmware's idle point; a handler that spins without being a fault handler is idle.
#include <gtest/gtest.h>

#include "Reference.h"
#include "SystemFixture.h"

namespace systest {
namespace {

using vboard::RunOptions;
using vboard::Stop;

// Where the demo idles: the shipped one at about 5.7 s.
Picos idle() { return reference::committed().figures.idle; }

// Each injection comes well after the idle point.
TEST(RunControl, AnInjectionAfterTheIdlePointIsDeliveredAndJudged) {
    // With the idle point at about 5.7 s the fault comes at about 9.7 s. A run that ended at the
    // first idle would stop 4 s too early and miss the lower bound on the time below.
    const Picos at = idle() + 4 * kSecond;
    struct Case {
        const char* what;
        bool nmi;
        std::optional<Picos> until;
        Stop stop;
        int exception;  // active at the stop
    };
    // The second case sets its time limit 2 s after the injection, yet the run has to end within 1
    // s of it: the fault wins over the time still left.
    const Case cases[] = {
        {"stray IRQ", false, std::nullopt, Stop::Fault, vboard::exc::kFirstIrq},
        {"stray IRQ with a time after it", false, at + 2 * kSecond, Stop::Fault, vboard::exc::kFirstIrq},
        {"NMI: its handler returns, the firmware idles again", true, std::nullopt, Stop::Idle, 0},
    };
    for (const auto& c : cases) {
        vboard::BoardSettings s;
        if (c.nmi)
            s.faults.nmiAt = at;
        else
            s.faults.strayIrqAt = at;
        auto board = boot(s);
        RunOptions o;
        o.until = c.until;
        const auto outcome = board->run(o);
        EXPECT_EQ(outcome.stop, c.stop) << c.what << ": " << vboard::toString(outcome.stop) << " " << outcome.what;
        EXPECT_GE(outcome.time, at) << c.what;
        EXPECT_LT(outcome.time, at + kSecond) << c.what;
        // A stray IRQ stops the run with its exception still active; 0 after the NMI shows that
        // its handler was left again.
        EXPECT_EQ(board->machine().activeException(), c.exception) << c.what;
    }
}

// Either limit falls at idle + 14 s, 10 s before the NMI at idle + 24 s, so waiting could not
// reach it.
TEST(RunControl, AnInjectionPastTheGuardOrTheTimeIsNotWaitedFor) {
    vboard::BoardSettings s;
    s.faults.nmiAt = idle() + 24 * kSecond;
    for (const bool byTime : {false, true}) {
        auto board = boot(s);
        RunOptions o;
        if (byTime)
            o.until = idle() + 14 * kSecond;
        else
            o.guard = idle() + 14 * kSecond;
        const auto outcome = board->run(o);
        EXPECT_EQ(outcome.stop, Stop::Idle) << byTime;
        // Exact equality: the run reports the idle point itself, not the limit it was given.
        EXPECT_EQ(outcome.time, idle()) << byTime;
    }
}

TEST(RunControl, RunToUntilGoesOnPastIdleToTheTime) {
    auto board = boot();
    RunOptions o;
    o.until = idle() + 2 * kSecond;
    o.runToUntil = true;
    const auto outcome = board->run(o);
    EXPECT_EQ(outcome.stop, Stop::TimeReached) << outcome.what;
    EXPECT_GE(outcome.time, *o.until);
    EXPECT_LT(outcome.time, *o.until + kMs);
    // The demo sends nothing more while it idles, so the 2 s extra add no byte to the link.
    EXPECT_EQ(board->link().bytes().size(), demo().link().bytes().size());
}

TEST(RunControl, ASpinningSvcOrPendSvHandlerIsIdleNotAFault) {
    for (const bool pendsv : {false, true}) {
        vboard::Board board;
        board.load(std::string(SIM_TEST_IMAGE_DIR) + "/handler_spin.elf");
        // Written after the load and before the run, so that the choice of handler is in place
        // when the code starts.
        board.write32(board.symbol("spin_pendsv"), pendsv ? 1 : 0);
        const auto outcome = board.run();
        EXPECT_EQ(outcome.stop, Stop::Idle) << pendsv << ": " << outcome.what;
        EXPECT_EQ(board.machine().activeException(), pendsv ? vboard::exc::PendSV : vboard::exc::SVCall);
        EXPECT_EQ(board.where(), pendsv ? "PendSV_Handler" : "SVC_Handler");
    }
}

}  // namespace
}  // namespace systest
