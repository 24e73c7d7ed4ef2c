// The Cortex-M3 core on the Unicorn engine, with the exception model that the engine
// lacks: entry (8-word frame with the 8-byte alignment rule, EXC_RETURN in LR, IPSR, the
// vector read through the live VTOR), return (on a branch to EXC_RETURN), priorities and
// pre-emption, fault escalation to HardFault and lockup.
//
// Time: one HCLK cycle per instruction, counted per translated block. Exception entry
// and return cost no cycles of their own. An exception is taken at the first block
// boundary at or after the moment it becomes pending, never inside an IT block; a stop
// inside a block (a breakpoint) adds no boundary. An MMIO access happens at the cycle of
// its instruction (the block's start cycle plus the number of instructions before it),
// and the Clock is brought there, with due events run, before the model sees the
// access. The engine keeps its PC exact only at block starts, so the instruction of an
// access or a data fault is found from the access's address, direction and value. A
// faulting instruction does not complete and costs nothing.
//
// Fast-forward: a block reached again with r0-r12, SP, LR, PC and xPSR as at its last
// visit, with no store, MMIO access or exception in between, proves a spin: nothing but
// a scheduled event can change what follows. Time then jumps by whole iterations to the
// last visit at or before the next event or limit. The run is cycle-identical with the
// jump switched off. A spin whose iteration touches no memory at all is idle.
//
// Memory: flash (64 KB at 0x08000000, aliased at 0) is read-only to the core; RAM is
// 20 KB at 0x20000000; the I/O ranges go to the Bus. Everything else is a bus fault.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Bus.h"
#include "core/Clock.h"
#include "core/Diagnostics.h"
#include "core/Exceptions.h"
#include "core/Scb.h"
#include "core/ThumbDecode.h"

struct uc_struct;

namespace vboard {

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

enum class StopReason : uint8_t { Idle, TimeReached, Breakpoint, Fault, GuardHit, Returned };
std::string_view stopName(StopReason reason);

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
    // GuardHit after this many instructions, or this much device time, in the run.
    uint64_t maxInstructions = UINT64_MAX;
    std::optional<Picos> maxTime;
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
};

struct CpuStats {
    uint64_t instructions = 0;  // retired in the model, fast-forwarded ones included
    uint64_t executed = 0;      // run by the engine
    uint64_t blocks = 0;
    Cycles fastForwarded = 0;
    Cycles slept = 0;           // WFI/WFE
    uint64_t exceptions = 0;
    uint64_t spinChecks = 0;
    double wallSeconds = 0;
};

class Cpu {
public:
    // The return address that call() plants in LR; a branch there ends the run.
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

    // Taken faults, the first one first; lockedUp() after a fault the core could not take.
    const std::vector<FaultInfo>& faults() const { return faults_; }
    bool lockedUp() const { return lockup_; }

    CpuStats stats() const { return stats_; }
    // The host wrote memory: cached translations of [addr, addr+n) and spin evidence go.
    void memoryWritten(uint32_t addr, uint32_t n);
    // The cycle the core has reached (stop points included).
    Cycles cycle() const { return blockEnd_; }

private:
    struct BlockInfo {
        uint32_t addr = 0;
        uint32_t size = 0;
        uint16_t insns = 0;
        uint8_t flags = 0;
        uint64_t seenEpoch = ~0ULL;
        int32_t ops = -1;  // its loads and stores in blockOps_, decoded on first use
    };
    using Snapshot = std::array<uint32_t, 16>;

    friend struct CpuHooks;
    static constexpr uint32_t kNoAddress = 1;  // odd: never an instruction address

    void onBlock(uint32_t addr, uint32_t size);
    void onInterrupt(uint32_t intno);
    void onBreakpoint(uint32_t addr);
    void execute(uint32_t index, uint32_t addr, uint32_t size, Cycles now);
    void checkSpin(uint32_t index, Cycles& now, bool& idle);
    void snapshot(Snapshot& s) const;
    void dropTranslations(uint32_t addr, uint32_t n);
    int32_t& slot(uint32_t addr);
    uint32_t blockIndex(uint32_t addr, uint32_t size);
    void decode(BlockInfo& b);
    uint32_t instructionIndex(uint32_t pc);
    uint32_t lastInstruction();
    void stopInsideBlock(uint32_t pc);
    // The instruction of the current block that makes this access (the engine's PC is
    // the block's start); records it as the last access of the block.
    uint32_t locateAccess(uint32_t addr, unsigned size, bool write, uint32_t value);
    void beginAccess(uint32_t addr, unsigned size, bool write, uint32_t value);
    void endAccess();
    void computeLimits();
    void stop(StopReason reason);
    void handleEngineStop(int err);
    void sleep();

    int executionPriority() const;
    bool deliverPending(uint32_t returnAddress);
    void enterException(int n, uint32_t returnAddress);
    void exceptionReturn(uint32_t pc);
    void invalidReturn(uint32_t excReturn, uint32_t faultPc);
    void takeSvc(uint32_t returnAddress);
    // `resumeAt` is the stacked return address when it is not the faulting instruction.
    void takeFault(FaultKind kind, uint32_t pc, uint32_t address = 0, bool hasAddress = false,
                   uint32_t resumeAt = kNoAddress);
    void lockup(const FaultInfo& info);
    bool readWord(uint32_t addr, uint32_t& value);

    Clock& clock_;
    Diagnostics& diag_;
    Bus& bus_;
    Exceptions& exc_;
    Scb& scb_;
    uc_struct* uc_ = nullptr;

    std::unique_ptr<uint8_t, void (*)(void*)> flash_;
    std::unique_ptr<uint8_t, void (*)(void*)> ram_;

    // Per-block cache, flat by halfword for flash, its alias and RAM.
    std::vector<BlockInfo> blocks_;
    std::vector<std::vector<thumb::MemoryOp>> blockOps_;
    std::vector<int32_t> flashSlots_, aliasSlots_, ramSlots_;
    std::unordered_map<uint32_t, int32_t> otherSlots_;

    // The block being executed.
    uint32_t blockAddr_ = 0, blockSize_ = 0;
    Cycles blockStart_ = 0, blockEnd_ = 0;
    uint64_t instructions_ = 0;
    bool running_ = false;
    uint32_t currentBlock_ = 0;
    int lastAccess_ = -1;              // instruction index of the block's last I/O access
    uint32_t accessPc_ = kNoAddress;   // during an I/O access: its instruction
    uint32_t memFaultPc_ = kNoAddress; // the instruction of the last unmapped access

    // Spin evidence: epochs move on at every store-capable block, MMIO access and
    // exception; memEpoch_ at every block that touches memory.
    uint64_t epoch_ = 0, memEpoch_ = 0;
    int64_t head_ = -1;
    Snapshot headRegs_{};
    uint64_t headEpoch_ = 0, headMemEpoch_ = 0, headBlocks_ = 0;
    int headPending_ = 0;  // the highest pending exception at the last visit
    Cycles headCycle_ = 0;
    bool fastForward_ = true;

    // The current run.
    RunLimits limits_;
    Cycles untilCycle_ = Clock::kNever, guardCycle_ = Clock::kNever, stopCycle_ = Clock::kNever;
    uint64_t stopInstructions_ = UINT64_MAX;
    uint32_t limitHz_ = 0;
    Picos runStartPicos_ = 0;
    std::optional<StopReason> stopReason_;
    bool idleReadsMemory_ = false;
    size_t breakHook_ = 0;
    uint32_t resumeAt_ = kNoAddress;  // a breakpoint's address inside its block
    bool skipBreak_ = false;
    uint32_t memFaultAddress_ = 0;
    bool ramCode_ = false;

    std::vector<FaultInfo> faults_;
    bool lockup_ = false;
    CpuStats stats_;
};

}  // namespace vboard
