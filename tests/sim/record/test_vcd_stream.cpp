// link.vcd as the run goes: the link's and the USARTs' changes merged in time order as
// the board reports them, the wires declared in the header, what is held bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "record/LinkRecorder.h"
#include "record/UartLog.h"
#include "record/VcdWriter.h"

namespace vboard {
namespace {

// The times of a dump's '#' lines, in the order written.
std::vector<Picos> timesOf(const std::string& vcd) {
    std::vector<Picos> out;
    std::istringstream in(vcd);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 1 && line[0] == '#') out.push_back(std::stoull(line.substr(1)));
    return out;
}

// Where two dumps part, with a few lines of each from there.
std::string firstDifference(const std::string& a, const std::string& b) {
    const auto at = static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    const size_t from = a.rfind("\n#", at) == std::string::npos ? 0 : a.rfind("\n#", at);
    return "first:\n" + a.substr(from, 120) + "\nsecond:\n" + b.substr(from, 120);
}

// A USART's frames to port `port` of a stream.
struct ToVcd : UartSink {
    ToVcd(VcdStream& vcd, size_t port) : vcd(vcd), port(port) {}
    void frame(const UartRecord& r) override { vcd.uartFrame(port, r); }
    VcdStream& vcd;
    size_t port;
};

UartFrame uartFrame(uint8_t value, Cycles start) {
    UartFrame f;
    f.value = value;
    f.brr = 69;  // 115,942 baud at 8 MHz: a frame of 690 cycles
    f.pclkHz = 8000000;
    f.start = start;
    f.end = start + 690;
    return f;
}

// Events as a board reports them: a line change when it happens, a frame when it ends.
// SPI frames of 64 cycles back to back, USART frames ten times as long overlapping
// them, and line changes in between, at 8 MHz.
struct Traffic {
    struct Event {
        Cycles at;
        int kind;  // 0 line, 1 SPI frame (at its end), 2 USART frame (at its end)
        Cycles start;
        uint8_t value;
    };
    std::vector<Event> events;
    Traffic() {
        for (Cycles t = 150; t < 20000; t += 64) events.push_back({t + 64, 1, t, static_cast<uint8_t>(t / 64)});
        for (Cycles t = 100; t < 20000; t += 700) events.push_back({t + 690, 2, t, static_cast<uint8_t>('A' + t / 700)});
        for (Cycles t = 333; t < 20000; t += 333) events.push_back({t, 0, t, 0});
        // In the order a run reports them; a line change before a frame that ends with it.
        std::stable_sort(events.begin(), events.end(),
                         [](const Event& a, const Event& b) { return a.at != b.at ? a.at < b.at : a.kind < b.kind; });
    }
    // Where everything not reported yet starts at the earliest, once the first `reported`
    // events are: a frame on a wire now (one that ends now too, if not reported yet).
    Picos recordedUntil(const Clock& clock, size_t reported) const {
        Cycles until = clock.now();
        for (size_t i = reported; i < events.size() && events[i].at < clock.now() + 1000; ++i)
            if (events[i].kind != 0 && events[i].start <= clock.now()) until = std::min(until, events[i].start);
        return clock.picosAt(until);
    }
};

TEST(VcdStream, WrittenAsTheBoardReportsItIsTheDumpOfTheWholeRecordInTimeOrder) {
    Clock clock{8000000};
    LinkRecorder link(clock);
    UartRecorder uart(clock, "USART1");
    const Traffic traffic;
    std::ostringstream live;
    VcdUarts ports{{"USART1"}, [](size_t) { return true; }, {}};
    size_t reported = 0;
    VcdStream vcd(live, link.initial(), ports, [&] { return traffic.recordedUntil(clock, reported); });
    ToVcd toVcd(vcd, 0);
    link.addSink(vcd);
    uart.addSink(toVcd);
    bool a0 = false;
    size_t halfway = 0;
    for (size_t i = 0; i < traffic.events.size(); ++i) {
        const Traffic::Event& e = traffic.events[i];
        clock.advanceTo(e.at);
        reported = i + 1;
        if (e.kind == 0)
            link.lineChanged(Line::A0, a0 = !a0, e.at);
        else if (e.kind == 1)
            link.byteSent(e.value, e.start, e.at, 1000000, false, false);
        else
            uart.frameSent(uartFrame(e.value, e.start));
        if (i == traffic.events.size() / 2) halfway = live.str().size();
    }
    const size_t beforeFinish = live.str().size();
    vcd.finish();

    std::ostringstream batch;
    writeVcd(link, {&uart}, batch);
    EXPECT_TRUE(live.str() == batch.str()) << firstDifference(live.str(), batch.str());
    const auto times = timesOf(live.str());
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << "each instant written once";
    // Written as it went: half of it by half way, all but the last frame's before the end.
    EXPECT_GT(halfway, live.str().size() / 3);
    EXPECT_GT(beforeFinish, live.str().size() - 2000);
}

TEST(VcdStream, TheHeaderDeclaresThePortsInUseOrThatTalkedAndAPortStartingLaterHasNoWire) {
    Clock clock{8000000};
    LinkRecorder link(clock);
    std::ostringstream out;
    std::vector<size_t> missed;
    VcdUarts ports{{"USART1", "USART2", "USART3"}, [](size_t i) { return i == 1; },
                   [&](size_t i) { missed.push_back(i); }};
    VcdStream vcd(out, link.initial(), ports, [&] { return clock.picos(); });
    link.addSink(vcd);
    clock.advanceTo(1000);
    vcd.uartFrame(2, {uartFrame('3', 300), clock.picosAt(300), clock.picosAt(990)});
    EXPECT_EQ(out.str(), "") << "the header waits for the first SPI frame";
    clock.advanceTo(1100);
    link.byteSent(0x42, 1036, 1100, 1000000, true, false);
    for (Cycles t : {2000, 3000}) {
        clock.advanceTo(t + 690);
        vcd.uartFrame(0, {uartFrame('1', t), clock.picosAt(t), clock.picosAt(t + 690)});
    }
    vcd.finish();
    const std::string vcdText = out.str();
    EXPECT_NE(vcdText.find("$scope module uart $end\n$var wire 1 ' USART2_TX $end\n$var wire 1 ( USART3_TX $end\n"
                           "$upscope $end\n"),
              std::string::npos)
        << vcdText.substr(0, 600);
    EXPECT_EQ(vcdText.find("USART1"), std::string::npos);
    EXPECT_NE(vcdText.find("1$\n"), std::string::npos) << "SCK idles at the first frame's CPOL";
    EXPECT_EQ(missed, std::vector<size_t>{0}) << "told once";
    // USART3's frame before the header is in: its start bit at 300 cycles.
    EXPECT_NE(vcdText.find("#" + std::to_string(clock.picosAt(300)) + "\n0(\n"), std::string::npos);
}

// With only a USART talking and no SPI frame to open the dump, the header goes out once
// kMaxHeld changes wait, and from then on the dump is written as the frames come.
TEST(VcdStream, WhatIsHeldIsBoundedWithoutAnSpiFrame) {
    Clock clock{8000000};
    LinkRecorder link(clock);
    std::ostringstream out;
    VcdStream vcd(out, link.initial(), {{"USART1"}, {}, {}}, [&] { return clock.picos(); });
    // Ten changes a frame: start bit, eight data bits, stop bit.
    const size_t frames = VcdStream::kMaxHeld / 10 + 1;
    Cycles t = 0;
    auto send = [&](size_t n) {
        for (size_t i = 0; i < n; ++i, t += 700) {
            clock.advanceTo(t + 690);
            vcd.uartFrame(0, {uartFrame(0x55, t), clock.picosAt(t), clock.picosAt(t + 690)});
        }
    };
    send(frames - 1);
    EXPECT_EQ(out.str(), "");
    send(1);
    EXPECT_NE(out.str().find("USART1_TX"), std::string::npos);
    const size_t then = out.str().size();
    send(1);
    EXPECT_GT(out.str().size(), then + 10 * 12) << "the next frame's ten changes written at once";
}

}  // namespace
}  // namespace vboard
