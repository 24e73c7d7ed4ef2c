// A universal synchronous/asynchronous receiver-transmitter (USART1, USART2 and USART3
// are this model at three bases), as an asynchronous serial port: transmit and receive
// with exact frame timing, the status flags and the interrupt line.
//
// Timing: one bit lasts BRR cycles of the bus clock (baud = PCLK / USARTDIV / 16 and
// BRR = 16 x USARTDIV), counted in HCLK cycles. A frame is a start bit, 8 or 9 (M) bits
// of which the last is the parity bit when PCE is set, and 0.5, 1, 1.5 or 2 stop bits
// (CR2 STOP); it keeps the settings it started with. Setting TE sends an idle frame (the
// line high for one frame) before the first data frame, as the chip does.
//
// Transmit: a DR write fills the transmit data register (TXE clears); it moves to the
// shift register the moment the shifter is free with UE and TE set (TXE sets again), and
// the frame starts there. A frame ending with nothing waiting sets TC. TC clears by an SR
// read followed by a DR write, or by writing 0 to it; RXNE by a DR read or writing 0.
//
// Receive: receive() puts frames on the RX line from now on, one after the other at the
// port's present frame time; a sender asks rxRoom() how many the line takes before it
// looks again, so that the rest waits on its side, as behind a real serial line. A frame completing with UE and RE set lands in DR and sets
// RXNE, or, with RXNE still set, sets ORE and is lost (DR keeps the unread byte). One
// frame time of idle line after a received frame sets IDLE (once per reception). ORE and
// IDLE clear by an SR read followed by a DR read. Frames arrive without parity, framing
// or noise errors: PE, FE and NE never set.
//
// Interrupt line: TXE & TXEIE, TC & TCIE, RXNE & RXNEIE, ORE & RXNEIE, IDLE & IDLEIE;
// it is a level, reported to the line listener whenever it changes.
//
// Synchronous mode, LIN, IrDA, smartcard, half-duplex, hardware flow control, DMA and
// multiprocessor wake-up are not modelled; send break (SBK) is: after the frame on the
// line, 10 (11 with M) bits low and one high, and SBK clears.
//
// Diagnostics kinds:
//   "usart-dr-while-txe-clear"  DR written while TXE is clear (the waiting byte is lost)
//   "usart-tx-disabled"         DR written while UE or TE is clear (the byte waits)
//   "usart-disabled-while-busy" UE or TE cleared mid-frame (the frame is lost)
//   "usart-config-while-busy"   BRR, M, PCE, PS or STOP changed while a frame shifts
//   "usart-brr-too-small"       a frame starts with BRR below 16 (USARTDIV < 1)
//   "usart-unmodelled-mode"     UE set with a mode or DMA that is not modelled
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Peripheral.h"

namespace vboard {

namespace usart {
constexpr uint32_t kUsart1 = 0x40013800U, kUsart2 = 0x40004400U, kUsart3 = 0x40004800U;
constexpr int kUsart1Irq = 37, kUsart2Irq = 38, kUsart3Irq = 39;

constexpr uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18;
// SR
constexpr uint32_t PE = 1U << 0, FE = 1U << 1, NE = 1U << 2, ORE = 1U << 3, IDLE = 1U << 4, RXNE = 1U << 5,
                   TC = 1U << 6, TXE = 1U << 7, LBD = 1U << 8, CTS = 1U << 9;
// CR1
constexpr uint32_t SBK = 1U << 0, RWU = 1U << 1, RE = 1U << 2, TE = 1U << 3, IDLEIE = 1U << 4, RXNEIE = 1U << 5,
                   TCIE = 1U << 6, TXEIE = 1U << 7, PEIE = 1U << 8, PS = 1U << 9, PCE = 1U << 10, WAKE = 1U << 11,
                   M = 1U << 12, UE = 1U << 13;
// CR2
constexpr uint32_t LBDIE = 1U << 6, CLKEN = 1U << 11, STOP_Pos = 12, STOP = 0x3U << STOP_Pos, LINEN = 1U << 14;
// STOP values
constexpr uint32_t STOP_1 = 0, STOP_0_5 = 1, STOP_2 = 2, STOP_1_5 = 3;
// CR3
constexpr uint32_t EIE = 1U << 0, IREN = 1U << 1, HDSEL = 1U << 3, SCEN = 1U << 5, DMAR = 1U << 6,
                   DMAT = 1U << 7, RTSE = 1U << 8, CTSE = 1U << 9, CTSIE = 1U << 10;

constexpr uint32_t kSrReset = TXE | TC;
}  // namespace usart

// One frame on a TX or RX line.
struct UartFrame {
    enum class Kind : uint8_t { Data, Break };
    Kind kind = Kind::Data;
    uint16_t value = 0;     // the bits after the start bit, parity included, LSB first on the wire
    uint8_t bits = 8;       // how many: 8 or 9
    bool parity = false;    // the last of them is a parity bit
    bool odd = false;       // odd parity (else even)
    uint8_t stopHalves = 2; // stop bits in half bits: 1, 2, 3 or 4
    uint32_t brr = 0;       // bus clock cycles per bit
    uint32_t pclkHz = 0;
    Cycles start = 0;       // the start bit begins
    Cycles end = 0;         // the last stop bit is over

    // The character: the data bits without parity.
    uint16_t data() const { return static_cast<uint16_t>(value & ((1U << (parity ? bits - 1 : bits)) - 1)); }
    double baud() const { return brr ? static_cast<double>(pclkHz) / brr : 0.0; }
};

class Usart : public Peripheral {
public:
    using FrameListener = std::function<void(const UartFrame& frame)>;
    using LineListener = std::function<void(bool high)>;

    // `pclkHz` is the clock of the bus the block sits on (PCLK2 for USART1, PCLK1 for
    // USART2 and USART3); `clockEnabled` its enable bit in RCC.
    Usart(std::string name, uint32_t base, Clock& clock, Diagnostics& diag, std::function<uint32_t()> pclkHz,
          std::function<bool()> clockEnabled);
    ~Usart() override;

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;
    bool clocked() const override { return clockEnabled_ ? clockEnabled_() : true; }

    // A transmitted frame, when its start bit goes out and when its last stop bit is over.
    void setFrameStartListener(FrameListener l) { startListener_ = std::move(l); }
    void setFrameListener(FrameListener l) { frameListener_ = std::move(l); }
    // A frame that came in on RX, when its last stop bit is over, whether or not the
    // receiver took it.
    void setReceiveListener(FrameListener l) { receiveListener_ = std::move(l); }
    // The interrupt line.
    void setInterruptListener(LineListener l) { irqListener_ = std::move(l); }

    // Characters waiting for the RX line at most: a sender's own buffer keeps the rest.
    static constexpr size_t kRxWaiting = 65536;
    // Characters arriving on RX from now on, in the port's present frame format, one
    // after the other: takes what fits below kRxWaiting and returns how many.
    size_t receive(const std::vector<uint8_t>& bytes);
    // How many characters a sender that keeps the line busy hands over now: what the line
    // can start within the next `ahead` cycles behind those it has already.
    size_t rxRoom(Cycles ahead) const;
    // Frames still to arrive on RX (the one on the line included).
    size_t receiving() const { return rxQueue_.size() + (rxEvent_ ? 1 : 0); }

    bool enabled() const { return (cr1_ & usart::UE) != 0; }
    bool transmitterOn() const { return (cr1_ & (usart::UE | usart::TE)) == (usart::UE | usart::TE); }
    bool receiverOn() const { return (cr1_ & (usart::UE | usart::RE)) == (usart::UE | usart::RE); }
    // A frame on the TX line or waiting to go: traffic still to come.
    bool transferring() const { return txShifting_ || (txFull_ && transmitterOn()) || sbkPending(); }
    // The cycle the frame on the TX line began (a data frame or a break; the idle frame
    // reports nothing), reported when it ends; none between frames.
    std::optional<Cycles> txFrameUnderWay() const {
        return txShifting_ && !txIdleFrame_ ? std::optional<Cycles>(txFrame_.start) : std::nullopt;
    }
    bool interruptLine() const { return irqLevel_; }
    // HCLK cycles of one frame at the present settings.
    Cycles frameCycles() const;
    uint32_t pclk() const;
    uint32_t brr() const { return brr_; }
    // Data frames sent since reset.
    uint64_t framesSent() const { return framesSent_; }

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    struct Format {
        uint8_t bits;
        bool parity;
        bool odd;
        uint8_t stopHalves;
        uint32_t brr;
        uint32_t pclkHz;
    };
    Format format() const;
    Cycles cyclesOf(const Format& f, uint32_t halfBits) const;
    uint16_t wireValue(const Format& f, uint16_t data) const;
    bool sbkPending() const { return (cr1_ & usart::SBK) && transmitterOn(); }

    void writeCr1(uint32_t next);
    void tryStart(Cycles when);
    void startFrame(Cycles when, UartFrame::Kind kind, uint32_t halfBits, bool idle);
    void endFrame(Cycles when);
    void stopTransmitter(const char* why);
    void nextReception(Cycles when);
    void endReception(Cycles when);
    void updateIrq();

    Clock& clock_;
    Diagnostics& diag_;
    std::function<uint32_t()> pclkHz_;
    std::function<bool()> clockEnabled_;
    FrameListener startListener_, frameListener_, receiveListener_;
    LineListener irqListener_;

    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, flags_ = 0;
    uint16_t tdr_ = 0, rdr_ = 0;
    bool txFull_ = false;
    uint32_t srSeen_ = 0;      // flags an SR read saw, for the SR-then-DR clearing sequences
    bool tcSrRead_ = false;    // SR read with TC set: the next DR write clears TC

    bool txShifting_ = false;
    bool txIdleFrame_ = false;  // the shifter sends the idle preamble
    UartFrame txFrame_;
    Clock::EventId txEvent_ = 0;
    bool preamblePending_ = false;

    std::deque<uint8_t> rxQueue_;
    UartFrame rxFrame_;
    Clock::EventId rxEvent_ = 0, idleEvent_ = 0;
    bool idleArmed_ = false;

    bool irqLevel_ = false;
    uint64_t framesSent_ = 0;
    bool brrWarned_ = false;
};

}  // namespace vboard
