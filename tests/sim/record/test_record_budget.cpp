// One budget for every record of a board: what each keeps is charged there, each keeps
// a prefix of what it saw, and all of them see and pass on everything.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Board.h"
#include "record/RecordBudget.h"

namespace vboard {
namespace {

TEST(RecordBudget, TakesWholeEventsUntilOneDoesNotFitThenNothing) {
    RecordBudget budget;
    int full = 0;
    budget.setLimit(100, [&] { ++full; });
    EXPECT_TRUE(budget.take(60));
    EXPECT_TRUE(budget.take(40)) << "exactly to the limit";
    EXPECT_FALSE(budget.take(1));
    EXPECT_FALSE(budget.take(0)) << "once full, nothing: every record stays a prefix";
    EXPECT_EQ(budget.used(), 100U);
    EXPECT_TRUE(budget.full());
    EXPECT_EQ(full, 1);
    budget.give(60);
    EXPECT_FALSE(budget.full());
    EXPECT_TRUE(budget.take(50));
    EXPECT_EQ(budget.used(), 90U);

    RecordBudget huge;
    huge.setLimit(UINT64_MAX - 10);
    EXPECT_TRUE(huge.take(UINT64_MAX - 20));
    EXPECT_FALSE(huge.take(20)) << "no wrap-around past the limit";
}

// Events of each record of a board, one at a time, on the board's clock.
struct Feed {
    Board board;
    Cycles at = 1000;

    void line() {
        board.clock().advanceTo(at += 100);
        board.link().lineChanged(Line::CS, board.link().level(Line::CS) ? false : true, at);
    }
    void byte() {
        board.clock().advanceTo(at += 100);
        board.link().byteSent(0x55, at - 16, at, 4000000, false, false);
    }
    void uart() {
        UartFrame f;
        f.value = 'u';
        f.brr = 69;
        f.pclkHz = 8000000;
        f.start = at;
        board.clock().advanceTo(f.end = at += 700);
        board.uartRecord(2).frameSent(f);
    }
    void itm() {
        ItmPacket p;
        p.value = 'i';
        board.clock().advanceTo(p.when = at += 100);
        board.itmRecord().written(p);
    }
    size_t kept() {
        return board.link().lines().size() + board.link().bytes().size() + board.uartRecord(2).frames().size() +
               board.itmRecord().writes().size();
    }
};

TEST(RecordBudget, EveryRecordOfABoardDrawsFromTheSameBudget) {
    struct Case {
        const char* name;
        std::function<void(Feed&)> event;
        size_t size;
    };
    const std::vector<Case> cases = {
        {"a line change", [](Feed& f) { f.line(); }, sizeof(LineEvent)},
        {"a link byte", [](Feed& f) { f.byte(); }, sizeof(ByteEvent)},
        {"a USART frame", [](Feed& f) { f.uart(); }, sizeof(UartRecord)},
        {"an ITM write", [](Feed& f) { f.itm(); }, sizeof(ItmRecord)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feed f;
        c.event(f);
        EXPECT_EQ(f.board.records().used(), c.size) << "charged to the board's budget";
    }

    // The link fills most of it; then every record stops keeping, and none keeps a hole.
    Feed f;
    int full = 0;
    f.board.records().setLimit(4 * sizeof(ByteEvent) + sizeof(UartRecord) + sizeof(LineEvent), [&] { ++full; });
    for (int i = 0; i < 4; ++i) f.byte();
    f.uart();
    EXPECT_EQ(full, 0);
    f.itm();  // does not fit in what is left
    EXPECT_EQ(full, 1);
    f.line();  // would fit, but the budget is spent
    f.uart();
    f.byte();
    f.itm();
    EXPECT_EQ(full, 1) << "told once";
    EXPECT_EQ(f.kept(), 5U);
    EXPECT_TRUE(f.board.itmRecord().writes().empty());
    EXPECT_TRUE(f.board.itmRecord().full());
    EXPECT_TRUE(f.board.uartRecord(2).full());
    EXPECT_TRUE(f.board.link().full());
    EXPECT_FALSE(f.board.uartRecord(1).full()) << "a port that saw nothing left nothing out";
    // Everything is still counted.
    EXPECT_EQ(f.board.link().totals().bytes, 5U);
    EXPECT_EQ(f.board.link().totals().lines, 1U);
    EXPECT_EQ(f.board.uartRecord(2).totals().frames, 2U);
    EXPECT_EQ(f.board.uartRecord(2).totals().last->endPicos, f.board.clock().picosAt(f.at - 200));
    EXPECT_EQ(f.board.itmRecord().totals().writes, 2U);
    EXPECT_EQ(f.board.itmRecord().ports(), std::vector<int>{0});
}

// Every frame and write reaches the sinks, kept or not.
TEST(RecordBudget, SinksSeeWhatTheRecordsNoLongerKeep) {
    struct Frames : UartSink {
        size_t n = 0;
        void frame(const UartRecord&) override { ++n; }
    } frames;
    struct Writes : ItmSink {
        size_t n = 0;
        void written(const ItmRecord&) override { ++n; }
    } writes;
    Feed f;
    f.board.records().setLimit(0);
    f.board.uartRecord(2).addSink(frames);
    f.board.itmRecord().addSink(writes);
    for (int i = 0; i < 3; ++i) {
        f.uart();
        f.itm();
    }
    EXPECT_EQ(frames.n, 3U);
    EXPECT_EQ(writes.n, 3U);
    EXPECT_EQ(f.kept(), 0U);
    f.board.uartRecord(2).removeSink(frames);
    f.uart();
    EXPECT_EQ(frames.n, 3U);
}

}  // namespace
}  // namespace vboard
