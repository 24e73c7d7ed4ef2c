// Exceptions: priorities, entry, return, faults, escalation and lockup.
#include "core/CpuDetail.h"
#include "core/CpuTiming.h"

namespace vboard {

// Moves the core into and out of handlers. deliverPending() and takeSvc() weigh a group priority
// against executionPriority(), where the lower number is the more urgent, and enterException()
// then stacks eight words and jumps through the vector table. takeFault() records a fault's status
// bits, picks the handler or HardFault, and enters it the same way; a fault met during entry comes
// back to takeFault(), and lockup() ends that recursion. exceptionReturn() unstacks the frame, and
// invalidReturn() takes over when the return value or the frame does not fit the active
// exceptions.
int Cpu::executionPriority() const {
    return exc_.executionPriority(primask_ & 1, faultmask_ & 1, static_cast<uint8_t>(basepri_));
}

bool Cpu::deliverPending(uint32_t returnAddress) {
    const int n = exc_.highestPending();
    if (n == 0) return false;
    if (it_) return false;  // never inside an IT block
    // An equal group priority does not preempt; the exception stays pending.
    if (exc_.groupPriority(n) >= executionPriority()) return false;
    enterException(n, returnAddress);
    return true;
}

void Cpu::enterException(int n, uint32_t returnAddress) {
    fastUntil_ = 0;  // the run loop's checks come next
    const uint32_t psr = xpsr();
    const bool thread = exc_.current() == 0;
    const bool psp = thread && (control_ & kControlSpsel);
    const uint32_t sp = r_[13];
    // With STKALIGN the frame lands on 8 bytes and stacked xPSR bit 9 remembers the padding: SP
    // 0x20000FFC gives 0x20000FDC, rounded down to 0x20000FD8.
    const bool align = (scb_.ccr() & scb::STKALIGN) && (sp & 4);
    const uint32_t frame = (sp - kFrameBytes) & ~(align ? 4U : 0U);
    const uint32_t words[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], returnAddress & ~1U,
                               (psr & ~kXpsrAlign) | (align ? kXpsrAlign : 0)};
    // A frame outside RAM is not written, but entry carries on, so that the stacking fault below
    // is judged with `n` already active.
    uint8_t* f = memmap::inRam(frame, kFrameBytes) ? ram_.get() + (frame - memmap::kRamBase) : nullptr;
    if (f) {
        for (int i = 0; i < 8; ++i) put32(f + 4 * i, words[i]);
        if (ramCode_) invalidateCode(frame, kFrameBytes);
    }
    // Set before the stack switch: exceptionReturn() looks for a process-stack frame in otherSp_.
    r_[13] = frame;
    // Handler mode runs on the main stack.
    if (psp) switchStack(false);
    // Uses `thread` and `psp` as they were before activation; LR tells exceptionReturn() which
    // mode and stack to go back to.
    r_[14] = !thread ? kExcReturnHandler : psp ? kExcReturnThreadPsp : kExcReturnThreadMsp;
    exc_.activate(n);
    // New epochs make what was noted about loop heads stale, so code run before the entry cannot
    // count as evidence of a spin.
    ++epoch_;
    ++memEpoch_;
    ++stats_.exceptions;
    exclusive_ = false;
    event_ = true;
    atBoundary_ = true;
    branched_ = true;
    lastSingle_ = false;
    // Tail-chaining changes only the cost here; the frame is stacked either way, and the flag
    // serves one entry.
    cycle_ += tailChain_ ? timing::kTailChain : timing::kEntry;
    tailChain_ = false;

    uint32_t vector = 0;
    // One word per exception number: HardFault, number 3, is read at VTOR + 12.
    const bool vectorOk = readWord(scb_.vtor() + 4U * static_cast<uint32_t>(n), vector);
    ipsr_ = static_cast<uint32_t>(n);
    it_ = 0;
    thumb_ = vector & 1;
    const uint32_t target = vector & ~1U;
    if (vectorOk) pc_ = next_ = target;
    if (calls_) [[unlikely]] calls_->exceptionEntry(n, returnAddress, target, sp);
    if (limits_.entryEnds) stop(StopReason::GuardHit);
    // One fault at most is raised per entry, a failed stacking before a bad vector.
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

// `pc` is what gets reported and, unless `resumeAt` is given, also the stacked return address, so
// a plain return from the handler runs the faulting instruction again.
void Cpu::takeFault(FaultKind kind, uint32_t pc, uint32_t address, bool hasAddress, uint32_t resumeAt) {
    if (lockup_) return;
    int handler = exc::HardFault;
    uint32_t cfsr = 0, hfsr = 0, dfsr = 0;
    switch (kind) {
        case FaultKind::ReadUnmapped:
        case FaultKind::WriteUnmapped:
        case FaultKind::FlashWrite:
        case FaultKind::Unprivileged:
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
        case FaultKind::DivideByZero: handler = exc::UsageFault; cfsr = scb::DIVBYZERO; break;
        case FaultKind::Breakpoint: hfsr = scb::DEBUGEVT; dfsr = scb::BKPT; break;
        case FaultKind::VectorRead: hfsr = scb::VECTTBL; break;
        case FaultKind::SvcEscalated: hfsr = scb::FORCED; break;
    }
    const int exec = executionPriority();
    bool escalated = false;
    // A disabled handler, or one not more urgent than the running code, becomes HardFault. A bus
    // fault inside the BusFault handler is such a case, as its priority equals the current one.
    if (handler != exc::HardFault && (!exc_.enabled(handler) || exc_.groupPriority(handler) >= exec)) {
        handler = exc::HardFault;
        hfsr |= scb::FORCED;
        escalated = true;
    }
    scb_.recordFault(cfsr, hfsr, dfsr);
    FaultInfo info{kind, pc, address, hasAddress, handler, escalated, cycle_};
    // At -1 or below, HardFault, NMI or FAULTMASK already holds the core, and HardFault cannot
    // preempt that.
    if (handler == exc::HardFault && exec <= -1) {
        lockup(info);
        return;
    }
    faults_.push_back(info);
    atBoundary_ = true;
    if (kind == FaultKind::InvalidReturn) return;  // the caller tail-chains into the handler
    enterException(handler, resumeAt == kNoAddress ? pc : resumeAt);
}

// The core cannot take the fault: it stops for good (until a reset), and so does the run.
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
    // Without a new record, faults_.back() would name the handler of an older fault.
    if (lockup_ || faults_.size() == before) return;
    // As the architecture does it: into the fault handler without a new frame, with LR
    // marking the failed return.
    const int handler = faults_.back().handler;
    exc_.activate(handler);
    ++stats_.exceptions;
    // The sum wraps at 32 bits: 0xFFFFFFF1 becomes 0xEFFFFFF1.
    r_[14] = 0xF0000000U + excReturn;
    uint32_t vector = 0;
    readWord(scb_.vtor() + 4U * static_cast<uint32_t>(handler), vector);
    ipsr_ = static_cast<uint32_t>(handler);
    it_ = 0;
    thumb_ = true;
    pc_ = next_ = vector & ~1U;
    if (calls_) [[unlikely]] calls_->exceptionEntry(handler, faultPc, pc_, r_[13]);
    if (limits_.entryEnds) stop(StopReason::GuardHit);
    ++epoch_;
}

void Cpu::exceptionReturn(uint32_t excReturn) {
    excReturned_ = true;
    fastUntil_ = 0;  // the run loop's checks come next: the return's cost, what is pending
    const uint32_t branch = pc_;
    if (excReturn == kReturnAddress && returnPlanted_) {
        next_ = excReturn & ~1U;
        stop(StopReason::Returned);
        return;
    }
    const int n = exc_.current();
    const bool toThread = excReturn == kExcReturnThreadMsp || excReturn == kExcReturnThreadPsp;
    bool valid = toThread || excReturn == kExcReturnHandler;
    // Thread mode normally needs this to be the last active exception; a return to handler mode
    // needs another one beneath it.
    if (toThread && exc_.activeCount() > 1 && !(scb_.ccr() & scb::NONBASETHRDENA)) valid = false;
    if (excReturn == kExcReturnHandler && exc_.activeCount() <= 1) valid = false;
    if (!valid) {
        invalidReturn(excReturn, branch);
        return;
    }
    const bool psp = excReturn == kExcReturnThreadPsp;
    // Handlers run on the main stack, so the process stack pointer is the banked one.
    const uint32_t frame = psp ? otherSp_ : r_[13];
    if (!memmap::inRam(frame, kFrameBytes)) {
        // Deactivated first, so the unstacking fault is weighed against the priority of what lies
        // beneath.
        exc_.deactivate(n);
        ipsr_ = static_cast<uint32_t>(exc_.current());
        if (calls_) [[unlikely]] calls_->exceptionReturn();
        takeFault(FaultKind::UnstackingError, branch, frame, true);
        return;
    }
    const uint8_t* f = ram_.get() + (frame - memmap::kRamBase);
    uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = get32(f + 4 * i);
    const uint32_t stackedIpsr = w[7] & kXpsrIpsr;
    // The stacked exception number must agree with the mode: zero for thread, nonzero for handler.
    // Nothing has been restored yet if it does not.
    if ((toThread && stackedIpsr != 0) || (!toThread && stackedIpsr == 0)) {
        invalidReturn(excReturn, branch);
        return;
    }
    exc_.deactivate(n);
    // Undoes the entry's padding: 0x20000FD8 + 32 + 4 is 0x20000FFC again.
    const uint32_t sp = frame + kFrameBytes + (((w[7] & kXpsrAlign) && (scb_.ccr() & scb::STKALIGN)) ? 4U : 0U);
    setXpsr(w[7] & ~kXpsrAlign);
    r_[13] = psp ? r_[13] : sp;
    if (psp) {
        otherSp_ = sp;
        switchStack(true);
    }
    r_[0] = w[0];
    r_[1] = w[1];
    r_[2] = w[2];
    r_[3] = w[3];
    r_[12] = w[4];
    r_[14] = w[5];
    pc_ = next_ = w[6] & ~1U;
    if (calls_) [[unlikely]] calls_->exceptionReturn();
    ++epoch_;
    ++memEpoch_;
    exclusive_ = false;
    event_ = true;
    atBoundary_ = true;
    branched_ = true;
    // Keeps the run loop off its quick path for block heads, so boundary() sees the return.
    pendingReturn_ = true;
    // Raised last, so the fault is taken from the fully restored context.
    if (!thumb_) takeFault(FaultKind::InvalidState, w[6] & ~1U);
}

}  // namespace vboard
