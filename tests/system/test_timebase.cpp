// The platform's timebase called on the test image once the demo start-up has idled, so
// that the tick runs at 1 ms: how many increments and how much device time HAL_Delay
// takes, its "wait for ever" value and the wrap of the tick count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "SystemFixture.h"

namespace {

using namespace vboard;
using systest::kMs;
using systest::kUs;

constexpr uint32_t kMaxDelay = 0xFFFFFFFFU;

class Timebase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        board_ = systest::boot({}, "firmware-test.elf").release();
        idled_ = board_->run().stop == Stop::Idle;
    }
    static void TearDownTestSuite() {
        delete board_;
        board_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(idled_);
        ASSERT_EQ(board_->read32("SystemCoreClock"), 72000000U);
        uwTick_ = board_->symbol("uwTick");
    }

    uint32_t tick() { return board_->read32(uwTick_); }
    void setTick(uint32_t value) { board_->write32(uwTick_, value); }
    Picos now() { return board_->clock().picos(); }
    // Returns just after a tick increment.
    void alignToTick() { board_->call("HAL_Delay", {0}); }
    // Lets the idle loop run for `span` of device time.
    void idleFor(Picos span) {
        RunOptions o;
        o.until = now() + span;
        o.stopOnIdle = false;
        ASSERT_EQ(board_->run(o).stop, Stop::TimeReached);
    }

    struct Measured {
        uint32_t increments;
        Picos duration;
    };
    Measured delay(uint32_t ms) {
        const uint32_t t0 = tick();
        const Picos start = now();
        board_->call("HAL_Delay", {ms});
        return {tick() - t0, now() - start};
    }

    static Board* board_;
    static bool idled_;
    uint32_t uwTick_ = 0;
};

Board* Timebase::board_ = nullptr;
bool Timebase::idled_ = false;

// HAL_Delay(n) waits for n + 1 increments: more than n ms, at most n + 1 ms, whatever the
// phase of the tick at the call.
TEST_F(Timebase, DelayWaitsOneIncrementMoreThanAsked) {
    struct Case {
        uint32_t ms;
        Picos sinceTick;  // when the call comes after the last increment
    };
    for (const Case c : {Case{0, 5 * kUs}, Case{0, 995 * kUs}, Case{1, 5 * kUs}, Case{1, 995 * kUs},
                         Case{5, 5 * kUs}, Case{5, 995 * kUs}}) {
        SCOPED_TRACE(testing::Message() << "HAL_Delay(" << c.ms << ") " << c.sinceTick / kUs << " us after a tick");
        alignToTick();
        idleFor(c.sinceTick);
        const Measured m = delay(c.ms);
        EXPECT_EQ(m.increments, c.ms + 1);
        EXPECT_GT(m.duration, c.ms * kMs);
        EXPECT_LE(m.duration, (c.ms + 1) * kMs);
        // The wait ends at the increment, a full tick period after the one before.
        EXPECT_NEAR(static_cast<double>(m.duration), static_cast<double>((c.ms + 1) * kMs - c.sinceTick),
                    static_cast<double>(2 * kUs));
        std::printf("[ figure ] HAL_Delay(%u) %3llu us after a tick: %u increments, %.4f ms\n", c.ms,
                    static_cast<unsigned long long>(c.sinceTick / kUs), m.increments,
                    static_cast<double>(m.duration) / kMs);
    }
}

// The maximum waits for the count to advance by exactly 0xFFFFFFFF: the count is moved
// near that point from the test while the delay waits, instead of waiting 49 days.
TEST_F(Timebase, MaximumDelayAddsNoExtraTick) {
    alignToTick();
    const uint32_t start = tick();
    const Picos calledAt = now();
    const Picos moveAt = calledAt + kMs / 2;
    // Three increments short of the end, where the difference wraps past zero if one more
    // were added.
    const uint32_t moved = start + kMaxDelay - 3;
    Clock& clock = board_->clock();
    const Clock::EventId move = clock.schedule(clock.cyclesAfter(kMs / 2),
                                               [this, moved](Cycles) { setTick(moved); });
    board_->call("HAL_Delay", {kMaxDelay});
    clock.cancel(move);
    const Picos returnedAt = now();

    EXPECT_GT(returnedAt, moveAt);  // still waiting when the count was moved
    EXPECT_EQ(tick() - start, kMaxDelay);
    // Three increments after the move, the first of them half a tick after it.
    EXPECT_NEAR(static_cast<double>(returnedAt - moveAt), static_cast<double>(2 * kMs + kMs / 2),
                static_cast<double>(2 * kUs));
    std::printf("[ figure ] HAL_Delay(0xFFFFFFFF) with the count moved 3 short of the end: returned %.4f ms later\n",
                static_cast<double>(returnedAt - moveAt) / kMs);
}

// Five increments across 0xFFFFFFFF -> 0 take as long as five anywhere else.
TEST_F(Timebase, DelayAcrossTheWrapOfTheTickCountLastsItsNormalLength) {
    alignToTick();
    idleFor(kMs / 2);
    const Measured normal = delay(5);
    ASSERT_EQ(normal.increments, 6U);

    for (const uint32_t startTick : {0xFFFFFFFAU, 0xFFFFFFFDU, 0xFFFFFFFFU}) {
        SCOPED_TRACE(testing::Message() << "from 0x" << std::hex << startTick);
        alignToTick();
        idleFor(kMs / 2);
        setTick(startTick);
        const Measured wrapped = delay(5);
        EXPECT_EQ(wrapped.increments, 6U);
        EXPECT_EQ(tick(), startTick + 6U);
        EXPECT_NEAR(static_cast<double>(wrapped.duration), static_cast<double>(normal.duration),
                    static_cast<double>(2 * kUs));
        std::printf("[ figure ] HAL_Delay(5) from uwTick 0x%08X: %.4f ms (elsewhere %.4f ms)\n", startTick,
                    static_cast<double>(wrapped.duration) / kMs, static_cast<double>(normal.duration) / kMs);
    }
}

}  // namespace
