// Running: one run to its limits, the engine's stops turned into faults, and sleep.
#include "core/CpuDetail.h"

#include <chrono>

namespace vboard {

RunResult Cpu::run(const RunLimits& limits) {
    const auto wallStart = std::chrono::steady_clock::now();
    limits_ = limits;
    stopReason_.reset();
    idleReadsMemory_ = false;
    blockEnd_ = std::max(blockEnd_, clock_.now());
    blockStart_ = blockEnd_;
    blockSize_ = 0;
    clock_.advanceTo(blockEnd_);
    runStartPicos_ = clock_.picos();
    stopInstructions_ = limits.maxInstructions > UINT64_MAX - instructions_ ? UINT64_MAX
                                                                            : instructions_ + limits.maxInstructions;
    computeLimits();
    // A run that stopped at a block boundary left that block as the loop head with the
    // registers it is resumed with: without a fresh start that would read as a spin.
    head_ = -1;
    if (lockup_) stopReason_ = StopReason::Fault;
    if (limits.breakAt && !stopReason_) {
        const uint64_t at = *limits.breakAt & ~1U;
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(CpuHooks::code), this, at, at),
              "breakpoint");
        breakHook_ = h;
        // The engine keeps using a block translated without the hook since it was last
        // hooked there (it ran in between): drop the blocks holding the address.
        dropTranslations(static_cast<uint32_t>(at), 2);
        skipBreak_ = (reg(Reg::PC) & ~1U) == at;
    }
    while (!stopReason_) {
        const uint32_t pc = reg(Reg::PC);
        if (!(reg(Reg::XPSR) & kXpsrThumb)) {
            takeFault(FaultKind::InvalidState, pc);
            continue;
        }
        running_ = true;
        const uc_err err = uc_emu_start(uc_, pc | 1U, kNoUntil, 0, 0);
        running_ = false;
        if (stopReason_) break;
        if (err != UC_ERR_OK)
            handleEngineStop(err);
        else
            sleep();
    }
    if (breakHook_) {
        uc_hook_del(uc_, breakHook_);
        breakHook_ = 0;
    }
    clock_.advanceTo(blockEnd_);
    stats_.instructions = instructions_;
    stats_.wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    RunResult r{*stopReason_, blockEnd_, clock_.picosAt(blockEnd_), reg(Reg::PC), idleReadsMemory_, std::nullopt};
    if (r.reason == StopReason::Fault && !faults_.empty()) r.fault = faults_.back();
    return r;
}

void Cpu::handleEngineStop(int err) {
    const bool data = err == UC_ERR_READ_UNMAPPED || err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_UNMAPPED ||
                      err == UC_ERR_WRITE_PROT;
    const uint32_t pc = data && memFaultPc_ != kNoAddress ? memFaultPc_ : reg(Reg::PC);
    memFaultPc_ = kNoAddress;
    switch (err) {
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_READ_PROT:
            stopInsideBlock(pc);
            takeFault(FaultKind::ReadUnmapped, pc, memFaultAddress_, true);
            return;
        case UC_ERR_WRITE_UNMAPPED:
            stopInsideBlock(pc);
            takeFault(FaultKind::WriteUnmapped, pc, memFaultAddress_, true);
            return;
        case UC_ERR_WRITE_PROT:
            stopInsideBlock(pc);
            takeFault(hostPointer(memFaultAddress_, 1) ? FaultKind::FlashWrite : FaultKind::WriteUnmapped, pc,
                      memFaultAddress_, true);
            return;
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_FETCH_PROT:
            if (pc == (kReturnAddress & ~1U)) {
                stopReason_ = StopReason::Returned;
                return;
            }
            stopInsideBlock(pc);
            takeFault(executeNever(pc) ? FaultKind::ExecuteNever : FaultKind::FetchUnmapped, pc);
            return;
        case UC_ERR_INSN_INVALID:
            stopInsideBlock(pc);
            takeFault((reg(Reg::XPSR) & kXpsrThumb) ? FaultKind::UndefinedInstruction : FaultKind::InvalidState, pc);
            return;
        default:
            stopInsideBlock(pc);
            diag_.warn("engine", fmt::format("engine stopped: {}", uc_strerror(static_cast<uc_err>(err))));
            takeFault(FaultKind::UndefinedInstruction, pc);
            return;
    }
}

void Cpu::sleep() {
    const uint32_t pc = reg(Reg::PC);
    uint16_t before[2] = {};
    uc_mem_read(uc_, pc - 4, before, 4);
    const bool wfx = before[1] == 0xBF30 || before[1] == 0xBF20 || (before[0] == 0xF3AF && (before[1] & 0xFFFE) == 0x8002);
    if (!wfx) throw std::logic_error(fmt::format("the engine stopped by itself at 0x{:08X}", pc));
    for (;;) {
        // Any pending exception that would pre-empt wakes the core, PRIMASK or not.
        const int exec = exc_.executionPriority(false, reg(Reg::FAULTMASK) & 1, static_cast<uint8_t>(reg(Reg::BASEPRI)));
        const int n = exc_.highestPending();
        if (n && exc_.groupPriority(n) < exec) return;
        const Cycles wake = std::min(clock_.nextEvent(), stopCycle_);
        if (wake == Clock::kNever) {
            stopReason_ = StopReason::Idle;
            return;
        }
        if (wake > blockEnd_) {
            stats_.slept += wake - blockEnd_;
            blockEnd_ = wake;
        }
        clock_.advanceTo(blockEnd_);
        clock_.runDue();
        if (limitHz_ != clock_.hclkHz()) computeLimits();
        if (blockEnd_ >= stopCycle_) {
            stopReason_ = blockEnd_ >= untilCycle_ ? StopReason::TimeReached : StopReason::GuardHit;
            return;
        }
    }
}

}  // namespace vboard
