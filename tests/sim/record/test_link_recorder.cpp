// The link record: line history and frames with their times and line levels.
#include <gtest/gtest.h>

#include <vector>

#include "record/LinkRecorder.h"
#include "record/LinkLog.h"
#include "record/VcdWriter.h"

#include <sstream>

namespace vboard {
namespace {

// Fixture tying a recorder to a clock that the tests move by hand. Each event is stamped with the
// cycle the test passes in, and the helpers first bring the clock up to it, so the tests pass
// times in rising order. Untouched, the lines start with A0 low and CS and RST high.
class LinkRecorderTest : public ::testing::Test {
protected:
    void line(Cycles at, Line l, bool level) {
        clock.advanceTo(at);
        rec.lineChanged(l, level, at);
    }
    // A frame lasts 16 cycles from `at`: at 8 MHz that is 2 us, the time of eight bits at the 4
    // MHz SCK passed along. The clock is moved to the frame's end before the byte is reported, as
    // a byte is known only once it is complete.
    void frame(Cycles at, uint8_t v) {
        clock.advanceTo(at + 16);
        rec.byteSent(v, at, at + 16, 4000000, false, false);
    }

    Clock clock{8000000};  // 125 ns per cycle until a test changes it
    LinkRecorder rec{clock};
};

TEST_F(LinkRecorderTest, FramesCarryTheLinesAsTheyStoodAndTheirTimes) {
    line(100, Line::RST, false);
    line(200, Line::RST, true);
    line(300, Line::CS, false);
    frame(400, 0xAF);
    line(500, Line::A0, true);
    frame(600, 0x7C);
    line(700, Line::CS, true);
    // CS is high here, yet the frame is still kept. A0 alone sorts commands from data, so with A0
    // high since cycle 500 this one counts as data.
    frame(800, 0x01);

    ASSERT_EQ(rec.bytes().size(), 3u);
    const ByteEvent& first = rec.bytes()[0];
    EXPECT_EQ(first.value, 0xAF);
    EXPECT_FALSE(first.a0);
    EXPECT_FALSE(first.cs);
    EXPECT_TRUE(first.rst);
    EXPECT_EQ(first.start, 400u);
    EXPECT_EQ(first.end, 416u);
    EXPECT_EQ(first.startPicos, 400u * 125000u);
    EXPECT_EQ(first.endPicos, 416u * 125000u);
    EXPECT_EQ(first.sckHz, 4000000u);
    EXPECT_TRUE(rec.bytes()[1].a0);
    EXPECT_TRUE(rec.bytes()[2].cs);

    EXPECT_EQ(valuesOf(rec.commands()), (std::vector<uint8_t>{0xAF}));
    EXPECT_EQ(valuesOf(rec.data()), (std::vector<uint8_t>{0x7C, 0x01}));
    EXPECT_EQ(rec.commandCount(), 1u);
    EXPECT_EQ(rec.dataCount(), 2u);
    EXPECT_EQ(rec.firstByteTime(), 400u * 125000u);
    // The last byte's time is its end, 800 + 16 cycles, while the first byte's time is its start.
    EXPECT_EQ(rec.lastByteTime(), 816u * 125000u);
}

// Five calls leave three events: A0 up at 20, CS down at 40 and A0 down at 50. The calls at 10 and
// 30 repeat the level already held and add nothing.
TEST_F(LinkRecorderTest, LineHistoryKeepsChangesOnly) {
    line(10, Line::A0, false);  // already low
    line(20, Line::A0, true);
    line(30, Line::A0, true);
    line(40, Line::CS, false);
    line(50, Line::A0, false);
    ASSERT_EQ(rec.lines().size(), 3u);
    EXPECT_EQ(rec.lines(Line::A0).size(), 2u);
    EXPECT_EQ(rec.lines()[0].cycles, 20u);
    EXPECT_EQ(rec.lines()[1].line, Line::CS);

    // A change counts from its own cycle on: A0 is low at 19 and high at 20. Before a line's first
    // change the initial level answers, as for CS at 39, and RST, which has no event, stays high
    // throughout.
    const struct {
        Line line;
        Cycles at;
        bool level;
    } cases[] = {
        {Line::A0, 0, false},  {Line::A0, 19, false}, {Line::A0, 20, true},  {Line::A0, 49, true},
        {Line::A0, 50, false}, {Line::CS, 39, true},  {Line::CS, 40, false}, {Line::RST, 50, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rec.levelAt(c.line, c.at), c.level) << static_cast<int>(c.line) << "@" << c.at;
    EXPECT_FALSE(rec.level(Line::A0));
    EXPECT_FALSE(rec.level(Line::CS));
}

// Time must add up piecewise over the clock rates: 80 cycles at 8 MHz give 10 us, then 72 cycles
// at 72 MHz add 1 us and 720 add 10 us, hence 11 us and 20 us. Converting the whole count at the
// current rate would move the earlier events.
TEST_F(LinkRecorderTest, TimesFollowClockChanges) {
    line(8, Line::RST, false);  // 1 us at 8 MHz
    clock.advanceTo(80);        // 10 us
    clock.setHclkHz(72000000);
    line(80 + 72, Line::RST, true);  // 1 us later at 72 MHz
    frame(80 + 720, 0xA2);
    EXPECT_EQ(rec.lines()[0].picos, 1000000u);
    EXPECT_EQ(rec.lines()[1].picos, 11000000u);
    EXPECT_EQ(rec.bytes()[0].startPicos, 20000000u);
}

TEST_F(LinkRecorderTest, EmptyAndCleared) {
    EXPECT_FALSE(rec.firstByteTime());
    EXPECT_FALSE(rec.lastByteTime());
    line(10, Line::CS, false);
    frame(20, 0x40);
    rec.clear();
    EXPECT_TRUE(rec.bytes().empty());
    EXPECT_TRUE(rec.lines().empty());
    EXPECT_FALSE(rec.initial().cs);  // the record starts again from the levels now
    // CS fell at cycle 10, but clearing makes its low level the new starting point, so even cycle
    // 0 now reads low.
    EXPECT_FALSE(rec.levelAt(Line::CS, 0));
}

TEST(LinkRecorderLevels, InitialLevelsAreASetting) {
    Clock clock;
    LinkRecorder rec{clock, {.rst = false, .a0 = true, .cs = false}};
    EXPECT_FALSE(rec.level(Line::RST));
    EXPECT_TRUE(rec.levelAt(Line::A0, 1000));
    clock.advanceTo(10);
    rec.byteSent(0x00, 10, 20, 1000000, false, false);
    EXPECT_FALSE(rec.bytes()[0].rst);
    EXPECT_TRUE(rec.bytes()[0].a0);
}

// Keeps everything the sinks were given, in the order they were given it.
struct Collect : LinkSink {
    std::vector<LineEvent> lines;
    std::vector<ByteEvent> bytes;
    void line(const LineEvent& e) override { lines.push_back(e); }
    void byte(const ByteEvent& b) override { bytes.push_back(b); }
};

TEST_F(LinkRecorderTest, ALimitStopsKeepingButNotCountingOrPassingOn) {
    Collect sink;
    rec.addSink(sink);
    int full = 0;
    // Room for exactly one line event and three frames, which the first calls below use up. The
    // callback counts how often the limit is announced.
    rec.budget().setLimit(3 * sizeof(ByteEvent) + sizeof(LineEvent), [&] { ++full; });
    line(100, Line::CS, false);
    for (int i = 0; i < 6; ++i) frame(200 + 20 * i, static_cast<uint8_t>(i));
    line(400, Line::A0, true);
    frame(420, 0x55);

    EXPECT_EQ(full, 1);
    EXPECT_TRUE(rec.full());
    // Whole events up to the cap, in order: the line and the first three frames.
    ASSERT_EQ(rec.bytes().size(), 3U);
    EXPECT_EQ(valuesOf(rec.bytes()), (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(rec.lines().size(), 1U);
    EXPECT_EQ(rec.totals().bytes, 7U);
    // The six frames sent with A0 low; the seventh, at 420, is data.
    EXPECT_EQ(rec.totals().commands, 6U);
    EXPECT_EQ(rec.totals().lines, 2U);
    EXPECT_EQ(rec.totals().firstByteStart, 200U * 125000U);
    EXPECT_EQ(rec.totals().lastByteEnd, 436U * 125000U);
    EXPECT_EQ(sink.bytes.size(), 7U);
    EXPECT_EQ(sink.lines.size(), 2U);
    // The rise of A0 at 400 was not kept in the record, yet the level is still tracked, so the
    // later frame carries it.
    EXPECT_TRUE(sink.bytes.back().a0);

    rec.clear();
    EXPECT_FALSE(rec.full());
    EXPECT_EQ(rec.totals().bytes, 0U);
    // Clearing gives the room back, so this frame is kept again, and the callback is not called a
    // second time.
    frame(500, 0x77);
    EXPECT_EQ(rec.bytes().size(), 1U);
    EXPECT_EQ(full, 1);
}

// The writers fed live, as the link delivers (a line changing during a frame comes
// before that frame), write what they write from the finished record.
TEST_F(LinkRecorderTest, StreamedLogAndDumpMatchTheOnesWrittenFromTheRecord) {
    std::ostringstream liveLog, liveVcd;
    LinkLogStream log(liveLog);
    // The dump needs the starting levels up front, so they are taken before the first line change.
    VcdStream vcd(liveVcd, rec.initial());
    rec.addSink(log);
    rec.addSink(vcd);
    line(100, Line::RST, false);
    line(150, Line::RST, true);
    line(200, Line::CS, false);
    frame(300, 0x81);        // electronic volume, value next...
    line(320, Line::CS, true);
    frame(330, 0x12);        // ...but this one is ignored: CS high
    line(350, Line::CS, false);
    frame(360, 0x20);        // the value
    frame(376, 0xB3);        // back to back
    clock.advanceTo(400);
    rec.lineChanged(Line::A0, true, 400);
    // Stamped 4 cycles ahead of the clock and reported before the frame that spans it, which
    // starts at 400 and is delivered only at 416.
    rec.lineChanged(Line::CS, true, 404);  // inside the next frame
    clock.advanceTo(416);
    rec.byteSent(0x7C, 400, 416, 4000000, false, false);
    line(500, Line::CS, false);
    line(505, Line::A0, false);
    frame(510, 0x81);        // waits for a value that never comes
    line(600, Line::RST, false);
    frame(700, 0xFF);
    // Both streams are locals and are destroyed before the fixture's recorder, so they are
    // detached while they still exist.
    rec.removeSink(log);
    rec.removeSink(vcd);
    log.finish();
    vcd.finish();

    std::ostringstream batchLog, batchVcd;
    writeLinkLog(rec, batchLog);
    writeVcd(rec, batchVcd);
    EXPECT_EQ(liveLog.str(), batchLog.str());
    EXPECT_EQ(liveVcd.str(), batchVcd.str());
    // 0x20 is 32: the value is taken from the frame at 360, and the 0x12 sent in between with CS
    // high is passed over.
    EXPECT_NE(liveLog.str().find("electronic volume 32"), std::string::npos) << liveLog.str();
    // The 0xFF at 700 comes after RST fell at 600, so it does not serve as the value for the 0x81
    // at 510.
    EXPECT_NE(liveLog.str().find("electronic volume (value missing)"), std::string::npos) << liveLog.str();
}

}  // namespace
}  // namespace vboard
