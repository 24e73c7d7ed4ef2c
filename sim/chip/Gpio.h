// One general-purpose I/O port (16 pins): configuration, output latch, input levels and
// the configuration lock. The board reads pin modes and latches from here to work out
// the line levels, and is told of every change through the listener.
//
// Input levels: a pin reads what drives it from outside (setInputLevel), or, undriven,
// its pull (pull-up/down inputs follow the ODR bit) or 0. Output pins read back their
// own output: the ODR bit, or for alternate-function pins the level the peripheral
// drives (setAlternateLevel); a released open-drain pin reads the outside level.
//
// Diagnostics kinds:
//   "gpio-locked"         a write tried to change the configuration of a locked pin
//   "gpio-reserved-mode"  an input pin configured with the reserved CNF value 11
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/Peripheral.h"

namespace vboard {

namespace gpio {
constexpr uint32_t kPortA = 0x40010800U, kPortB = 0x40010C00U, kPortC = 0x40011000U, kPortD = 0x40011400U;

constexpr uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18;
constexpr uint32_t LCKK = 1U << 16;
constexpr uint32_t kCrReset = 0x44444444U;  // every pin a floating input

// The 4-bit field of a pin: CNF in bits 3:2, MODE in bits 1:0.
constexpr uint32_t MODE_INPUT = 0x0, CNF_ANALOG = 0x0, CNF_FLOATING = 0x4, CNF_PULL = 0x8, CNF_OUT_OD = 0x4,
                   CNF_AF = 0x8;
}  // namespace gpio

class Gpio : public Peripheral {
public:
    static constexpr int kPins = 16;
    using Listener = std::function<void(int pin, Cycles when)>;

    // `clockEnabled` reports the port's IOPxEN bit in RCC_APB2ENR.
    Gpio(std::string name, uint32_t base, Clock& clock, Diagnostics& diag, std::function<bool()> clockEnabled);

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;
    bool clocked() const override { return clockEnabled_ ? clockEnabled_() : true; }
    // IDR follows inputs and outputs, which change only at events and on writes.
    bool readIsStable(uint32_t offset) const override { return offset == gpio::IDR; }

    // Called for each pin whose configuration field or ODR bit changed, at the change.
    void setListener(Listener l) { listener_ = std::move(l); }

    uint32_t modeField(int pin) const;
    bool isOutput(int pin) const { return (modeField(pin) & 0x3U) != 0; }
    bool isAlternate(int pin) const { return isOutput(pin) && (modeField(pin) & gpio::CNF_AF); }
    bool isOpenDrain(int pin) const { return isOutput(pin) && (modeField(pin) & gpio::CNF_OUT_OD); }
    bool odrBit(int pin) const { return (odr_ >> pin) & 1U; }
    bool idrBit(int pin) const;
    bool locked(int pin) const { return (lckr_ & gpio::LCKK) && ((lckr_ >> pin) & 1U); }

    // What drives the pin from outside; std::nullopt when nothing does.
    void setInputLevel(int pin, std::optional<bool> level) { external_.at(static_cast<size_t>(pin)) = level; }
    // What the peripheral drives on the pin when it is an alternate-function output.
    void setAlternateLevel(int pin, bool level) { alternate_.at(static_cast<size_t>(pin)) = level; }

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    struct Snapshot {
        uint32_t crl, crh, odr;
    };
    Snapshot snapshot() const { return {crl_, crh_, odr_}; }
    void notifyChanges(const Snapshot& before);
    void writeConfig(uint32_t& reg, int firstPin, uint32_t next);
    void writeLock(uint32_t value);
    uint32_t readLock();

    Clock& clock_;
    Diagnostics& diag_;
    std::function<bool()> clockEnabled_;
    Listener listener_;
    uint32_t crl_ = 0, crh_ = 0, odr_ = 0, lckr_ = 0;
    std::array<std::optional<bool>, kPins> external_{};
    std::array<bool, kPins> alternate_{};
    int lockStep_ = 0;
};

}  // namespace vboard
