// The trace port interface unit at 0xE0040000: where the ITM's packets leave the chip.
// Firmware that prints through the ITM without a debugger sets it up for Serial Wire
// Output itself: the pin protocol (SPPR: 1 Manchester, 2 NRZ, 0 the parallel port),
// the SWO prescaler (ACPR), the formatter (FFCR) and the port size (CSPSR), all kept as
// written. The board reads the ITM's stream before the TPIU, so the formatter and the
// protocol change no byte; they set the time each byte takes.
//
// Timing: the SWO bit rate is the trace clock over SWOSCALER + 1, and on the STM32F1 the
// trace clock is HCLK, so a byte takes a fixed count of HCLK cycles whatever HCLK is.
// A byte on SWO takes 10 bit times, its NRZ frame (start, 8 data, stop); Manchester
// frames are counted the same. On the parallel port a byte takes 8 / port size cycles.
//
// Writes need DEMCR TRCENA: without it the trace blocks are off and ignore them.
//
// Diagnostics kinds:
//   "trace-off"  a TPIU register written while DEMCR TRCENA is clear (ignored; once)
#pragma once

#include <cstdint>

#include "core/Clock.h"
#include "core/CoreDebug.h"
#include "core/Diagnostics.h"
#include "core/Peripheral.h"

namespace vboard {

namespace tpiu {
constexpr uint32_t kBase = 0xE0040000U, kSize = 0x1000U;
constexpr uint32_t SSPSR = 0x000, CSPSR = 0x004, ACPR = 0x010, SPPR = 0x0F0, FFSR = 0x300, FFCR = 0x304,
                   DEVID = 0xFC8;
constexpr uint32_t kSspsr = 0xFU;        // port sizes 1 to 4 bits
constexpr uint32_t kDevid = 0xCA1U;      // SWO in both encodings, one trace input
constexpr uint32_t kSwoScaler = 0x1FFFU;  // ACPR
constexpr uint32_t kFfsr = 0x8U;         // FtNonStop
constexpr uint32_t kFfcrReset = 0x102U, kFfcrWritable = 0x102U;  // TrigIn, EnFCont
constexpr uint32_t EnFCont = 1U << 1;
// SPPR TXMODE
constexpr uint32_t kParallel = 0, kManchester = 1, kNrz = 2;
}  // namespace tpiu

class Tpiu : public Peripheral {
public:
    Tpiu(Diagnostics& diag, const CoreDebug& debug);

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;

    uint32_t prescaler() const { return acpr_ + 1; }
    bool formatterOn() const { return (ffcr_ & tpiu::EnFCont) != 0; }
    // Bits per second on SWO at this trace clock.
    double swoBitRate(uint32_t traceClockHz) const { return static_cast<double>(traceClockHz) / prescaler(); }
    // Trace clock cycles one byte takes on the port.
    Cycles byteCycles() const;
    // "NRZ", "Manchester", "parallel"
    const char* protocolName() const;

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    Diagnostics& diag_;
    const CoreDebug& debug_;
    uint32_t cspsr_ = 0, acpr_ = 0, sppr_ = 0, ffcr_ = 0;
    bool warned_ = false;
};

}  // namespace vboard
