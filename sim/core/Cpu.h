// The board's own Cortex-M3 core: an interpreter of the ARMv7-M Thumb instruction set,
// decoded once per halfword address into a cache that stores into code invalidate, with
// the exception model built in: entry (8-word frame with the 8-byte alignment rule,
// EXC_RETURN in LR, IPSR, the vector read through the live VTOR), return (on a BX, POP
// or load of EXC_RETURN into the PC in handler mode), priorities and pre-emption, fault
// escalation to HardFault and lockup, with the status bits in CFSR/HFSR/BFAR/MMFAR.
//
// Time: HCLK cycles as the chip spends them, from the table in CpuTiming.h (the core's
// cycle counts, flash wait states from FLASH_ACR with the prefetch buffer, exception
// entry, return and tail-chaining). Exceptions and time limits are taken between any two
// instructions, never inside an IT block. An MMIO access happens at the cycle its
// instruction starts, and the Clock is brought there, with due events run, before the
// model sees the access. A faulting instruction does not complete.
//
// Fast-forward: a block reached again with r0-r12, SP, LR, PC and xPSR as at its last
// visit, with no store, MMIO access or exception in between (or only reads of registers
// whose model says they cannot change before the next event), proves a spin: nothing but
// a scheduled event can change what follows. Time then jumps by whole iterations to the
// last visit at or before the next event or limit. The run is cycle-identical with the
// jump switched off. A spin whose iteration touches no memory at all is idle.
//
// Translation: hot code in flash runs as host code (BlockJit.h) where the host has a
// translator, with the same registers, memory and cycles as interpreted.
//
// Memory: flash (64 KB at 0x08000000, aliased at 0) is read-only to the core; RAM is
// 20 KB at 0x20000000; the I/O ranges go to the Bus. Everything else is a bus fault.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Bus.h"
#include "core/CallStack.h"
#include "core/Clock.h"
#include "core/CpuTiming.h"
#include "core/Diagnostics.h"
#include "core/Exceptions.h"
#include "core/Scb.h"
#include "core/ThumbDecode.h"

namespace vboard {

class BlockJit;

enum class Reg : uint8_t {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC,
    XPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL,
};
// "r0".."r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri",
// "faultmask", "control"; also "r13".."r15".
std::optional<Reg> regByName(std::string_view name);

enum class FaultKind : uint8_t {
    ReadUnmapped,        // BusFault PRECISERR
    WriteUnmapped,       // BusFault PRECISERR
    FlashWrite,          // BusFault PRECISERR
    FetchUnmapped,       // BusFault IBUSERR
    ExecuteNever,        // MemManage IACCVIOL: execution in the peripheral or system region
    UndefinedInstruction,// UsageFault UNDEFINSTR
    InvalidState,        // UsageFault INVSTATE: Thumb bit clear
    InvalidReturn,       // UsageFault INVPC: a bad EXC_RETURN
    NoCoprocessor,       // UsageFault NOCP
    Unaligned,           // UsageFault UNALIGNED
    Breakpoint,          // HardFault DEBUGEVT: BKPT without a debugger
    VectorRead,          // HardFault VECTTBL
    StackingError,       // BusFault STKERR
    UnstackingError,     // BusFault UNSTKERR
    SvcEscalated,        // HardFault FORCED: SVC where SVCall could not be taken
    DivideByZero,        // UsageFault DIVBYZERO: UDIV/SDIV by 0 with CCR.DIV_0_TRP
    Unprivileged,        // BusFault PRECISERR: the system control space from unprivileged code
};
std::string_view faultName(FaultKind kind);

struct FaultInfo {
    FaultKind kind;
    uint32_t pc;           // the faulting instruction, or the address fetched
    uint32_t address;      // the data address, when `hasAddress`
    bool hasAddress;
    int handler;           // the exception entered for it; 0 when the core locked up
    bool escalated;        // a configurable fault taken as HardFault
    Cycles cycle;
    std::string describe() const;
};

enum class StopReason : uint8_t { Idle, TimeReached, Breakpoint, Fault, GuardHit, Returned, Watchpoint, Halted, Requested };
std::string_view stopName(StopReason reason);

struct Watchpoint {
    uint32_t addr, len;
    enum class Kind : uint8_t { Write, Read, Access } kind;
};

struct RunLimits {
    // TimeReached at the first block boundary at or after this cycle / device time.
    Cycles untilCycle = Clock::kNever;
    std::optional<Picos> untilTime;
    // Breakpoint before the instruction at this address executes. The instruction the
    // run starts at executes once without breaking.
    std::optional<uint32_t> breakAt;
    // Idle when the core spins in place. A proven spin that nothing scheduled and no
    // limit could end is reported as Idle regardless.
    bool stopOnIdle = false;
    // A debugger's step: an exception entry (a pending one taken, a fault, an SVC) ends
    // the run as GuardHit with the PC on the handler's first instruction, as the chip
    // halts there; the entry counts as the step.
    bool entryEnds = false;
    // GuardHit after this many instructions (checked at every instruction: 1 steps
    // exactly one), or this much device time (at block boundaries), in the run.
    uint64_t maxInstructions = UINT64_MAX;
    std::optional<Picos> maxTime;
    // More breakpoints, as breakAt.
    const std::vector<uint32_t>* breakpoints = nullptr;
    // Watchpoint after a data access of the core into one of them completes.
    const std::vector<Watchpoint>* watchpoints = nullptr;
    // Halted soon after another thread sets it (polled every few thousand instructions).
    const std::atomic<bool>* haltRequest = nullptr;
};

struct RunResult {
    StopReason reason;
    Cycles cycle;
    Picos time;
    uint32_t pc;
    // Idle: the loop reads memory (it waits for a store that nothing will make).
    bool idleReadsMemory = false;
    // Fault: the fault that locked the core up.
    std::optional<FaultInfo> fault;
    // Watchpoint: the first watched address the access that hit it touched, and which
    // of RunLimits::watchpoints it hit (the first one, when the access hit several).
    uint32_t watchAddress = 0;
    size_t watchIndex = 0;
};

// Sees every completed data access of the core (RAM, flash, I/O), not fetches and not
// exception stacking; `pc` is the accessing instruction.
struct AccessObserver {
    virtual ~AccessObserver() = default;
    virtual void onAccess(uint32_t pc, uint32_t addr, unsigned size, bool write, uint32_t value) = 0;
};

struct CpuStats {
    uint64_t instructions = 0;  // retired in the model, fast-forwarded ones included
    uint64_t executed = 0;      // run by the interpreter or its translations
    uint64_t translated = 0;    // ... of them, in translations (BlockJit.h)
    uint64_t blocks = 0;
    Cycles fastForwarded = 0;
    Cycles slept = 0;           // WFI/WFE
    uint64_t exceptions = 0;
    uint64_t spinChecks = 0;
    double wallSeconds = 0;
};

class Cpu {
public:
    // The return address that the host plants in LR (call()); a branch there ends the
    // run. Reached any other way it is an address in the execute-never region.
    static constexpr uint32_t kReturnAddress = 0xFEEDF00DU;

    Cpu(Clock& clock, Diagnostics& diag, Bus& bus, Exceptions& exceptions, Scb& scb);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    uint8_t* flash() { return flash_.get(); }
    uint8_t* ram() { return ram_.get(); }
    // Host view of flash (both addresses) and RAM; nullptr when [addr, addr+n) is not
    // entirely in one of them.
    uint8_t* hostPointer(uint32_t addr, uint32_t n);

    uint32_t reg(Reg r) const;
    void setReg(Reg r, uint32_t value);
    // Registers as after a reset: SP from word 0, PC from word 1 of the table at 0.
    void resetCore();

    RunResult run(const RunLimits& limits);

    void setFastForward(bool on) { fastForward_ = on; }
    bool fastForward() const { return fastForward_; }
    // Hot code in flash runs translated into host code (BlockJit.h) where this host has
    // a translator; off, every instruction is interpreted. Either way the run is the same.
    void setTranslation(bool on);
    bool translation() const { return translate_; }

    // A debugger is attached: BKPT stops the run (StopReason::Breakpoint, PC on it)
    // instead of faulting.
    void setDebuggerAttached(bool on) { debugger_ = on; }
    // Called for BKPT 0xAB when set; true: handled, execution goes on after it.
    std::function<bool(Cpu&)> semihost;
    void setAccessObserver(AccessObserver* observer) { observer_ = observer; }
    // Kept up to date with the calls, returns and exceptions executed; nullptr: none.
    void setCallStack(CallStack* calls) { calls_ = calls; }
    CallStack* callStack() const { return calls_; }
    // From a model during a run (an event, an access): the run stops with Requested
    // once the instruction under way completes, or at once between instructions.
    void requestStop() {
        if (running_) stop(StopReason::Requested);
    }
    // In WFI or WFE: a run that ended while asleep (a time limit, a stop) left the PC
    // after the instruction, and the next run sleeps on until an exception would be
    // taken. wake() ends the sleep there, as a debugger's halt does on the chip; so does
    // a write of the PC.
    bool asleep() const { return asleep_; }
    void wake() { asleep_ = false; }
    // The flash interface's FLASH_ACR LATENCY and PRFTBE, for the fetch and data waits.
    void setFlashTiming(uint32_t latency, bool prefetch) {
        if (prefetch != flashPrefetch_) lineReadyAt_ += prefetch ? 0 - kNoPrefetch : kNoPrefetch;
        flashLatency_ = latency;
        flashPrefetch_ = prefetch;
        lineWait_ = latency + 1 + (prefetch ? 0 : kNoPrefetch);
    }

    // Taken faults, the first one first; lockedUp() after a fault the core could not take.
    const std::vector<FaultInfo>& faults() const { return faults_; }
    bool lockedUp() const { return lockup_; }

    CpuStats stats() const { return stats_; }
    // The host wrote memory: decoded instructions of [addr, addr+n) and spin evidence go.
    void memoryWritten(uint32_t addr, uint32_t n);
    // The cycle the core has reached (stop points included).
    Cycles cycle() const { return cycle_; }
    // Whether the I/O access under way (the last one) is privileged: for models whose
    // registers tell the two apart.
    bool ioPrivileged() const { return ioPrivileged_; }

    // One decoded instruction (see ThumbOps.h).
    struct Op {
        uint8_t kind = 0;  // 0: not decoded yet
        uint8_t len = 2;
        uint8_t flags = 0;  // thumb::memoryFlags, and kEnds
        uint8_t x = 0;
        uint8_t rd = 0, rn = 0, rm = 0, ra = 0;
        uint8_t sh = 0, amt = 0, s = 0;
        uint8_t cycles = 1;  // the base cost (see CpuTiming.h)
        uint32_t imm = 0;
    };

private:
    friend class BlockJit;
    enum class Exec : uint8_t { Next, Branched, Faulted, Svc, Sleep, WaitEvent, Stop };

    friend struct CpuExec;
    static constexpr uint32_t kNoAddress = 1;  // odd: never an instruction address

    // Decoding and fetch.
    Op* opAt(uint32_t pc);  // nullptr (fault taken) when pc cannot be fetched from
    // The decoded instruction at pc when it is decoded in the region last fetched from;
    // nullptr sends the caller to opAt().
    const Op* decodedAt(uint32_t pc) const {
        const uint32_t off = pc - codeBase_;
        if (off < codeSize_) [[likely]] {
            const Op* slot = codeOps_ + (off >> 1);
            if (slot->kind != 0) [[likely]] return slot;
        }
        return nullptr;
    }
    bool breakHit(uint32_t pc) const;
    uint64_t* seenAt(uint32_t pc);
    void invalidateCode(uint32_t addr, uint32_t n);

    // Execution.
    Exec execute(const Op& op, uint32_t pc);
    void executeSimple(const Op& op, unsigned kind, bool outsideIt);
    template <unsigned Alu>
    void dpDone(const Op& op, uint32_t res, uint32_t c, uint32_t v, bool outsideIt);
    bool boundary(bool blockStart);
    bool settle(bool blockStart, uint64_t* seen, Cycles now, bool idle);
    void fetchWait(Cycles& cycle) {
        // Only a flash line can equal fetchLine_: RAM and other fetches reset it.
        if (pc_ / timing::kFlashLineBytes == fetchLine_ && !branched_) [[likely]] return;
        fetchWaitLine(cycle);
    }
    unsigned singleCost(const Op& op, unsigned cost, bool loads, bool ends);
    void fetchWaitLine(Cycles& cycle);
    void fetchWaitNextLine(Cycles& cycle, uint32_t pc);
    void fetchWaitBranch(Cycles& cycle, uint32_t pc);
    template <bool kPlain>
    void runLoop(const RunLimits& limits, bool watchedRun);
    Cycles prefetchStall(Cycles cycle) const;


    void checkSpin(uint32_t pc, Cycles& now, bool& idle);
    bool spins(uint32_t pc, Cycles cycle, Cycles& now, bool& idle);
    void visitHead(uint64_t* seen);
    bool spinWatchedElsewhere(uint32_t pc) const;
    bool headMoved(uint32_t pc, Cycles now, uint64_t instructions);
    void noteHead(Cycles now, uint64_t instructions, int pending);
    void snapshotHead();
    uint64_t spinPsr() const;
    void computeLimits();
    void stop(StopReason reason);
    void sleep(bool event);

    // Memory as the core's data side sees it.
    bool load(uint32_t addr, unsigned size, uint32_t& value, bool unprivileged = false);
    bool store(uint32_t addr, unsigned size, uint32_t value, bool unprivileged = false);
    bool ioAccess(uint32_t addr, unsigned size, uint32_t& value, bool write, bool unprivileged);
    void observe(uint32_t addr, unsigned size, bool write, uint32_t value);

    // Registers.
    // N Z C V Q in bits 31..27.
    uint32_t apsr() const {
        return (uint32_t{f_.n} << 31) | (uint32_t{f_.z} << 30) | (uint32_t{f_.c} << 29) | (uint32_t{f_.v} << 28) |
               (q_ << 27);
    }
    // The flags from bits 31..27 (an MSR of the APSR, an xPSR written whole).
    void setApsr(uint32_t v) {
        f_.n = v >> 31;
        f_.z = (v >> 30) & 1;
        f_.c = (v >> 29) & 1;
        f_.v = (v >> 28) & 1;
        q_ = (v >> 27) & 1;
    }
    // N and Z of a result, C and V as given.
    void setResultFlags(uint32_t res, uint32_t c, uint32_t v) {
        f_.n = res >> 31;
        f_.z = res == 0;
        f_.c = c;
        f_.v = v;
    }
    uint32_t xpsr() const {
        return apsr() | (uint32_t{it_ & 3U} << 25) |
               (thumb_ ? 1U << 24 : 0)  /* T */ | (static_cast<uint32_t>(it_ >> 2) << 10) | ipsr_;
    }
    void setXpsr(uint32_t v);
    bool privileged() const { return ipsr_ != 0 || !(control_ & 1); }
    bool condition(unsigned cond) const;
    // Writes the PC as BX does: interworking, and exception return in handler mode.
    Exec bxWritePc(uint32_t target);
    // Writes the PC as a data-processing result does: a branch without interworking.
    Exec aluWritePc(uint32_t result);
    // A taken branch to `target`: the pipeline refills and the next fetch follows it.
    void branchTo(uint32_t target);

    int executionPriority() const;
    bool deliverPending(uint32_t returnAddress);
    void enterException(int n, uint32_t returnAddress);
    void exceptionReturn(uint32_t excReturn);
    void invalidReturn(uint32_t excReturn, uint32_t faultPc);
    void takeSvc(uint32_t returnAddress);
    // `resumeAt` is the stacked return address when it is not the faulting instruction.
    void takeFault(FaultKind kind, uint32_t pc, uint32_t address = 0, bool hasAddress = false,
                   uint32_t resumeAt = kNoAddress);
    void lockup(const FaultInfo& info);
    bool readWord(uint32_t addr, uint32_t& value);
    void switchStack(bool toPsp);

    Clock& clock_;
    Diagnostics& diag_;
    Bus& bus_;
    Exceptions& exc_;
    Scb& scb_;

    std::unique_ptr<uint8_t, void (*)(void*)> flash_;
    std::unique_ptr<uint8_t, void (*)(void*)> ram_;

    // Decoded instructions by halfword: flash (shared by its alias) and RAM; the epoch
    // each block head was last entered in, by address.
    std::vector<Op> flashOps_, ramOps_;
    std::vector<uint64_t> flashSeen_, aliasSeen_, ramSeen_;
    // The region opAt() last fetched from, for cachedOp().
    // Each cache ends in a slot that stays clear: the run loop steps from op to op.
    static constexpr size_t kGuardSlots = 2;
    Op* codeOps_ = nullptr;
    uint64_t* codeSeen_ = nullptr;  // seenAt() of the same region, by the same index
    uint32_t codeBase_ = 0, codeSize_ = 0;
    bool ramCode_ = false;

    // Architectural state. r_[13] is the SP in use, otherSp_ the banked one.
    uint32_t r_[16] = {};
    uint32_t pc_ = 0;    // the instruction executing (the next one between instructions)
    uint32_t next_ = 0;  // where the executing instruction goes on
    uint32_t otherSp_ = 0;
    // N, Z, C and V, each 0 or 1, a byte each in this order: condition() reads them as
    // one word.
    struct Flags {
        uint8_t n = 0, z = 0, c = 0, v = 0;
    } f_;
    static_assert(sizeof(Flags) == 4);
    uint32_t q_ = 0;
    uint8_t it_ = 0;
    bool thumb_ = true;
    uint32_t ipsr_ = 0;
    uint32_t primask_ = 0, faultmask_ = 0, basepri_ = 0, control_ = 0;
    bool ioPrivileged_ = true;
    bool exclusive_ = false;
    bool excReturned_ = false;  // the executing instruction returned from an exception
    bool event_ = false;

    // Time and the block being executed.
    Cycles cycle_ = 0;
    uint64_t instructions_ = 0;
    uint64_t skippedInstructions_ = 0;  // of instructions_, those fast-forwarded
    bool atBoundary_ = true;
    Cycles nextCheck_ = 0;        // the next cycle at which an event or a limit is due
    Cycles fastUntil_ = 0;        // the run loop's checks are skipped until this cycle within a block
    uint64_t maskedEpoch_ = ~0ULL;  // pending exceptions could not be taken in this epoch
    unsigned extra_ = 0;          // cycles the executing instruction adds to its base cost
    bool lastSingle_ = false;     // the previous instruction was a single load or store
    uint32_t lastLoadRt_ = 0xFF;  // ... and loaded this register (not a char: no aliasing)
    bool branched_ = true;        // the next fetch follows a taken branch
    uint32_t fetchLine_ = kNoAddress;
    // When the prefetch buffer holds the next flash line; with the buffer off, kNoPrefetch
    // later, so that every line waits its LATENCY without a test for it.
    Cycles lineReadyAt_ = 0;
    static constexpr Cycles kNoPrefetch = Cycles{1} << 48;
    Cycles lineWait_ = 1;  // from a line's fetch to the next line's readiness: LATENCY + 1 (+ kNoPrefetch)
    uint32_t flashLatency_ = 0;
    bool flashPrefetch_ = true;
    bool pendingReturn_ = false;  // an exception return's cost is still to be counted
    bool tailChain_ = false;      // the next entry chains onto a return
    bool running_ = false;
    uint32_t curPc_ = kNoAddress;  // the instruction executing, for diagnostics

    // Spin evidence: epochs move on at every store-capable instruction, MMIO access and
    // exception; memEpoch_ at every instruction that touches memory.
    uint64_t epoch_ = 0, memEpoch_ = 0;
    int64_t head_ = -1;
    std::array<uint32_t, 15> headRegs_{};  // r0-r14
    uint64_t headPsr_ = 0;                 // spinPsr()
    uint64_t headEpoch_ = 0, headMemEpoch_ = 0, headBlocks_ = 0, headInstructions_ = 0;
    int headPending_ = 0;  // the highest pending exception at the last visit
    Cycles headCycle_ = 0;
    bool fastForward_ = true;
    bool translate_;
    std::unique_ptr<BlockJit> jit_;  // made at the first run that translates
    Cycles jitUntil_ = 0;            // the run loop's bound, for translations going on to the next
    Cycles jitSpinNow_ = 0;          // a spin check's outcome in a translation (BlockJit::revisit)
    bool jitSpinIdle_ = false;

    // The current run.
    RunLimits limits_;
    Cycles untilCycle_ = Clock::kNever, guardCycle_ = Clock::kNever, stopCycle_ = Clock::kNever;
    uint64_t stopInstructions_ = UINT64_MAX;
    uint32_t limitHz_ = 0;
    Picos runStartPicos_ = 0;
    std::optional<StopReason> stopReason_;
    bool idleReadsMemory_ = false;
    bool anyBreak_ = false;
    // The run's breakpoints hashed by halfword: a clear bit rules an address out.
    std::array<uint64_t, 64> breakBits_{};
    uint32_t watchAddress_ = 0;
    size_t watchIndex_ = 0;
    bool returnPlanted_ = false;
    bool debugger_ = false;
    bool asleep_ = false;
    AccessObserver* observer_ = nullptr;
    CallStack* calls_ = nullptr;

    std::vector<FaultInfo> faults_;
    bool lockup_ = false;
    CpuStats stats_;
};

}  // namespace vboard
