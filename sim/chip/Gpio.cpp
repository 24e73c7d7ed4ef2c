/*
 * Models one 16-pin port: the configuration and output registers, the level each pin reads, and
 * the configuration lock. writeWord and reset() take a snapshot, change the registers, then let
 * notifyChanges compare the two states and call the listener for each pin that differs. IDR is not
 * stored but worked out by idrBit from the pin's mode, the ODR bit and the levels given by
 * setInputLevel and setAlternateLevel. LCKR writes step through the key sequence, and a read
 * completes it.
 */
#include "chip/Gpio.h"

#include <bit>

namespace vboard {

using namespace gpio;

const RegisterTable& Gpio::registers() {
    static const RegisterTable table("GPIO", {
                                                 {"CRL", CRL, kCrReset},
                                                 {"CRH", CRH, kCrReset},
                                                 {"IDR", IDR, 0},
                                                 {"ODR", ODR, 0},
                                                 {"BSRR", BSRR, 0},
                                                 {"BRR", BRR, 0},
                                                 {"LCKR", LCKR, 0},
                                             });
    return table;
}

Gpio::Gpio(std::string name, uint32_t base, Clock& clock, Diagnostics& diag, std::function<bool()> clockEnabled)
    : Peripheral(std::move(name), base, 0x400), clock_(clock), diag_(diag), clockEnabled_(std::move(clockEnabled)) {
    reset();
}

void Gpio::reset() {
    // Taken before the registers change so that the listener hears of the pins this reset alters.
    // The outside and alternate levels are kept, since they belong to whatever drives the pins.
    const Snapshot before = snapshot();
    auto resetOf = [](uint32_t off) { return registers().find(off)->resetValue; };
    crl_ = resetOf(CRL);
    crh_ = resetOf(CRH);
    odr_ = resetOf(ODR);
    lckr_ = resetOf(LCKR);
    lockStep_ = 0;
    notifyChanges(before);
}

uint32_t Gpio::modeField(int pin) const {
    const uint32_t reg = pin < 8 ? crl_ : crh_;
    // Eight pins share a register, four bits each: pin 10 is in CRH, shifted by (10 & 7) * 4 = 8.
    return (reg >> ((pin & 7) * 4)) & 0xFU;
}

bool Gpio::idrBit(int pin) const {
    const uint32_t field = modeField(pin);
    const auto& outside = external_[static_cast<size_t>(pin)];
    if (isOutput(pin)) {
        const bool driven = (field & CNF_AF) ? alternate_[static_cast<size_t>(pin)] : odrBit(pin);
        // An open-drain output drives only low. With a 1 it lets go, and the pin reads the outside
        // level, or 0 if nothing drives it.
        if ((field & CNF_OUT_OD) && driven) return outside.value_or(false);
        return driven;
    }
    switch (field & 0xCU) {
        case CNF_ANALOG: return false;  // the Schmitt trigger is off: IDR reads 0
        case CNF_PULL: return outside.value_or(odrBit(pin));
        default: return outside.value_or(false);
    }
}

uint32_t Gpio::readWord(uint32_t offset) {
    switch (offset) {
        case CRL: return crl_;
        case CRH: return crh_;
        case IDR: {
            uint32_t v = 0;
            // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): pin < 16, a bool shifted
            for (int pin = 0; pin < kPins; ++pin) v |= static_cast<uint32_t>(idrBit(pin)) << pin;
            return v;
        }
        case ODR: return odr_;
        case BSRR:
        case BRR: return 0;  // write-only
        case LCKR: return readLock();
        default: registers().reportUnmodelled(diag_, offset, false); return 0;
    }
}

void Gpio::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    const Snapshot before = snapshot();
    const uint32_t bits = value & mask;
    switch (offset) {
        case CRL: writeConfig(crl_, 0, merge(crl_, value, mask)); break;
        case CRH: writeConfig(crh_, 8, merge(crh_, value, mask)); break;
        case IDR: break;  // read-only
        case ODR: odr_ = merge(odr_, value, mask) & 0xFFFFU; break;
        case BSRR: {
            const uint32_t set = bits & 0xFFFFU;
            // Writing 0x00010001 asks to set and clear pin 0 at once: clear becomes 1 & ~1 = 0,
            // and the pin ends high.
            const uint32_t clear = (bits >> 16) & ~set;  // set wins
            odr_ = (odr_ | set) & ~clear;
            break;
        }
        case BRR: odr_ &= ~(bits & 0xFFFFU); break;
        case LCKR: writeLock(merge(lckr_, value, mask)); break;
        default: registers().reportUnmodelled(diag_, offset, true); break;
    }
    // Runs after the switch so that the listener finds the new register values when it reads them
    // back.
    notifyChanges(before);
}

void Gpio::writeConfig(uint32_t& reg, int firstPin, uint32_t next) {
    for (int i = 0; i < 8; ++i) {
        const int pin = firstPin + i;
        const uint32_t fieldMask = 0xFU << (i * 4);
        const uint32_t field = (next & fieldMask) >> (i * 4);
        // Each pin is judged alone: a locked pin gets its old field back in next, while its
        // neighbours in the same write still change. Rewriting the same value raises no warning.
        if (locked(pin) && ((next ^ reg) & fieldMask)) {
            diag_.warn("gpio-locked", name() + " pin " + std::to_string(pin) + " is locked; configuration kept");
            next = (next & ~fieldMask) | (reg & fieldMask);
        } else if ((next ^ reg) & fieldMask && field == 0xCU) {
            diag_.warn("gpio-reserved-mode", name() + " pin " + std::to_string(pin) + " set to reserved input CNF 11");
        }
    }
    reg = next;
}

// The lock key: write LCKK=1, LCKK=0, LCKK=1 with the same pin bits, then read; from that
// read on LCKK reads 1 and the selected pins' configuration is frozen until reset.
void Gpio::writeLock(uint32_t value) {
    // Once locked, LCKR ignores writes, so the set of frozen pins can't change before a reset.
    if (lckr_ & LCKK) return;
    const uint32_t pins = value & 0xFFFFU;
    const bool key = (value & LCKK) != 0;
    // Compared with the pins of the previous write, which the last line stores. For pin 0 the
    // sequence is 0x10001, 0x00001, 0x10001; any other order starts over, and a write with LCKK
    // set then counts as the first step.
    const bool samePins = pins == (lckr_ & 0xFFFFU);
    if (lockStep_ == 0 && key)
        lockStep_ = 1;
    else if (lockStep_ == 1 && !key && samePins)
        lockStep_ = 2;
    else if (lockStep_ == 2 && key && samePins)
        lockStep_ = 3;
    else
        lockStep_ = key ? 1 : 0;
    lckr_ = pins;
}

uint32_t Gpio::readLock() {
    // Copied before LCKK is set, so the read that completes the lock still returns LCKK = 0 and
    // the next one returns 1. A read in the middle of the sequence changes nothing.
    const uint32_t v = lckr_;
    if (lockStep_ == 3) {
        lockStep_ = 0;
        lckr_ |= LCKK;
    }
    return v;
}

void Gpio::notifyChanges(const Snapshot& before) {
    if (!listener_) return;
    const uint32_t crlDiff = before.crl ^ crl_, crhDiff = before.crh ^ crh_;
    // Collecting one bit per pin means a pin whose mode and ODR bit both changed is reported once.
    uint32_t changed = (before.odr ^ odr_) & 0xFFFFU;  // a bit per pin, told in pin order
    for (int i = 0; i < 8; ++i) {
        if ((crlDiff >> (i * 4)) & 0xFU) changed |= 1U << i;
        if ((crhDiff >> (i * 4)) & 0xFU) changed |= 1U << (i + 8);
    }
    // changed & (changed - 1) drops the lowest set bit: 0x0101 reports pin 0, then pin 8.
    for (; changed; changed &= changed - 1) listener_(std::countr_zero(changed), clock_.now());
}

}  // namespace vboard
