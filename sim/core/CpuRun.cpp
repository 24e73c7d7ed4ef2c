// Running: the instruction loop, its inner loop over blocks and their lanes, and the
// fetch waits (boundaries, spins and sleep are in CpuTime.cpp).
#include <chrono>
#include <iterator>

#include "core/BlockJit.h"
#include "core/CpuDetail.h"
#include "core/CpuExecute.h"
#include "core/CpuTiming.h"
#include "core/ThumbOps.h"
#include "core/ThumbOpsBuild.h"

namespace vboard {

namespace {
// Breakpoints as halfword addresses folded into 64 words of 64 bits: a set bit is a
// maybe, breakHit() decides.
constexpr uint32_t breakWord(uint32_t a) { return (a >> 7) & 63; }
constexpr uint32_t breakBit(uint32_t a) { return (a >> 1) & 63; }

// Code in flash, at its own address or the boot alias at 0.
constexpr bool fetchesFromFlash(uint32_t pc) {
    return pc - memmap::kFlashBase < memmap::kFlashSize || pc < memmap::kFlashSize;
}
}  // namespace

// The cost of the single load or store `op` (a load when `loads`), one cycle less right
// after another that loaded neither of its address registers; it is the last one now,
// unless it ends the block (a load into the PC). lastLoadRt_ matters only while
// lastSingle_ holds.
inline unsigned Cpu::singleCost(const Op& op, unsigned cost, bool loads, bool ends) {
    if (lastSingle_ && op.rn != lastLoadRt_ && op.rm != lastLoadRt_) --cost;
    lastSingle_ = !ends;
    lastLoadRt_ = loads ? op.rd : 0xFF;
    return cost;
}

// What is left of the prefetch of the next line, at most LATENCY: without branches, as
// that is as often nothing as not.
inline Cycles Cpu::prefetchStall(Cycles cycle) const {
    const Cycles ahead = Cycles{0} - static_cast<Cycles>(lineReadyAt_ > cycle);  // all ones or none
    const Cycles left = (lineReadyAt_ - cycle) & ahead;
    return std::min<Cycles>(left, flashLatency_);
}

// The next line in flash, reached straight on (ops::kLineEnds): it waits for what is
// left of its prefetch (see CpuTiming.h), on the run loop's copy of the cycle count.
inline void Cpu::fetchWaitNextLine(Cycles& cycle, uint32_t pc) {
    cycle += prefetchStall(cycle);
    lineReadyAt_ = cycle + lineWait_;
    fetchLine_ = pc / timing::kFlashLineBytes;
}

// A fetch at `pc` just branched to: a line in flash waits LATENCY, other memory nothing.
inline void Cpu::fetchWaitBranch(Cycles& cycle, uint32_t pc) {
    if (!fetchesFromFlash(pc)) {
        fetchLine_ = kNoAddress;
        return;
    }
    cycle += flashLatency_;
    lineReadyAt_ = cycle + lineWait_;
    fetchLine_ = pc / timing::kFlashLineBytes;
}

// The wait of the fetch at pc_, however it was reached: the line fetched last waits
// nothing, the next one in flash as fetchWaitNextLine(), any other as after a branch.
inline void Cpu::fetchWaitLine(Cycles& cycle) {
    const bool branched = branched_;
    branched_ = false;
    if (!branched && fetchesFromFlash(pc_)) {
        const uint32_t line = pc_ / timing::kFlashLineBytes;
        if (line == fetchLine_) return;
        if (line == fetchLine_ + 1) return fetchWaitNextLine(cycle, pc_);
    }
    fetchWaitBranch(cycle, pc_);
}

RunResult Cpu::run(const RunLimits& limits) {
    const auto wallStart = std::chrono::steady_clock::now();
    limits_ = limits;
    // An empty list costs every data access a look at it otherwise.
    if (limits_.watchpoints && limits_.watchpoints->empty()) limits_.watchpoints = nullptr;
    stopReason_.reset();
    idleReadsMemory_ = false;
    watchAddress_ = 0;
    watchIndex_ = 0;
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
    const auto markBreak = [&](uint32_t a) { breakBits_[breakWord(a)] |= uint64_t{1} << breakBit(a); };
    if (limits.breakAt) markBreak(*limits.breakAt & ~1U);
    if (limits.breakpoints)
        for (const uint32_t a : *limits.breakpoints) markBreak(a);
    // Accesses someone looks at: the memory lanes tell them as load() and store() do.
    const bool watched = observer_ || limits_.watchpoints;
    const uint64_t startInstructions = instructions_, startSkipped = skippedInstructions_;
    running_ = true;
    nextCheck_ = stopReason_ ? 0 : std::min(clock_.nextEvent(), stopCycle_);
    // A sleep that the last run's end interrupted goes on before anything executes.
    if (asleep_ && !stopReason_) sleep(false);
    // Runs without breakpoints or watchers are the common case: their loop has neither
    // test compiled in.
    if (anyBreak_ || watched) {
        runLoop<false>(limits, watched);
    } else {
        if (translate_ && !jit_) {
            // A host that refuses executable memory interprets.
            try {
                jit_ = std::make_unique<BlockJit>(*this);
            } catch (const std::exception& e) {
                translate_ = false;
                diag_.warn("translation", fmt::format("no translation into host code: {}", e.what()));
            }
        }
        runLoop<true>(limits, false);
    }
    stats_.executed += (instructions_ - startInstructions) - (skippedInstructions_ - startSkipped);
    running_ = false;
    clock_.advanceTo(cycle_);
    stats_.instructions = instructions_;
    stats_.wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    RunResult r{*stopReason_, cycle_, clock_.picosAt(cycle_), pc_, idleReadsMemory_, std::nullopt, watchAddress_,
                watchIndex_};
    if (r.reason == StopReason::Fault && !faults_.empty()) r.fault = faults_.back();
    limits_.watchpoints = nullptr;
    limits_.breakpoints = nullptr;
    limits_.haltRequest = nullptr;
    return r;
}

// The instruction loop of run(); `kPlain`: no breakpoints and nothing watched.
template <bool kPlain>
void Cpu::runLoop(const RunLimits& limits, bool watchedRun) {
    // The instruction the run starts at executes once without breaking.
    bool skipBreak = true;
    const uint64_t* const breakBits = !kPlain && anyBreak_ ? breakBits_.data() : nullptr;
    const auto mayBreakAt = [&](uint32_t a) {
        return __builtin_expect(breakBits != nullptr, 0) && ((breakBits[breakWord(a)] >> breakBit(a)) & 1);
    };
    const bool watched = !kPlain && watchedRun;
    BlockJit* const jit = kPlain ? jit_.get() : nullptr;
    const uint32_t startPc = pc_;
    uint64_t nextPoll = limits.haltRequest ? instructions_ + kHaltPollInstructions : UINT64_MAX;
    uint64_t countCheck = std::min(stopInstructions_, nextPoll);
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
                    Cycles now;
                    bool idle;
                    if (spins(pc_, cycle, now, idle)) {
                        const bool go = settle(blockStart, seen, now, idle);
                        reload();
                        if (!go) continue;
                        goto decode;
                    }
                    reload();
                }
                visitHead(seen);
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
        // ends. A breakpoint, a limit, a due event, an exception entry or return, a stop,
        // an I/O access that leaves an exception pending or the clock changed (these clear
        // fastUntil_) or code not decoded yet hands the next instruction back to the
        // checks.
        fastUntil_ = exc_.anyPending() || pendingReturn_ || limitHz_ != clock_.hclkHz() ? 0 : nextCheck_;
        // One bound for both: every instruction takes a cycle at least, so the instruction
        // count's next check is reached no later than this many cycles on.
        Cycles until = fastUntil_;
        if (until > cycle && until - cycle > countCheck - instructions) until = cycle + (countCheck - instructions);
        bool counted = true;
        uint64_t* spinSeen = nullptr;  // a spin check moved time or found the core idle
        Cycles spinNow = 0;
        bool spinIdle = false;
        bool taken = false;
        uint64_t* headSeen = nullptr;
        uint32_t pc = pc_;
        uint32_t to = 0;  // a taken branch's target
        // Threaded code: each kind's handler below goes on to the next instruction's
        // itself, through `lanes` outside an IT block and `itLanes` inside one. Handlers
        // for the kinds most code is made of do what the general path comes to for them,
        // without its bookkeeping; a kind not decoded yet (a clear slot ends each decode
        // cache) goes back to the checks.
#define VBOARD_SIMPLE_KINDS(X)                                                                                   \
    X(Adr, ops::Adr) X(MovT, ops::MovT) X(Mul, ops::Mul) X(Mla, ops::Mla) X(Mls, ops::Mls) X(Ssat, ops::Ssat)      \
    X(Usat, ops::Usat) X(Sbfx, ops::Sbfx) X(Ubfx, ops::Ubfx) X(Bfi, ops::Bfi) X(Bfc, ops::Bfc) X(Clz, ops::Clz)    \
    X(Rbit, ops::Rbit) X(Rev, ops::Rev) X(Rev16, ops::Rev16) X(Revsh, ops::Revsh) X(Extend, ops::Extend)          \
    VBOARD_DP_KINDS(X, Imm, ops::DpImmFirst) VBOARD_DP_KINDS(X, Reg, ops::DpRegFirst) X(DpMovReg, ops::DpMovReg)
#define VBOARD_DP_KINDS(X, W, F)                                                                      \
    VBOARD_DP(X, W, F, AND) VBOARD_DP(X, W, F, BIC) VBOARD_DP(X, W, F, ORR) VBOARD_DP(X, W, F, ORN)       \
    VBOARD_DP(X, W, F, EOR) VBOARD_DP(X, W, F, ADD) VBOARD_DP(X, W, F, ADC) VBOARD_DP(X, W, F, SBC)       \
    VBOARD_DP(X, W, F, SUB) VBOARD_DP(X, W, F, RSB) VBOARD_DP(X, W, F, MOV) VBOARD_DP(X, W, F, MVN)       \
    VBOARD_DP(X, W, F, TST) VBOARD_DP(X, W, F, TEQ) VBOARD_DP(X, W, F, CMP) VBOARD_DP(X, W, F, CMN)
#define VBOARD_DP(X, W, F, A) X(W##A, (F) + unsigned{ops::A})
#define VBOARD_ADDRESS(NAME, K) &&simple##NAME,
#define VBOARD_IT_ADDRESS(NAME, K) &&itSimple,
#define VBOARD_KIND(NAME, K) (K),
#define VBOARD_G1 &&general,
#define VBOARD_G4 VBOARD_G1 VBOARD_G1 VBOARD_G1 VBOARD_G1
        // Both tables list every kind in order: None, Undefined .. Sdiv, B, Bl, Bx, Blx,
        // Cbz, Tbb, Tbh, LdrImm, StrImm, LdrReg, StrReg, Ldrd .. Clrex, Ldm, Stm, Mrs ..
        // Barrier, It, Svc, Bkpt, LdrWord .. StrByte, then the register-only kinds.
        static_assert(ops::B == 12 && ops::Bl == 13 && ops::Bx == 14 && ops::Blx == 15 && ops::Cbz == 16 &&
                      ops::LdrImm == 19 && ops::StrImm == 20 && ops::LdrReg == 21 && ops::StrReg == 22 &&
                      ops::Ldm == 28 && ops::Stm == 29 && ops::It == 40 && ops::LdrWord == 43 &&
                      ops::StrWord == 44 && ops::LdrLit == 45 && ops::LdrByte == 46 && ops::StrByte == 47 &&
                      ops::SimpleFirst == 48 && ops::Kinds == 98);
        static constexpr unsigned kSimpleOrder[] = {VBOARD_SIMPLE_KINDS(VBOARD_KIND)};
        static_assert(std::size(kSimpleOrder) == ops::Kinds - ops::SimpleFirst);
        static_assert([] {
            for (unsigned i = 0; i < std::size(kSimpleOrder); ++i)
                if (kSimpleOrder[i] != ops::SimpleFirst + i) return false;
            return true;
        }());
        static const void* const lanes[ops::Kinds] = {
            &&undecoded, VBOARD_G4 VBOARD_G4 VBOARD_G1 VBOARD_G1 VBOARD_G1  // None, Undefined .. Sdiv
            &&branch, &&call, &&exchange, &&exchangeCall, &&compareBranch,   // B .. Cbz
            VBOARD_G1 VBOARD_G1 &&loadImmediate, &&storeImmediate,           // Tbb .. StrImm
            &&loadRegister, &&storeRegister,                                 // LdrReg, StrReg
            VBOARD_G4 VBOARD_G1 &&loadMultiple, &&storeMultiple,             // Ldrd .. Stm
            VBOARD_G4 VBOARD_G4 VBOARD_G1 VBOARD_G1                          // Mrs .. Barrier
            &&itStart, VBOARD_G1 VBOARD_G1                                   // It, Svc, Bkpt
            &&loadWord, &&storeWord, &&loadLiteral, &&loadByte, &&storeByte, // LdrWord .. StrByte
            VBOARD_SIMPLE_KINDS(VBOARD_ADDRESS)};
        static const void* const itLanes[ops::Kinds] = {
            &&undecoded, VBOARD_G4 VBOARD_G4 VBOARD_G4 VBOARD_G4 VBOARD_G4 VBOARD_G4 VBOARD_G4 VBOARD_G4
            VBOARD_G4 VBOARD_G4 VBOARD_G1 VBOARD_G1  // Undefined .. Bkpt
            VBOARD_G4 VBOARD_G1                      // LdrWord .. StrByte
            VBOARD_SIMPLE_KINDS(VBOARD_IT_ADDRESS)};
#undef VBOARD_G4
#undef VBOARD_G1
#undef VBOARD_KIND
#undef VBOARD_IT_ADDRESS
#undef VBOARD_ADDRESS
        // On to the instruction straight after, at `next`, once this one is counted:
        // through `table` unless a limit, a breakpoint or code not decoded yet is there.
        // `pc`'s line is what the last fetch wait left in fetchLine_: only the next line
        // in flash can wait (ops::kLineEnds).
#define VBOARD_STRAIGHT(NEXT, TABLE)                                                   \
    do {                                                                                \
        const uint32_t next = (NEXT);                                                   \
        if (mayBreakAt(next)) [[unlikely]] {                                            \
            pc_ = next;                                                                 \
            goto leave;                                                                 \
        }                                                                               \
        if (op->flags & ops::kLineEnds) fetchWaitNextLine(cycle, next);                \
        /* An op per halfword: (next - pc) / 2 ops on, in one scaled add. */            \
        op = reinterpret_cast<const Op*>(reinterpret_cast<const char*>(op) +            \
                                         (next - pc) * (sizeof(Op) / 2));               \
        pc = next;                                                                      \
        goto *(TABLE)[op->kind];                                                        \
    } while (0)
        // The same for an instruction of `cost` cycles that is not counted yet.
#define VBOARD_ON(COST, TABLE)                                 \
    do {                                                        \
        const uint32_t onPc = pc + op->len;                     \
        cycle += (COST);                                        \
        ++instructions;                                         \
        if (cycle >= until) [[unlikely]] {                      \
            pc_ = onPc;                                         \
            goto leave;                                         \
        }                                                       \
        VBOARD_STRAIGHT(onPc, TABLE);                           \
    } while (0)
        // The next block's head at `PC`, as the head check above takes it with nothing
        // due: a visit again in this epoch is looked at as a spin (repeatVisit), and one
        // that moves time or finds the core idle goes on to settle() below. Anything else
        // (a limit, a breakpoint, the Thumb bit clear, code not decoded yet, in another
        // region or none at all) is left to the checks, with nothing written down yet but
        // what `SPILL` brings up to date for them. `FETCH` is the fetch wait, `TABLE` the
        // lanes to go on through. Each handler that ends a block has a copy, so that its
        // dispatch is its own; only an interworking branch can have cleared the Thumb bit.
#define VBOARD_ENTER(PC, THUMB_MAY_CLEAR, FETCH, SPILL, TABLE)                                \
    do {                                                                                    \
        const uint32_t headPc = (PC);                                                       \
        const uint32_t slot = (headPc - codeBase_) >> 1;                                    \
        if (cycle >= until || headPc - codeBase_ >= codeSize_ || ((THUMB_MAY_CLEAR) && !thumb_) || \
            mayBreakAt(headPc)) [[unlikely]] {                                              \
            SPILL;                                                                          \
            goto leave;                                                                     \
        }                                                                                   \
        const Op* const head = codeOps_ + slot;                                            \
        if (head->kind == ops::None) [[unlikely]] {                                        \
            SPILL;                                                                          \
            goto leave;                                                                     \
        }                                                                                   \
        headSeen = codeSeen_ + slot;                                                       \
        if (*headSeen == epoch_ && !spinWatchedElsewhere(headPc)) {                        \
            SPILL;                                                                          \
            atBoundary_ = false;                                                            \
            goto repeatVisit;                                                               \
        }                                                                                   \
        visitHead(headSeen);                                                                    \
        FETCH;                                                                              \
        op = head;                                                                          \
        pc = headPc;                                                                        \
        VBOARD_DISPATCH_HEAD(TABLE);                                                        \
    } while (0)
        // A head in flash outside an IT block goes to its translation, if any.
#define VBOARD_DISPATCH_HEAD(TABLE)                                                   \
    do {                                                                              \
        if (jit && pc - memmap::kFlashBase < memmap::kFlashSize && !it_) goto jitHead; \
        goto *(TABLE)[op->kind];                                                      \
    } while (0)
        // After a taken branch (a handler's own, which only runs outside an IT block).
#define VBOARD_TAKEN(TARGET, THUMB_MAY_CLEAR)                                                           \
    VBOARD_ENTER(TARGET, THUMB_MAY_CLEAR, fetchWaitBranch(cycle, headPc),                               \
                 (pc_ = headPc, branched_ = true, atBoundary_ = true), lanes)
        // After a branch not taken: straight on.
#define VBOARD_NOT_TAKEN(NEXT)                                                                          \
    VBOARD_ENTER(NEXT, false, if (op->flags & ops::kLineEnds) fetchWaitNextLine(cycle, headPc),        \
                 (pc_ = headPc, atBoundary_ = true), lanes)
        // With pc_, branched_ and atBoundary_ as the general path left them.
#define VBOARD_HEAD()                                                                               \
    VBOARD_ENTER(pc_, true, (atBoundary_ = false, fetchWait(cycle)), (void)0, it_ ? itLanes : lanes)
        goto *(it_ ? itLanes : lanes)[op->kind];

        // Registers only, its base cost, straight on, no load or store to pair with. The
        // data-processing kinds never read the PC (those stay DpImm and DpReg).
#define VBOARD_SIMPLE(NAME, K)                                  \
    simple##NAME:                                               \
        if constexpr ((K) < ops::DpImmFirst) r_[15] = pc + 4;   \
        executeSimple(*op, K, true);                            \
        lastSingle_ = false;                                    \
        VBOARD_ON(ops::simpleCycles(K), lanes);
        VBOARD_SIMPLE_KINDS(VBOARD_SIMPLE)
#undef VBOARD_SIMPLE
#undef VBOARD_DP
#undef VBOARD_DP_KINDS
#undef VBOARD_SIMPLE_KINDS

    itSimple: {
        // The same inside an IT block: the condition, and the IT state moves on (this is
        // no IT instruction, nor an exception return).
        excReturned_ = false;
        unsigned cost = 1;
        if (condition(it_ >> 4)) {
            r_[15] = pc + 4;
            executeSimple(*op, op->kind, false);
            cost = op->cycles;
        }
        lastSingle_ = false;
        it_ = (it_ & 7) == 0 ? 0 : static_cast<uint8_t>((it_ & 0xE0) | ((it_ << 1) & 0x1F));
        VBOARD_ON(cost, it_ ? itLanes : lanes);
    }

    itStart:
        r_[15] = pc + 4;
        it_ = static_cast<uint8_t>(op->imm);
        lastSingle_ = false;
        VBOARD_ON(op->cycles, itLanes);

    branch:
        taken = op->x == 14 || condition(op->x);
        goto branchOn;
    compareBranch:
        taken = (r_[op->rn] != 0) == (op->x != 0);
    branchOn:
        lastSingle_ = false;
        ++instructions;
        if (taken) {
            cycle += 1 + timing::kRefill;
            VBOARD_TAKEN(pc + 4 + op->imm, false);
        }
        cycle += 1;
        VBOARD_NOT_TAKEN(pc + op->len);

        // A single load or store in RAM or flash (a store: RAM), aligned, where being
        // unprivileged changes nothing: anything else goes the general way. `K` is the
        // kind, as a constant.
#define VBOARD_MEMORY(LABEL, K)                                                                       \
    LABEL: {                                                                                          \
        constexpr bool loads = (K) == ops::LdrImm || (K) == ops::LdrReg;                              \
        constexpr bool immediate = (K) == ops::LdrImm || (K) == ops::StrImm;                          \
        if (op->flags & ops::kEnds) goto general;                                                     \
        r_[15] = pc + 4;                                                                              \
        const unsigned x = op->x;                                                                     \
        const unsigned size = kSizeBytes[x];                                                          \
        const uint32_t base = op->rn == 15 ? ((pc + 4) & ~3U) : r_[op->rn];                           \
        const uint32_t offAddr = immediate ? base + op->imm : base + (r_[op->rm] << op->amt);         \
        const uint32_t addr = !immediate || (op->sh & build::kIndex) ? offAddr : base;                \
        if (addr & (size - 1)) goto general;                                                          \
        unsigned cost = op->cycles;                                                                   \
        uint8_t* p;                                                                                   \
        uint32_t off = addr - memmap::kRamBase;                                                       \
        if (off <= memmap::kRamSize - size) {                                                         \
            p = ram_.get() + off;                                                                     \
        } else {                                                                                      \
            if (!loads) goto general;                                                                 \
            if ((off = addr - memmap::kFlashBase) <= memmap::kFlashSize - size)                       \
                p = flash_.get() + off;                                                               \
            else if (addr <= memmap::kFlashSize - size)                                               \
                p = flash_.get() + addr;                                                              \
            else                                                                                      \
                goto general;                                                                         \
            cost += flashLatency_;                                                                    \
        }                                                                                             \
        ++memEpoch_;                                                                                  \
        if (loads) {                                                                                  \
            uint32_t v, widened;                                                                      \
            if (x == ops::Word) [[likely]] {                                                          \
                v = widened = get32(p);                                                               \
            } else {                                                                                  \
                v = getSized(p, size);                                                                \
                widened = widenLoaded(v, x);                                                          \
            }                                                                                         \
            if (watched) {                                                                            \
                pc_ = pc;                                                                             \
                observe(addr, size, false, v);                                                        \
            }                                                                                         \
            if (immediate && (op->sh & build::kWriteback)) r_[op->rn] = offAddr;                      \
            r_[op->rd] = widened;                                                                     \
        } else {                                                                                      \
            ++epoch_;                                                                                 \
            const uint32_t v = r_[op->rd];                                                            \
            if (x == ops::Word) [[likely]]                                                            \
                put32(p, v);                                                                          \
            else                                                                                      \
                putSized(p, size, v);                                                                 \
            if (ramCode_) invalidateCode(addr, size);                                                 \
            if (watched) {                                                                            \
                pc_ = pc;                                                                             \
                observe(addr, size, true, v);                                                         \
            }                                                                                         \
            if (immediate && (op->sh & build::kWriteback)) r_[op->rn] = offAddr;                      \
        }                                                                                             \
        /* A watchpoint hit stops the run (fastUntil_). */                                            \
        if (watched) until = std::min(until, fastUntil_);                                             \
        VBOARD_ON(singleCost(*op, cost, loads, false), lanes);                                        \
    }
        VBOARD_MEMORY(loadImmediate, ops::LdrImm)
        VBOARD_MEMORY(storeImmediate, ops::StrImm)
        VBOARD_MEMORY(loadRegister, ops::LdrReg)
        VBOARD_MEMORY(storeRegister, ops::StrReg)
#undef VBOARD_MEMORY

        // The commonest of them: a word at [rn, #imm] in RAM, or a literal in flash, and
        // a byte in RAM with any indexing; unobserved and aligned. Anything else goes the
        // way of its kind.
#define VBOARD_PLAIN(LABEL, LOADS, BYTE, LITERAL, OTHERWISE)                     \
    LABEL: {                                                                  \
        constexpr uint32_t size = (BYTE) ? 1 : 4;                             \
        if (watched) goto OTHERWISE;                                          \
        unsigned cost = op->cycles;                                           \
        const uint32_t base = (LITERAL) ? (pc + 4) & ~3U : r_[op->rn];       \
        const uint32_t offAddr = base + op->imm;                              \
        const uint32_t addr = !(BYTE) || (op->sh & build::kIndex) ? offAddr : base; \
        uint8_t* p;                                                           \
        if (LITERAL) {                                                        \
            const uint32_t off = addr - memmap::kFlashBase;                   \
            if ((addr & 3) || off > memmap::kFlashSize - 4) goto OTHERWISE;   \
            p = flash_.get() + off;                                           \
            cost += flashLatency_;                                            \
        } else {                                                              \
            const uint32_t off = addr - memmap::kRamBase;                     \
            if ((addr & (size - 1)) || off > memmap::kRamSize - size) goto OTHERWISE; \
            p = ram_.get() + off;                                             \
        }                                                                     \
        ++memEpoch_;                                                          \
        if (LOADS) {                                                          \
            const uint32_t v = (BYTE) ? p[0] : get32(p);                      \
            if ((BYTE) && (op->sh & build::kWriteback)) r_[op->rn] = offAddr; \
            r_[op->rd] = v;                                                   \
        } else {                                                              \
            ++epoch_;                                                         \
            if (BYTE)                                                         \
                p[0] = static_cast<uint8_t>(r_[op->rd]);                      \
            else                                                              \
                put32(p, r_[op->rd]);                                         \
            if (ramCode_) invalidateCode(addr, size);                         \
            if ((BYTE) && (op->sh & build::kWriteback)) r_[op->rn] = offAddr; \
        }                                                                     \
        VBOARD_ON(singleCost(*op, cost, LOADS, false), lanes);                \
    }
        VBOARD_PLAIN(loadWord, true, false, false, loadImmediate)
        VBOARD_PLAIN(storeWord, false, false, false, storeImmediate)
        VBOARD_PLAIN(loadLiteral, true, false, true, loadImmediate)
        VBOARD_PLAIN(loadByte, true, true, false, loadImmediate)
        VBOARD_PLAIN(storeByte, false, true, false, storeImmediate)
#undef VBOARD_PLAIN

        // LDM/STM (POP, PUSH) of words in RAM, unobserved, as execute() makes them; a POP
        // of an exception return, or anything else, goes the general way.
    loadMultiple:
    storeMultiple: {
        if (watched) goto general;
        const uint32_t list = op->imm;
        const uint32_t count = op->cycles - 1U;  // the base cost is 1 + N
        const uint32_t base = r_[op->rn];
        const uint32_t low = op->x ? base - 4 * count : base;
        const uint32_t off = low - memmap::kRamBase;
        if ((low & 3) || off > memmap::kRamSize - 4 * count) goto general;
        uint8_t* p = ram_.get() + off;
        const uint32_t after = op->x ? low : base + 4 * count;
        r_[15] = pc + 4;
        lastSingle_ = false;
        if (op->kind == ops::Stm) {
            ++memEpoch_;
            ++epoch_;
            for (uint32_t l = list; l; l &= l - 1, p += 4) put32(p, r_[__builtin_ctz(l)]);
            if (ramCode_) invalidateCode(low, 4 * count);
            if (op->amt) r_[op->rn] = after;
            VBOARD_ON(op->cycles, lanes);
        }
        uint32_t target = 0;
        if (list & 0x8000) {
            target = get32(p + 4 * (count - 1));
            if (ipsr_ != 0 && (target >> 28) == 0xF) goto general;
        }
        ++memEpoch_;
        uint32_t values[16];
        for (uint32_t l = list; l; l &= l - 1, p += 4) values[__builtin_ctz(l)] = get32(p);
        if (op->amt && !((list >> op->rn) & 1)) r_[op->rn] = after;
        for (uint32_t l = list & 0x7FFF; l; l &= l - 1) r_[__builtin_ctz(l)] = values[__builtin_ctz(l)];
        if (!(list & 0x8000)) VBOARD_ON(op->cycles, lanes);
        thumb_ = target & 1;
        if (calls_) [[unlikely]]
            calls_->jump(target, r_[13]);
        to = target & ~1U;
        goto takenBranch;
    }

        // Calls and returns by register, as execute() and bxWritePc() make them, with
        // the call stack told; an exception return goes the general way.
    call:
        r_[14] = (pc + op->len) | 1U;
        to = pc + 4 + op->imm;
        if (calls_) [[unlikely]]
            calls_->call(pc, to, r_[14], r_[13]);
        goto takenBranch;
    exchange: {
        r_[15] = pc + 4;
        const uint32_t target = r_[op->rm];
        if (ipsr_ != 0 && (target >> 28) == 0xF) goto general;
        thumb_ = target & 1;
        if (calls_) [[unlikely]]
            calls_->jump(target, r_[13]);
        to = target & ~1U;
        goto takenBranch;
    }
    exchangeCall: {
        r_[15] = pc + 4;
        const uint32_t target = r_[op->rm];
        if (ipsr_ != 0 && (target >> 28) == 0xF) goto general;
        r_[14] = (pc + op->len) | 1U;
        thumb_ = target & 1;
        if (calls_) [[unlikely]] {
            calls_->jump(target, r_[13]);
            calls_->call(pc, target, r_[14], r_[13]);
        }
        to = target & ~1U;
    }
        // A taken branch to `to` (a call, an interworking branch or a POP of the PC).
    takenBranch:
        lastSingle_ = false;
        cycle += op->cycles + timing::kRefill;
        ++instructions;
        VBOARD_TAKEN(to, true);

    general: {
        pc_ = pc;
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
                goto leave;
            }
            cost = op->cycles + extra_;
            if (flags & ops::kSingle)
                cost = singleCost(*op, cost, flags & ops::kLoadsRt, flags & ops::kEnds);
            else
                lastSingle_ = false;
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
            goto leave;
        }
        // An I/O access, an exception or a stop ends the loop (fastUntil_).
        until = std::min(until, fastUntil_);
        if (cycle >= until) goto leave;
        if (atBoundary_) VBOARD_HEAD();
        if (pc_ != pc + op->len) [[unlikely]]
            goto leave;
        VBOARD_STRAIGHT(pc_, it_ ? itLanes : lanes);
    }

    repeatVisit: {
        // A head seen before in this epoch (see VBOARD_HEAD).
        if (!headMoved(pc_, cycle, instructions)) {
            spill();
            Cycles now;
            bool idle;
            if (spins(pc_, cycle, now, idle)) {
                spinSeen = headSeen;
                spinNow = now;
                spinIdle = idle;
                goto leave;
            }
            reload();
        }
        visitHead(headSeen);
        op = codeOps_ + ((pc_ - codeBase_) >> 1);
        pc = pc_;
        fetchWait(cycle);
        VBOARD_DISPATCH_HEAD(it_ ? itLanes : lanes);
    }

    jitHead: {
        // The block's translation runs when nothing can fall inside it: no limit or event
        // before its last cycle, and no load or store before it to pair with. It leaves
        // as the lanes would have.
        if constexpr (kPlain) {
            BlockJit::Slot& block = jit->slot(pc);
            if (block.code) [[likely]] {
                if (!lastSingle_ && cycle + block.bound + Cycles{block.waits} * flashLatency_ < until) {
                    spill();
                    jitUntil_ = until;
                    const uint64_t skipped = skippedInstructions_;
                    const uint64_t exit = jit->run(r_, block.code);
                    // A spin check in the block may have fast-forwarded.
                    stats_.translated += (instructions_ - instructions) - (skippedInstructions_ - skipped);
                    reload();
                    pc = static_cast<uint32_t>(exit);
                    switch (static_cast<uint32_t>(exit >> 32)) {
                        case BlockJit::Resume:
                            op = codeOps_ + ((pc - codeBase_) >> 1);
                            goto *lanes[op->kind];
                        case BlockJit::Taken: to = pc; goto jitTaken;
                        case BlockJit::Straight: goto jitStraight;
                        case BlockJit::NextLine: goto jitNextLine;
                        case BlockJit::SpinTaken: branched_ = true; [[fallthrough]];
                        default:
                            pc_ = pc;
                            spinSeen = seenAt(pc);
                            spinNow = jitSpinNow_;
                            spinIdle = jitSpinIdle_;
                            goto leave;
                    }
                }
            } else if (block.visits != BlockJit::kNever && ++block.visits >= BlockJit::kHot) {
                jit->translate(pc);
            }
        }
        goto *lanes[op->kind];
    }
    jitTaken: __attribute__((unused));
        VBOARD_TAKEN(to, false);
    jitStraight: __attribute__((unused));
        VBOARD_ENTER(pc, false, (void)0, (pc_ = headPc, atBoundary_ = true), lanes);
    jitNextLine: __attribute__((unused));
        VBOARD_ENTER(pc, false, fetchWaitNextLine(cycle, headPc), (pc_ = headPc, atBoundary_ = true), lanes);

    undecoded:
        pc_ = pc;
        goto leave;
#undef VBOARD_HEAD
#undef VBOARD_DISPATCH_HEAD
#undef VBOARD_NOT_TAKEN
#undef VBOARD_TAKEN
#undef VBOARD_ENTER
#undef VBOARD_ON
#undef VBOARD_STRAIGHT
    leave:
        if (spinSeen) {
            const bool go = settle(true, spinSeen, spinNow, spinIdle);
            reload();
            if (!go) continue;
            goto decode;
        }
        if (!counted) continue;
        if (instructions >= countCheck) [[unlikely]] {
            // A step's exception return goes on to the boundary, where an exception that
            // chains onto it ends the step on its handler (entryEnds).
            if (instructions >= stopInstructions_ && !stopReason_ && !(limits.entryEnds && pendingReturn_))
                stop(StopReason::GuardHit);
            if (instructions >= nextPoll) {
                nextPoll = instructions + kHaltPollInstructions;
                if (limits.haltRequest->load(std::memory_order_relaxed) && !stopReason_) stop(StopReason::Halted);
            }
            countCheck = std::min(stopInstructions_, nextPoll);
        }
    }
    spill();
}

}  // namespace vboard
