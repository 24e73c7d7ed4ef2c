// What the ITM's ports sent: the streams of bytes, and itm.log made from them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "record/ItmLog.h"

namespace vboard::test {
namespace {

// Writes at 72 MHz, each `gap` cycles after the one before.
class ItmRecordTest : public ::testing::Test {
protected:
    ItmRecordTest() : clock(72000000U), record(clock) {}

    void write(int port, uint32_t value, uint8_t size = 1, Cycles gap = 720) {
        at += gap;
        ItmPacket p;
        p.port = static_cast<uint8_t>(port);
        p.size = size;
        p.value = value;
        p.when = at;
        record.written(p);
    }
    void print(int port, const std::string& text) {
        for (char c : text) write(port, static_cast<uint8_t>(c));
    }
    std::string log() const {
        std::ostringstream out;
        writeItmLog(record, out);
        return out.str();
    }

    Clock clock;
    ItmRecorder record;
    Cycles at = 0;
};

// Each write is 10 us after the one before.
TEST_F(ItmRecordTest, OnePortLogsLikeAUsartWithTheTimeOfEachLinesFirstWrite) {
    print(0, "hi\r\n");
    write(0, 'o' | 'k' << 8, 2);                      // a halfword: 'o' first
    write(0, '!' | '\r' << 8 | '\n' << 16 | 'x' << 24, 4);  // a word ends the line
    write(0, '\r');                                   // a CR at the end, no LF yet
    EXPECT_EQ(log(),
              "    0.010000 ms  hi\n"
              "    0.050000 ms  ok!\n"
              "    0.060000 ms  x\\x0D\n");
    EXPECT_EQ(record.text(0), "hi\r\nok!\r\nx\r");
    EXPECT_EQ(record.ports(), std::vector<int>{0});
}

TEST_F(ItmRecordTest, SeveralPortsEachLineNamesItsPortInTimeOrder) {
    print(0, "bo");
    print(31, "x\n");
    print(0, "ot\n");
    print(2, "\\");
    EXPECT_EQ(record.ports(), (std::vector<int>{0, 2, 31}));
    EXPECT_EQ(log(),
              "    0.010000 ms  itm0| boot\n"
              "    0.030000 ms  itm31| x\n"
              "    0.080000 ms  itm2| \\\\\n");
    EXPECT_EQ(record.text(31), "x\n");
    EXPECT_EQ(decodeItm(record, 0).size(), 1U);
}

// Written as the writes come: a line goes out once no port's open line began before it,
// and names its port once a second port has talked, as on the terminal.
TEST_F(ItmRecordTest, TheStreamedLogKeepsTimeOrderAndNamesPortsFromTheSecondOn) {
    std::ostringstream out;
    ItmLogStream stream(out);
    record.addSink(stream);
    print(0, "alone\n");
    EXPECT_EQ(out.str(), "    0.010000 ms  alone\n") << "a lone port's line goes out as it ends";
    print(0, "lo");
    print(3, "b\n");
    EXPECT_EQ(out.str(), "    0.010000 ms  alone\n") << "port 3's line waits for port 0's, which began first";
    print(0, "ng\n");
    EXPECT_EQ(out.str(),
              "    0.010000 ms  alone\n"
              "    0.070000 ms  itm0| long\n"
              "    0.090000 ms  itm3| b\n");
    print(3, "open");
    stream.finish();
    EXPECT_EQ(out.str().substr(out.str().rfind('\n', out.str().size() - 2) + 1), "    0.140000 ms  itm3| open\n");
}

// A port whose line never ends holds the others' lines back only so far.
TEST_F(ItmRecordTest, AnOpenLineHoldsBackAtMostKMaxHeldLines) {
    std::ostringstream out;
    ItmLogStream stream(out);
    record.addSink(stream);
    print(1, "never ends");
    for (size_t i = 0; i < ItmLogStream::kMaxHeld + 5; ++i) write(2, '\n');
    size_t lines = 0;
    for (char c : out.str()) lines += c == '\n';
    EXPECT_EQ(lines, 5U);
    stream.finish();
    EXPECT_NE(out.str().find("itm1| never ends"), std::string::npos);
}

TEST_F(ItmRecordTest, NothingSentIsAnEmptyLog) {
    EXPECT_EQ(log(), "");
    EXPECT_TRUE(record.ports().empty());
}

}  // namespace
}  // namespace vboard::test
