// SPI1's busy flag stuck after one frame of the demo: the first byte, a data byte of the
// clear and the last byte. Each scenario is one run, checked whole: the stuck transfer
// times out once, hspi1 is left usable, and the rest of the start-up follows unchanged.
#include <fmt/core.h>

#include <algorithm>
#include <future>
#include <map>
#include <ostream>
#include <string>

#include "Measurements.h"
#include "SystemFixture.h"

namespace {

using vboard::Picos;
using vboard::Stop;

size_t streamBytes() { return reference::committed().figures.bytes; }

struct StuckCase {
    const char* name;
    uint64_t frame;  // 1-based; 0 for the last of the reference's
    uint64_t resolved() const { return frame ? frame : streamBytes(); }
};

void PrintTo(const StuckCase& c, std::ostream* os) {
    *os << c.name;
    if (c.frame) *os << " (frame " << c.frame << ")";
}

// A data byte in the middle of page 5 of the clear.
constexpr uint64_t kClearDataFrame =
    measure::kClearStart + 5 * measure::kPageClearBytes + measure::kPositionCommands + 30 + 1;

const StuckCase kCases[] = {
    {"FirstByte", 1},
    {"ClearDataByte", kClearDataFrame},
    {"LastByte", 0},
};

// Each case's run, started side by side with those of the other cases that this process
// will run: each waits out the 5 s time-out polling SPI1.
const measure::StuckFrameRun& stuckRun(uint64_t frame) {
    static std::map<uint64_t, std::shared_future<measure::StuckFrameRun>> runs;
    const auto start = [](uint64_t f) {
        if (!runs.count(f))
            runs[f] = std::async(std::launch::async, measure::runStuckFrame, systest::imagePath("firmware.elf"), f,
                                 streamBytes());
    };
    if (runs.empty()) {
        const auto* unit = ::testing::UnitTest::GetInstance();
        for (int i = 0; i < unit->total_test_suite_count(); ++i) {
            const auto* suite = unit->GetTestSuite(i);
            if (!std::string(suite->name()).ends_with("SpiBsyStuck")) continue;
            for (int j = 0; j < suite->total_test_count(); ++j) {
                const std::string name = suite->GetTestInfo(j)->name();
                for (const auto& c : kCases)
                    if (suite->GetTestInfo(j)->should_run() && name.ends_with(std::string("/") + c.name))
                        start(c.resolved());
            }
        }
    }
    start(frame);
    return runs.at(frame).get();
}

class SpiBsyStuck : public ::testing::TestWithParam<StuckCase> {};

TEST_P(SpiBsyStuck, TransferTimesOutOnceAndTheStartUpGoesOnUnchanged) {
    const uint64_t frame = GetParam().resolved();
    const auto& run = stuckRun(frame);
    vboard::Board& board = *run.board;
    ASSERT_TRUE(run.problem.empty()) << run.problem;
    const auto expected = measure::streamOf(reference::committed().link);

    // The stuck frame's doSPI: the byte goes out, the wait for BSY gives up, the delay follows.
    ASSERT_TRUE(run.stuck.has_value());
    const auto& stuck = *run.stuck;
    EXPECT_EQ(stuck.bytesBefore, frame - 1);
    EXPECT_EQ(stuck.argument, expected[frame - 1].value);
    EXPECT_TRUE(measure::stuckTransfer().holds(stuck.duration()))
        << "doSPI took " << measure::show(stuck.duration()) << ", want " << measure::show(measure::stuckTransfer());
    EXPECT_EQ(run.transmitResult, measure::kHalError);
    EXPECT_EQ(run.state, measure::kSpiStateReady);
    EXPECT_EQ(run.lock, measure::kUnlocked);
    EXPECT_EQ(run.errorCode, measure::kSpiErrorFlag);

    // The next byte goes out as usual and clears the error.
    if (frame < streamBytes()) {
        ASSERT_TRUE(run.next.has_value());
        EXPECT_EQ(run.next->bytesBefore, frame);
        EXPECT_EQ(run.next->argument, expected[frame].value);
        EXPECT_TRUE(measure::backToBack(1).holds(run.next->duration()))
            << "next doSPI took " << measure::show(run.next->duration());
        EXPECT_EQ(run.nextErrorCode, 0u);
    }

    // Nothing lost or reordered: the same stream and screen as the demo, only later.
    ASSERT_TRUE(run.end.has_value());
    EXPECT_EQ(run.end->stop, Stop::Idle) << run.end->what;
    EXPECT_EQ(board.where(), "main");
    const auto actual = measure::streamOf(board.link().bytes());
    const auto diff = reference::firstDifference(expected, actual);
    EXPECT_FALSE(diff.has_value()) << "streams differ from byte " << *diff << " on";
    vboard::Board& demo = systest::demo();
    EXPECT_EQ(board.screen(), demo.screen()) << vboard::diffText(demo.screen(), board.screen());

    const measure::Span shift = measure::stuckShift();
    const auto& late = board.link().bytes();
    const auto& usual = demo.link().bytes();
    ASSERT_EQ(late.size(), usual.size());
    for (size_t i = 0; i < late.size(); ++i) {
        if (i < frame) {
            ASSERT_EQ(late[i].startPicos, usual[i].startPicos) << "byte " << i << " before the stuck one moved";
        } else {
            const Picos d = late[i].startPicos - usual[i].startPicos;
            ASSERT_TRUE(shift.holds(d)) << "byte " << i << " " << measure::show(d) << " late, want "
                                        << measure::show(shift);
        }
    }
    const Picos idleShift = run.end->time - demo.clock().picos();
    EXPECT_TRUE(shift.holds(idleShift)) << "idle " << measure::show(idleShift) << " later than the demo's, want "
                                        << measure::show(shift);
}

INSTANTIATE_TEST_SUITE_P(Frames, SpiBsyStuck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

}  // namespace
