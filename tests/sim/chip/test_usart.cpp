#include <gtest/gtest.h>

#include <vector>

#include "chip/Usart.h"
#include "core/Exceptions.h"
#include "PeripheralFixture.h"

namespace vboard::test {
namespace {

using namespace usart;

class UsartTest : public PeripheralFixture {
public:
    UsartTest() {
        clock.setHclkHz(72000000);
        uart.setFrameListener([this](const UartFrame& f) { frames.push_back(f); });
        uart.setFrameStartListener([this](const UartFrame& f) { starts.push_back(f); });
        uart.setInterruptListener([this](bool high) { irq.push_back(high); });
    }

    // 8N1 at the given BRR with transmitter and receiver on, past the idle preamble.
    void open(uint32_t brr = 625, uint32_t cr1 = 0, uint32_t cr2 = 0) {
        write(uart, BRR, brr);
        write(uart, CR2, cr2);
        write(uart, CR1, UE | TE | RE | cr1);
        advance(uart.frameCycles());
    }
    uint32_t status() { return uart.readWord(SR); }

    uint32_t pclk = 72000000;
    Usart uart{"USART1", kUsart1, clock, diag, [this] { return pclk; }, [] { return true; }};
    std::vector<UartFrame> frames, starts;
    std::vector<bool> irq;
};

TEST_F(UsartTest, RegistersResetToTheirValuesAndKeepOnlyTheirBits) {
    struct Case {
        uint32_t offset;
        uint32_t written;
        uint32_t readBack;  // after the write
        uint32_t reset;
    };
    const std::vector<Case> cases = {
        {BRR, 0xFFFFFFFF, 0xFFFF, 0},   {CR1, 0xFFFFFFFE, 0x3FFE, 0},  {CR2, 0xFFFFFFFF, 0x7F6F, 0},
        {CR3, 0xFFFFFFFF, 0x07FF, 0},   {GTPR, 0xFFFFFFFF, 0xFFFF, 0},
    };
    for (const auto& c : cases) {
        write(uart, c.offset, c.written);
        EXPECT_EQ(uart.readWord(c.offset), c.readBack) << "offset 0x" << std::hex << c.offset;
    }
    uart.reset();
    for (const auto& c : cases) EXPECT_EQ(uart.readWord(c.offset), c.reset) << "offset 0x" << std::hex << c.offset;
    EXPECT_EQ(status(), TXE | TC);
    EXPECT_EQ(uart.readWord(DR), 0U);
    EXPECT_EQ(uart.readWord(0x1C), 0U);
    write(uart, 0x20, 1);
    EXPECT_EQ(diag.count("unmodelled"), 2U) << diagnostics();
}

TEST_F(UsartTest, ResetDropsTheFrameOnTheLineAndLowersTheInterrupt) {
    open(625, TXEIE);
    EXPECT_TRUE(uart.interruptLine());
    write(uart, DR, 'x');
    uart.reset();
    advance(100000);
    EXPECT_TRUE(frames.empty());
    EXPECT_FALSE(uart.interruptLine());
    EXPECT_EQ(irq, (std::vector<bool>{true, false}));
}

// Frame length in HCLK cycles at 72 MHz: bits x BRR x (HCLK / PCLK).
TEST_F(UsartTest, FrameTimeFollowsBrrBusClockAndFormat) {
    struct Case {
        const char* name;
        uint32_t pclkHz, brr, cr1, stop;
        Cycles cycles;
        uint16_t value;  // 'a' (0x61) on the wire, parity included
        uint8_t bits;
    };
    const std::vector<Case> cases = {
        {"8N1 115200 on PCLK2", 72000000, 625, 0, STOP_1, 10 * 625, 0x61, 8},
        {"8N1 9600 on PCLK1 = HCLK/2", 36000000, 3750, 0, STOP_1, 10 * 3750 * 2, 0x61, 8},
        {"9N2", 72000000, 625, M, STOP_2, 12 * 625, 0x61, 9},
        {"8N0.5", 72000000, 625, 0, STOP_0_5, 5938, 0x61, 8},  // 9.5 bits, rounded up
        {"7E1: 0x61 has three ones, even parity adds one", 72000000, 100, PCE, STOP_1, 1000, 0xE1, 8},
        {"7O1", 72000000, 100, PCE | PS, STOP_1, 1000, 0x61, 8},
        {"8E1.5 in nine bits", 72000000, 100, M | PCE, STOP_1_5, 1150, 0x161, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uart.reset();
        frames.clear();
        pclk = c.pclkHz;
        write(uart, BRR, c.brr);
        write(uart, CR2, c.stop << STOP_Pos);
        write(uart, CR1, UE | TE | c.cr1);
        EXPECT_EQ(uart.frameCycles(), c.cycles);
        // The idle preamble holds the first byte back by one frame.
        const Cycles t0 = clock.now();
        write(uart, DR, 0x61);
        advance(2 * c.cycles);
        ASSERT_EQ(frames.size(), 1U);
        EXPECT_EQ(frames[0].start, t0 + c.cycles);
        EXPECT_EQ(frames[0].end - frames[0].start, c.cycles);
        EXPECT_EQ(frames[0].value, c.value);
        EXPECT_EQ(frames[0].bits, c.bits);
        EXPECT_EQ(frames[0].data(), 0x61);
    }
}

TEST_F(UsartTest, TransmitFlagsFollowTheDataRegisterAndTheShifter) {
    open();
    const Cycles frame = uart.frameCycles();
    const Cycles t0 = clock.now();
    status();
    write(uart, DR, 'a');  // straight into the shifter
    EXPECT_EQ(status() & (TXE | TC), TXE) << "SR read then DR write clears TC";
    write(uart, DR, 'b');  // waits
    EXPECT_EQ(status() & (TXE | TC), 0U);
    advance(frame);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(status() & (TXE | TC), TXE) << "b moved into the shifter as a ended";
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_EQ(starts[1].start, t0 + frame);
    advance(frame - 1);
    EXPECT_EQ(status() & TC, 0U);
    advance(1);
    EXPECT_EQ(status() & (TXE | TC), TXE | TC);
    EXPECT_EQ(frames[1].data(), 'b');
    EXPECT_EQ(frames[1].end, t0 + 2 * frame);

    // TC clears by writing 0 to it; RXNE and TC ignore a 1, the other flags any write.
    write(uart, SR, ~TC);
    EXPECT_EQ(status() & TC, 0U);
    write(uart, SR, 0xFFFFFFFF);
    EXPECT_EQ(status() & TC, 0U);
    // Without the SR read first, a DR write leaves TC alone.
    advance(1);
    write(uart, DR, 'c');
    advance(frame);
    EXPECT_EQ(status() & TC, TC);
    write(uart, DR, 'd');
    EXPECT_EQ(uart.readWord(SR) & TC, 0U) << "an SR read came before this write";
    EXPECT_EQ(diag.all().size(), 0U) << diagnostics();
}

TEST_F(UsartTest, ReceptionSetsRxneOreAndIdleAndTheReadSequenceClearsThem) {
    open();
    const Cycles frame = uart.frameCycles();
    uart.receive({'x', 'y'});
    advance(frame - 1);
    EXPECT_EQ(status() & RXNE, 0U);
    advance(1);
    EXPECT_EQ(status() & (RXNE | ORE), RXNE);
    advance(frame);  // y completes with x unread: overrun, y lost
    EXPECT_EQ(status() & (RXNE | ORE), RXNE | ORE);
    EXPECT_EQ(uart.readWord(DR), 'x');
    EXPECT_EQ(status() & (RXNE | ORE), 0U) << "the SR read came before the DR read";
    advance(frame);
    EXPECT_EQ(status() & IDLE, IDLE) << "one frame of idle line after the last reception";
    uart.readWord(DR);
    EXPECT_EQ(status() & IDLE, 0U);
    advance(10 * frame);
    EXPECT_EQ(status() & IDLE, 0U) << "IDLE waits for the next reception";

    // A DR read alone clears RXNE but not ORE.
    uart.receive({'1', '2'});
    advance(2 * frame);
    uart.readWord(DR);
    EXPECT_EQ(status() & (RXNE | ORE), ORE);
    EXPECT_EQ(uart.readWord(DR), '1');
    // RXNE clears by writing 0 to it.
    uart.receive({'3'});
    advance(frame);
    write(uart, SR, ~RXNE);
    EXPECT_EQ(status() & RXNE, 0U);

    // A start bit within the idle frame puts IDLE off until that byte too is in.
    uart.readWord(DR);
    uart.receive({'4'});
    advance(frame + frame / 2);
    uart.receive({'5'});
    advance(frame);
    EXPECT_EQ(status() & (IDLE | ORE), ORE);
    EXPECT_EQ(uart.readWord(DR), '4');
    advance(frame);
    EXPECT_EQ(status() & (IDLE | ORE), IDLE);
}

TEST_F(UsartTest, FramesArriveBackToBackAndAreLostWhileTheReceiverIsOff) {
    open();
    const Cycles frame = uart.frameCycles();
    std::vector<uint8_t> got;
    const std::string text = "hello";
    uart.receive(std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(uart.receiving(), 5U);
    for (int i = 0; i < 5; ++i) {
        advance(frame);
        ASSERT_TRUE(status() & RXNE);
        got.push_back(static_cast<uint8_t>(uart.readWord(DR)));
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
    EXPECT_EQ(uart.receiving(), 0U);

    clearBits(uart, CR1, RE);
    uart.receive({'z'});
    advance(2 * frame);
    EXPECT_EQ(status() & (RXNE | IDLE | ORE), 0U);
}

// A sender hands over only what the line can start before it looks again; beyond
// kRxWaiting nothing waits on the chip's side.
TEST_F(UsartTest, TheLineTakesWhatItCanStartAndNoMoreThanKRxWaitingWait) {
    open();
    const Cycles frame = uart.frameCycles();
    EXPECT_EQ(uart.rxRoom(0), 0U);
    EXPECT_EQ(uart.rxRoom(1), 1U) << "a frame can start now";
    EXPECT_EQ(uart.rxRoom(10 * frame), 10U);
    EXPECT_EQ(uart.receive({'a', 'b', 'c', 'd'}), 4U);
    EXPECT_EQ(uart.rxRoom(10 * frame), 6U) << "behind the four it has";
    EXPECT_EQ(uart.rxRoom(3 * frame), 0U);
    advance(frame);
    EXPECT_EQ(uart.rxRoom(10 * frame), 7U) << "one is in, one on the line, two wait";
    const std::vector<uint8_t> flood(2 * Usart::kRxWaiting, 'x');
    EXPECT_EQ(uart.receive(flood), Usart::kRxWaiting - 2);
    EXPECT_EQ(uart.receiving(), Usart::kRxWaiting + 1);
    EXPECT_EQ(uart.rxRoom(100 * Usart::kRxWaiting * frame), 0U);
    EXPECT_EQ(uart.receive({'y'}), 0U);
    // Unread, what came after 'a' is lost to overruns, as on the chip.
    advance(5 * frame);
    EXPECT_EQ(status() & (RXNE | ORE), RXNE | ORE);
    EXPECT_EQ(uart.readWord(DR), 'a');
}

TEST_F(UsartTest, InterruptLineIsTheOrOfEachEnabledFlag) {
    struct Case {
        const char* name;
        uint32_t enable;
        bool high;
    };
    // After: one byte received and unread, the transmitter idle (TXE and TC set).
    const std::vector<Case> cases = {
        {"none enabled", 0, false},    {"TXEIE with TXE", TXEIE, true}, {"TCIE with TC", TCIE, true},
        {"RXNEIE with RXNE", RXNEIE, true}, {"IDLEIE, no idle line yet", IDLEIE, false},
        {"PEIE, no parity error", PEIE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uart.reset();
        open(625, c.enable);
        uart.receive({'r'});
        advance(uart.frameCycles());
        EXPECT_EQ(uart.interruptLine(), c.high);
    }
    // The line follows the flags: RXNE read away, IDLE rises a frame later.
    uart.reset();
    open(625, RXNEIE | IDLEIE);
    uart.receive({'r'});
    advance(uart.frameCycles());
    EXPECT_TRUE(uart.interruptLine());
    status();
    uart.readWord(DR);
    EXPECT_FALSE(uart.interruptLine());
    advance(uart.frameCycles());
    EXPECT_TRUE(uart.interruptLine());
    status();
    uart.readWord(DR);
    EXPECT_FALSE(uart.interruptLine());
    // An overrun keeps RXNEIE's line up after RXNE is gone, until the read sequence.
    uart.receive({'1', '2'});
    advance(2 * uart.frameCycles());
    uart.readWord(DR);
    EXPECT_TRUE(uart.interruptLine());
    status();
    uart.readWord(DR);
    EXPECT_FALSE(uart.interruptLine());
}

// The NVIC side of a level-sensitive line: taken once per rise, pending again when the
// handler returns with the cause still there, and not clearable while it stands.
TEST_F(UsartTest, AnInterruptLineStillHighWhenTheHandlerReturnsPendsAgain) {
    Exceptions exc;
    const int n = exc::kFirstIrq + kUsart1Irq;
    uart.setInterruptListener([&](bool high) { exc.setLine(n, high); });
    open(625, TXEIE);
    EXPECT_TRUE(exc.pending(n));
    exc.setPending(n, false);  // ICPR
    EXPECT_TRUE(exc.pending(n)) << "the line is still high";
    exc.activate(n);
    EXPECT_FALSE(exc.pending(n));
    exc.deactivate(n);  // returned without writing DR
    EXPECT_TRUE(exc.pending(n));
    exc.activate(n);
    write(uart, DR, 'x');  // into the shifter at once: TXE stays set
    EXPECT_TRUE(uart.interruptLine());
    write(uart, DR, 'y');  // waits: TXE clears
    EXPECT_FALSE(uart.interruptLine());
    exc.deactivate(n);
    EXPECT_FALSE(exc.pending(n));
    exc.setPending(n, true);
    exc.setPending(n, false);
    EXPECT_FALSE(exc.pending(n)) << "with the line low, ICPR clears";
}

TEST_F(UsartTest, SendBreakSendsALowFrameAndClearsSbk) {
    open();
    setBits(uart, CR1, SBK);
    advance(11 * 625);  // ten bits low, one high
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].kind, UartFrame::Kind::Break);
    EXPECT_EQ(frames[0].end - frames[0].start, 11U * 625);
    EXPECT_EQ(uart.readWord(CR1) & SBK, 0U);
    EXPECT_EQ(uart.framesSent(), 0U);
}

TEST_F(UsartTest, MisuseIsReported) {
    struct Case {
        const char* kind;
        void (*act)(UsartTest&);
    };
    const std::vector<Case> cases = {
        {"usart-tx-disabled", [](UsartTest& t) { write(t.uart, DR, 'x'); }},
        {"usart-dr-while-txe-clear",
         [](UsartTest& t) {
             t.open();
             write(t.uart, DR, 'a');
             write(t.uart, DR, 'b');
             write(t.uart, DR, 'c');
         }},
        {"usart-disabled-while-busy",
         [](UsartTest& t) {
             t.open();
             write(t.uart, DR, 'a');
             clearBits(t.uart, CR1, TE);
         }},
        {"usart-config-while-busy",
         [](UsartTest& t) {
             t.open();
             write(t.uart, DR, 'a');
             write(t.uart, BRR, 100);
         }},
        {"usart-brr-too-small",
         [](UsartTest& t) {
             t.open(8);
             write(t.uart, DR, 'a');
         }},
        {"usart-unmodelled-mode",
         [](UsartTest& t) {
             write(t.uart, CR3, DMAT);
             write(t.uart, CR1, UE);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        uart.reset();
        diag.clear();
        c.act(*this);
        EXPECT_EQ(diag.count(c.kind), 1U) << diagnostics();
        EXPECT_EQ(diag.all().size(), 1U) << diagnostics();
    }
    // The byte written while TE was off goes out once the transmitter is on.
    uart.reset();
    frames.clear();
    write(uart, BRR, 625);
    write(uart, DR, 'w');
    advance(10 * uart.frameCycles());
    EXPECT_TRUE(frames.empty());
    write(uart, CR1, UE | TE);
    advance(2 * uart.frameCycles());
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].data(), 'w');
}

}  // namespace
}  // namespace vboard::test
