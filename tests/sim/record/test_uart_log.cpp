#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "record/UartLog.h"
#include "record/VcdWriter.h"

namespace vboard::test {
namespace {

// 8N1 frames at 115,200 baud on a 72 MHz bus, one after the other from `t0` cycles.
class UartRecordTest : public ::testing::Test {
protected:
    UartRecordTest() : clock(72000000U), record(clock, "USART2") {}

    // `gap` cycles of idle line before the first character.
    void send(const std::string& text, Cycles gap = 0) {
        for (char c : text) {
            sendFrame(UartFrame::Kind::Data, static_cast<uint8_t>(c), gap);
            gap = 0;
        }
    }
    // `bits` counts the parity bit too, so parity never lengthens the frame.
    void sendFrame(UartFrame::Kind kind, uint16_t value, Cycles gap = 0, uint8_t bits = 8, bool parity = false) {
        UartFrame f;
        f.kind = kind;
        f.value = value;
        f.bits = bits;
        f.parity = parity;
        f.brr = 625;
        f.pclkHz = 72000000;
        f.start = at + gap;
        // A data frame is a start bit, `bits` and a stop bit: (2 + 8) * 625 = 6,250 cycles. The
        // other kind lasts one bit time longer, 6,875 cycles for 8 bits.
        f.end = f.start + (kind == UartFrame::Kind::Data ? 2U + bits : 3U + bits) * 625;
        at = f.end;
        record.frameSent(f);
    }
    std::string log() const {
        std::ostringstream out;
        writeUartLog(record, out);
        return out.str();
    }

    // The clock is declared before the recorder because members are built in this order and the
    // recorder is given the clock.
    Clock clock;
    UartRecorder record;
    Cycles at = 7200;  // 100 us
};

// A frame is 6,250 cycles (86.8 us); times are those of each line's first start bit.
TEST_F(UartRecordTest, LogHasATimedLinePerTextLineWithControlBytesSpelledOut) {
    send("ok\r\n");
    // Four frames end at 7,200 + 25,000 = 32,200 cycles; the gap moves this start to 104,200,
    // which is 1.447222 ms. The CR here is spelled out because a break follows it, while the CR
    // before LF in the first line is dropped.
    send("a\\b\t\x7F\r", 72000);  // a millisecond later
    sendFrame(UartFrame::Kind::Break, 0);
    send("\n\n");
    sendFrame(UartFrame::Kind::Data, 0x1A5, 0, 9);
    // No line feed follows, yet the log still has to show this last line. It starts at 161,075
    // cycles, 2.2371527 ms, which is cut and not rounded to 2.237152.
    send("\xE9");
    EXPECT_EQ(log(),
              "    0.100000 ms  ok\n"
              "    1.447222 ms  a\\\\b\\x09\\x7F\\x0D<break>\n"
              "    2.150347 ms  \n"
              "    2.237152 ms  \\x{1A5}\\xE9\n");
}

TEST_F(UartRecordTest, FormatNamesSayDataBitsParityAndStopBits) {
    UartFrame f;
    EXPECT_EQ(formatName(f), "8N1");
    // With the default 8 bits, parity takes one of them, hence 7 data bits. `stopHalves` counts
    // half stop bits, so 3 reads as 1.5.
    f.parity = true;
    EXPECT_EQ(formatName(f), "7E1");
    f.odd = true;
    f.bits = 9;
    f.stopHalves = 3;
    EXPECT_EQ(formatName(f), "8O1.5");
    f.parity = false;
    f.stopHalves = 1;
    EXPECT_EQ(formatName(f), "9N0.5");
}

// Reads the TX wire back out of the VCD as a receiver would: a falling edge starts a
// frame, each bit is sampled in its middle.
std::string decodeTx(const std::string& vcd, const std::string& id, double bitPicos) {
    std::map<Picos, int> changes;
    // Starting at the end of the definitions keeps header lines from being read as value changes.
    std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
    std::string line;
    Picos t = 0;
    while (std::getline(in, line)) {
        if (line.size() > 1 && line[0] == '#') t = std::stoull(line.substr(1));
        if (line.size() == 1 + id.size() && line.substr(1) == id && (line[0] == '0' || line[0] == '1'))
            changes[t] = line[0] - '0';
    }
    auto levelAt = [&](double when) {
        // The level at a moment is set by the last change at or before it; ahead of the first
        // change the line counts as idle high.
        auto it = changes.upper_bound(static_cast<Picos>(when));
        return it == changes.begin() ? 1 : std::prev(it)->second;
    };
    std::string text;
    for (auto it = changes.begin(); it != changes.end();) {
        if (it->second != 0) {
            ++it;
            continue;
        }
        const double start = static_cast<double>(it->first);
        int c = 0;
        // Data goes least significant bit first, and bit k has its middle k + 1.5 bit times after
        // the falling edge, the start bit taking the first.
        for (int k = 0; k < 8; ++k) c |= levelAt(start + (k + 1.5) * bitPicos) << k;
        if (levelAt(start + 9.5 * bitPicos) != 1) c = -1;  // no stop bit: a break
        text += c < 0 ? std::string("<break>") : std::string(1, static_cast<char>(c));
        // Resuming from the middle of the stop bit skips the edges inside this frame but still
        // finds a start bit that follows at once.
        it = changes.lower_bound(static_cast<Picos>(start + 9.5 * bitPicos));
    }
    return text;
}

TEST_F(UartRecordTest, VcdCarriesTheTxWireOfEachActivePortAndNothingWithout) {
    // The explicit length 5 keeps the NUL, which would otherwise end the string. The expected text
    // has 13 characters: these 5, 7 for <break> and the final one.
    send(std::string("U\0\xFF" "hi", 5), 100);
    sendFrame(UartFrame::Kind::Break, 0);
    send("!");
    const LinkRecorder link(clock);
    std::ostringstream plain, none, with;
    writeVcd(link, plain);
    writeVcd(link, {}, none);
    writeVcd(link, {&record}, with);
    EXPECT_EQ(none.str(), plain.str());
    EXPECT_EQ(plain.str().find("uart"), std::string::npos);
    const std::string vcd = with.str();
    EXPECT_NE(vcd.find("$scope module uart $end\n$var wire 1 ' USART2_TX $end\n$upscope $end\n"), std::string::npos);
    EXPECT_EQ(decodeTx(vcd, "'", 625 * 1e12 / 72e6), std::string("U\0\xFF" "hi<break>!", 13));
}

// The log as the frames come is the log of the whole record, and needs nothing kept.
TEST_F(UartRecordTest, TheLogIsWrittenAsTheFramesComeEvenWhenNoneIsKept) {
    RecordBudget none;
    none.setLimit(0);
    UartRecorder unkept(clock, "USART2", &none);
    std::ostringstream streamed;
    UartLogStream stream(streamed);
    unkept.addSink(stream);
    const std::string text = "ok\r\nsecond line\r\nno end";
    for (char c : text) {
        UartFrame f;
        f.value = static_cast<uint8_t>(c);
        f.brr = 625;
        f.pclkHz = 72000000;
        f.start = at;
        f.end = at += 6250;
        record.frameSent(f);
        unkept.frameSent(f);
    }
    EXPECT_EQ(streamed.str(), "    0.100000 ms  ok\n    0.447222 ms  second line\n") << "two lines ended so far";
    stream.finish();
    EXPECT_EQ(streamed.str(), log());
    EXPECT_TRUE(unkept.frames().empty());
    EXPECT_EQ(unkept.totals().frames, text.size());
}

// A port that never sends LF is still written as it goes, a line of kMaxLine at a time,
// each stamped with its own first character.
TEST_F(UartRecordTest, ALineThatNeverEndsIsWrittenInPieces) {
    std::ostringstream out;
    UartLogStream stream(out);
    record.addSink(stream);
    const Picos first = clock.picosAt(at);
    send(std::string(TextLines::kMaxLine, 'a'));
    EXPECT_EQ(out.str(), "") << "the line may still end";
    const Picos next = clock.picosAt(at);
    send("bc");
    const std::string full = formatTextLine({first, std::string(TextLines::kMaxLine, 'a')}) + "\n";
    EXPECT_EQ(out.str(), full);
    stream.finish();
    EXPECT_EQ(out.str(), full + formatTextLine({next, "bc"}) + "\n");
}

}  // namespace
}  // namespace vboard::test
