// Exceptions: priorities, entry, return, faults, escalation and lockup.
#include "core/CpuDetail.h"

namespace vboard {

int Cpu::executionPriority() const {
    return exc_.executionPriority(reg(Reg::PRIMASK) & 1, reg(Reg::FAULTMASK) & 1,
                                  static_cast<uint8_t>(reg(Reg::BASEPRI)));
}

bool Cpu::deliverPending(uint32_t returnAddress) {
    const int n = exc_.highestPending();
    if (n == 0) return false;
    int ids[4] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_XPSR};
    uint32_t v[4] = {};
    void* ptrs[4] = {&v[0], &v[1], &v[2], &v[3]};
    uc_reg_read_batch(uc_, ids, ptrs, 4);
    if (v[3] & kXpsrIt) return false;  // never inside an IT block
    if (exc_.groupPriority(n) >= exc_.executionPriority(v[0] & 1, v[1] & 1, static_cast<uint8_t>(v[2]))) return false;
    enterException(n, returnAddress);
    return true;
}

void Cpu::enterException(int n, uint32_t returnAddress) {
    int ids[9] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,     UC_ARM_REG_R12,
                  UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_SP, UC_ARM_REG_CONTROL};
    uint32_t v[9] = {};
    void* ptrs[9];
    for (int i = 0; i < 9; ++i) ptrs[i] = &v[i];
    uc_reg_read_batch(uc_, ids, ptrs, 9);
    const uint32_t xpsr = v[6], sp = v[7], control = v[8];

    const bool thread = exc_.current() == 0;
    const bool psp = thread && (control & kControlSpsel);
    const bool align = (scb_.ccr() & scb::STKALIGN) && (sp & 4);
    const uint32_t frame = (sp - kFrameBytes) & ~(align ? 4U : 0U);
    const uint32_t words[8] = {v[0], v[1], v[2], v[3], v[4], v[5], returnAddress & ~1U,
                               (xpsr & ~kXpsrAlign) | (align ? kXpsrAlign : 0)};
    uint8_t* f = memmap::inRam(frame, kFrameBytes) ? ram_.get() + (frame - memmap::kRamBase) : nullptr;
    if (f)
        for (int i = 0; i < 8; ++i) put32(f + 4 * i, words[i]);

    if (psp) {
        // SPSEL can change only in thread mode: switch stacks before IPSR moves.
        const uint32_t c = control & ~kControlSpsel;
        uc_reg_write(uc_, UC_ARM_REG_CONTROL, &c);
        uc_reg_write(uc_, UC_ARM_REG_PSP, &frame);
    } else {
        uc_reg_write(uc_, UC_ARM_REG_SP, &frame);
    }
    const uint32_t lr = !thread ? kExcReturnHandler : psp ? kExcReturnThreadPsp : kExcReturnThreadMsp;
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    exc_.activate(n);
    ++epoch_;
    ++memEpoch_;
    ++stats_.exceptions;

    uint32_t vector = 0;
    const bool vectorOk = readWord(scb_.vtor() + 4U * static_cast<uint32_t>(n), vector);
    const uint32_t newXpsr = (xpsr & kXpsrFlags) | static_cast<uint32_t>(n) | ((vector & 1) ? kXpsrThumb : 0);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &newXpsr);
    const uint32_t target = vector & ~1U;
    if (vectorOk) {
        const uint32_t pc = target | 1U;
        uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    }
    if (!f) {
        takeFault(FaultKind::StackingError, returnAddress, frame, true);
    } else if (!vectorOk) {
        takeFault(FaultKind::VectorRead, returnAddress, scb_.vtor() + 4U * static_cast<uint32_t>(n), true);
    } else if (!(vector & 1)) {
        takeFault(FaultKind::InvalidState, target);
    }
}

void Cpu::takeSvc(uint32_t returnAddress) {
    if (exc_.groupPriority(exc::SVCall) < executionPriority())
        enterException(exc::SVCall, returnAddress);
    else
        takeFault(FaultKind::SvcEscalated, returnAddress - 2, 0, false, returnAddress);
}

void Cpu::takeFault(FaultKind kind, uint32_t pc, uint32_t address, bool hasAddress, uint32_t resumeAt) {
    int handler = exc::HardFault;
    uint32_t cfsr = 0, hfsr = 0, dfsr = 0;
    switch (kind) {
        case FaultKind::ReadUnmapped:
        case FaultKind::WriteUnmapped:
        case FaultKind::FlashWrite:
            handler = exc::BusFault;
            cfsr = scb::PRECISERR | scb::BFARVALID;
            scb_.setBusFaultAddress(address);
            break;
        case FaultKind::FetchUnmapped: handler = exc::BusFault; cfsr = scb::IBUSERR; break;
        case FaultKind::StackingError: handler = exc::BusFault; cfsr = scb::STKERR; break;
        case FaultKind::UnstackingError: handler = exc::BusFault; cfsr = scb::UNSTKERR; break;
        case FaultKind::ExecuteNever: handler = exc::MemManage; cfsr = scb::IACCVIOL; break;
        case FaultKind::UndefinedInstruction: handler = exc::UsageFault; cfsr = scb::UNDEFINSTR; break;
        case FaultKind::InvalidState: handler = exc::UsageFault; cfsr = scb::INVSTATE; break;
        case FaultKind::InvalidReturn: handler = exc::UsageFault; cfsr = scb::INVPC; break;
        case FaultKind::NoCoprocessor: handler = exc::UsageFault; cfsr = scb::NOCP; break;
        case FaultKind::Unaligned: handler = exc::UsageFault; cfsr = scb::UNALIGNED; break;
        case FaultKind::Breakpoint: hfsr = scb::DEBUGEVT; dfsr = scb::BKPT; break;
        case FaultKind::VectorRead: hfsr = scb::VECTTBL; break;
        case FaultKind::SvcEscalated: hfsr = scb::FORCED; break;
    }
    const int exec = executionPriority();
    bool escalated = false;
    if (handler != exc::HardFault && (!exc_.enabled(handler) || exc_.groupPriority(handler) >= exec)) {
        handler = exc::HardFault;
        hfsr |= scb::FORCED;
        escalated = true;
    }
    scb_.recordFault(cfsr, hfsr, dfsr);
    FaultInfo info{kind, pc, address, hasAddress, handler, escalated, blockEnd_};
    if (handler == exc::HardFault && exec <= -1) {
        lockup(info);
        return;
    }
    faults_.push_back(info);
    if (kind == FaultKind::InvalidReturn) return;  // the caller tail-chains into the handler
    enterException(handler, resumeAt == kNoAddress ? pc : resumeAt);
}

void Cpu::lockup(const FaultInfo& info) {
    FaultInfo f = info;
    f.handler = 0;
    faults_.push_back(f);
    lockup_ = true;
    stop(StopReason::Fault);
}

void Cpu::invalidReturn(uint32_t excReturn, uint32_t faultPc) {
    const size_t before = faults_.size();
    takeFault(FaultKind::InvalidReturn, faultPc);
    if (lockup_ || faults_.size() == before) return;
    // As the architecture does it: into the fault handler without a new frame, with LR
    // marking the failed return.
    const int handler = faults_.back().handler;
    exc_.activate(handler);
    ++stats_.exceptions;
    const uint32_t lr = 0xF0000000U + excReturn;
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    uint32_t vector = 0;
    readWord(scb_.vtor() + 4U * static_cast<uint32_t>(handler), vector);
    const uint32_t xpsr = (reg(Reg::XPSR) & kXpsrFlags) | static_cast<uint32_t>(handler) | kXpsrThumb;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    const uint32_t pc = vector | 1U;
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    ++epoch_;
}

void Cpu::exceptionReturn(uint32_t pc) {
    const uint32_t xpsrNow = reg(Reg::XPSR);
    const uint32_t excReturn = pc | ((xpsrNow & kXpsrThumb) ? 1U : 0U);
    if (excReturn == kReturnAddress) {
        stop(StopReason::Returned);
        return;
    }
    const int n = exc_.current();
    if (n == 0) {
        // Thread mode: a plain branch into the execute-never system region.
        takeFault(FaultKind::ExecuteNever, pc);
        return;
    }
    const uint32_t branch = lastInstruction();
    const bool toThread = excReturn == kExcReturnThreadMsp || excReturn == kExcReturnThreadPsp;
    bool valid = toThread || excReturn == kExcReturnHandler;
    if (toThread && exc_.activeCount() > 1 && !(scb_.ccr() & scb::NONBASETHRDENA)) valid = false;
    if (excReturn == kExcReturnHandler && exc_.activeCount() <= 1) valid = false;
    if (!valid) {
        invalidReturn(excReturn, branch);
        return;
    }
    const bool psp = excReturn == kExcReturnThreadPsp;
    const uint32_t frame = reg(psp ? Reg::PSP : Reg::MSP);
    if (!memmap::inRam(frame, kFrameBytes)) {
        exc_.deactivate(n);
        takeFault(FaultKind::UnstackingError, branch, frame, true);
        return;
    }
    const uint8_t* f = ram_.get() + (frame - memmap::kRamBase);
    uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = get32(f + 4 * i);
    const uint32_t stackedIpsr = w[7] & kXpsrIpsr;
    if ((toThread && stackedIpsr != 0) || (!toThread && stackedIpsr == 0)) {
        invalidReturn(excReturn, branch);
        return;
    }
    exc_.deactivate(n);
    const uint32_t sp = frame + kFrameBytes + (((w[7] & kXpsrAlign) && (scb_.ccr() & scb::STKALIGN)) ? 4U : 0U);
    const uint32_t xpsr = w[7] & ~kXpsrAlign;
    // IPSR first, so that the core is in thread mode when SPSEL changes.
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    if (psp) {
        const uint32_t c = reg(Reg::CONTROL) | kControlSpsel;
        uc_reg_write(uc_, UC_ARM_REG_CONTROL, &c);
    }
    int ids[7] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR,
                  UC_ARM_REG_SP};
    const uint32_t vals[7] = {w[0], w[1], w[2], w[3], w[4], w[5], sp};
    const void* ptrs[7];
    for (int i = 0; i < 7; ++i) ptrs[i] = &vals[i];
    uc_reg_write_batch(uc_, ids, const_cast<void* const*>(ptrs), 7);
    const uint32_t target = (w[6] & ~1U) | 1U;
    uc_reg_write(uc_, UC_ARM_REG_PC, &target);
    ++epoch_;
    ++memEpoch_;
    if (!(xpsr & kXpsrThumb)) {
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
        takeFault(FaultKind::InvalidState, w[6] & ~1U);
    }
}

void Cpu::onInterrupt(uint32_t intno) {
    const uint32_t pc = reg(Reg::PC);
    switch (intno) {
        case kEngineSvc: takeSvc(pc); return;
        case kEngineExceptionExit: exceptionReturn(pc); return;
        case kEnginePrefetchAbort:
            if (pc == (kReturnAddress & ~1U)) {
                stop(StopReason::Returned);
                return;
            }
            stopInsideBlock(pc);
            takeFault(FaultKind::ExecuteNever, pc);
            return;
        case kEngineBreakpoint: stopInsideBlock(pc); takeFault(FaultKind::Breakpoint, pc); return;
        case kEngineNoCoprocessor: stopInsideBlock(pc); takeFault(FaultKind::NoCoprocessor, pc); return;
        case kEngineInvalidState: stopInsideBlock(pc); takeFault(FaultKind::InvalidState, pc); return;
        case kEngineUnaligned: stopInsideBlock(pc); takeFault(FaultKind::Unaligned, pc); return;
        case kEngineDataAbort: stopInsideBlock(pc); takeFault(FaultKind::ReadUnmapped, pc); return;
        case kEngineUndefined: stopInsideBlock(pc); takeFault(FaultKind::UndefinedInstruction, pc); return;
        default:
            stopInsideBlock(pc);
            diag_.warn("engine", fmt::format("engine exception {} at 0x{:08X}", intno, pc));
            takeFault(FaultKind::UndefinedInstruction, pc);
            return;
    }
}

}  // namespace vboard
