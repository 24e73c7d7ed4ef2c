// The core's debug exception and monitor control register, DEMCR, in the debug control
// block at 0xE000EDF0. TRCENA switches the trace blocks (ITM, TPIU) on; the vector-catch
// and monitor bits are kept as written and do nothing. The halting-debug registers
// around it (DHCSR, DCRSR, DCRDR) are a debugger's, reached through the probe, not here.
#pragma once

#include <cstdint>

#include "core/Diagnostics.h"
#include "core/Peripheral.h"

namespace vboard {

namespace coredebug {
constexpr uint32_t kBase = 0xE000EDF0U, kSize = 0x10U;
constexpr uint32_t DEMCR = 0x0C;
// DEMCR
constexpr uint32_t TRCENA = 1U << 24;
constexpr uint32_t kDemcrWritable = 0x010F07F1U;
}  // namespace coredebug

class CoreDebug : public Peripheral {
public:
    explicit CoreDebug(Diagnostics& diag);

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override { demcr_ = 0; }

    // The trace blocks are on.
    bool traceEnabled() const { return (demcr_ & coredebug::TRCENA) != 0; }

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    Diagnostics& diag_;
    uint32_t demcr_ = 0;
};

}  // namespace vboard
