// The nested vectored interrupt controller's registers for the 43 device interrupts:
// set/clear enable and pending, active bits and priority bytes, plus the software trigger
// STIR in its own window further up the system control space. Words and bits past
// interrupt 42 read zero and ignore writes, as on the chip.
#pragma once

#include <cstdint>

#include "core/Exceptions.h"
#include "core/Peripheral.h"

namespace vboard {

namespace nvic {
constexpr uint32_t kBase = 0xE000E100U, kSize = 0x400U;
constexpr uint32_t kStirBase = 0xE000EF00U;
constexpr uint32_t ISER = 0x000, ICER = 0x080, ISPR = 0x100, ICPR = 0x180, IABR = 0x200, IPR = 0x300;
constexpr uint32_t kBankWords = 8;   // ISER0..7 and so on
constexpr uint32_t kIprWords = 60;   // IPR0..59
}  // namespace nvic

class Nvic : public Peripheral {
public:
    Nvic(Diagnostics& diag, Exceptions& exceptions);

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;
    const RegisterTable* registerTable() const override { return &table_; }

    // The STIR window; the board attaches it next to this one.
    Peripheral& softwareTrigger() { return stir_; }

private:
    class SoftwareTrigger : public Peripheral {
    public:
        explicit SoftwareTrigger(Nvic& owner);
        uint32_t readWord(uint32_t offset) override;
        void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
        void reset() override {}
        const RegisterTable* registerTable() const override { return &table_; }

    private:
        Nvic& owner_;
        RegisterTable table_{"NVIC STIR", {{"STIR", 0, 0, Access::WriteOnly}}};
    };

    uint32_t bits(uint32_t word, bool (Exceptions::*get)(int) const) const;

    Diagnostics& diag_;
    Exceptions& exc_;
    RegisterTable table_;
    SoftwareTrigger stir_;
};

}  // namespace vboard
