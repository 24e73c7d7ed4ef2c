// Exceptions on the real image: an NMI in the middle of the demo, a hard fault after it,
// and a device interrupt that nothing enabled. Each scenario is one run, checked whole.
#include <cstdio>
#include <string>
#include <vector>

#include "Measurements.h"
#include "SystemFixture.h"

namespace {

using systest::kMs;
using systest::kSecond;
using vboard::Board;
using vboard::Picos;
using vboard::Stop;

// Injects one exception into a run of the firmware image and checks where the core ends up and
// what reached the display link. The NMI and the stray interrupts are set in the board settings
// before boot, while the hard fault is provoked by a call once the demo is idle. Bytes on the link
// are compared with an undisturbed demo run, and sizes, screen and timings with the committed
// reference. Each scenario boots its own board, and later checks depend on the state left by
// earlier runs, so their order matters.
size_t demoBytes() { return reference::committed().figures.bytes; }
const vboard::Bitmap& goldenScreen() { return reference::committed().screen; }

// The value and A0 level of every byte match those of the undisturbed demo, in order.
void expectDemoBytes(Board& board, size_t count) {
    const auto& expected = systest::demo().link().bytes();
    const auto& actual = board.link().bytes();
    // A count below the full demo checks a prefix, which the stray interrupt test uses. These
    // fatal assertions leave only this helper, so the calling test carries on after a failure.
    ASSERT_LE(count, expected.size());
    ASSERT_EQ(actual.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(actual[i].value, expected[i].value) << "byte " << i;
        EXPECT_EQ(actual[i].a0, expected[i].a0) << "byte " << i;
    }
}

double ms(Picos p) { return double(p) / double(kMs); }

TEST(Exceptions, NmiInTheMiddleOfTheDemoReturnsAndChangesNothing) {
    const Picos at = 3 * kSecond;  // during the clear
    vboard::BoardSettings settings;
    settings.faults.nmiAt = at;
    auto board = systest::boot(settings);

    vboard::RunOptions toHandler;
    // Stopping on the handler's entry splits the run in two: the state can be inspected while the
    // NMI is active, and the next run resumes from there.
    toHandler.breakAt = "NMI_Handler";
    const auto entered = board->run(toHandler);
    ASSERT_EQ(entered.stop, Stop::Breakpoint) << entered.what;
    EXPECT_EQ(board->machine().activeException(), vboard::exc::NMI);
    EXPECT_GE(entered.time, at);
    EXPECT_LT(entered.time, at + 10 * systest::kUs);
    const size_t before = board->link().bytes().size();
    // Both bounds are needed to show that the NMI landed inside the transmission, neither before
    // it began nor after it ended.
    EXPECT_GT(before, 8u);
    EXPECT_LT(before, demoBytes());

    const auto outcome = board->run();
    ASSERT_EQ(outcome.stop, Stop::Idle) << outcome.what;
    // Exception number 0 is Thread mode, so the handler has returned.
    EXPECT_EQ(board->machine().activeException(), 0);
    EXPECT_TRUE(board->machine().faults().empty());
    EXPECT_EQ(board->where(), "main");
    expectDemoBytes(*board, demoBytes());
    EXPECT_EQ(board->screen(), goldenScreen()) << vboard::diffText(goldenScreen(), board->screen());
    EXPECT_EQ(board->screen(), systest::demo().screen());
    const Picos shift = *board->link().lastByteTime() - *systest::demo().link().lastByteTime();
    EXPECT_LT(shift, 1 * kMs) << "the handler costs no delay";
    std::printf("[figure] NMI at %.3f ms: taken at %.6f ms, %zu bytes before it, last byte shifted %llu ps\n", ms(at),
                ms(entered.time), before, static_cast<unsigned long long>(shift));
}

TEST(Exceptions, HardFaultStopsTheCoreAndTheTickInItsHandler) {
    auto board = systest::boot();
    ASSERT_EQ(board->run().stop, Stop::Idle);

    // An undefined instruction (UDF #0) in free RAM above the static data.
    const uint32_t code = (board->symbol("_ebss") + 0x400U) & ~0xFFU;
    board->machine().write16(code, 0xDE00);
    vboard::RunLimits limits;
    limits.maxTime = 10 * kMs;
    // Bit 0 selects Thumb state and is not part of the address, which is why the recorded fault PC
    // is compared with the plain value. The throw leaves the core in its faulted state for the run
    // below.
    EXPECT_THROW(board->machine().call(code | 1U, {}, limits), vboard::CallError);

    const auto outcome = board->run();
    EXPECT_EQ(outcome.stop, Stop::Fault) << outcome.what;
    EXPECT_EQ(board->where(), "HardFault_Handler");
    EXPECT_EQ(board->machine().activeException(), vboard::exc::HardFault);
    ASSERT_FALSE(board->machine().faults().empty());
    const auto& fault = board->machine().faults().front();
    EXPECT_EQ(fault.kind, vboard::FaultKind::UndefinedInstruction);
    EXPECT_EQ(fault.pc, code);
    EXPECT_TRUE(fault.escalated) << "no configurable fault is enabled";
    // FORCED records the escalation to HardFault, while the CFSR bit still holds the original
    // cause.
    EXPECT_TRUE(board->read32(vboard::scb::kBase + vboard::scb::HFSR) & vboard::scb::FORCED);
    EXPECT_TRUE(board->read32(vboard::scb::kBase + vboard::scb::CFSR) & vboard::scb::UNDEFINSTR);

    const uint32_t tick = board->read32("uwTick");
    const Picos from = board->clock().picos();
    vboard::RunOptions onward;
    onward.until = from + 100 * kMs;
    // Without this the run could end before the deadline. The full 100 ms must pass for an
    // unchanged uwTick to mean anything.
    onward.stopOnIdle = false;
    const auto later = board->run(onward);
    EXPECT_EQ(later.stop, Stop::TimeReached) << later.what;
    EXPECT_GE(board->clock().picos(), from + 100 * kMs);
    EXPECT_EQ(board->read32("uwTick"), tick) << "SysTick is outranked";
    EXPECT_EQ(board->where(), "HardFault_Handler");
    EXPECT_EQ(board->machine().activeException(), vboard::exc::HardFault);
    EXPECT_EQ(board->link().bytes().size(), demoBytes());
    EXPECT_EQ(board->screen(), goldenScreen()) << "the display keeps what it last received";
    std::printf("[figure] hard fault: %s; uwTick %u over %.1f ms of device time\n", outcome.what.c_str(), tick,
                ms(board->clock().picos() - from));
}

TEST(Exceptions, StrayDeviceInterruptStopsTheCoreInTheDefaultHandler) {
    struct Case {
        int irq;
        Picos at;
    };
    // WWDG in the clear, SPI1 half-way through the text.
    const auto& ref = reference::committed();
    // Midpoint between the end of the last byte before the text and the demo's last byte: ends at
    // 4 s and 6 s would give 5 s.
    const Picos text = (ref.link.at(measure::kTextStart - 1).end + ref.figures.lastByte) / 2;
    const Case cases[] = {{0, 2 * kSecond}, {35, text}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "IRQ " << c.irq);
        vboard::BoardSettings settings;
        settings.faults.strayIrqAt = c.at;
        settings.faults.strayIrq = c.irq;
        auto board = systest::boot(settings);

        const auto outcome = board->run();
        // A fatal failure here ends the whole test, so a broken first case also skips the second.
        ASSERT_EQ(outcome.stop, Stop::Fault) << outcome.what;
        EXPECT_GE(outcome.time, c.at);
        // The device entries are weak aliases of one handler, which is the name to show.
        EXPECT_EQ(board->where(), "Default_Handler");
        // Device interrupts are numbered after the 16 system exceptions, so IRQ 35 is exception
        // 51.
        EXPECT_EQ(board->machine().activeException(), vboard::exc::kFirstIrq + c.irq);
        // The stop is reported as a fault although the core recorded none: waiting in the default
        // handler is enough.
        EXPECT_TRUE(board->machine().faults().empty());

        const size_t sent = board->link().bytes().size();
        EXPECT_LT(sent, demoBytes());
        expectDemoBytes(*board, sent);
        // The margin leaves room for a byte already under way when the interrupt hits.
        EXPECT_LT(*board->link().lastByteTime(), c.at + 1 * kMs);

        vboard::RunOptions onward;
        onward.until = board->clock().picos() + 100 * kMs;
        onward.stopOnIdle = false;
        EXPECT_EQ(board->run(onward).stop, Stop::TimeReached);
        EXPECT_EQ(board->link().bytes().size(), sent) << "the link stops growing";
        // Comparing addresses rather than names accepts whichever alias is reported for the shared
        // handler.
        EXPECT_EQ(board->symbol(board->where()), board->symbol("Default_Handler"));
        std::printf("[figure] stray IRQ %d at %.1f ms: %s after %zu bytes\n", c.irq, ms(c.at), outcome.what.c_str(),
                    sent);
    }
}

}  // namespace
