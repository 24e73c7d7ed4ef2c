/*
 * Serves word reads and writes of the system control block, partly from fields held here and
 * partly from the shared Exceptions object. Active, pending, enable and priority state has no copy
 * in this class: reads of ICSR, SHCSR, SHPR1..3 and the AIRCR grouping are assembled from exc_,
 * and writes are pushed straight into it. The other registers are plain fields, masked as they are
 * written. Fault status bits build up through recordFault() and stay until software writes ones to
 * them or reset() runs.
 */
#include "core/Scb.h"

namespace vboard {

namespace {

// The exception whose priority byte sits at byte `lane` of SHPR1..3.
int shprException(uint32_t offset, int lane) { return exc::MemManage + static_cast<int>(offset - scb::SHPR1) + lane; }

// Ties one SHCSR bit to one exception and to which of its three states the bit shows. shcsr() and
// writeShcsr() walk the same table, so the read and write layouts cannot drift apart.
struct ShcsrBit {
    uint32_t bit;
    int exception;
    enum { Active, Pending, Enable } kind;
};
// A bit with no entry here reads as 0 and is ignored on a write. Entries are applied in this
// order, so one write settles active bits first, then pending, then enables.
constexpr ShcsrBit kShcsr[] = {
    {1U << 0, exc::MemManage, ShcsrBit::Active},   {1U << 1, exc::BusFault, ShcsrBit::Active},
    {1U << 3, exc::UsageFault, ShcsrBit::Active},  {1U << 7, exc::SVCall, ShcsrBit::Active},
    {1U << 8, exc::DebugMonitor, ShcsrBit::Active}, {1U << 10, exc::PendSV, ShcsrBit::Active},
    {1U << 11, exc::SysTick, ShcsrBit::Active},    {1U << 12, exc::UsageFault, ShcsrBit::Pending},
    {1U << 13, exc::MemManage, ShcsrBit::Pending}, {1U << 14, exc::BusFault, ShcsrBit::Pending},
    {1U << 15, exc::SVCall, ShcsrBit::Pending},    {scb::MEMFAULTENA, exc::MemManage, ShcsrBit::Enable},
    {scb::BUSFAULTENA, exc::BusFault, ShcsrBit::Enable}, {scb::USGFAULTENA, exc::UsageFault, ShcsrBit::Enable},
};

}  // namespace

Scb::Scb(Diagnostics& diag, Exceptions& exceptions)
    : Peripheral("SCB", scb::kBase, scb::kSize),
      diag_(diag),
      exc_(exceptions),
      table_("SCB", {{"CPUID", scb::CPUID, scb::kCpuid},
                     {"ICSR", scb::ICSR, 0},
                     {"VTOR", scb::VTOR, 0},
                     {"AIRCR", scb::AIRCR, scb::VECTKEYSTAT << 16},
                     {"SCR", scb::SCR, 0},
                     {"CCR", scb::CCR, scb::kCcrReset},
                     {"SHPR1", scb::SHPR1, 0},
                     {"SHPR2", scb::SHPR2, 0},
                     {"SHPR3", scb::SHPR3, 0},
                     {"SHCSR", scb::SHCSR, 0},
                     {"CFSR", scb::CFSR, 0},
                     {"HFSR", scb::HFSR, 0},
                     {"DFSR", scb::DFSR, 0},
                     {"MMFAR", scb::MMFAR, 0},
                     {"BFAR", scb::BFAR, 0},
                     {"AFSR", scb::AFSR, 0}}) {}

void Scb::reset() {
    vtor_ = scr_ = cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = afsr_ = 0;
    ccr_ = scb::kCcrReset;
    exc_.setPriorityGrouping(0);
    // The range runs over consecutive exception numbers, and only those up to UsageFault have an
    // enable bit in SHCSR, hence the inner test. NMI lies below the range and is cleared
    // separately.
    for (int n = exc::MemManage; n <= exc::SysTick; ++n) {
        exc_.setPriorityByte(n, 0);
        exc_.setPending(n, false);
        if (n <= exc::UsageFault) exc_.setEnabled(n, false);
    }
    exc_.setPending(exc::NMI, false);
}

// Built afresh from the exception state on each read; the write-only clear bits therefore read as
// 0.
uint32_t Scb::icsr() const {
    uint32_t v = static_cast<uint32_t>(exc_.current()) & scb::VECTACTIVE;
    // Set with one active exception and also with none, since in both cases no other handler is
    // preempted.
    if (exc_.activeCount() <= 1) v |= scb::RETTOBASE;
    v |= static_cast<uint32_t>(exc_.highestPending()) << scb::VECTPENDING_Pos;
    // ISRPENDING covers external interrupts only, so the scan starts at the first IRQ and stops at
    // the first pending one.
    for (int n = exc::kFirstIrq; n < exc::kCount; ++n)
        if (exc_.pending(n)) {
            v |= scb::ISRPENDING;
            break;
        }
    if (exc_.pending(exc::SysTick)) v |= scb::PENDSTSET;
    if (exc_.pending(exc::PendSV)) v |= scb::PENDSVSET;
    if (exc_.pending(exc::NMI)) v |= scb::NMIPENDSET;
    return v;
}

uint32_t Scb::shcsr() const {
    uint32_t v = 0;
    for (const auto& b : kShcsr) {
        const bool on = b.kind == ShcsrBit::Active    ? exc_.active(b.exception)
                        : b.kind == ShcsrBit::Pending ? exc_.pending(b.exception)
                                                      : exc_.enabled(b.exception);
        if (on) v |= b.bit;
    }
    return v;
}

// Takes a full register value: each table entry is driven to its bit, and a 0 deactivates, unpends
// or disables. A partial write must be merged with shcsr() first, or the bytes it left out would
// clear live state.
void Scb::writeShcsr(uint32_t value) {
    for (const auto& b : kShcsr) {
        const bool on = (value & b.bit) != 0;
        switch (b.kind) {
            case ShcsrBit::Active:
                if (on)
                    exc_.activate(b.exception);
                else
                    exc_.deactivate(b.exception);
                break;
            case ShcsrBit::Pending: exc_.setPending(b.exception, on); break;
            case ShcsrBit::Enable: exc_.setEnabled(b.exception, on); break;
        }
    }
}

uint32_t Scb::shpr(uint32_t offset) const {
    uint32_t v = 0;
    // Each byte lane is one exception. With MemManage as exception 4, lane 3 of SHPR2 is 4 + 4 + 3
    // = 11, which is SVCall.
    for (int lane = 0; lane < 4; ++lane) v |= uint32_t{exc_.priorityByte(shprException(offset, lane))} << (8 * lane);
    return v;
}

uint32_t Scb::readWord(uint32_t offset) {
    switch (offset) {
        case scb::CPUID: return scb::kCpuid;
        case scb::ICSR: return icsr();
        case scb::VTOR: return vtor_;
        // The upper half reads back as 0xFA05, not as the key 0x05FA, so software doing a
        // read-modify-write has to put the key in itself.
        case scb::AIRCR: return (scb::VECTKEYSTAT << 16) | (exc_.priorityGrouping() << scb::PRIGROUP_Pos);
        case scb::SCR: return scr_;
        case scb::CCR: return ccr_;
        case scb::SHPR1:
        case scb::SHPR2:
        case scb::SHPR3: return shpr(offset);
        case scb::SHCSR: return shcsr();
        case scb::CFSR: return cfsr_;
        case scb::HFSR: return hfsr_;
        case scb::DFSR: return dfsr_;
        case scb::MMFAR: return mmfar_;
        case scb::BFAR: return bfar_;
        case scb::AFSR: return afsr_;
        default: table_.reportUnmodelled(diag_, offset, false); return 0;
    }
}

void Scb::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    // Only ones inside the written bytes count. The write-one registers below use this, so a byte
    // store cannot trigger or clear anything in its neighbours.
    const uint32_t set = value & mask;
    switch (offset) {
        case scb::CPUID: break;
        case scb::ICSR:
            // Zeros have no effect here. When a set and a clear bit for PendSV or SysTick arrive
            // together, the clear wins because it is applied second.
            if (set & scb::NMIPENDSET) exc_.setPending(exc::NMI, true);
            if (set & scb::PENDSVSET) exc_.setPending(exc::PendSV, true);
            if (set & scb::PENDSVCLR) exc_.setPending(exc::PendSV, false);
            if (set & scb::PENDSTSET) exc_.setPending(exc::SysTick, true);
            if (set & scb::PENDSTCLR) exc_.setPending(exc::SysTick, false);
            break;
        // The mask drops the low seven bits and the top two, keeping the table 128-byte aligned:
        // 0x080030C5 is stored as 0x08003080.
        case scb::VTOR: vtor_ = merge(vtor_, value, mask) & scb::kVtorMask; break;
        case scb::AIRCR:
            // The key lives in the upper half: a write that does not carry it is ignored.
            if ((mask & 0xFFFF0000U) != 0xFFFF0000U || (value >> 16) != scb::VECTKEY) {
                diag_.warn("aircr-no-key", "AIRCR written without the 0x05FA key; ignored");
                break;
            }
            // A halfword store of just the key passes the check above but does not cover PRIGROUP,
            // so the grouping must stay as it is.
            if (mask & 0x700U) exc_.setPriorityGrouping((value >> scb::PRIGROUP_Pos) & 7U);
            if (set & scb::SYSRESETREQ) {
                diag_.warn("system-reset-request", "AIRCR SYSRESETREQ: the software asked for a system reset");
                // The handler is optional; without one the request is only reported.
                if (resetRequest_) resetRequest_();
            }
            break;
        case scb::SCR: scr_ = merge(scr_, value, mask) & 0x16U; break;
        case scb::CCR: ccr_ = merge(ccr_, value, mask) & scb::kCcrWritable; break;
        case scb::SHPR1:
        case scb::SHPR2:
        case scb::SHPR3:
            // A priority byte changes only if its whole lane is written, so a byte store touches a
            // single exception.
            for (int lane = 0; lane < 4; ++lane)
                if (((mask >> (8 * lane)) & 0xFF) == 0xFF)
                    exc_.setPriorityByte(shprException(offset, lane), static_cast<uint8_t>(value >> (8 * lane)));
            break;
        // Merging with the live value makes the bytes outside the mask write back their present
        // state.
        case scb::SHCSR: writeShcsr(merge(shcsr(), value, mask)); break;
        // With PRECISERR and BFARVALID set (0x8200), writing 0x200 leaves 0x8000.
        case scb::CFSR: cfsr_ &= ~set; break;  // write one to clear
        case scb::HFSR: hfsr_ &= ~set; break;
        case scb::DFSR: dfsr_ &= ~set; break;
        case scb::MMFAR: mmfar_ = merge(mmfar_, value, mask); break;
        case scb::BFAR: bfar_ = merge(bfar_, value, mask); break;
        case scb::AFSR: afsr_ &= ~set; break;
        default: table_.reportUnmodelled(diag_, offset, true); break;
    }
}

// Bits are ORed in, so several faults can be recorded before software looks. The address setters
// do not touch the valid bits: the caller passes BFARVALID or MMARVALID in cfsrBits.
void Scb::recordFault(uint32_t cfsrBits, uint32_t hfsrBits, uint32_t dfsrBits) {
    cfsr_ |= cfsrBits;
    hfsr_ |= hfsrBits;
    dfsr_ |= dfsrBits;
}

}  // namespace vboard
