// The exception state on its own: which pending exception comes first, group
// priorities at every PRIGROUP, enables, and the nesting when handlers end out of order.
#include <gtest/gtest.h>

#include <vector>

#include "core/Exceptions.h"

namespace vboard::test {
namespace {

// Exceptions is driven directly, with no core and no registers in between, so each rule of
// choosing, masking and nesting shows by itself. The tests follow an exception from enabled and
// pending, through activation, to deactivation, and ask after each step what would be taken or
// what priority is in force. A result of 0 stands for no exception, both for the highest pending
// and for the current one. A line held high feeds back into the pending state when its handler
// ends.
TEST(ExceptionState, HighestPendingIsTheLowestPriorityValueThenTheLowestNumber) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, uint8_t>> pending;  // number, priority byte
        int highest;
    };
    const int irq0 = exc::kFirstIrq, irq42 = exc::kFirstIrq + 42;
    const Case cases[] = {
        {"none", {}, 0},
        {"one device interrupt", {{irq0 + 5, 0x40}}, irq0 + 5},
        {"the last number alone", {{irq42, 0xF0}}, irq42},
        {"priority beats number", {{irq0, 0x80}, {irq42, 0x10}}, irq42},
        {"equal priority: the lower number", {{irq42, 0x40}, {irq0 + 7, 0x40}, {exc::SysTick, 0x40}}, exc::SysTick},
        {"NMI over everything configurable", {{irq0, 0x00}, {exc::NMI, 0}, {exc::PendSV, 0x00}}, exc::NMI},
        {"HardFault under NMI", {{exc::HardFault, 0}, {exc::NMI, 0}}, exc::NMI},
        {"the fixed -1 over 0", {{exc::HardFault, 0}, {exc::SVCall, 0x00}}, exc::HardFault},
        {"bits below the implemented ones do not count", {{irq0 + 1, 0x4F}, {irq0 + 2, 0x40}}, irq0 + 1},
    };
    for (const auto& c : cases) {
        Exceptions e;
        for (const auto& [n, p] : c.pending) {
            e.setEnabled(n, true);
            // The byte given for NMI and HardFault has no effect, as their priorities are fixed:
            // NMI still wins over IRQ0 at 0x00.
            e.setPriorityByte(n, p);
            e.setPending(n);
        }
        EXPECT_EQ(e.highestPending(), c.highest) << c.what;
        EXPECT_EQ(e.anyPending(), !c.pending.empty()) << c.what;
    }
}

TEST(ExceptionState, PendingButDisabledIsPendingYetNotTaken) {
    Exceptions e;
    const int irq = exc::kFirstIrq + 3;
    e.setPriorityByte(irq, 0x20);
    e.setPending(irq);
    EXPECT_TRUE(e.anyPending());
    EXPECT_TRUE(e.pending(irq));
    EXPECT_EQ(e.highestPending(), 0);
    e.setEnabled(exc::BusFault, true);
    e.setPending(exc::BusFault);
    EXPECT_EQ(e.highestPending(), exc::BusFault);  // enabled, even at a worse priority (0)
    // With BusFault out of the way, the interrupt pended earlier becomes eligible as soon as it is
    // enabled; it need not be pended again.
    e.setPending(exc::BusFault, false);
    e.setEnabled(irq, true);
    EXPECT_EQ(e.highestPending(), irq);
    // SysTick and PendSV have no enable: a disable does nothing to them.
    e.setEnabled(exc::SysTick, false);
    EXPECT_TRUE(e.enabled(exc::SysTick));
    EXPECT_FALSE(e.enabled(exc::UsageFault));
    EXPECT_FALSE(e.enabled(7));  // reserved
    // A reserved number can't be made pending; the request is dropped.
    e.setPending(7);
    EXPECT_FALSE(e.pending(7));
}

TEST(ExceptionState, GroupPriorityKeepsTheBitsAbovePrigroup) {
    Exceptions e;
    const int irq = exc::kFirstIrq;
    e.setPriorityByte(irq, 0xB0);
    // PRIGROUP n: bits n..0 are sub-priority.
    const int expected[8] = {0xB0, 0xB0, 0xB0, 0xB0, 0xA0, 0x80, 0x80, 0x00};
    const int basepri70[8] = {0x70, 0x70, 0x70, 0x70, 0x60, 0x40, 0x00, 0x00};
    for (unsigned g = 0; g < 8; ++g) {
        e.setPriorityGrouping(g);
        EXPECT_EQ(e.groupPriority(irq), expected[g]) << "PRIGROUP " << g;
        EXPECT_EQ(e.groupPriority(exc::NMI), -2) << "PRIGROUP " << g;
        // The same cut applies to a bare priority value that belongs to no exception, as with
        // BASEPRI: 0x70 under PRIGROUP 5 keeps only bit 6, giving 0x40.
        EXPECT_EQ(e.groupOf(0x70), basepri70[g]) << "PRIGROUP " << g;
    }
}

TEST(ExceptionState, HandlersEndingOutOfOrderLeaveTheRestNested) {
    Exceptions e;
    const int a = exc::kFirstIrq, b = exc::kFirstIrq + 1;
    e.setPriorityByte(a, 0xC0);
    e.setPriorityByte(b, 0x40);
    e.setPriorityByte(exc::SysTick, 0x80);
    // Each activation is more urgent than the one before, 0xC0, 0x80, 0x40, as real nesting would
    // have it.
    e.activate(a);
    e.activate(exc::SysTick);
    e.activate(b);
    EXPECT_EQ(e.current(), b);
    EXPECT_EQ(e.activeCount(), 3);
    EXPECT_EQ(e.executionPriority(false, false, 0), 0x40);
    e.deactivate(exc::SysTick);  // from the middle
    EXPECT_EQ(e.current(), b);
    EXPECT_EQ(e.activeCount(), 2);
    e.deactivate(b);
    // SysTick left from the middle earlier, so the end of b leads straight to a and the priority
    // falls back to 0xC0.
    EXPECT_EQ(e.current(), a);
    EXPECT_EQ(e.executionPriority(false, false, 0), 0xC0);
    // A mask level of 0x90 is stricter than the handler's 0xC0 and takes over.
    EXPECT_EQ(e.executionPriority(false, false, 0x90), 0x90);
    EXPECT_EQ(e.executionPriority(true, false, 0), 0);
    // Were a second entry made, the single deactivate below would leave one behind and the count
    // would not reach 0.
    e.activate(a);  // already active: no second entry
    e.deactivate(a);
    EXPECT_EQ(e.current(), 0);
    EXPECT_EQ(e.activeCount(), 0);
    EXPECT_EQ(e.executionPriority(false, false, 0), exc::kThreadPriority);
}

TEST(ExceptionState, ALineHeldHighPendsAgainAfterItsHandler) {
    Exceptions e;
    const int irq = exc::kFirstIrq + 9;
    e.setEnabled(irq, true);
    e.setLine(irq, true);
    EXPECT_EQ(e.highestPending(), irq);
    // Activation clears the pending flag even though the line is still high, or the handler would
    // be pending again while it runs.
    e.activate(irq);
    EXPECT_FALSE(e.pending(irq));
    e.setPending(irq, false);  // a clear while the line is high and the handler runs
    EXPECT_FALSE(e.pending(irq));
    // The line is looked at again when the handler ends; still high, it pends the interrupt once
    // more.
    e.deactivate(irq);
    EXPECT_TRUE(e.pending(irq));
    e.setPending(irq, false);  // a clear with the line still high pends it again
    EXPECT_TRUE(e.pending(irq));
    // The line must go low first: only then does a clear last.
    e.setLine(irq, false);
    e.setPending(irq, false);
    EXPECT_FALSE(e.anyPending());
}

}  // namespace
}  // namespace vboard::test
