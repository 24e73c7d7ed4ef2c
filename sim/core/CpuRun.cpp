// Running: the instruction loop with its block boundaries, limits and stops, spin
// proofs and fast-forward, and sleep.
#include <chrono>

#include "core/CpuDetail.h"
#include "core/ThumbOps.h"

namespace vboard {

RunResult Cpu::run(const RunLimits& limits) {
    const auto wallStart = std::chrono::steady_clock::now();
    limits_ = limits;
    stopReason_.reset();
    idleReadsMemory_ = false;
    watchAddress_ = 0;
    cycle_ = std::max(cycle_, clock_.now());
    clock_.advanceTo(cycle_);
    runStartPicos_ = clock_.picos();
    stopInstructions_ = limits.maxInstructions > UINT64_MAX - instructions_ ? UINT64_MAX
                                                                            : instructions_ + limits.maxInstructions;
    computeLimits();
    // A run that stopped at a block boundary left that block as the loop head with the
    // registers it is resumed with: without a fresh start that would read as a spin.
    head_ = -1;
    if (lockup_) stopReason_ = StopReason::Fault;
    anyBreak_ = limits.breakAt || (limits.breakpoints && !limits.breakpoints->empty());
    skipBreak_ = true;
    const uint32_t startPc = pc_;
    uint64_t nextPoll = limits.haltRequest ? instructions_ + kHaltPollInstructions : UINT64_MAX;
    running_ = true;
    while (!stopReason_) {
        if (pc_ == (kReturnAddress & ~1U) && returnPlanted_) {
            stopReason_ = StopReason::Returned;
            break;
        }
        if (!atBoundary_ && ((pc_ & 0x3FF) == 0 || blockInsns_ >= kMaxBlockInsns)) atBoundary_ = true;
        const bool boundaryHere = atBoundary_;
        if (atBoundary_ && !boundary()) continue;
        if (anyBreak_) {
            const bool hit = (limits.breakAt && (*limits.breakAt & ~1U) == pc_) ||
                             (limits.breakpoints && std::find(limits.breakpoints->begin(), limits.breakpoints->end(),
                                                              pc_) != limits.breakpoints->end());
            if (hit && !(skipBreak_ && pc_ == startPc)) {
                atBoundary_ = boundaryHere;
                stop(StopReason::Breakpoint);
                break;
            }
        }
        skipBreak_ = false;
        if (!thumb_) {
            takeFault(FaultKind::InvalidState, pc_);
            continue;
        }
        const Op* op = opAt(pc_);
        if (!op) continue;
        if (op->flags & thumb::kStores) ++epoch_;
        if (op->flags & thumb::kMemory) ++memEpoch_;
        Exec e;
        excReturned_ = false;
        if (it_ == 0 || op->kind == ops::It || condition(it_ >> 4)) {
            e = execute(*op, pc_);
            if (e == Exec::Faulted || e == Exec::Stop) continue;
        } else {
            e = Exec::Next;
            next_ = pc_ + op->len;
        }
        if (op->kind != ops::It && it_ && !excReturned_) it_ = (it_ & 7) == 0 ? 0 : static_cast<uint8_t>((it_ & 0xE0) | ((it_ << 1) & 0x1F));
        pc_ = next_;
        ++cycle_;
        ++instructions_;
        ++stats_.executed;
        ++blockInsns_;
        if (op->flags & ops::kEnds) atBoundary_ = true;
        switch (e) {
            case Exec::Svc: takeSvc(pc_); break;
            case Exec::Sleep: sleep(false); break;
            case Exec::WaitEvent:
                if (event_)
                    event_ = false;
                else
                    sleep(true);
                break;
            default: break;
        }
        if (instructions_ >= stopInstructions_ && !stopReason_) stop(StopReason::GuardHit);
        if (instructions_ >= nextPoll) {
            nextPoll = instructions_ + kHaltPollInstructions;
            if (limits.haltRequest->load(std::memory_order_relaxed) && !stopReason_) stop(StopReason::Halted);
        }
    }
    running_ = false;
    clock_.advanceTo(cycle_);
    stats_.instructions = instructions_;
    stats_.wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    RunResult r{*stopReason_, cycle_, clock_.picosAt(cycle_), pc_, idleReadsMemory_, std::nullopt, watchAddress_};
    if (r.reason == StopReason::Fault && !faults_.empty()) r.fault = faults_.back();
    limits_.watchpoints = nullptr;
    limits_.breakpoints = nullptr;
    limits_.haltRequest = nullptr;
    return r;
}

// A block starts at pc_: time, limits, pending exceptions and spins are looked at.
// False when the run stops here or an exception was entered (a new block).
bool Cpu::boundary() {
    atBoundary_ = false;
    blockInsns_ = 0;
    Cycles now = cycle_;
    uint64_t* seen = seenAt(pc_);
    bool idle = false;
    if (seen && *seen == epoch_) checkSpin(pc_, now, idle);
    cycle_ = now;
    clock_.advanceTo(now);
    if (clock_.nextEvent() <= now) clock_.runDue();
    if (limitHz_ != clock_.hclkHz()) computeLimits();
    if (now >= stopCycle_ || instructions_ >= stopInstructions_) {
        atBoundary_ = true;
        stop(now >= untilCycle_ ? StopReason::TimeReached : StopReason::GuardHit);
        return false;
    }
    if (exc_.anyPending() && deliverPending(pc_)) return false;
    if (idle) {
        atBoundary_ = true;
        stop(StopReason::Idle);
        return false;
    }
    if (seen) *seen = epoch_;
    ++stats_.blocks;
    return true;
}

void Cpu::snapshot(std::array<uint32_t, 16>& s) const {
    std::copy(r_, r_ + 15, s.begin());
    s[15] = xpsr();
}

void Cpu::checkSpin(uint32_t pc, Cycles& now, bool& idle) {
    const auto key = static_cast<int64_t>(pc);
    if (head_ != key) {
        if (head_ >= 0 && headEpoch_ == epoch_ && stats_.blocks - headBlocks_ < kStaleBlocks) return;
        head_ = key;
        snapshot(headRegs_);
    } else {
        std::array<uint32_t, 16> regs;
        snapshot(regs);
        ++stats_.spinChecks;
        if (headEpoch_ == epoch_ && regs == headRegs_) {
            const Cycles period = now - headCycle_;
            const bool quiet = headMemEpoch_ == memEpoch_;
            Cycles limit = std::min(clock_.nextEvent(), stopCycle_);
            if (stopInstructions_ != UINT64_MAX) limit = std::min(limit, now + (stopInstructions_ - instructions_));
            if (quiet && limits_.stopOnIdle) {
                idle = true;
                idleReadsMemory_ = false;
            } else if (limit == Clock::kNever) {
                idle = true;  // nothing could ever end this loop
                idleReadsMemory_ = !quiet;
            } else if (fastForward_ && period > 0 && limit > now) {
                const Cycles skip = (limit - now) / period * period;
                now += skip;
                instructions_ += skip;
                stats_.fastForwarded += skip;
            }
        } else {
            headRegs_ = regs;
        }
    }
    headEpoch_ = epoch_;
    headMemEpoch_ = memEpoch_;
    headCycle_ = now;
    headBlocks_ = stats_.blocks;
}

void Cpu::stop(StopReason reason) {
    if (!stopReason_) stopReason_ = reason;
}

void Cpu::computeLimits() {
    limitHz_ = clock_.hclkHz();
    const auto cycleAt = [this](Picos t) {
        const Picos nowPs = clock_.picos();
        return t <= nowPs ? clock_.now() : clock_.cyclesAfter(t - nowPs);
    };
    untilCycle_ = limits_.untilCycle;
    if (limits_.untilTime) untilCycle_ = std::min(untilCycle_, cycleAt(*limits_.untilTime));
    guardCycle_ = limits_.maxTime ? cycleAt(runStartPicos_ + *limits_.maxTime) : Clock::kNever;
    stopCycle_ = std::min(untilCycle_, guardCycle_);
}

// WFI, or WFE without an event: time passes to the next event until an exception that
// would pre-empt is pending (PRIMASK or not). With nothing scheduled and no time limit
// asked for, nothing can ever wake the core: idle.
void Cpu::sleep(bool /*event*/) {
    atBoundary_ = true;
    for (;;) {
        const int exec = exc_.executionPriority(false, faultmask_ & 1, static_cast<uint8_t>(basepri_));
        const int n = exc_.highestPending();
        if (n && exc_.groupPriority(n) < exec) return;
        if (clock_.nextEvent() == Clock::kNever && untilCycle_ == Clock::kNever) {
            stop(StopReason::Idle);
            return;
        }
        const Cycles wake = std::min(clock_.nextEvent(), stopCycle_);
        if (wake > cycle_) {
            stats_.slept += wake - cycle_;
            cycle_ = wake;
        }
        clock_.advanceTo(cycle_);
        clock_.runDue();
        if (limitHz_ != clock_.hclkHz()) computeLimits();
        if (cycle_ >= stopCycle_) {
            stop(cycle_ >= untilCycle_ ? StopReason::TimeReached : StopReason::GuardHit);
            return;
        }
    }
}

}  // namespace vboard
