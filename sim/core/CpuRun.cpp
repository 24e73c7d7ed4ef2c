// Running: the instruction loop, its inner loop over blocks and their lanes, and the
// fetch waits (boundaries, spins and sleep are in CpuTime.cpp).
#include <chrono>

#include "core/CpuDetail.h"
#include "core/CpuExecute.h"
#include "core/CpuTiming.h"
#include "core/ThumbOps.h"
#include "core/ThumbOpsBuild.h"

namespace vboard {

// What is left of the prefetch of the next line, at most LATENCY: without branches, as
// that is as often nothing as not.
inline Cycles Cpu::prefetchStall(Cycles cycle) const {
    const Cycles ahead = Cycles{0} - static_cast<Cycles>(lineReadyAt_ > cycle);  // all ones or none
    const Cycles left = (lineReadyAt_ - cycle) & ahead;
    return std::min<Cycles>(left, flashLatency_);
}

// The wait of a fetch from flash at a new line or after a branch (see CpuTiming.h), on
// the run loop's copy of the cycle count.
inline void Cpu::fetchWaitLine(Cycles& cycle) {
    if (pc_ - memmap::kFlashBase >= memmap::kFlashSize && pc_ >= memmap::kFlashSize) {
        fetchLine_ = kNoAddress;
        branched_ = false;
        return;
    }
    const uint32_t line = pc_ / timing::kFlashLineBytes;
    if (line == fetchLine_ && !branched_) return;
    Cycles stall = flashLatency_;
    if (!branched_ && line == fetchLine_ + 1 && flashPrefetch_)
        stall = prefetchStall(cycle);
    cycle += stall;
    lineReadyAt_ = cycle + flashLatency_ + 1;
    fetchLine_ = line;
    branched_ = false;
}

// fetchWaitLine() for the line after the one fetched from, reached straight on.
inline void Cpu::fetchWaitNextLine(Cycles& cycle, uint32_t pc) {
    if (pc - memmap::kFlashBase >= memmap::kFlashSize && pc >= memmap::kFlashSize) return;  // RAM: no wait
    Cycles stall = flashLatency_;
    if (flashPrefetch_) stall = prefetchStall(cycle);
    cycle += stall;
    lineReadyAt_ = cycle + flashLatency_ + 1;
    fetchLine_ = pc / timing::kFlashLineBytes;
}

RunResult Cpu::run(const RunLimits& limits) {
    const auto wallStart = std::chrono::steady_clock::now();
    limits_ = limits;
    // An empty list costs every data access a look at it otherwise.
    if (limits_.watchpoints && limits_.watchpoints->empty()) limits_.watchpoints = nullptr;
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
    breakBits_.fill(0);
    // Halfword addresses folded into 64 words of 64 bits: a set bit is a maybe, breakHit()
    // decides.
    const auto breakWord = [](uint32_t a) { return (a >> 7) & 63; };
    const auto breakBit = [](uint32_t a) { return (a >> 1) & 63; };
    const auto markBreak = [&](uint32_t a) { breakBits_[breakWord(a)] |= uint64_t{1} << breakBit(a); };
    if (limits.breakAt) markBreak(*limits.breakAt & ~1U);
    if (limits.breakpoints)
        for (const uint32_t a : *limits.breakpoints) markBreak(a);
    // The instruction the run starts at executes once without breaking.
    bool skipBreak = true;
    const uint64_t* const breakBits = anyBreak_ ? breakBits_.data() : nullptr;
    const auto mayBreakAt = [&](uint32_t a) { return breakBits && ((breakBits[breakWord(a)] >> breakBit(a)) & 1); };
    // Accesses someone looks at: the memory lane tells them as load() and store() do.
    const bool watched = observer_ || limits_.watchpoints;
    const uint32_t startPc = pc_;
    const uint64_t startInstructions = instructions_, startSkipped = skippedInstructions_;
    uint64_t nextPoll = limits.haltRequest ? instructions_ + kHaltPollInstructions : UINT64_MAX;
    uint64_t countCheck = std::min(stopInstructions_, nextPoll);
    running_ = true;
    nextCheck_ = stopReason_ ? 0 : std::min(clock_.nextEvent(), stopCycle_);
    // The cycle and instruction counts live here for the loop; cycle_ and instructions_
    // are brought up to date before anything out of line that reads them (boundary,
    // decoding, execute's I/O and fault paths, exception entry, sleep) and read back
    // after.
    Cycles cycle = cycle_;
    uint64_t instructions = instructions_;
    const auto spill = [&] {
        cycle_ = cycle;
        instructions_ = instructions;
    };
    const auto reload = [&] {
        cycle = cycle_;
        instructions = instructions_;
    };
    // A head passed with nothing due: only the visit is written down.
    const auto visit = [&](uint64_t* seen) {
        clock_.advanceTo(cycle);
        *seen = epoch_;
        ++stats_.blocks;
    };
    // A stop clears nextCheck_, so that the check below sees it.
    for (;;) {
        const bool blockStart = atBoundary_;
        if (blockStart || cycle >= nextCheck_ || (exc_.anyPending() && maskedEpoch_ != epoch_)) [[unlikely]] {
            if (stopReason_) break;
            if (blockStart && pc_ == (kReturnAddress & ~1U) && returnPlanted_) {
                stopReason_ = StopReason::Returned;
                break;
            }
            // Most block heads are first visits in this epoch with nothing due: only the
            // visit is written down (what boundary() would do, without the call).
            // A visit again in the same epoch is looked at as a spin; unless that moved
            // time or found the core idle, nothing else is to be done either.
            uint64_t* seen;
            if (blockStart && cycle < nextCheck_ && !pendingReturn_ && instructions < stopInstructions_ &&
                !exc_.anyPending() && limitHz_ == clock_.hclkHz() && (seen = seenAt(pc_))) {
                atBoundary_ = false;
                if (*seen == epoch_ && !spinWatchedElsewhere(pc_)) {
                    spill();
                    Cycles now = cycle;
                    bool idle = false;
                    checkSpin(pc_, now, idle);
                    if (now != cycle || idle) {
                        const bool go = settle(blockStart, seen, now, idle);
                        reload();
                        if (!go) continue;
                        goto decode;
                    }
                    reload();
                }
                visit(seen);
            } else {
                spill();
                const bool go = boundary(blockStart);
                reload();
                if (!go) continue;
            }
        }
    decode:
        if (breakBits) [[unlikely]] {
            // The bitmap first: breakpoints that are never hit cost one bit test.
            if (mayBreakAt(pc_)) [[unlikely]] {
                if (breakHit(pc_) && !(skipBreak && pc_ == startPc)) {
                    atBoundary_ = blockStart;
                    stop(StopReason::Breakpoint);
                    break;
                }
            }
            skipBreak = false;
        }
        if (!thumb_) [[unlikely]] {
            spill();
            takeFault(FaultKind::InvalidState, pc_);
            reload();
            continue;
        }
        const Op* op = decodedAt(pc_);
        if (!op) [[unlikely]] {
            spill();
            op = opAt(pc_);
            reload();
            if (!op) continue;
        }
        fetchWait(cycle);
        // From here instructions run without the checks above, as long as nothing could
        // make them find anything: with no exception pending, only an I/O access can make
        // one pending or change the clock, and the Thumb bit changes only where a block
        // ends. A breakpoint, a limit, a due event, an I/O access, an exception return or
        // a stop (the last three clear fastUntil_) or code not decoded yet hands the next
        // instruction back to the checks.
        fastUntil_ = exc_.anyPending() || pendingReturn_ || limitHz_ != clock_.hclkHz() ? 0 : nextCheck_;
        bool counted = true;
        uint64_t* spinSeen = nullptr;  // a spin check moved time or found the core idle
        Cycles spinNow = 0;
        bool spinIdle = false;
        for (;;) {
            const uint32_t pc = pc_;
            const unsigned kind = op->kind;
            if (it_ == 0) [[likely]] {
                // The kinds most code is made of take lanes of their own here, one
                // dispatch on the kind: what the general path below comes to for them,
                // without its bookkeeping.
                switch (kind) {
                    // Registers only, its base cost, straight on, no load or store to
                    // pair with.
#define VBOARD_LANE(K)             \
    case K:                        \
        r_[15] = pc + 4;           \
        executeSimple(*op, K);     \
        goto simpleDone;
#define VBOARD_LANE4(K) VBOARD_LANE(K) VBOARD_LANE((K) + 1) VBOARD_LANE((K) + 2) VBOARD_LANE((K) + 3)
#define VBOARD_LANE16(K) VBOARD_LANE4(K) VBOARD_LANE4((K) + 4) VBOARD_LANE4((K) + 8) VBOARD_LANE4((K) + 12)
                    VBOARD_LANE(ops::Adr) VBOARD_LANE(ops::MovT) VBOARD_LANE(ops::Mul) VBOARD_LANE(ops::Mla)
                    VBOARD_LANE(ops::Mls) VBOARD_LANE(ops::Ssat) VBOARD_LANE(ops::Usat) VBOARD_LANE(ops::Sbfx)
                    VBOARD_LANE(ops::Ubfx) VBOARD_LANE(ops::Bfi) VBOARD_LANE(ops::Bfc) VBOARD_LANE(ops::Clz)
                    VBOARD_LANE(ops::Rbit) VBOARD_LANE(ops::Rev) VBOARD_LANE(ops::Rev16) VBOARD_LANE(ops::Revsh)
                    VBOARD_LANE(ops::Extend)
                    VBOARD_LANE16(ops::DpImmFirst) VBOARD_LANE16(ops::DpRegFirst) VBOARD_LANE(ops::DpMovReg)
#undef VBOARD_LANE16
#undef VBOARD_LANE4
#undef VBOARD_LANE
                    // The cases below name every kind by these neighbours.
                    static_assert(ops::Extend - ops::Adr == 16 && ops::DpImmFirst == ops::Extend + 1 &&
                                  ops::DpMovReg + 1 == ops::Kinds && ops::Bkpt + 1 == ops::SimpleFirst &&
                                  ops::B + 1 == ops::Bl && ops::Blx + 1 == ops::Cbz && ops::Cbz + 1 == ops::Tbb &&
                                  ops::Tbh + 1 == ops::LdrImm && ops::LdrImm + 1 == ops::StrImm &&
                                  ops::StrImm + 1 == ops::LdrReg && ops::Barrier + 1 == ops::It &&
                                  ops::It + 1 == ops::Svc);
                case ops::B:
                case ops::Cbz: {
                    r_[15] = pc + 4;
                    next_ = pc + op->len;
                    unsigned cost = 1;
                    if (kind == ops::B ? op->x == 14 || condition(op->x) : (r_[op->rn] != 0) == (op->x != 0)) {
                        next_ = pc + 4 + op->imm;
                        cost += timing::kRefill;
                        branched_ = true;
                    }
                    lastSingle_ = false;
                    pc_ = next_;
                    cycle += cost;
                    ++instructions;
                    atBoundary_ = true;
                    if (cycle >= fastUntil_ || instructions >= countCheck) goto leave;
                    goto blockHead;
                }
                case ops::It: {
                    r_[15] = pc + 4;
                    it_ = static_cast<uint8_t>(op->imm);
                    lastSingle_ = false;
                    pc_ = pc + op->len;
                    cycle += op->cycles;
                    ++instructions;
                    if (cycle >= fastUntil_ || instructions >= countCheck) goto leave;
                    goto straightOn;
                }
                case ops::LdrImm:
                case ops::StrImm: {
                    if (op->flags & ops::kEnds) goto general;
                    // A load or store with an immediate offset, aligned, in RAM or flash
                    // (a store: RAM), where being unprivileged changes nothing: anything
                    // else goes the general way.
                    const unsigned size = kSizeBytes[op->x];
                    const uint32_t base = op->rn == 15 ? ((pc + 4) & ~3U) : r_[op->rn];
                    const uint32_t offAddr = base + op->imm;
                    const uint32_t addr = (op->sh & build::kIndex) ? offAddr : base;
                    uint8_t* p = nullptr;
                    unsigned cost = op->cycles;
                    if (!(addr & (size - 1))) {
                        uint32_t off = addr - memmap::kRamBase;
                        if (off <= memmap::kRamSize - size) {
                            p = ram_.get() + off;
                        } else if (kind == ops::LdrImm) {
                            if ((off = addr - memmap::kFlashBase) <= memmap::kFlashSize - size)
                                p = flash_.get() + off;
                            else if (addr <= memmap::kFlashSize - size)
                                p = flash_.get() + addr;
                            cost += flashLatency_;
                        }
                    }
                    if (p) {
                        r_[15] = pc + 4;
                        ++memEpoch_;
                        if (kind == ops::LdrImm) {
                            const uint32_t v = getSized(p, size);
                            if (watched) observe(addr, size, false, v);
                            if (op->sh & build::kWriteback) r_[op->rn] = offAddr;
                            r_[op->rd] = widenLoaded(v, op->x);
                        } else {
                            ++epoch_;
                            const uint32_t v = r_[op->rd];
                            putSized(p, size, v);
                            if (ramCode_) invalidateCode(addr, size);
                            if (watched) observe(addr, size, true, v);
                            if (op->sh & build::kWriteback) r_[op->rn] = offAddr;
                        }
                        next_ = pc + op->len;
                        if (lastSingle_ && op->rn != lastLoadRt_ && op->rm != lastLoadRt_) --cost;
                        lastSingle_ = true;
                        lastLoadRt_ = kind == ops::LdrImm ? op->rd : 0xFF;
                        pc_ = next_;
                        cycle += cost;
                        ++instructions;
                        if (cycle >= fastUntil_ || instructions >= countCheck) goto leave;
                        goto straightOn;
                    }
                    goto general;
                }
                    // Every other kind, so that the switch needs no range check.
                    case ops::None ... ops::Sdiv:
                    case ops::Bl ... ops::Blx:
                    case ops::Tbb ... ops::Tbh:
                    case ops::LdrReg ... ops::Barrier:
                    case ops::Svc ... ops::Bkpt: goto general;
                    default: __builtin_unreachable();
                }
            simpleDone:
                lastSingle_ = false;
                pc_ = pc + op->len;
                cycle += op->cycles;
                ++instructions;
                if (cycle >= fastUntil_ || instructions >= countCheck) break;
                goto straightOn;
            } else if (kind >= ops::SimpleFirst) {
                // The register-only lane inside an IT block: the condition, and the IT
                // state moves on (this is no IT instruction, nor an exception return).
                excReturned_ = false;
                unsigned cost = 1;
                if (condition(it_ >> 4)) {
                    r_[15] = pc + 4;
                    executeSimple(*op, kind);
                    cost = op->cycles;
                }
                lastSingle_ = false;
                it_ = (it_ & 7) == 0 ? 0 : static_cast<uint8_t>((it_ & 0xE0) | ((it_ << 1) & 0x1F));
                pc_ = pc + op->len;
                cycle += cost;
                ++instructions;
                if (cycle >= fastUntil_ || instructions >= countCheck) break;
                goto straightOn;
            }
        general: {
                const uint8_t flags = op->flags;
                if (flags & thumb::kMemory) {  // which every store also is
                    ++memEpoch_;
                    epoch_ += flags & thumb::kStores;
                }
                Exec e;
                extra_ = 0;
                unsigned cost = 1;
                const bool inIt = it_ != 0;
                if (inIt) [[unlikely]]
                    excReturned_ = false;  // read only inside an IT block
                if (!inIt || op->kind == ops::It || condition(it_ >> 4)) [[likely]] {
                    // I/O, faults and exception returns read and move the cycle count.
                    cycle_ = cycle;
                    e = execute(*op, pc);
                    cycle = cycle_;
                    if (e == Exec::Faulted || e == Exec::Stop) [[unlikely]] {
                        lastSingle_ = false;
                        counted = false;
                        break;
                    }
                    cost = op->cycles + extra_;
                    // lastLoadRt_ matters only while lastSingle_ holds.
                    if (flags & ops::kSingle) {
                        if (lastSingle_ && op->rn != lastLoadRt_ && op->rm != lastLoadRt_) --cost;
                        lastSingle_ = !(flags & ops::kEnds);
                        lastLoadRt_ = (flags & ops::kLoadsRt) ? op->rd : 0xFF;
                    } else {
                        lastSingle_ = false;
                    }
                } else {
                    e = Exec::Next;
                    next_ = pc + op->len;
                    lastSingle_ = false;
                }
                // it_ set by this IT itself, or restored by an exception return, does not advance.
                if (inIt && op->kind != ops::It && it_ && !excReturned_) [[unlikely]]
                    it_ = (it_ & 7) == 0 ? 0 : static_cast<uint8_t>((it_ & 0xE0) | ((it_ << 1) & 0x1F));
                if (pc_ == pc) pc_ = next_;
                cycle += cost;
                ++instructions;
                if (flags & ops::kEnds) atBoundary_ = true;
                if (e != Exec::Next) [[unlikely]] {
                    spill();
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
                    reload();
                    break;
                }
                if (cycle >= fastUntil_ || instructions >= countCheck) break;
                if (atBoundary_) goto blockHead;
                if (pc_ != pc + op->len) [[unlikely]]
                    break;
                goto straightOn;
            }
        blockHead: {
            // The next block's head, as the head check above takes it with nothing due:
            // a visit again in this epoch is looked at as a spin, and one that moves
            // time or finds the core idle goes on to settle() below. Anything else (a
            // breakpoint, the Thumb bit clear, code not decoded yet or no code at all)
            // is left to the checks, with nothing written down yet.
            uint64_t* const seen = seenAt(pc_);
            if (!seen || !thumb_) break;
            if (mayBreakAt(pc_)) [[unlikely]]
                break;
            const Op* const head = decodedAt(pc_);
            if (!head) [[unlikely]]
                break;
            atBoundary_ = false;
            if (*seen == epoch_ && !spinWatchedElsewhere(pc_)) {
                spill();
                Cycles now = cycle;
                bool idle = false;
                checkSpin(pc_, now, idle);
                if (now != cycle || idle) {
                    spinSeen = seen;
                    spinNow = now;
                    spinIdle = idle;
                    break;
                }
                reload();
            }
            visit(seen);
            op = head;
            fetchWait(cycle);
            continue;
        }
        straightOn: {
            // The next slot of the same decode cache (a clear one ends each).
            const uint32_t nextPc = pc_;
            if (mayBreakAt(nextPc)) [[unlikely]]
                break;
            // len is 2 or 4: said so, the step is one scaled add.
            const unsigned len = op->len;
            if (len & 1) __builtin_unreachable();
            op += len >> 1;
            if (op->kind == ops::None) [[unlikely]]
                break;
            // `pc`'s line is what fetchWait() left in fetchLine_ (RAM leaves nothing to
            // wait for): only a new line can wait.
            if ((nextPc ^ pc) >= timing::kFlashLineBytes) fetchWaitNextLine(cycle, nextPc);
        }
        }
    leave:
        if (spinSeen) {
            const bool go = settle(true, spinSeen, spinNow, spinIdle);
            reload();
            if (!go) continue;
            goto decode;
        }
        if (!counted) continue;
        if (instructions >= countCheck) [[unlikely]] {
            if (instructions >= stopInstructions_ && !stopReason_) stop(StopReason::GuardHit);
            if (instructions >= nextPoll) {
                nextPoll = instructions + kHaltPollInstructions;
                if (limits.haltRequest->load(std::memory_order_relaxed) && !stopReason_) stop(StopReason::Halted);
            }
            countCheck = std::min(stopInstructions_, nextPoll);
        }
    }
    spill();
    stats_.executed += (instructions_ - startInstructions) - (skippedInstructions_ - startSkipped);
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

}  // namespace vboard
