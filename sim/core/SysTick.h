// The SysTick timer: a 24-bit down-counter clocked by HCLK (CLKSOURCE = 1) or by the
// STM32F1's external reference, HCLK / 8 (CLKSOURCE = 0).
//
// Counting, per counter clock edge while ENABLE is set: a counter at 0 reloads from LOAD,
// otherwise it decrements; the step from 1 to 0 sets COUNTFLAG and, with TICKINT, pends
// the SysTick exception. LOAD = N - 1 therefore gives a period of N edges. Writing VAL
// clears the counter and COUNTFLAG; reading CTRL clears COUNTFLAG. HCLK / 8 edges fall on
// the cycles that are multiples of 8, a divider free-running from reset.
//
// The counter is computed from the Clock when it is read; the only scheduled work is
// one event at the next 1 -> 0 step while the interrupt is enabled.
#pragma once

#include <cstdint>

#include "core/Clock.h"
#include "core/Exceptions.h"
#include "core/Peripheral.h"

namespace vboard {

namespace systick {
constexpr uint32_t kBase = 0xE000E010U, kSize = 0x10U;
constexpr uint32_t CTRL = 0x0, LOAD = 0x4, VAL = 0x8, CALIB = 0xC;
constexpr uint32_t ENABLE = 1U << 0, TICKINT = 1U << 1, CLKSOURCE = 1U << 2, COUNTFLAG = 1U << 16;
constexpr uint32_t kCounterMask = 0x00FFFFFFU;
constexpr uint32_t kExternalDivider = 8;
// TENMS = 9000: 1 ms at HCLK / 8 = 9 MHz; the reference clock exists (NOREF = 0).
constexpr uint32_t kCalib = 9000U;
}  // namespace systick

class SysTick : public Peripheral {
public:
    SysTick(Clock& clock, Diagnostics& diag, Exceptions& exceptions);
    ~SysTick() override;

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;
    const RegisterTable* registerTable() const override { return &table_; }

    // The counter now, without the side effects of a register read.
    uint32_t value();
    // The cycle of the next 1 -> 0 step, or Clock::kNever.
    Cycles nextUnderflow() const;

private:
    // Brings the counter and COUNTFLAG up to `now`.
    void sync(Cycles now);
    uint64_t edges(Cycles from, Cycles to) const;
    Cycles edgeAt(Cycles after, uint64_t k) const;
    void reschedule();
    void underflow(Cycles when);

    Clock& clock_;
    Diagnostics& diag_;
    Exceptions& exc_;
    RegisterTable table_;
    uint32_t ctrl_ = 0;  // ENABLE, TICKINT, CLKSOURCE
    uint32_t load_ = 0;
    uint32_t val_ = 0;   // the counter at ref_
    bool countflag_ = false;
    Cycles ref_ = 0;
    Clock::EventId event_ = 0;
};

}  // namespace vboard
