// The system control block: CPUID, the interrupt control and state register, the vector
// table offset, AIRCR (priority grouping, system reset request) with its 0x05FA key,
// SCR, CCR, the system handler priorities and their control/state register, and the
// fault status and address registers that the core fills in when it takes a fault.
//
// Diagnostics kinds:
//   "aircr-no-key"         AIRCR written without 0x05FA in VECTKEY (write ignored)
//   "system-reset-request" AIRCR SYSRESETREQ written with the key
#pragma once

#include <cstdint>
#include <functional>

#include "core/Exceptions.h"
#include "core/Peripheral.h"

namespace vboard {

namespace scb {
constexpr uint32_t kBase = 0xE000ED00U, kSize = 0x40U;
constexpr uint32_t CPUID = 0x00, ICSR = 0x04, VTOR = 0x08, AIRCR = 0x0C, SCR = 0x10, CCR = 0x14, SHPR1 = 0x18,
                   SHPR2 = 0x1C, SHPR3 = 0x20, SHCSR = 0x24, CFSR = 0x28, HFSR = 0x2C, DFSR = 0x30, MMFAR = 0x34,
                   BFAR = 0x38, AFSR = 0x3C;

constexpr uint32_t kCpuid = 0x411FC231U;  // Cortex-M3 r1p1
constexpr uint32_t kCcrReset = 0x200U;     // STKALIGN
constexpr uint32_t kVtorMask = 0x3FFFFF80U;

// ICSR
constexpr uint32_t VECTACTIVE = 0x1FFU, RETTOBASE = 1U << 11, VECTPENDING_Pos = 12, ISRPENDING = 1U << 22,
                   PENDSTCLR = 1U << 25, PENDSTSET = 1U << 26, PENDSVCLR = 1U << 27, PENDSVSET = 1U << 28,
                   NMIPENDSET = 1U << 31;
// AIRCR
constexpr uint32_t VECTKEY = 0x05FAU, VECTKEYSTAT = 0xFA05U, PRIGROUP_Pos = 8, SYSRESETREQ = 1U << 2;
// CCR
constexpr uint32_t NONBASETHRDENA = 1U << 0, STKALIGN = 1U << 9, kCcrWritable = 0x31BU;
// SHCSR
constexpr uint32_t MEMFAULTENA = 1U << 16, BUSFAULTENA = 1U << 17, USGFAULTENA = 1U << 18;
// CFSR: MMFSR in bits 7:0, BFSR in 15:8, UFSR in 31:16
constexpr uint32_t IACCVIOL = 1U << 0, DACCVIOL = 1U << 1, MUNSTKERR = 1U << 3, MSTKERR = 1U << 4,
                   MMARVALID = 1U << 7, IBUSERR = 1U << 8, PRECISERR = 1U << 9, UNSTKERR = 1U << 11,
                   STKERR = 1U << 12, BFARVALID = 1U << 15, UNDEFINSTR = 1U << 16, INVSTATE = 1U << 17,
                   INVPC = 1U << 18, NOCP = 1U << 19, UNALIGNED = 1U << 24, DIVBYZERO = 1U << 25;
// HFSR
constexpr uint32_t VECTTBL = 1U << 1, FORCED = 1U << 30, DEBUGEVT = 1U << 31;
// DFSR
constexpr uint32_t BKPT = 1U << 1;
}  // namespace scb

class Scb : public Peripheral {
public:
    Scb(Diagnostics& diag, Exceptions& exceptions);

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;
    const RegisterTable* registerTable() const override { return &table_; }

    uint32_t vtor() const { return vtor_; }
    uint32_t ccr() const { return ccr_; }
    // Called with the key-checked SYSRESETREQ; the board decides what a reset means.
    void onSystemResetRequest(std::function<void()> handler) { resetRequest_ = std::move(handler); }

    // The core records a fault: status bits into CFSR/HFSR/DFSR, fault addresses.
    void recordFault(uint32_t cfsrBits, uint32_t hfsrBits, uint32_t dfsrBits);
    void setBusFaultAddress(uint32_t addr) { bfar_ = addr; }
    void setMemManageAddress(uint32_t addr) { mmfar_ = addr; }

private:
    uint32_t icsr() const;
    uint32_t shcsr() const;
    void writeShcsr(uint32_t value);
    uint32_t shpr(uint32_t offset) const;

    Diagnostics& diag_;
    Exceptions& exc_;
    RegisterTable table_;
    std::function<void()> resetRequest_;
    uint32_t vtor_ = 0, scr_ = 0, ccr_ = scb::kCcrReset, cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, mmfar_ = 0, bfar_ = 0,
             afsr_ = 0;
};

}  // namespace vboard
