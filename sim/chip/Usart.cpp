/*
 * Models a serial port's transmitter and receiver as timed events on a shared Clock. A DR write
 * fills a one-byte buffer, tryStart() moves it into the shifter when that is free, and an event at
 * the frame's end reports the frame and starts the next. Incoming bytes queue in receive() and
 * take a frame time each before endReception() offers them to the data register. A frame keeps the
 * settings it began with, so a format change touches only later ones. Any change to the flags, the
 * transmit buffer or CR1 has to be followed by updateIrq().
 */
#include "chip/Usart.h"

#include <algorithm>
#include <bit>

namespace vboard {

using namespace usart;

namespace {
// The masks drop bits that have no storage, so they read back as 0 whatever was written.
constexpr uint32_t kCr1Mask = 0x3FFFU;
constexpr uint32_t kCr2Mask = 0x7F6FU;
constexpr uint32_t kCr3Mask = 0x07FFU;
constexpr uint32_t kFormatBits = M | PCE | PS;
// Flags cleared by an SR read followed by a DR read.
constexpr uint32_t kReadSequenceFlags = PE | FE | NE | ORE | IDLE;
// Written as 0 they clear; written as 1 they stay.
constexpr uint32_t kClearByZero = CTS | LBD | TC | RXNE;
constexpr uint32_t kUnmodelledCr2 = CLKEN | LINEN;
constexpr uint32_t kUnmodelledCr3 = IREN | HDSEL | SCEN | DMAR | DMAT | RTSE | CTSE;
// The smallest divisor used for timing; it also keeps a frame from having zero length while BRR is
// still 0.
constexpr uint32_t kMinBrr = 16;
}  // namespace

// One table serves all instances. reset() dereferences the result of find() unchecked, so each
// register it looks up must stay listed here.
const RegisterTable& Usart::registers() {
    static const RegisterTable table("USART", {
                                                  {"SR", SR, kSrReset},
                                                  {"DR", DR, 0},
                                                  {"BRR", BRR, 0},
                                                  {"CR1", CR1, 0},
                                                  {"CR2", CR2, 0},
                                                  {"CR3", CR3, 0},
                                                  {"GTPR", GTPR, 0},
                                              });
    return table;
}

Usart::Usart(std::string name, uint32_t base, Clock& clock, Diagnostics& diag, std::function<uint32_t()> pclkHz,
             std::function<bool()> clockEnabled)
    : Peripheral(std::move(name), base, 0x400),
      clock_(clock),
      diag_(diag),
      pclkHz_(std::move(pclkHz)),
      clockEnabled_(std::move(clockEnabled)) {
    reset();
}

Usart::~Usart() {
    // The scheduled callbacks capture `this`, so none may outlive the object.
    for (Clock::EventId id : {txEvent_, rxEvent_, idleEvent_})
        if (id) clock_.cancel(id);
}

void Usart::reset() {
    // Frames in progress are dropped without a warning or a listener call; the listeners
    // themselves stay attached.
    for (Clock::EventId* id : {&txEvent_, &rxEvent_, &idleEvent_}) {
        if (*id) clock_.cancel(*id);
        *id = 0;
    }
    auto resetOf = [](uint32_t off) { return registers().find(off)->resetValue; };
    cr1_ = resetOf(CR1);
    cr2_ = resetOf(CR2);
    cr3_ = resetOf(CR3);
    brr_ = resetOf(BRR);
    gtpr_ = resetOf(GTPR);
    flags_ = resetOf(SR) & ~TXE;  // TXE is whether the data register holds a byte
    tdr_ = rdr_ = static_cast<uint16_t>(resetOf(DR));
    txFull_ = false;
    srSeen_ = 0;
    tcSrRead_ = false;
    txShifting_ = txIdleFrame_ = preamblePending_ = false;
    rxQueue_.clear();
    idleArmed_ = false;
    framesSent_ = 0;
    brrWarned_ = false;
    // With CR1 back at 0 no interrupt is enabled, so a line that was high is reported as dropping.
    updateIrq();
}

uint32_t Usart::pclk() const {
    const uint32_t hz = pclkHz_ ? pclkHz_() : 0;
    // Without a bus clock source, or when it reports 0, HCLK stands in; cyclesOf() divides by this
    // value.
    return hz ? hz : clock_.hclkHz();
}

Usart::Format Usart::format() const {
    // Stop lengths are in half bits so that 0.5 and 1.5 stop bits remain whole numbers.
    static constexpr uint8_t kStopHalves[4] = {2, 1, 4, 3};  // STOP = 00, 01, 10, 11
    return {static_cast<uint8_t>((cr1_ & M) ? 9 : 8), (cr1_ & PCE) != 0, (cr1_ & PS) != 0,
            kStopHalves[(cr2_ & STOP) >> STOP_Pos], brr_, pclk()};
}

// Turns half bits into HCLK cycles. With BRR = 313, HCLK 72 MHz and PCLK 36 MHz, a frame of 8 data
// bits and 1 stop bit is 20 half bits: 20 x 313 = 6260, times 2 for the bus ratio, halved again
// gives 6260 cycles. The + 1 rounds an odd half cycle up.
Cycles Usart::cyclesOf(const Format& f, uint32_t halfBits) const {
    const uint64_t halfPclk = uint64_t{halfBits} * std::max(f.brr, kMinBrr);
    const uint32_t hclk = clock_.hclkHz(), bus = f.pclkHz;
    // PCLK is HCLK through an integer divider, so this is exact; the rest is a safety net.
    if (hclk % bus == 0) return (halfPclk * (hclk / bus) + 1) / 2;
    return clock_.cyclesAfter(halfPclk * kPicosPerSecond / (2ULL * bus)) - clock_.now();
}

Cycles Usart::frameCycles() const {
    const Format f = format();
    return cyclesOf(f, 2U * (1U + f.bits) + f.stopHalves);
}

// The parity bit takes the place of the top data bit, so 8 bits with parity carry 7 of data. 0x41
// has two ones: it stays 0x41 with even parity and becomes 0xC1 with odd.
uint16_t Usart::wireValue(const Format& f, uint16_t data) const {
    const unsigned dataBits = f.parity ? f.bits - 1U : f.bits;
    uint16_t v = static_cast<uint16_t>(data & ((1U << dataBits) - 1U));
    if (f.parity) {
        const bool odd = (std::popcount(static_cast<unsigned>(v)) & 1) != 0;
        // Even parity makes the count of ones even, odd parity odd.
        if (odd != f.odd) v = static_cast<uint16_t>(v | (1U << dataBits));
    }
    return v;
}

uint32_t Usart::readWord(uint32_t offset) {
    switch (offset) {
        case SR: {
            const uint32_t v = flags_ | (txFull_ ? 0 : TXE);
            // Remembers just the flags this read reported, so the DR read that follows cannot
            // clear an error raised in between.
            srSeen_ = v & kReadSequenceFlags;
            tcSrRead_ = (v & TC) != 0;
            return v;
        }
        case DR: {
            // RXNE clears on any DR read; the error and idle flags clear only if the last SR read
            // showed them.
            flags_ &= ~(RXNE | srSeen_);
            srSeen_ = 0;
            updateIrq();
            return rdr_;
        }
        case BRR: return brr_;
        case CR1: return cr1_;
        case CR2: return cr2_;
        case CR3: return cr3_;
        case GTPR: return gtpr_;
        default: registers().reportUnmodelled(diag_, offset, false); return 0;
    }
}

void Usart::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    // The idle frame sent when the transmitter comes on does not count as busy, so settings may
    // change during it without a warning.
    const bool busy = (txShifting_ && !txIdleFrame_) || rxEvent_ != 0;
    switch (offset) {
        case SR:
            // Only bits inside the written mask can clear: a full-word write of ~TC clears TC
            // alone, and a narrower write leaves flags outside it as they were.
            flags_ &= ~(~value & mask & kClearByZero);
            updateIrq();
            break;
        case DR: {
            if (!transmitterOn())
                diag_.warn("usart-tx-disabled", name() + " DR written while " + ((cr1_ & UE) ? "TE" : "UE") +
                                                    " is clear; the byte waits");
            if (txFull_)
                diag_.warn("usart-dr-while-txe-clear",
                           name() + " DR written while TXE is clear; the waiting byte is lost");
            // TC clears here only if the latest SR read showed it set; a DR write on its own
            // leaves it standing.
            if (tcSrRead_) flags_ &= ~TC;
            tcSrRead_ = false;
            tdr_ = static_cast<uint16_t>(value & mask & 0x1FFU);
            txFull_ = true;
            // With the shifter free and no idle frame or break due, the byte leaves the buffer at
            // once and TXE reads as set again straight after the write.
            tryStart(clock_.now());
            updateIrq();
            break;
        }
        case BRR: {
            const uint32_t next = merge(brr_, value, mask) & 0xFFFFU;
            if (busy && next != brr_) diag_.warn("usart-config-while-busy", name() + " BRR changed during a frame");
            // A new divisor earns a new warning if it is too small as well.
            if (next != brr_) brrWarned_ = false;
            brr_ = next;
            break;
        }
        case CR1: writeCr1(merge(cr1_, value, mask) & kCr1Mask); break;
        case CR2: {
            const uint32_t next = merge(cr2_, value, mask) & kCr2Mask;
            if (busy && ((next ^ cr2_) & STOP))
                diag_.warn("usart-config-while-busy", name() + " CR2 STOP changed during a frame");
            // Only newly set bits are reported, and only while UE is set; modes chosen earlier are
            // reported by writeCr1() when UE goes on.
            if ((cr1_ & UE) && (next & ~cr2_ & kUnmodelledCr2))
                diag_.warn("usart-unmodelled-mode", name() + " synchronous clock or LIN mode selected; not modelled");
            cr2_ = next;
            break;
        }
        case CR3: {
            const uint32_t next = merge(cr3_, value, mask) & kCr3Mask;
            if ((cr1_ & UE) && (next & ~cr3_ & kUnmodelledCr3))
                diag_.warn("usart-unmodelled-mode",
                           name() + " IrDA, half-duplex, smartcard, DMA or flow control selected; not modelled");
            cr3_ = next;
            break;
        }
        case GTPR: gtpr_ = merge(gtpr_, value, mask) & 0xFFFFU; break;
        default: registers().reportUnmodelled(diag_, offset, true); break;
    }
}

// The transmitter's state is sampled before and after cr1_ changes, so the order matters: stopping
// clears any pending idle frame, coming on requests one, and tryStart() then acts on the result,
// including a newly set SBK.
void Usart::writeCr1(uint32_t next) {
    const uint32_t old = cr1_;
    const bool wasOn = transmitterOn();
    const bool busy = (txShifting_ && !txIdleFrame_) || rxEvent_ != 0;
    if (busy && ((old ^ next) & kFormatBits))
        diag_.warn("usart-config-while-busy", name() + " CR1 M, PCE or PS changed during a frame");
    cr1_ = next;
    if (!(old & UE) && (next & UE) && ((cr2_ & kUnmodelledCr2) || (cr3_ & kUnmodelledCr3) || (next & RWU)))
        diag_.warn("usart-unmodelled-mode", name() + " enabled with a mode, DMA or wake-up that is not modelled");
    if (wasOn && !transmitterOn()) stopTransmitter((next & UE) ? "TE" : "UE");
    // The transmitter coming on sends an idle frame first.
    if (!wasOn && transmitterOn()) preamblePending_ = true;
    // A reception under way is not cancelled; endReception() checks whether the receiver is on
    // when the frame ends.
    if ((old & UE) && !(next & UE) && idleEvent_) {
        clock_.cancel(idleEvent_);
        idleEvent_ = 0;
    }
    tryStart(clock_.now());
    updateIrq();
}

// Drops the frame in the shifter but leaves txFull_ alone, so a byte still in the buffer goes out
// once the transmitter is on again, after the idle frame.
void Usart::stopTransmitter(const char* why) {
    preamblePending_ = false;
    if (!txShifting_) return;
    clock_.cancel(txEvent_);
    txEvent_ = 0;
    txShifting_ = false;
    if (!txIdleFrame_)
        diag_.warn("usart-disabled-while-busy", name() + " " + why + " cleared during a frame; the frame is lost");
    txIdleFrame_ = false;
}

// Starts at most one frame, in the order idle frame, break, data. It does nothing while the
// shifter is busy, so callers may use it after any change; endFrame() calls it again for whatever
// is still waiting.
void Usart::tryStart(Cycles when) {
    if (txShifting_ || !transmitterOn()) return;
    const Format f = format();
    const uint32_t frameHalves = 2U * (1U + f.bits) + f.stopHalves;
    if (preamblePending_) {
        preamblePending_ = false;
        startFrame(when, UartFrame::Kind::Data, frameHalves, true);
    } else if (cr1_ & SBK) {
        // 10 (11 with M) bits low, then one high bit to set the next start bit apart.
        startFrame(when, UartFrame::Kind::Break, 2U * (3U + f.bits), false);
    } else if (txFull_) {
        startFrame(when, UartFrame::Kind::Data, frameHalves, false);
    }
}

void Usart::startFrame(Cycles when, UartFrame::Kind kind, uint32_t halfBits, bool idle) {
    const Format f = format();
    if (f.brr < kMinBrr && !brrWarned_) {
        diag_.warn("usart-brr-too-small", name() + " BRR = " + std::to_string(f.brr) +
                                              " is below 16 (USARTDIV < 1); timed as 16");
        brrWarned_ = true;
    }
    txShifting_ = true;
    txIdleFrame_ = idle;
    UartFrame& fr = txFrame_;
    fr.kind = kind;
    fr.bits = f.bits;
    fr.parity = f.parity;
    fr.odd = f.odd;
    fr.stopHalves = f.stopHalves;
    fr.brr = std::max(f.brr, kMinBrr);
    fr.pclkHz = f.pclkHz;
    fr.start = when;
    fr.end = when + cyclesOf(f, halfBits);
    fr.value = 0;
    // Emptying the buffer at the start of the frame, not its end, lets software queue the next
    // byte while this one shifts. Idle frames and breaks leave a waiting byte in place and are not
    // counted.
    if (!idle && kind == UartFrame::Kind::Data) {
        fr.value = wireValue(f, tdr_);
        txFull_ = false;
        ++framesSent_;
    }
    txEvent_ = clock_.schedule(fr.end, [this](Cycles end) { endFrame(end); });
    if (!idle && startListener_) startListener_(fr);
}

// txShifting_ must be clear before tryStart(), which otherwise returns at once, and SBK must be
// clear too or the same break would repeat.
void Usart::endFrame(Cycles when) {
    txEvent_ = 0;
    txShifting_ = false;
    const bool idle = txIdleFrame_;
    txIdleFrame_ = false;
    if (!idle) {
        if (txFrame_.kind == UartFrame::Kind::Break) cr1_ &= ~SBK;
        if (frameListener_) frameListener_(txFrame_);
    }
    // Passing on the event's own time makes waiting frames follow each other without a gap.
    tryStart(when);
    // TC means that nothing followed: no new frame began and no byte waits. An idle frame that
    // ends with nothing to send sets it too.
    if (!txShifting_ && !txFull_) flags_ |= TC;
    updateIrq();
}

// Takes only what fits in the queue and returns that count; the caller keeps the rest. If a frame
// is already arriving, endReception() goes on to the new bytes.
size_t Usart::receive(const std::vector<uint8_t>& bytes) {
    const size_t taken = std::min(bytes.size(), kRxWaiting - rxQueue_.size());
    rxQueue_.insert(rxQueue_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!rxEvent_) nextReception(clock_.now());
    return taken;
}

// Tells how many more bytes would keep the line occupied for `ahead` cycles, rounding up to whole
// frames. With ahead = 10000 and a 4000-cycle frame, 3 fit; if receiving() gives 1, the answer is
// 2, or less when the queue has less space.
size_t Usart::rxRoom(Cycles ahead) const {
    const Cycles frame = std::max<Cycles>(frameCycles(), 1);
    const uint64_t fit = (ahead + frame - 1) / frame;
    const size_t have = receiving();
    return static_cast<size_t>(std::min<uint64_t>(fit > have ? fit - have : 0, kRxWaiting - rxQueue_.size()));
}

void Usart::nextReception(Cycles when) {
    if (rxQueue_.empty()) return;
    if (idleEvent_) {
        clock_.cancel(idleEvent_);  // a start bit before the line was idle for a frame
        idleEvent_ = 0;
    }
    // Arriving bytes are framed with this port's present settings, parity included, as if the
    // sender were set up identically.
    const Format f = format();
    rxFrame_.kind = UartFrame::Kind::Data;
    rxFrame_.value = wireValue(f, rxQueue_.front());
    rxFrame_.bits = f.bits;
    rxFrame_.parity = f.parity;
    rxFrame_.odd = f.odd;
    rxFrame_.stopHalves = f.stopHalves;
    rxFrame_.brr = std::max(f.brr, kMinBrr);
    rxFrame_.pclkHz = f.pclkHz;
    rxFrame_.start = when;
    rxFrame_.end = when + cyclesOf(f, 2U * (1U + f.bits) + f.stopHalves);
    rxQueue_.pop_front();
    rxEvent_ = clock_.schedule(rxFrame_.end, [this](Cycles end) { endReception(end); });
}

void Usart::endReception(Cycles when) {
    rxEvent_ = 0;
    // The listener hears of each frame that finishes, even if the receiver is off or the byte is
    // then lost to an overrun.
    if (receiveListener_) receiveListener_(rxFrame_);
    if (receiverOn()) {
        if (flags_ & RXNE) {
            flags_ |= ORE;  // the new byte is lost; the unread one stays
        } else {
            rdr_ = rxFrame_.value;
            flags_ |= RXNE;
        }
        idleArmed_ = true;
        // IDLE needs one full frame time of silence after a received byte and is raised once until
        // another arrives. This must be scheduled before nextReception(), which cancels it when a
        // byte is waiting; the other way round, IDLE would be set during continuous traffic.
        idleEvent_ = clock_.schedule(when + frameCycles(), [this](Cycles) {
            idleEvent_ = 0;
            if (idleArmed_ && receiverOn()) flags_ |= IDLE;
            idleArmed_ = false;
            updateIrq();
        });
    }
    nextReception(when);
    updateIrq();
}

// Recomputes the interrupt line from the flags and their enable bits, and calls the listener only
// when the level changes. RXNEIE covers an overrun as well as a received byte.
void Usart::updateIrq() {
    const uint32_t sr = flags_ | (txFull_ ? 0 : TXE);
    const bool level = ((sr & TXE) && (cr1_ & TXEIE)) || ((sr & TC) && (cr1_ & TCIE)) ||
                       ((sr & (RXNE | ORE)) && (cr1_ & RXNEIE)) || ((sr & IDLE) && (cr1_ & IDLEIE)) ||
                       ((sr & PE) && (cr1_ & PEIE));
    if (level == irqLevel_) return;
    irqLevel_ = level;
    if (irqListener_) irqListener_(level);
}

}  // namespace vboard
