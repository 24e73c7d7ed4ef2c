// The MCU debug component at 0xE0042000: the device's identity, and the debug settings
// firmware sets for a probe, kept as written: low-power modes kept clocked, the trace
// pins (TRACE_IOEN, TRACE_MODE: asynchronous SWO on PB3, or the 1, 2 or 4-bit port) and
// the counters stopped while the core is halted. The board reads the ITM's stream before
// the pins, so none of them changes what it records.
#pragma once

#include <cstdint>

#include "core/Diagnostics.h"
#include "core/Peripheral.h"

namespace vboard {

namespace dbgmcu {
constexpr uint32_t kBase = 0xE0042000U, kSize = 0x400U;
constexpr uint32_t IDCODE = 0x00, CR = 0x04;
constexpr uint32_t kIdcode = 0x20036410U;  // medium density (DEV_ID 0x410), revision Y
// CR
constexpr uint32_t TRACE_IOEN = 1U << 5, TRACE_MODE = 0x3U << 6;
constexpr uint32_t kCrWritable = 0x0001FFE7U;  // the bits of a medium-density part
}  // namespace dbgmcu

class Dbgmcu : public Peripheral {
public:
    explicit Dbgmcu(Diagnostics& diag);

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override { cr_ = 0; }

    uint32_t cr() const { return cr_; }

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    Diagnostics& diag_;
    uint32_t cr_ = 0;
};

}  // namespace vboard
