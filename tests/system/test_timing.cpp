// Timing of the start-up on the device clock: every HAL_Delay of the real image timed from
// its entry to its return, and the durations of the link's phases against the delays
// that the system promises for them.
#include <fmt/core.h>

#include <optional>
#include <vector>

#include "Measurements.h"
#include "SystemFixture.h"

namespace {

using measure::kStreamBytes;
using measure::Span;
using vboard::Picos;
using vboard::Stop;

const measure::StartUpTrace& trace() {
    static const measure::StartUpTrace t = measure::traceStartUp(systest::imagePath("firmware.elf"));
    return t;
}

void expectTraceComplete(const measure::StartUpTrace& t) {
    ASSERT_TRUE(t.problem.empty()) << t.problem << " (after " << t.delays.size() << " delays)";
    ASSERT_TRUE(t.end.has_value());
    ASSERT_EQ(t.end->stop, Stop::Idle);
    ASSERT_EQ(t.board->where(), "main");
    ASSERT_EQ(t.delays.size(), measure::kDelayCalls) << "HAL_Delay calls from the end of the SPI set-up to idle";
}

TEST(DelayTiming, EveryDelayIsOfOneTickAndLastsMoreThanOneAtMostTwo) {
    const auto& t = trace();
    ASSERT_NO_FATAL_FAILURE(expectTraceComplete(t));
    // Up to two ticks, plus the code's own time from the tick that ends the wait to the
    // return: a delay entered just after a tick (right after the one before it) sees the
    // tick interrupt's 12 + 10 cycles and its loop's last round on top of two ticks.
    Span bound = measure::delays(1);
    bound.hi += measure::kCodeSlack;
    size_t wrong = 0;
    for (size_t i = 0; i < t.delays.size(); ++i) {
        const auto& d = t.delays[i];
        const bool ok = d.argument == 1 && bound.holds(d.duration());
        if (!ok && ++wrong <= 5)
            ADD_FAILURE() << fmt::format("delay {} at {}: HAL_Delay({}) took {}, want {}", i, measure::show(d.entry),
                                         d.argument, measure::show(d.duration()), measure::show(bound));
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(DelayTiming, StartUpFramesEveryByteWithItsDelays) {
    const auto& t = trace();
    ASSERT_NO_FATAL_FAILURE(expectTraceComplete(t));
    ASSERT_EQ(t.board->link().bytes().size(), kStreamBytes);
    ASSERT_GT(t.spiInitReturn, t.clockConfigReturn);

    // Delays between byte k - 1 and byte k, k = 0 before the first and 1,433 after the last.
    std::vector<int> expected(kStreamBytes + 1, measure::kDelaysPerFramedByte);
    expected[0] = measure::kDelaysBeforeFirstByte;
    for (size_t k = 1; k < measure::kInitBytes; ++k) expected[k] = measure::kInitGapDelays[k - 1];
    expected[kStreamBytes] = 1;  // the last byte's own

    std::vector<int> actual(kStreamBytes + 1, 0);
    for (const auto& d : t.delays) {
        ASSERT_LE(d.bytesBefore, kStreamBytes);
        ++actual[d.bytesBefore];
    }
    for (size_t k = 0; k <= kStreamBytes; ++k)
        ASSERT_EQ(actual[k], expected[k]) << "HAL_Delay calls before byte " << k;
}

TEST(LinkTiming, FramedByteTakesTwoDelaysBackToBack) {
    const auto gaps = measure::clearDataGaps(systest::demo().link());
    ASSERT_TRUE(gaps.has_value()) << "the demo's stream is incomplete";
    const Span want = measure::framedByteTime();
    EXPECT_EQ(gaps->count, measure::kPages * (measure::kRamColumns - 1u));
    EXPECT_TRUE(want.holds(gaps->min)) << "shortest " << measure::show(gaps->min) << ", want " << measure::show(want);
    EXPECT_TRUE(want.holds(gaps->max)) << "longest " << measure::show(gaps->max) << ", want " << measure::show(want);
}

TEST(LinkTiming, PhasesOfTheStartUpTakeTheirDelays) {
    const auto& t = trace();
    ASSERT_NO_FATAL_FAILURE(expectTraceComplete(t));
    const auto& demo = systest::demo().link();
    struct Phase {
        const char* name;
        std::optional<Picos> measured;
        Span want;
    };
    const Phase phases[] = {
        {"init sequence", measure::initSequenceDuration(t), measure::initSequenceTime()},
        {"lcdClr", measure::clearDuration(demo), measure::clearTime()},
        {"text", measure::textDuration(demo), measure::textTime()},
        {"screen after the clock set-up", measure::screenCompleteDuration(t), measure::screenCompleteTime()},
    };
    for (const auto& p : phases) {
        ASSERT_TRUE(p.measured.has_value()) << p.name << " not measured";
        EXPECT_TRUE(p.want.holds(*p.measured))
            << p.name << " took " << measure::show(*p.measured) << ", want " << measure::show(p.want);
    }
}

}  // namespace
