/*
 * Stores the power control settings. Writes to CR keep the mode, detector and DBP bits, the last
 * of which backupWritable() reports, while its two clear bits act on the flags in CSR. In CSR only
 * EWUP can be written.
 */
#include "chip/Pwr.h"

namespace vboard {

using namespace pwr;

namespace {
constexpr uint32_t kCrStored = LPDS | PDDS | PVDE | PLS | DBP;  // CWUF and CSBF act, then read 0
constexpr uint32_t kCsrWritable = EWUP;
}  // namespace

const RegisterTable& Pwr::registers() {
    static const RegisterTable table("PWR", {
                                                {"CR", CR, 0},
                                                {"CSR", CSR, 0},
                                            });
    return table;
}

Pwr::Pwr(Diagnostics& diag, std::function<bool()> clockEnabled)
    : Peripheral("PWR", kBase, 0x400), diag_(diag), clockEnabled_(std::move(clockEnabled)) {
    reset();
}

void Pwr::reset() {
    cr_ = registers().find(CR)->resetValue;
    csr_ = registers().find(CSR)->resetValue;
}

uint32_t Pwr::readWord(uint32_t offset) {
    switch (offset) {
        case CR: return cr_;
        case CSR: return csr_;
        default: registers().reportUnmodelled(diag_, offset, false); return 0;
    }
}

void Pwr::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    switch (offset) {
        case CR: {
            const uint32_t bits = value & mask;
            // The mask leaves CWUF and CSBF out of cr_, so a later write to another byte can't
            // trigger them again.
            cr_ = merge(cr_, value, mask) & kCrStored;
            if (bits & CWUF) csr_ &= ~WUF;
            if (bits & CSBF) csr_ &= ~SBF;
            break;
        }
        // Limiting the mask to EWUP keeps a write from setting or clearing the status flags beside
        // it.
        case CSR: csr_ = merge(csr_, value, mask & kCsrWritable); break;
        default: registers().reportUnmodelled(diag_, offset, true); break;
    }
}

}  // namespace vboard
