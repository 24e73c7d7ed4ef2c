// Timing of the start-up on the device clock: every HAL_Delay of the real image timed from
// its entry to its return, and the durations of the link's phases against the delays
// that the system promises for them.
#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "Measurements.h"
#include "SystemFixture.h"

namespace {

using measure::Span;
using vboard::Picos;
using vboard::Stop;

// The run is traced once, on the first call, and shared by the tests of this process that need it.
// They only read it, and a trace that went wrong shows the same problem to each of them.
const measure::StartUpTrace& trace() {
    static const measure::StartUpTrace t = measure::traceStartUp(systest::imagePath("firmware.elf"));
    return t;
}

// An ASSERT here leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
// stop as well. The order matters: the end is dereferenced only once it is known to exist.
void expectTraceComplete(const measure::StartUpTrace& t) {
    ASSERT_TRUE(t.problem.empty()) << t.problem << " (after " << t.delays.size() << " delays)";
    ASSERT_TRUE(t.end.has_value());
    ASSERT_EQ(t.end->stop, Stop::Idle);
    ASSERT_EQ(t.board->where(), "main");
    ASSERT_EQ(t.delays.size(), measure::delayCalls(reference::committed().figures.bytes))
        << "HAL_Delay calls from the end of the SPI set-up to idle";
}

TEST(DelayTiming, EveryDelayIsOfOneTickAndLastsMoreThanOneAtMostTwo) {
    const auto& t = trace();
    ASSERT_NO_FATAL_FAILURE(expectTraceComplete(t));
    // Up to two ticks, plus HAL_Delay's own code as measured on the image.
    std::string problem;
    const auto code = measure::measureDelayCode(systest::imagePath("firmware.elf"), problem);
    ASSERT_TRUE(code.has_value()) << problem;
    // An interrupt costs at least its 12 cycles in and 10 out.
    EXPECT_GE(measure::cycles(code->tickInterrupt), 22U);
    EXPECT_GT(code->pollRound, 0U);
    const Span bound = measure::delayOneBound(*code);
    std::printf("[ figure ] HAL_Delay's own code: %s without a wait, %s a poll round, %s the tick interrupt\n",
                measure::showCode(code->noWait).c_str(), measure::showCode(code->pollRound).c_str(),
                measure::showCode(code->tickInterrupt).c_str());
    size_t wrong = 0;
    for (size_t i = 0; i < t.delays.size(); ++i) {
        const auto& d = t.delays[i];
        const bool ok = d.argument == 1 && bound.holds(d.duration());
        // The count goes up for every wrong delay, but only the first five are described: with
        // seven wrong ones, five messages appear and the check after the loop reports 7.
        if (!ok && ++wrong <= 5)
            ADD_FAILURE() << fmt::format("delay {} at {}: HAL_Delay({}) took {}, want {}", i, measure::show(d.entry),
                                         d.argument, measure::show(d.duration()), measure::show(bound));
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(DelayTiming, StartUpFramesEveryByteWithItsDelays) {
    const auto& t = trace();
    ASSERT_NO_FATAL_FAILURE(expectTraceComplete(t));
    const size_t streamBytes = reference::committed().figures.bytes;
    ASSERT_EQ(t.board->link().bytes().size(), streamBytes);
    ASSERT_GT(t.spiInitReturn, t.clockConfigReturn);

    // Delays between byte k - 1 and byte k, k = 0 before the first and streamBytes after
    // the last.
    std::vector<int> expected(streamBytes + 1, measure::kDelaysPerFramedByte);
    // Each slot starts with the count for a framed byte; the slots before the first byte, inside
    // the init sequence and after the last byte are then overwritten.
    expected[0] = measure::kDelaysBeforeFirstByte;
    // Entry k - 1 of the table is the gap before byte k, so byte 1 takes entry 0 and byte 0 has no
    // entry.
    for (size_t k = 1; k < measure::kInitBytes; ++k) expected[k] = measure::kInitGapDelays[k - 1];
    expected[streamBytes] = 1;  // the last byte's own

    std::vector<int> actual(streamBytes + 1, 0);
    for (const auto& d : t.delays) {
        // A delay entered after three bytes belongs to slot 3, between bytes 2 and 3. The largest
        // valid slot is streamBytes, and the check keeps the index inside the vector.
        ASSERT_LE(d.bytesBefore, streamBytes);
        ++actual[d.bytesBefore];
    }
    // Compared slot by slot, since a delay that slipped into a neighbouring gap would leave the
    // total checked above unchanged.
    for (size_t k = 0; k <= streamBytes; ++k)
        ASSERT_EQ(actual[k], expected[k]) << "HAL_Delay calls before byte " << k;
}

TEST(LinkTiming, FramedByteTakesTwoDelaysBackToBack) {
    const auto gaps = measure::clearDataGaps(reference::bytesOf(systest::demo().link().bytes()));
    ASSERT_TRUE(gaps.has_value()) << "the demo's stream is incomplete";
    const Span want = measure::framedByteTime();
    // Only gaps between neighbouring data bytes of one page count: 132 columns leave 131 gaps, so
    // 8 pages give 1048.
    EXPECT_EQ(gaps->count, measure::kPages * (measure::kRamColumns - 1u));
    // With the shortest and the longest gap both inside the span, all those between are too.
    EXPECT_TRUE(want.holds(gaps->min)) << "shortest " << measure::show(gaps->min) << ", want " << measure::show(want);
    EXPECT_TRUE(want.holds(gaps->max)) << "longest " << measure::show(gaps->max) << ", want " << measure::show(want);
}

TEST(LinkTiming, PhasesOfTheStartUpTakeTheirDelays) {
    const auto& t = trace();
    ASSERT_NO_FATAL_FAILURE(expectTraceComplete(t));
    const auto demo = reference::bytesOf(systest::demo().link().bytes());
    const size_t streamBytes = reference::committed().figures.bytes;
    struct Phase {
        const char* name;
        std::optional<Picos> measured;
        Span want;
    };
    // The clear and the text are timed from the demo's bytes alone; the other two phases take the
    // trace. The text's span depends on how many bytes follow kTextStart.
    const Phase phases[] = {
        {"init sequence", measure::initSequenceDuration(t), measure::initSequenceTime()},
        {"lcdClr", measure::clearDuration(demo), measure::clearTime()},
        {"text", measure::textDuration(demo), measure::textTime(streamBytes - measure::kTextStart)},
        {"screen after the clock set-up", measure::screenCompleteDuration(t), measure::screenCompleteTime(streamBytes)},
    };
    for (const auto& p : phases) {
        // A phase that could not be measured fails here by name, before its value is read.
        ASSERT_TRUE(p.measured.has_value()) << p.name << " not measured";
        EXPECT_TRUE(p.want.holds(*p.measured))
            << p.name << " took " << measure::show(*p.measured) << ", want " << measure::show(p.want);
    }
}

}  // namespace
