// The Clock's event queue: time order, same-cycle events in the order they were
// scheduled, cancels, and events that schedule or cancel others while the queue runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Clock.h"

namespace vboard::test {
namespace {

class ClockEvents : public ::testing::Test {
protected:
    Clock clock;
    std::string ran;  // the names of the events run, in order, each with its cycle

    Clock::EventId at(Cycles when, char name) {
        return clock.schedule(when, [this, name](Cycles c) { ran += name + std::to_string(c) + " "; });
    }
    void runTo(Cycles c) {
        clock.advanceTo(c);
        clock.runDue();
    }
};

TEST_F(ClockEvents, RunInTimeOrderAndSameCycleInSchedulingOrder) {
    // Scheduled out of order, with three on one cycle among the others.
    at(30, 'a');
    at(10, 'b');
    at(20, 'c');
    at(10, 'd');
    at(40, 'e');
    at(10, 'f');
    at(20, 'g');
    EXPECT_EQ(clock.nextEvent(), 10U);
    runTo(9);
    EXPECT_EQ(ran, "");
    runTo(20);
    EXPECT_EQ(ran, "b10 d10 f10 c20 g20 ");
    EXPECT_EQ(clock.nextEvent(), 30U);
    runTo(100);
    EXPECT_EQ(ran, "b10 d10 f10 c20 g20 a30 e40 ");
    EXPECT_EQ(clock.nextEvent(), Clock::kNever);
}

TEST_F(ClockEvents, CancelRemovesOnlyThatEventAndMovesTheNextOne) {
    const auto first = at(10, 'a');
    const auto twin = at(10, 'b');
    at(10, 'c');
    const auto last = at(50, 'd');
    clock.cancel(first);
    EXPECT_EQ(clock.nextEvent(), 10U);
    clock.cancel(twin);
    clock.cancel(twin);  // again: nothing left to cancel
    clock.cancel(12345);
    runTo(10);
    EXPECT_EQ(ran, "c10 ");
    EXPECT_EQ(clock.nextEvent(), 50U);
    clock.cancel(last);
    EXPECT_EQ(clock.nextEvent(), Clock::kNever);
    runTo(100);
    EXPECT_EQ(ran, "c10 ");
}

TEST_F(ClockEvents, EventsScheduledWhileRunningRunInTheSamePassWhenDue) {
    // An event that schedules one on its own cycle, one already past and one later:
    // the first two run in this pass (after the events already due on that cycle), the
    // third once its time comes.
    clock.schedule(10, [this](Cycles c) {
        ran += "x" + std::to_string(c) + " ";
        at(10, 'n');
        at(5, 'p');
        at(15, 'l');
    });
    at(10, 'y');
    runTo(12);
    EXPECT_EQ(ran, "x10 p5 y10 n10 ");
    runTo(15);
    EXPECT_EQ(ran, "x10 p5 y10 n10 l15 ");
}

TEST_F(ClockEvents, AnEventMayCancelAnotherOneDueOnTheSameCycle) {
    Clock::EventId victim = 0;
    clock.schedule(10, [&](Cycles) {
        ran += "k ";
        clock.cancel(victim);
    });
    victim = at(10, 'v');
    at(10, 'w');
    runTo(10);
    EXPECT_EQ(ran, "k w10 ");
}

TEST_F(ClockEvents, IdsStayDistinctAcrossManyEventsOnOneCycle) {
    // Many events pending at once, cancelled every other one: the rest run in order.
    std::vector<Clock::EventId> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(clock.schedule(7, [this, i](Cycles) { ran += std::to_string(i) + ","; }));
    for (size_t i = 0; i < ids.size(); i += 2) clock.cancel(ids[i]);
    runTo(7);
    std::string expected;
    for (int i = 1; i < 40; i += 2) expected += std::to_string(i) + ",";
    EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace vboard::test
