/*
 * Shifts words out as an SPI master in simulated time and keeps the register state that firmware
 * sees. A DR write fills a one-word buffer; tryStart moves the word on when the shift register is
 * idle and SPE and MSTR are set, startFrame schedules the frame's end on the clock, and endFrame
 * reports the frame, updates the receive side and calls tryStart again. CR1 writes join the same
 * path, since they can release a waiting word or cancel the frame in flight. TXE and BSY are
 * worked out from this state at each SR read.
 */
#include "chip/Spi.h"

namespace vboard {

using namespace spi;

namespace {
// Bits whose change under SPE draws a warning. SSI, CRCNEXT, BIDIOE and SPE itself are left out,
// so they can change without this one.
constexpr uint32_t kCr1Config = CPHA | CPOL | MSTR | BR | LSBFIRST | SSM | RXONLY | DFF | CRCEN | BIDIMODE;
// Bits outside the masks below are dropped on a write, so they read back as 0.
constexpr uint32_t kCr2Mask = RXDMAEN | TXDMAEN | SSOE | ERRIE | RXNEIE | TXEIE;
constexpr uint32_t kI2scfgrMask = 0x0FBFU;
constexpr uint32_t kI2sprMask = 0x03FFU;

// Swaps nibbles, then bit pairs, then single bits: 0x01 becomes 0x10, 0x40 and at last 0x80.
uint8_t reverse8(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0U) >> 4 | (b & 0x0FU) << 4);
    b = static_cast<uint8_t>((b & 0xCCU) >> 2 | (b & 0x33U) << 2);
    return static_cast<uint8_t>((b & 0xAAU) >> 1 | (b & 0x55U) << 1);
}
}  // namespace

// reset() dereferences what find returns, so each offset it looks up needs a row here.
const RegisterTable& Spi::registers() {
    static const RegisterTable table("SPI", {
                                                {"CR1", CR1, 0},
                                                {"CR2", CR2, 0},
                                                {"SR", SR, kSrReset},
                                                {"DR", DR, 0},
                                                {"CRCPR", CRCPR, kCrcprReset},
                                                {"RXCRCR", RXCRCR, 0},
                                                {"TXCRCR", TXCRCR, 0},
                                                {"I2SCFGR", I2SCFGR, 0},
                                                {"I2SPR", I2SPR, kI2sprReset},
                                            });
    return table;
}

Spi::Spi(std::string name, uint32_t base, Clock& clock, Diagnostics& diag, std::function<uint32_t()> pclkHz,
         std::function<bool()> clockEnabled)
    : Peripheral(std::move(name), base, 0x400),
      clock_(clock),
      diag_(diag),
      pclkHz_(std::move(pclkHz)),
      clockEnabled_(std::move(clockEnabled)) {
    reset();
}

// The pending event holds a pointer to this object, so it must not outlive it.
Spi::~Spi() {
    if (frameEvent_) clock_.cancel(frameEvent_);
}

// Listeners, faults and the MISO level survive a reset. txBuf_ may keep its old word, because
// txFull_ guards it. updateNss comes last: it needs the cleared CR1 and CR2 to see that a low
// slave select is released.
void Spi::reset() {
    if (frameEvent_) clock_.cancel(frameEvent_);
    frameEvent_ = 0;
    auto resetOf = [](uint32_t off) { return registers().find(off)->resetValue; };
    cr1_ = resetOf(CR1);
    cr2_ = resetOf(CR2);
    // TXE and BSY are state; only the sticky flags are stored.
    flags_ = resetOf(SR) & ~(TXE | BSY);
    rxBuf_ = static_cast<uint16_t>(resetOf(DR));
    txFull_ = false;
    crcpr_ = resetOf(CRCPR);
    i2scfgr_ = resetOf(I2SCFGR);
    i2spr_ = resetOf(I2SPR);
    shifting_ = false;
    bsyStuck_ = false;
    frames_ = 0;
    ovrDrRead_ = modfSrRead_ = false;
    updateNss();
}

// Uses the same slot as setByteListener, so the later call wins. The listener is held by reference
// and must outlive its use here.
void Spi::setLinkListener(LinkListener& l) {
    byteListener_ = [&l](uint8_t v, Cycles s, Cycles e, uint32_t hz, bool cpol, bool cpha) {
        l.byteSent(v, s, e, hz, cpol, cpha);
    };
}

bool Spi::nssOutputLow() const { return (cr1_ & SPE) && (cr1_ & MSTR) && (cr2_ & SSOE); }

// Falls back to HCLK when there is no source or it gives 0, since frameCycles divides by this
// value.
uint32_t Spi::pclk() const {
    const uint32_t hz = pclkHz_ ? pclkHz_() : 0;
    return hz ? hz : clock_.hclkHz();
}

// With PCLK at 72 MHz and BR = 3, the shift is 4 and SCK is 4.5 MHz.
uint32_t Spi::sckHz() const { return pclk() >> (((cr1_ & BR) >> BR_Pos) + 1); }

// For example, 8 bits with BR = 2 take 8 << 3 = 64 PCLK periods; with HCLK at 72 MHz and PCLK at
// 36 MHz that is 128 cycles.
Cycles Spi::frameCycles() const {
    const uint64_t bits = (cr1_ & DFF) ? 16 : 8;
    const uint64_t pclkPeriods = bits << (((cr1_ & BR) >> BR_Pos) + 1);
    const uint32_t hclk = clock_.hclkHz(), bus = pclk();
    // PCLK is HCLK through an integer divider, so this is exact; the rest is a safety net.
    if (hclk % bus == 0) return pclkPeriods * (hclk / bus);
    return clock_.cyclesAfter(pclkPeriods * kPicosPerSecond / bus) - clock_.now();
}

uint32_t Spi::readWord(uint32_t offset) {
    switch (offset) {
        case CR1: return cr1_;
        case CR2: return cr2_;
        case SR: {
            // Taken before the clearing below, so the read that completes the OVR sequence still
            // shows OVR.
            const uint32_t v = flags_ | (txFull_ ? 0 : TXE) | (busy() ? BSY : 0);
            if (ovrDrRead_ && (flags_ & OVR)) flags_ &= ~OVR;
            ovrDrRead_ = false;
            if (flags_ & MODF) modfSrRead_ = true;
            return v;
        }
        case DR: {
            flags_ &= ~RXNE;
            // Armed only if OVR is set now; a DR read made before the overrun does not count.
            ovrDrRead_ = (flags_ & OVR) != 0;
            return rxBuf_;
        }
        case CRCPR: return crcpr_;
        case RXCRCR:
        case TXCRCR: return 0;  // CRC is not computed
        case I2SCFGR: return i2scfgr_;
        case I2SPR: return i2spr_;
        default: registers().reportUnmodelled(diag_, offset, false); return 0;
    }
}

void Spi::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    switch (offset) {
        case CR1: writeCr1(merge(cr1_, value, mask) & 0xFFFFU); break;
        case CR2: {
            const uint32_t next = merge(cr2_, value, mask) & kCr2Mask;
            if ((cr1_ & SPE) && ((next ^ cr2_) & SSOE))
                diag_.warn("spi-config-while-enabled", name() + " CR2 SSOE changed while SPE is set");
            cr2_ = next;
            updateNss();
            break;
        }
        case SR:
            // CRCERR is cleared by writing 0; the other flags are read-only.
            if ((mask & CRCERR) && !(value & CRCERR)) flags_ &= ~CRCERR;
            break;
        case DR: {
            // Bits the access does not cover count as 0, and with DFF clear only the low 8 bits
            // are kept.
            const uint16_t v = static_cast<uint16_t>(value & mask & ((cr1_ & DFF) ? 0xFFFFU : 0xFFU));
            if (!(cr1_ & SPE) || !(cr1_ & MSTR))
                diag_.warn("spi-not-master", name() + " DR written while " +
                                                 ((cr1_ & SPE) ? "MSTR" : "SPE") + " is clear; the frame waits");
            if (txFull_)
                diag_.warn("spi-dr-while-txe-clear", name() + " DR written while TXE is clear; the waiting frame is lost");
            txBuf_ = v;
            txFull_ = true;
            bsyStuck_ = false;
            // If the frame can start, the word leaves the buffer at once and TXE is already set
            // again when this write returns.
            tryStart(clock_.now());
            break;
        }
        case CRCPR: {
            const uint32_t next = merge(crcpr_, value, mask) & 0xFFFFU;
            if ((cr1_ & SPE) && next != crcpr_)
                diag_.warn("spi-config-while-enabled", name() + " CRCPR changed while SPE is set");
            crcpr_ = next;
            break;
        }
        case RXCRCR:
        case TXCRCR: break;  // read-only
        case I2SCFGR: i2scfgr_ = merge(i2scfgr_, value, mask) & kI2scfgrMask; break;
        case I2SPR: i2spr_ = merge(i2spr_, value, mask) & kI2sprMask; break;
        default: registers().reportUnmodelled(diag_, offset, true); break;
    }
}

void Spi::writeCr1(uint32_t next) {
    const uint32_t old = cr1_;
    if ((old & SPE) && ((old ^ next) & kCr1Config))
        diag_.warn("spi-config-while-enabled", name() + " CR1 configuration changed while SPE is set");
    // Second half of the MODF clearing sequence. It runs before the mode-fault test, so a write
    // that repeats the fault sets MODF again.
    if (modfSrRead_) {
        flags_ &= ~MODF;
        modfSrRead_ = false;
    }
    cr1_ = next;
    if ((cr1_ & MSTR) && (cr1_ & SSM) && !(cr1_ & SSI)) {
        // The internal slave select says another master owns the bus.
        flags_ |= MODF;
        cr1_ &= ~(SPE | MSTR);
        diag_.warn("spi-mode-fault", name() + " master with SSM set and SSI clear: mode fault, SPE and MSTR cleared");
    }
    // Tests cr1_ and not next, so SPE cleared by the mode fault above also drops the frame. A word
    // still in txBuf_ stays there and goes out once SPE and MSTR are set again.
    if ((old & SPE) && !(cr1_ & SPE)) {
        if (shifting_) {
            clock_.cancel(frameEvent_);
            frameEvent_ = 0;
            shifting_ = false;
            diag_.warn("spi-disabled-while-busy", name() + " SPE cleared during a frame; the frame is dropped");
        }
        bsyStuck_ = false;
    }
    if (!(old & SPE) && (cr1_ & SPE)) {
        if ((cr1_ & (CRCEN | RXONLY)) || ((cr1_ & BIDIMODE) && !(cr1_ & BIDIOE)) || (i2scfgr_ & I2SMOD))
            diag_.warn("spi-unmodelled-mode",
                       name() + " enabled with CRC, receive-only, bidirectional receive or I2S; not modelled");
    }
    tryStart(clock_.now());
    updateNss();
}

void Spi::tryStart(Cycles when) {
    if (!shifting_ && txFull_ && (cr1_ & SPE) && (cr1_ & MSTR)) startFrame(when);
}

// Copies the settings along with the data, so a CR1 write during the frame changes neither its
// length nor how it is reported. Emptying the buffer here is what sets TXE.
void Spi::startFrame(Cycles when) {
    shiftValue_ = txBuf_;
    txFull_ = false;
    shifting_ = true;
    ++frames_;
    frameStart_ = when;
    frame16_ = (cr1_ & DFF) != 0;
    frameLsb_ = (cr1_ & LSBFIRST) != 0;
    frameCpol_ = cpol();
    frameCpha_ = cpha();
    frameSck_ = sckHz();
    frameEvent_ = clock_.schedule(when + frameCycles(), [this](Cycles end) { endFrame(end); });
}

void Spi::endFrame(Cycles when) {
    frameEvent_ = 0;
    shifting_ = false;
    emit(frameStart_, when);
    if (flags_ & RXNE) {
        flags_ |= OVR;  // the new data is lost; the unread data stays
    } else {
        rxBuf_ = misoHigh_ ? (frame16_ ? 0xFFFFU : 0xFFU) : 0;
        flags_ |= RXNE;
    }
    // frames_ still names the frame that just ended, because the next one is counted only when
    // tryStart below starts it.
    if (faults_.bsyStuckFrame != 0 && frames_ == faults_.bsyStuckFrame) bsyStuck_ = true;
    // Starting at the end time of the last frame leaves no gap between back-to-back frames.
    tryStart(when);
}

// A 16-bit 0x1234 is reported as 0x12 then 0x34; with LSBFIRST the low byte goes first and both
// are reversed, giving 0x2C then 0x48.
void Spi::emit(Cycles start, Cycles end) {
    if (!byteListener_) return;
    if (!frame16_) {
        const uint8_t b = static_cast<uint8_t>(shiftValue_);
        byteListener_(frameLsb_ ? reverse8(b) : b, start, end, frameSck_, frameCpol_, frameCpha_);
        return;
    }
    const uint8_t hi = static_cast<uint8_t>(shiftValue_ >> 8), lo = static_cast<uint8_t>(shiftValue_);
    const uint8_t first = frameLsb_ ? reverse8(lo) : hi, second = frameLsb_ ? reverse8(hi) : lo;
    const Cycles mid = start + (end - start) / 2;
    byteListener_(first, start, mid, frameSck_, frameCpol_, frameCpha_);
    byteListener_(second, mid, end, frameSck_, frameCpol_, frameCpha_);
}

// Call after any change to CR1 or CR2. The listener hears only real changes of level, and nssLow_
// is updated before it runs.
void Spi::updateNss() {
    const bool low = nssOutputLow();
    if (low == nssLow_) return;
    nssLow_ = low;
    if (nssListener_) nssListener_(low, clock_.now());
}

}  // namespace vboard
