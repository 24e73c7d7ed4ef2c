// USART1 on the whole board, driven by the usart test image: its console through the
// NVIC, the TX pin as AFIO and GPIO route it, and the baud check.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Board.h"
#include "CoreFixture.h"
#include "record/UartLog.h"

namespace vboard::test {
namespace {

// CRH configures pins 8 to 15 and CRL pins 0 to 7, four bits a pin: PA9 sits in bits 4 to 7 of
// GPIOA's CRH, PB6 in bits 24 to 27 of GPIOB's CRL.
constexpr uint32_t kRccApb2enr = 0x40021018, kGpioaCrh = 0x40010804, kGpiobCrl = 0x40010C00, kAfioMapr = 0x40010004;
constexpr uint32_t kBrr115200At8MHz = 69;  // 115,942 baud, +0.6 %

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class BoardUsartTest : public ::testing::Test {
public:
    // The image is loaded but not run, so each test decides whether main runs or the core is
    // parked first.
    explicit BoardUsartTest(BoardSettings settings = {}) : board(settings) { board.load(testImagePath("usart.elf")); }

    RunOutcome runFor(Picos t) { return runFor(board, t); }
    static RunOutcome runFor(Board& b, Picos t) {
        RunOptions o;
        // The limit is an absolute device time, so the span asked for is added to the clock's
        // present reading.
        o.until = b.clock().picos() + t;
        // The image sleeps between characters; without this a run could end at the first idle wait
        // instead of covering the whole span.
        o.stopOnIdle = false;
        return b.run(o);
    }
    // The core waits in the image's idle loop instead of running its main.
    static void park(Board& b) { b.machine().setReg(Reg::PC, b.symbol("idle") | 1U); }
    void setBits(uint32_t address, uint32_t bits) { board.write32(address, board.read32(address) | bits); }
    // The port set up by the image's own routine, past its idle preamble.
    void init(uint32_t brr = kBrr115200At8MHz) {
        park(board);
        board.call("uart1_init", {brr});
        // Enabling the transmitter first sends an idle frame, 10 bits or about 86 us at this rate,
        // so 1 ms leaves the line free.
        runFor(kPicosPerMillisecond);
    }
    const UartRecorder& usart1() { return board.uartRecord(1); }

    Board board;
};

TEST_F(BoardUsartTest, TheImagePrintsEchoesThroughItsInterruptAndEnds) {
    // The greeting's seven characters take about 0.6 ms; after them the image waits for input, so
    // the run ends on its time limit.
    ASSERT_EQ(runFor(5 * kPicosPerMillisecond).stop, Stop::TimeReached);
    EXPECT_EQ(usart1().text(), "hello\r\n");

    // Taken before the characters are queued: the arrival times below count from here.
    const Picos injected = board.clock().picos();
    board.uartReceive(1, bytes("abc."));
    // Run without a time limit of its own: the '.' makes the image say bye and finish, which shows
    // as an idle stop.
    const RunOutcome end = board.run();
    EXPECT_EQ(end.stop, Stop::Idle) << end.what;
    EXPECT_EQ(board.pc(), board.symbol("idle"));
    EXPECT_EQ(usart1().text(), "hello\r\nabc.\r\nbye\r\n");
    EXPECT_EQ(board.read32("received"), 4U);
    EXPECT_EQ(board.read32("overruns"), 0U);
    EXPECT_FALSE(board.usart(1).receiverOn());
    EXPECT_TRUE(board.diagnostics().all().empty());

    // Each echo follows its character by less than a frame: it starts once the stop bit
    // is in, and the image answers within microseconds.
    const auto& frames = usart1().frames();
    // Frames 0 to 6 are "hello" with its CR LF, 7 to 10 the echo of "abc.", 11 and 12 its CR LF,
    // 13 to 17 "bye" with its CR LF.
    ASSERT_EQ(frames.size(), 18U);
    const Picos frame = frames[0].endPicos - frames[0].startPicos;
    // 690 cycles at 8 MHz are 86,250,000 ps; the 200 ps allow for rounding.
    EXPECT_NEAR(static_cast<double>(frame), 10.0 * 69 * 1e12 / 8e6, 200.0);
    for (int i = 0; i < 4; ++i) {
        // The characters arrive back to back, so number i is complete after i + 1 frames: 'a' at
        // 86.25 us, '.' at 345 us.
        const Picos received = injected + (i + 1) * frame;
        EXPECT_GE(frames[7 + i].startPicos, received);
        EXPECT_LT(frames[7 + i].startPicos, received + frame / 2);
    }

    std::ostringstream log;
    writeUartLog(usart1(), log);
    // A log line carries the start time of its first character, hence frames 0, 7 and 13; the line
    // ends themselves are not printed.
    EXPECT_EQ(log.str(), fmt::format("{:>15}  hello\n{:>15}  abc.\n{:>15}  bye\n", formatTime(frames[0].startPicos),
                                     formatTime(frames[7].startPicos), formatTime(frames[13].startPicos)));
}

TEST_F(BoardUsartTest, WhatArrivesOnRxIsRecordedAndTxIdlesHigh) {
    runFor(5 * kPicosPerMillisecond);
    EXPECT_TRUE(board.gpio('A').idrBit(9)) << "PA9, USART1's TX, reads its idle level";
    EXPECT_TRUE(board.uartRxRecord(1).frames().empty());
    board.uartReceive(1, bytes("ok"));
    runFor(5 * kPicosPerMillisecond);
    EXPECT_EQ(board.uartRxRecord(1).text(), "ok");
    // A received frame is recorded with the divider the port had, here the one the image set.
    EXPECT_EQ(board.uartRxRecord(1).frames()[0].frame.brr, kBrr115200At8MHz);
    EXPECT_TRUE(board.uartRxRecord(2).frames().empty());
    EXPECT_EQ(usart1().text(), "hello\r\nok");
}

// The image's wait (mask, check, WFI, unmask) comes round again with the same registers
// once the interrupt it slept for is pending: not a spin to skip, or the character
// after it overruns. Runs in short slices, as the command's console loop makes them.
TEST_F(BoardUsartTest, AnInterruptPendingAfterTheSleepIsTakenBeforeTheNextCharacter) {
    for (int slice = 0; slice < 3; ++slice) runFor(2 * kPicosPerMillisecond);
    board.uartReceive(1, bytes("hi."));
    for (int slice = 0; slice < 3; ++slice) runFor(2 * kPicosPerMillisecond);
    EXPECT_EQ(usart1().text(), "hello\r\nhi.\r\nbye\r\n");
    EXPECT_EQ(board.read32("overruns"), 0U);
}

TEST_F(BoardUsartTest, InputOverrunsWhenTheFirmwareCannotKeepUp) {
    runFor(5 * kPicosPerMillisecond);
    // ICER1 covers interrupts 32 to 63, so USART1's number 37 is bit 37 - 32 = 5. Writing a one
    // disables that interrupt and leaves the others alone.
    board.write32(0xE000E184, 1U << 5);  // ICER1: the receive interrupt off
    // 'x' fills the data register and nobody reads it, so 'y' finds it occupied: the overrun flag
    // goes up and 'x' stays.
    board.uartReceive(1, bytes("xy"));
    runFor(kPicosPerMillisecond);
    // Checked before DR, because reading SR and then DR clears both flags.
    EXPECT_EQ(board.usart(1).readWord(usart::SR) & (usart::RXNE | usart::ORE), usart::RXNE | usart::ORE);
    EXPECT_EQ(board.usart(1).readWord(usart::DR), 'x');
}

TEST_F(BoardUsartTest, TxReachesThePinOnlyWhereAfioAndGpioPutIt) {
    // The setup runs after the image's own routine has configured PA9, so each case states just
    // its departure from that.
    struct Case {
        const char* name;
        void (*setup)(BoardUsartTest&);
        bool onPin;
    };
    // In a pin's four bits, 0x3 is a plain push-pull output and 0xB an alternate-function one,
    // both at 50 MHz.
    const std::vector<Case> cases = {
        {"PA9 alternate-function push-pull", [](BoardUsartTest&) {}, true},
        {"PA9 a plain push-pull output",
         [](BoardUsartTest& t) { t.board.write32(kGpioaCrh, (t.board.read32(kGpioaCrh) & ~0xF0U) | 0x30U); }, false},
        {"remapped to PB6, which is an input", [](BoardUsartTest& t) { t.setBits(kAfioMapr, afio::USART1_REMAP); },
         false},
        {"remapped to PB6 as an alternate-function output",
         [](BoardUsartTest& t) {
             // Port B's clock comes first, since a port without its clock ignores writes to its
             // registers.
             t.setBits(kRccApb2enr, rcc::IOPBEN);
             // From the reset value 0x44444444 this gives 0x4B444444: PB6 changes and its
             // neighbours stay floating inputs.
             t.board.write32(kGpiobCrl, (t.board.read32(kGpiobCrl) & ~0x0F000000U) | 0x0B000000U);
             t.setBits(kAfioMapr, afio::USART1_REMAP);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the pin routing of the case before; the diagnostics are cleared as well so that
        // the count below belongs to this case.
        board.reset();
        board.diagnostics().clear();
        init();
        // Counting from here makes the result independent of frames already in the record.
        const size_t before = usart1().frames().size();
        c.setup(*this);
        board.call("uart_putc", {'x'});
        // A second character shows that the missing route is reported once, not for each frame.
        board.call("uart_putc", {'y'});
        runFor(kPicosPerMillisecond);
        EXPECT_EQ(usart1().frames().size() - before, c.onPin ? 2U : 0U);
        EXPECT_EQ(board.diagnostics().count("usart-tx-pin-not-routed"), c.onPin ? 0U : 1U);
    }
}

TEST_F(BoardUsartTest, ARateOffTheTerminalsByMoreThanTwoAndAHalfPercentIsReported) {
    struct Case {
        uint32_t brr;
        uint32_t expected;
        bool warns;
    };
    const std::vector<Case> cases = {
        {69, 115200, false},   // +0.6 %
        {67, 115200, true},    // 119,403: +3.6 %
        {71, 115200, false},   // 112,676: -2.2 %
        {72, 115200, true},    // 111,111: -3.5 %
        {833, 9600, false},    // 9,604: +0.04 %
        {69, 9600, true},
        {72, 0, false},        // no terminal rate given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("BRR {} against {} baud", c.brr, c.expected));
        const bool warns = c.warns;
        BoardSettings s;
        // Index 0 is USART1. The rate is a construction setting, so every case builds its own
        // board instead of using the fixture's.
        s.uartBaud[0] = c.expected;
        Board b(s);
        b.load(testImagePath("usart.elf"));
        park(b);
        b.call("uart1_init", {c.brr});
        // At BRR 833 a frame lasts 8,330 cycles, about 1.04 ms, so the 1 ms that init() waits
        // would be too short here.
        runFor(b, 3 * kPicosPerMillisecond);  // the idle preamble, even at 9600 baud
        b.call("uart_putc", {'x'});
        b.call("uart_putc", {'y'});
        runFor(b, 3 * kPicosPerMillisecond);
        // A wrong rate does not stop the transmission: both characters are recorded, whether or
        // not a diagnostic follows.
        ASSERT_EQ(b.uartRecord(1).frames().size(), 2U);
        ASSERT_EQ(b.diagnostics().count("usart-baud-mismatch"), warns ? 1U : 0U);
        if (!warns) continue;
        // At the moment the first frame starts, from the store that started it.
        const Diagnostic& d = b.diagnostics().all().back();
        EXPECT_EQ(d.time, b.uartRecord(1).frames()[0].startPicos);
        // The two symbols bracket the code of uart_putc, which relies on the image placing
        // uart_puts after it.
        EXPECT_GE(d.pc, b.symbol("uart_putc"));
        EXPECT_LT(d.pc, b.symbol("uart_puts"));
    }
}

TEST(BoardUsart, PortsSitAtTheirAddressesWithTheirClockEnablesAndInterrupts) {
    struct Case {
        int n;
        uint32_t base;
        uint32_t enableRegister, enableBit;
        int irq;
    };
    // USART1 has its enable bit in APB2ENR, the other two in APB1ENR at 0x4002101C.
    const std::vector<Case> cases = {
        {1, usart::kUsart1, kRccApb2enr, rcc::USART1EN, 37},
        {2, usart::kUsart2, 0x4002101C, rcc::USART2EN, 38},
        {3, usart::kUsart3, 0x4002101C, rcc::USART3EN, 39},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        // A new board for each port, so its clock enable is still off for the first write.
        Board board;
        board.load(testImagePath("usart.elf"));
        board.write32(c.base + usart::BRR, 0x1234);
        EXPECT_EQ(board.usart(c.n).brr(), 0U) << "clock off: the write is ignored";
        board.write32(c.enableRegister, board.read32(c.enableRegister) | c.enableBit);
        board.write32(c.base + usart::BRR, 0x1234);
        EXPECT_EQ(board.read32(c.base + usart::BRR), 0x1234U);
        // The data register is empty, so enabling its interrupt raises the request at once, with
        // nothing sent and no code run.
        board.write32(c.base + usart::CR1, usart::UE | usart::TE | usart::TXEIE);
        EXPECT_TRUE(board.machine().exceptions().pending(exc::kFirstIrq + c.irq));
        // The other two ports must stay quiet, which would catch interrupt lines that are swapped
        // or shared.
        for (int other = 37; other <= 39; ++other)
            if (other != c.irq) {
                EXPECT_FALSE(board.machine().exceptions().pending(exc::kFirstIrq + other));
            }
    }
}

}  // namespace
}  // namespace vboard::test
