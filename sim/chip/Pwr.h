// Power control: low-power mode selection, the voltage detector and the backup-domain
// write protection. Supply voltage is taken as nominal, so PVDO stays 0; no low-power
// mode is ever entered, so WUF and SBF stay 0.
#pragma once

#include <cstdint>
#include <functional>

#include "core/Peripheral.h"

namespace vboard {

namespace pwr {
constexpr uint32_t kBase = 0x40007000U;

constexpr uint32_t CR = 0x00, CSR = 0x04;
// CR
constexpr uint32_t LPDS = 1U << 0, PDDS = 1U << 1, CWUF = 1U << 2, CSBF = 1U << 3, PVDE = 1U << 4,
                   PLS = 0x7U << 5, DBP = 1U << 8;
// CSR
constexpr uint32_t WUF = 1U << 0, SBF = 1U << 1, PVDO = 1U << 2, EWUP = 1U << 8;
}  // namespace pwr

class Pwr : public Peripheral {
public:
    // `clockEnabled` reports PWREN in RCC_APB1ENR.
    Pwr(Diagnostics& diag, std::function<bool()> clockEnabled);

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;
    bool clocked() const override { return clockEnabled_ ? clockEnabled_() : true; }

    // DBP: the backup domain (RCC_BDCR, RTC, backup registers) may be written.
    bool backupWritable() const { return (cr_ & pwr::DBP) != 0; }

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    Diagnostics& diag_;
    std::function<bool()> clockEnabled_;
    uint32_t cr_ = 0, csr_ = 0;
};

}  // namespace vboard
