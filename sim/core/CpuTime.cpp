// Time between instructions: block boundaries with their limits and stops, pending
// exceptions, spin proofs and fast-forward, and sleep.
#include "core/CpuDetail.h"
#include "core/CpuTiming.h"

namespace vboard {

// Between instructions: time, limits and pending exceptions are looked at; where a
// block starts (`blockStart`), spins too. False when the run stops here or an exception
// was entered.
bool Cpu::boundary(bool blockStart) {
    atBoundary_ = false;
    if (pendingReturn_) {
        // The return's unstacking is skipped when another exception chains onto it.
        pendingReturn_ = false;
        const int n = exc_.highestPending();
        if (n && !it_ && exc_.groupPriority(n) < executionPriority())
            tailChain_ = true;
        else
            cycle_ += timing::kReturn;
    }
    Cycles now = cycle_;
    uint64_t* seen = blockStart ? seenAt(pc_) : nullptr;
    bool idle = false;
    if (seen && *seen == epoch_) checkSpin(pc_, now, idle);
    return settle(blockStart, seen, now, idle);
}

// The rest of boundary(), after the spin check brought time to `now`.
bool Cpu::settle(bool blockStart, uint64_t* seen, Cycles now, bool idle) {
    if (now != cycle_) lineReadyAt_ += now - cycle_;
    cycle_ = now;
    clock_.advanceTo(now);
    if (clock_.nextEvent() <= now) {
        clock_.runDue();
        ++epoch_;
        ++epoch_;
    }
    if (stopReason_) [[unlikely]] {  // asked for by an event just run
        atBoundary_ = blockStart;
        tailChain_ = false;
        return false;
    }
    if (limitHz_ != clock_.hclkHz()) computeLimits();
    nextCheck_ = stopReason_ ? 0 : std::min(clock_.nextEvent(), stopCycle_);
    // A step that returned from an exception goes on into the one chained onto the return.
    if (now >= stopCycle_ || (instructions_ >= stopInstructions_ && !(tailChain_ && limits_.entryEnds))) {
        atBoundary_ = blockStart;
        tailChain_ = false;
        stop(now >= untilCycle_ ? StopReason::TimeReached : StopReason::GuardHit);
        return false;
    }
    if (exc_.anyPending()) {
        if (deliverPending(pc_)) return false;
        // Not taken at this priority: looked at again once anything changes (inside an
        // IT block, at every instruction until it ends).
        if (!it_) maskedEpoch_ = epoch_;
    }
    tailChain_ = false;
    if (idle) {
        atBoundary_ = true;
        stop(StopReason::Idle);
        return false;
    }
    if (seen) {
        *seen = epoch_;
        ++stats_.blocks;
    }
    return true;
}

// Whether the PC is on a breakpoint, once its bit in the bitmap is set.
bool Cpu::breakHit(uint32_t pc) const {
    const auto& l = limits_;
    return (l.breakAt && (*l.breakAt & ~1U) == pc) ||
           (l.breakpoints && std::find(l.breakpoints->begin(), l.breakpoints->end(), pc) != l.breakpoints->end());
}

void Cpu::checkSpin(uint32_t pc, Cycles& now, bool& idle) {
    const auto key = static_cast<int64_t>(pc);
    int pending = -1;  // exc_.highestPending(), once asked
    if (head_ != key) {
        if (spinWatchedElsewhere(pc)) return;
        head_ = key;
        snapshotHead();
    } else {
        const bool same = spinPsr() == headPsr_ && sameRegisters(r_, headRegs_.data());
        ++stats_.spinChecks;
        // An exception that became pending since the last visit (one a WFI in the loop
        // slept for, still masked here) makes this a different state: it is taken
        // further on, so the loop is no spin.
        if (headEpoch_ == epoch_ && same && headPending_ == (pending = exc_.highestPending())) {
            const Cycles period = now - headCycle_;
            const uint64_t periodInstructions = instructions_ - headInstructions_;
            const bool quiet = headMemEpoch_ == memEpoch_;
            Cycles limit = std::min(clock_.nextEvent(), stopCycle_);
            if (stopInstructions_ != UINT64_MAX && periodInstructions > 0)
                limit = std::min(limit, now + (stopInstructions_ - instructions_) / periodInstructions * period);
            if (quiet && limits_.stopOnIdle) {
                idle = true;
                idleReadsMemory_ = false;
            } else if (limit == Clock::kNever) {
                idle = true;  // nothing could ever end this loop
                idleReadsMemory_ = !quiet;
            } else if (fastForward_ && period > 0 && limit > now) {
                const Cycles periods = (limit - now) / period;
                now += periods * period;
                instructions_ += periods * periodInstructions;
                skippedInstructions_ += periods * periodInstructions;
                stats_.fastForwarded += periods * period;
            }
        } else if (!same) {
            snapshotHead();
        }
    }
    noteHead(now, instructions_, pending);
}

void Cpu::stop(StopReason reason) {
    if (!stopReason_) stopReason_ = reason;
    nextCheck_ = 0;  // the run loop looks at stopReason_ only when a check is due
    fastUntil_ = 0;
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
// would pre-empt is pending (PRIMASK or not). With nothing scheduled, and no time limit
// asked for or a run that stops on idle, nothing can ever wake the core: idle. A stop
// before the wake leaves the core asleep for the next run.
void Cpu::sleep(bool /*event*/) {
    atBoundary_ = true;
    branched_ = true;
    asleep_ = true;
    for (;;) {
        const int exec = exc_.executionPriority(false, faultmask_ & 1, static_cast<uint8_t>(basepri_));
        const int n = exc_.highestPending();
        if (n && exc_.groupPriority(n) < exec) {
            asleep_ = false;
            return;
        }
        if (clock_.nextEvent() == Clock::kNever && (untilCycle_ == Clock::kNever || limits_.stopOnIdle)) {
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
        if (stopReason_) [[unlikely]] return;  // asked for by an event: a stop as at a time limit
        if (limitHz_ != clock_.hclkHz()) computeLimits();
        if (cycle_ >= stopCycle_) {
            stop(cycle_ >= untilCycle_ ? StopReason::TimeReached : StopReason::GuardHit);
            return;
        }
    }
}

}  // namespace vboard
