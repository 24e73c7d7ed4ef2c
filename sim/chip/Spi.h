// A serial peripheral interface block (SPI1; SPI2 is the same model at another base),
// modelled as a full-duplex master that transmits: the transmit buffer and shift
// register, the status flags with exact timing, and the hardware slave-select output.
//
// Timing: a frame starts when DR is written (or SPE/MSTR become set with data waiting)
// while the shift register is idle; a frame waiting in the buffer starts the cycle the
// previous one ends. A frame lasts 8 (16 with DFF) SCK periods, SCK = PCLK / 2^(BR+1),
// counted in HCLK cycles: 8 x 2^(BR+1) x (HCLK / PCLK). At the start TXE sets and BSY
// sets; at the end RXNE sets with the MISO level (OVR instead if RXNE was still set) and
// BSY clears unless another frame follows.
//
// Frames reach the listener when they complete. `start` is the cycle the frame began
// (BSY set; in mode 0 the first SCK edge is half a period later), `end` the cycle its
// last SCK period is over. The value is what an MSB-first receiver latches: LSB-first
// frames are reported bit-reversed, and a 16-bit frame as its two wire bytes, in order,
// each with its half of the frame time.
//
// Flag clearing as on the chip: OVR by a DR read followed by an SR read, MODF by an SR
// read followed by a CR1 write. CRC, receive-only, bidirectional receive, I2S and slave
// operation are not modelled.
//
// Diagnostics kinds:
//   "spi-dr-while-txe-clear"   DR written while TXE is clear (the waiting frame is overwritten)
//   "spi-not-master"           DR written while SPE or MSTR is clear (the frame waits)
//   "spi-config-while-enabled" CR1 frame/clock/mode bits, CR2 SSOE or CRCPR changed while SPE is set
//   "spi-disabled-while-busy"  SPE cleared mid-frame (the frame is dropped)
//   "spi-mode-fault"           MSTR with SSM set and SSI clear: MODF, SPE and MSTR cleared
//   "spi-unmodelled-mode"      SPE set with CRC, RXONLY, bidirectional receive or I2S selected
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "chip/Link.h"
#include "core/Peripheral.h"

namespace vboard {

namespace spi {
constexpr uint32_t kSpi1 = 0x40013000U, kSpi2 = 0x40003800U;

constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10, RXCRCR = 0x14, TXCRCR = 0x18,
                   I2SCFGR = 0x1C, I2SPR = 0x20;
// CR1
constexpr uint32_t CPHA = 1U << 0, CPOL = 1U << 1, MSTR = 1U << 2, BR_Pos = 3, BR = 0x7U << BR_Pos, SPE = 1U << 6,
                   LSBFIRST = 1U << 7, SSI = 1U << 8, SSM = 1U << 9, RXONLY = 1U << 10, DFF = 1U << 11,
                   CRCNEXT = 1U << 12, CRCEN = 1U << 13, BIDIOE = 1U << 14, BIDIMODE = 1U << 15;
// CR2
constexpr uint32_t RXDMAEN = 1U << 0, TXDMAEN = 1U << 1, SSOE = 1U << 2, ERRIE = 1U << 5, RXNEIE = 1U << 6,
                   TXEIE = 1U << 7;
// SR
constexpr uint32_t RXNE = 1U << 0, TXE = 1U << 1, CRCERR = 1U << 4, MODF = 1U << 5, OVR = 1U << 6, BSY = 1U << 7;
constexpr uint32_t I2SMOD = 1U << 11;

constexpr uint32_t kSrReset = TXE;
constexpr uint32_t kCrcprReset = 7;
constexpr uint32_t kI2sprReset = 2;
}  // namespace spi

struct SpiFaults {
    // BSY stays set after this frame (1-based, counted from reset) until the next DR
    // write or SPE clear; 0 for none. The frame itself is shifted out normally.
    uint64_t bsyStuckFrame = 0;
};

class Spi final : public Peripheral {
public:
    using ByteListener =
        std::function<void(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha)>;
    using NssListener = std::function<void(bool low, Cycles when)>;

    // `pclkHz` is the clock of the bus the block sits on (PCLK2 for SPI1); `clockEnabled`
    // its enable bit (SPI1EN in RCC_APB2ENR).
    Spi(std::string name, uint32_t base, Clock& clock, Diagnostics& diag, std::function<uint32_t()> pclkHz,
        std::function<bool()> clockEnabled);
    ~Spi() override;

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;
    bool clocked() const override { return clockEnabled_ ? clockEnabled_() : true; }

    void setByteListener(ByteListener l) { byteListener_ = std::move(l); }
    // Sends the frames to a link listener's byteSent.
    void setLinkListener(LinkListener& l);
    void setNssListener(NssListener l) { nssListener_ = std::move(l); }
    // What the far side drives on MISO for the whole of every frame.
    void setMiso(bool high) { misoHigh_ = high; }
    void setFaults(const SpiFaults& faults) { faults_ = faults; }
    const SpiFaults& faults() const { return faults_; }

    // The hardware slave-select output is driven low.
    bool nssOutputLow() const;
    bool enabled() const { return (cr1_ & spi::SPE) != 0; }
    bool master() const { return (cr1_ & spi::MSTR) != 0; }
    bool cpol() const { return (cr1_ & spi::CPOL) != 0; }
    bool cpha() const { return (cr1_ & spi::CPHA) != 0; }
    bool busy() const { return shifting_ || bsyStuck_; }
    // SR changes only at a frame's events and on writes, once a read has no OVR/MODF
    // clearing step left to arm.
    bool readIsStable(uint32_t offset) const override {
        return offset == spi::SR && !(ovrDrRead_ && (flags_ & spi::OVR)) && !((flags_ & spi::MODF) && !modfSrRead_);
    }
    // A frame on the wire or waiting to go: link traffic still to come (a stuck BSY is not).
    bool transferring() const { return shifting_ || txFull_; }
    // The cycle the frame on the wire began, reported when it ends; none between frames.
    std::optional<Cycles> frameUnderWay() const { return shifting_ ? std::optional<Cycles>(frameStart_) : std::nullopt; }
    uint32_t sckHz() const;
    // HCLK cycles of one frame at the present settings.
    Cycles frameCycles() const;
    // Frames started since reset.
    uint64_t framesStarted() const { return frames_; }

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    void writeCr1(uint32_t next);
    void tryStart(Cycles when);
    void startFrame(Cycles when);
    void endFrame(Cycles when);
    void emit(Cycles start, Cycles end);
    void updateNss();
    uint32_t pclk() const;

    Clock& clock_;
    Diagnostics& diag_;
    std::function<uint32_t()> pclkHz_;
    std::function<bool()> clockEnabled_;
    ByteListener byteListener_;
    NssListener nssListener_;
    SpiFaults faults_;

    uint32_t cr1_ = 0, cr2_ = 0, flags_ = 0, crcpr_ = 0, i2scfgr_ = 0, i2spr_ = 0;
    uint16_t txBuf_ = 0, rxBuf_ = 0;
    bool txFull_ = false;
    bool misoHigh_ = false;

    // The frame in the shift register, with the settings it started with.
    bool shifting_ = false;
    uint16_t shiftValue_ = 0;
    Cycles frameStart_ = 0;
    Clock::EventId frameEvent_ = 0;
    bool frame16_ = false, frameLsb_ = false, frameCpol_ = false, frameCpha_ = false;
    uint32_t frameSck_ = 0;

    bool bsyStuck_ = false;
    uint64_t frames_ = 0;
    bool ovrDrRead_ = false;
    bool modfSrRead_ = false;
    bool nssLow_ = false;
};

}  // namespace vboard
