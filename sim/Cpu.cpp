/*
 * Runs Cortex-M3 code on the Unicorn engine and adds what surrounds it: device time, exception
 * entry and return, faults and reasons to stop. run() starts the engine; onBlock is called ahead
 * of each block, runs the clock's due events, then stops, delivers an exception, or books the
 * block through execute at one cycle per instruction. Device accesses and faults land inside a
 * block already booked, so beginAccess and stopInsideBlock work back to the exact instruction.
 * blockStart_ and blockEnd_ carry the time between these steps, and epoch_ and memEpoch_ count
 * changes of state so that checkSpin can recognise a loop that does nothing new.
 */
#include "Cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "ElfImage.h"
#include "ThumbDecode.h"

namespace vboard {

namespace {

// Exception numbers the engine raises (its ARM core's EXCP_* values).
constexpr uint32_t kEngineUndefined = 1, kEngineSvc = 2, kEnginePrefetchAbort = 3, kEngineDataAbort = 4,
                   kEngineBreakpoint = 7, kEngineExceptionExit = 8, kEngineNoCoprocessor = 17,
                   kEngineInvalidState = 18, kEngineUnaligned = 22;

constexpr uint32_t kNoUntil = 0xFFFFFFFFU;  // an odd address: the PC never equals it

// kXpsrAlign has a meaning in a stacked xPSR: it records that entry skipped a word to align the
// frame. kXpsrIt covers the two separate pieces of the IT state, bits 26:25 and 15:10, and
// kXpsrFlags is N, Z, C, V and Q.
constexpr uint32_t kXpsrThumb = 1U << 24, kXpsrAlign = 1U << 9, kXpsrIt = 0x0600FC00U, kXpsrIpsr = 0x1FFU,
                   kXpsrFlags = 0xF8000000U;
// EXC_RETURN values: back to handler mode on the main stack, to thread mode on the main stack, to
// thread mode on the process stack.
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1U, kExcReturnThreadMsp = 0xFFFFFFF9U,
                   kExcReturnThreadPsp = 0xFFFFFFFDU;
constexpr uint32_t kControlSpsel = 2;
// Eight words, from the lowest address up: r0 to r3, r12, LR, return address, xPSR. enterException
// and exceptionReturn both index the frame in this order.
constexpr uint32_t kFrameBytes = 32;

// A head that has not come round for this many blocks is not a loop head any more.
constexpr uint64_t kStaleBlocks = 256;

// Little-endian and byte by byte, so the pointer needs no alignment. The top byte is widened to
// unsigned first because shifting it into bit 31 of an int would go through the sign bit.
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Relies on Reg numbering R0 to R12 from 0 in sequence, as the engine does from UC_ARM_REG_R0.
// Whatever the switch does not name ends up as CONTROL.
int ucReg(Reg r) {
    const auto i = static_cast<int>(r);
    if (i <= static_cast<int>(Reg::R12)) return UC_ARM_REG_R0 + i;
    switch (r) {
        case Reg::SP: return UC_ARM_REG_SP;
        case Reg::LR: return UC_ARM_REG_LR;
        case Reg::PC: return UC_ARM_REG_PC;
        case Reg::XPSR: return UC_ARM_REG_XPSR;
        case Reg::MSP: return UC_ARM_REG_MSP;
        case Reg::PSP: return UC_ARM_REG_PSP;
        case Reg::PRIMASK: return UC_ARM_REG_PRIMASK;
        case Reg::BASEPRI: return UC_ARM_REG_BASEPRI;
        case Reg::FAULTMASK: return UC_ARM_REG_FAULTMASK;
        default: return UC_ARM_REG_CONTROL;
    }
}

// The order is a contract: index i is register ri up to 14, which lets locateAccess use the array
// as a register file. Slot 15 holds xPSR rather than the PC; checkSpin compares snapshots taken at
// the same block, so the PC adds nothing there.
constexpr int kSnapshotRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                   UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                   UC_ARM_REG_XPSR};

// aligned_alloc wants a size that is a multiple of 4096. The buffer must be released with
// std::free, which is the deleter the constructor hands to flash_ and ram_.
void* alignedBuffer(size_t size, int fill) {
    void* p = std::aligned_alloc(4096, size);
    if (!p) throw std::bad_alloc();
    std::memset(p, fill, size);
    return p;
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("{}: {}", what, uc_strerror(err)));
}

// Decides between two faults for a fetch that failed: 0x40010800 is execute-never and becomes a
// MemManage fault, while 0x60000000 is merely unmapped here and becomes a BusFault.
bool executeNever(uint32_t addr) {
    // The peripheral, device and system regions of the default memory map.
    return (addr >= 0x40000000U && addr < 0x60000000U) || addr >= 0xA0000000U;
}

}  // namespace

// Exact match on lower-case names; r13, r14 and r15 are accepted beside sp, lr and pc. An unknown
// name gives nullopt.
std::optional<Reg> regByName(std::string_view name) {
    static const std::pair<std::string_view, Reg> names[] = {
        {"r0", Reg::R0},   {"r1", Reg::R1},     {"r2", Reg::R2},         {"r3", Reg::R3},
        {"r4", Reg::R4},   {"r5", Reg::R5},     {"r6", Reg::R6},         {"r7", Reg::R7},
        {"r8", Reg::R8},   {"r9", Reg::R9},     {"r10", Reg::R10},       {"r11", Reg::R11},
        {"r12", Reg::R12}, {"r13", Reg::SP},    {"sp", Reg::SP},         {"r14", Reg::LR},
        {"lr", Reg::LR},   {"r15", Reg::PC},    {"pc", Reg::PC},         {"xpsr", Reg::XPSR},
        {"msp", Reg::MSP}, {"psp", Reg::PSP},   {"primask", Reg::PRIMASK}, {"basepri", Reg::BASEPRI},
        {"faultmask", Reg::FAULTMASK},          {"control", Reg::CONTROL}};
    for (const auto& [n, r] : names)
        if (n == name) return r;
    return std::nullopt;
}

std::string_view faultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::ReadUnmapped: return "read of unmapped memory";
        case FaultKind::WriteUnmapped: return "write to unmapped memory";
        case FaultKind::FlashWrite: return "write to flash";
        case FaultKind::FetchUnmapped: return "instruction fetch from unmapped memory";
        case FaultKind::ExecuteNever: return "instruction fetch from an execute-never region";
        case FaultKind::UndefinedInstruction: return "undefined instruction";
        case FaultKind::InvalidState: return "execution with the Thumb bit clear";
        case FaultKind::InvalidReturn: return "invalid exception return";
        case FaultKind::NoCoprocessor: return "coprocessor instruction";
        case FaultKind::Unaligned: return "unaligned access";
        case FaultKind::Breakpoint: return "breakpoint instruction without a debugger";
        case FaultKind::VectorRead: return "vector table read failed";
        case FaultKind::StackingError: return "exception frame outside RAM";
        case FaultKind::UnstackingError: return "exception return frame outside RAM";
        case FaultKind::SvcEscalated: return "SVC where SVCall could not be taken";
    }
    return "fault";
}

// A handler of 0 is the mark lockup() leaves; otherwise it is an exception number that indexes the
// table, so 3 prints as HardFault.
std::string FaultInfo::describe() const {
    static const char* handlers[] = {"", "", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault"};
    std::string s = fmt::format("{} at PC 0x{:08X}", faultName(kind), pc);
    if (hasAddress) s += fmt::format(", address 0x{:08X}", address);
    if (handler == 0)
        s += ": the core locked up";
    else
        s += fmt::format(", taken as {}{}", handler < 7 ? handlers[handler] : "exception",
                         escalated ? " (escalated)" : "");
    return s;
}

std::string_view stopName(StopReason reason) {
    switch (reason) {
        case StopReason::Idle: return "idle";
        case StopReason::TimeReached: return "time reached";
        case StopReason::Breakpoint: return "breakpoint";
        case StopReason::Fault: return "fault";
        case StopReason::GuardHit: return "guard hit";
        case StopReason::Returned: return "returned";
    }
    return "?";
}

// The engine's callbacks, with the signatures it expects.
struct CpuHooks {
    static void block(uc_engine*, uint64_t address, uint32_t size, void* self) {
        static_cast<Cpu*>(self)->onBlock(static_cast<uint32_t>(address), size);
    }
    static void code(uc_engine*, uint64_t address, uint32_t, void* self) {
        static_cast<Cpu*>(self)->onBreakpoint(static_cast<uint32_t>(address));
    }
    static void interrupt(uc_engine*, uint32_t intno, void* self) { static_cast<Cpu*>(self)->onInterrupt(intno); }
    // Finds the accessing instruction now, while the registers still belong to the block under
    // way, and parks address and PC for handleEngineStop, which runs after the engine has
    // returned.
    static bool invalidMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* self) {
        auto* cpu = static_cast<Cpu*>(self);
        cpu->memFaultAddress_ = static_cast<uint32_t>(address);
        // A failed fetch has no load or store behind it in the block; handleEngineStop takes the
        // PC register for those.
        if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT) {
            const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
            cpu->memFaultPc_ = cpu->locateAccess(static_cast<uint32_t>(address), static_cast<unsigned>(size), write,
                                                 static_cast<uint32_t>(value));
        }
        return false;  // stop: the core turns it into a fault
    }

    // The engine passes an offset into the mapped range. The full address is rebuilt for
    // beginAccess, because locateAccess compares it with the address the instruction computed; for
    // the bit-band ranges that is the alias address, while the bus gets the offset.
    template <uint32_t Base>
    static uint64_t read(uc_engine*, uint64_t offset, unsigned size, void* self) {
        auto* cpu = static_cast<Cpu*>(self);
        const uint32_t addr = Base + static_cast<uint32_t>(offset);
        // Must come before the bus is touched: it brings the clock up to this instruction and runs
        // due events, so the device answers with its state at that moment.
        cpu->beginAccess(addr, size, false, 0);
        uint32_t v;
        if constexpr (Base == busmap::kPeripheralBitBand)
            v = cpu->bus_.readPeripheralBit(static_cast<uint32_t>(offset));
        else if constexpr (Base == busmap::kRamBitBand)
            v = cpu->bus_.readRamBit(static_cast<uint32_t>(offset));
        else
            v = cpu->bus_.read(addr, size);
        cpu->endAccess();
        return v;
    }
    template <uint32_t Base>
    static void write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
        auto* cpu = static_cast<Cpu*>(self);
        const uint32_t addr = Base + static_cast<uint32_t>(offset);
        const auto v = static_cast<uint32_t>(value);
        cpu->beginAccess(addr, size, true, v);
        if constexpr (Base == busmap::kPeripheralBitBand)
            cpu->bus_.writePeripheralBit(static_cast<uint32_t>(offset), v);
        else if constexpr (Base == busmap::kRamBitBand)
            cpu->bus_.writeRamBit(static_cast<uint32_t>(offset), v);
        else
            cpu->bus_.write(addr, size, v);
        cpu->endAccess();
    }
};

// The slot tables have one entry per halfword, the smallest Thumb instruction, and -1 means no
// block decoded at that address yet. Flash starts as 0xFF, the erased state, and RAM as zeros.
Cpu::Cpu(Clock& clock, Diagnostics& diag, Bus& bus, Exceptions& exceptions, Scb& scb)
    : clock_(clock),
      diag_(diag),
      bus_(bus),
      exc_(exceptions),
      scb_(scb),
      flash_(static_cast<uint8_t*>(alignedBuffer(memmap::kFlashSize, 0xFF)), std::free),
      ram_(static_cast<uint8_t*>(alignedBuffer(memmap::kRamSize, 0)), std::free),
      flashSlots_(memmap::kFlashSize / 2, -1),
      aliasSlots_(memmap::kFlashSize / 2, -1),
      ramSlots_(memmap::kRamSize / 2, -1) {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "engine");
    // The model has to be chosen before other engine calls, since those initialise the core with
    // the model set by then.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "engine CPU model");
    // Flash twice over the same bytes: boot from flash through the alias at 0.
    check(uc_mem_map_ptr(uc_, memmap::kFlashBase, memmap::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()),
          "flash");
    // Neither flash mapping allows writing, so a store there ends the run of the engine with
    // UC_ERR_WRITE_PROT, which handleEngineStop turns into a flash write fault.
    check(uc_mem_map_ptr(uc_, 0, memmap::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()), "flash alias");
    check(uc_mem_map_ptr(uc_, memmap::kRamBase, memmap::kRamSize, UC_PROT_ALL, ram_.get()), "RAM");
    check(uc_mmio_map(uc_, busmap::kPeripheralBase, busmap::kPeripheralSize, CpuHooks::read<busmap::kPeripheralBase>, this,
                      CpuHooks::write<busmap::kPeripheralBase>, this),
          "peripheral range");
    check(uc_mmio_map(uc_, busmap::kPrivateBase, busmap::kPrivateSize, CpuHooks::read<busmap::kPrivateBase>, this,
                      CpuHooks::write<busmap::kPrivateBase>, this),
          "private peripheral bus");
    // A bit-band alias gives each bit a word of its own, so one byte takes 8 times 4 bytes and the
    // range is 32 times the size of what it mirrors.
    check(uc_mmio_map(uc_, busmap::kPeripheralBitBand, busmap::kPeripheralSize * 32, CpuHooks::read<busmap::kPeripheralBitBand>, this,
                      CpuHooks::write<busmap::kPeripheralBitBand>, this),
          "peripheral bit-band");
    check(uc_mmio_map(uc_, busmap::kRamBitBand, memmap::kRamSize * 32, CpuHooks::read<busmap::kRamBitBand>, this,
                      CpuHooks::write<busmap::kRamBitBand>, this),
          "RAM bit-band");
    uc_hook h;
    // A begin of 1 above an end of 0 tells the engine to call the hook for all addresses.
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(CpuHooks::block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(CpuHooks::interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(CpuHooks::invalidMemory), this, 1, 0),
          "memory hook");
    bus_.setRam(ram_.get(), memmap::kRamSize);
    // During a device access the diagnostics get the PC of the load or store that locateAccess
    // found; at other times they get the PC register.
    diag_.setPcSource([this] { return accessPc_ != kNoAddress ? accessPc_ : reg(Reg::PC); });
    blocks_.reserve(4096);
    uint32_t xpsr = kXpsrThumb;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
}

Cpu::~Cpu() {
    // The source installed by the constructor captures this object and must not outlive it.
    diag_.setPcSource(nullptr);
    // The engine works directly on the flash and RAM buffers. Closing it here, in the destructor
    // body, comes before the members that own them are released.
    if (uc_) uc_close(uc_);
}

// Gives the bytes behind flash, its alias at 0 or RAM, and null for other ranges, such as device
// registers. The alias test adds in 64 bits: in 32 bits, address 0xFFFFFFFE plus 4 would wrap to 2
// and look like low flash.
uint8_t* Cpu::hostPointer(uint32_t addr, uint32_t n) {
    if (memmap::inFlash(addr, n)) return flash_.get() + (addr - memmap::kFlashBase);
    if (uint64_t{addr} + n <= memmap::kFlashSize) return flash_.get() + addr;
    if (memmap::inRam(addr, n)) return ram_.get() + (addr - memmap::kRamBase);
    return nullptr;
}

// Leaves value as it was on failure, so callers that ignore the result set it to 0 first.
bool Cpu::readWord(uint32_t addr, uint32_t& value) {
    const uint8_t* p = hostPointer(addr, 4);
    if (!p) return false;
    value = get32(p);
    return true;
}

uint32_t Cpu::reg(Reg r) const {
    uint32_t v = 0;
    uc_reg_read(uc_, ucReg(r), &v);
    return v;
}

// Changing a register from outside moves epoch_, so that a loop seen before the change is not
// taken for one that still repeats itself.
void Cpu::setReg(Reg r, uint32_t value) {
    if (r == Reg::PC) value |= 1;  // the engine takes the Thumb state from bit 0
    uc_reg_write(uc_, ucReg(r), &value);
    ++epoch_;
}

// Takes the initial stack pointer from word 0 and the reset handler from word 4, both through the
// flash alias. Time, the instruction count and the decoded blocks are left as they are.
void Cpu::resetCore() {
    uint32_t sp = 0, pc = 0;
    readWord(0, sp);
    readWord(4, pc);
    for (int r = static_cast<int>(Reg::R0); r <= static_cast<int>(Reg::R12); ++r) setReg(static_cast<Reg>(r), 0);
    setReg(Reg::CONTROL, 0);
    setReg(Reg::PRIMASK, 0);
    setReg(Reg::FAULTMASK, 0);
    setReg(Reg::BASEPRI, 0);
    setReg(Reg::PSP, 0);
    // The two low bits of a Cortex-M stack pointer are always zero.
    setReg(Reg::MSP, sp & ~3U);
    setReg(Reg::LR, 0xFFFFFFFFU);
    // A reset vector without the Thumb bit faults on the first instruction, as on the chip.
    const uint32_t xpsr = (pc & 1) ? kXpsrThumb : 0;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    // Written directly because setReg would force bit 0 and so hide a vector without the Thumb
    // bit. With T clear, run() raises InvalidState before the engine starts.
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    faults_.clear();
    lockup_ = false;
    head_ = -1;
    resumeAt_ = kNoAddress;
    ++memEpoch_;
}

// Keeps the engine's translations and the decoded blocks in step with bytes changed behind them. A
// write to RAM counts as a code change only once slot() has seen code run there, which spares data
// writes the cost.
void Cpu::memoryWritten(uint32_t addr, uint32_t n) {
    ++epoch_;
    ++memEpoch_;
    const bool code = hostPointer(addr, n) && (!memmap::inRam(addr, n) || ramCode_);
    if (!code) return;
    dropTranslations(addr, n);
    // Decoded blocks may cover the bytes; decoding again is cheap.
    std::fill(flashSlots_.begin(), flashSlots_.end(), -1);
    std::fill(aliasSlots_.begin(), aliasSlots_.end(), -1);
    std::fill(ramSlots_.begin(), ramSlots_.end(), -1);
    otherSlots_.clear();
    blocks_.clear();
    blockOps_.clear();
    // currentBlock_ and head_ index the list just emptied. A block size of 0 makes locateAccess
    // and stopInsideBlock leave the current block alone, and a head of -1 starts loop detection
    // afresh.
    blockSize_ = 0;
    head_ = -1;
}

// Translations are kept by address, so a change at 0x08000100 must also drop what was translated
// at 0x00000100, and the other way round.
void Cpu::dropTranslations(uint32_t addr, uint32_t n) {
    uc_ctl_remove_cache(uc_, uint64_t{addr}, uint64_t{addr} + n);
    // Flash code has a second address.
    if (memmap::inFlash(addr, n))
        uc_ctl_remove_cache(uc_, uint64_t{addr - memmap::kFlashBase}, uint64_t{addr - memmap::kFlashBase} + n);
    else if (uint64_t{addr} + n <= memmap::kFlashSize)
        uc_ctl_remove_cache(uc_, uint64_t{addr} + memmap::kFlashBase, uint64_t{addr} + memmap::kFlashBase + n);
}

// ---------------------------------------------------------------------------------
// Blocks and time

int32_t& Cpu::slot(uint32_t addr) {
    // Subtracting the base first turns the range check into one compare: an address below flash
    // wraps to a huge offset and fails it.
    uint32_t off = addr - memmap::kFlashBase;
    if (off < memmap::kFlashSize) return flashSlots_[off >> 1];
    if (addr < memmap::kFlashSize) return aliasSlots_[addr >> 1];
    off = addr - memmap::kRamBase;
    if (off < memmap::kRamSize) {
        // From now on memoryWritten treats writes to RAM as possible code changes.
        ramCode_ = true;
        return ramSlots_[off >> 1];
    }
    return otherSlots_.try_emplace(addr, -1).first->second;
}

// Counts the instructions, which is the block's length in cycles, and gathers the load and store
// flags execute() needs. Halfwords that are narrow, wide, narrow, narrow fill 10 bytes and give 4
// instructions. Code outside flash and RAM is copied out through the engine first.
void Cpu::decode(BlockInfo& b) {
    std::vector<uint8_t> copy;
    const uint8_t* p = hostPointer(b.addr, b.size);
    if (!p) {
        copy.resize(b.size);
        uc_mem_read(uc_, b.addr, copy.data(), b.size);
        p = copy.data();
    }
    b.insns = 0;
    b.flags = 0;
    for (uint32_t off = 0; off + 2 <= b.size; ++b.insns) {
        const uint16_t hw = static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
        b.flags |= thumb::memoryFlags(hw);
        // A wide instruction whose second half lies past the end of the block is stepped over as 2
        // bytes, so the count still covers it.
        off += thumb::wide(hw) && off + 4 <= b.size ? 4 : 2;
    }
}

// Returns the position in blocks_ of the block starting at addr, decoding it the first time. Keep
// the index rather than a reference: blocks_ may move when it grows.
uint32_t Cpu::blockIndex(uint32_t addr, uint32_t size) {
    int32_t& s = slot(addr);
    if (s >= 0) {
        BlockInfo& b = blocks_[static_cast<size_t>(s)];
        if (b.addr == addr && b.size == size) return static_cast<uint32_t>(s);
        b.addr = addr;
        b.size = size;
        decode(b);
        return static_cast<uint32_t>(s);
    }
    BlockInfo b;
    b.addr = addr;
    b.size = size;
    decode(b);
    s = static_cast<int32_t>(blocks_.size());
    blocks_.push_back(b);
    return static_cast<uint32_t>(s);
}

// Counts the instructions of the current block ahead of pc, which is also its distance in cycles
// from blockStart_. With instructions of 2, 4 and 2 bytes at 0x100, pc 0x106 gives 2. A pc outside
// the block gives the full booked length.
uint32_t Cpu::instructionIndex(uint32_t pc) {
    if (pc - blockAddr_ >= blockSize_) return static_cast<uint32_t>(blockEnd_ - blockStart_);
    uint8_t buf[4];
    uint32_t n = 0;
    for (uint32_t a = blockAddr_; a < pc; ++n) {
        const uint8_t* p = hostPointer(a, 2);
        if (!p) {
            uc_mem_read(uc_, a, buf, 2);
            p = buf;
        }
        a += thumb::wide(static_cast<uint16_t>(p[0] | (p[1] << 8))) ? 4 : 2;
    }
    return n;
}

// Walks the current block to its final instruction. exceptionReturn uses this as the address of
// the branch that started the return, since by then the PC already holds the EXC_RETURN value.
uint32_t Cpu::lastInstruction() {
    uint32_t last = blockAddr_;
    uint8_t buf[2];
    for (uint32_t a = blockAddr_; a < blockAddr_ + blockSize_;) {
        last = a;
        const uint8_t* p = hostPointer(a, 2);
        if (!p) {
            uc_mem_read(uc_, a, buf, 2);
            p = buf;
        }
        a += thumb::wide(static_cast<uint16_t>(p[0] | (p[1] << 8))) ? 4 : 2;
    }
    return last;
}

// execute() books a whole block in advance; this gives back the instructions from pc onwards. For
// 10 instructions booked from cycle 1000 and a stop at the fourth, 3 are done, 7 are taken back
// and blockEnd_ becomes 1003. The instruction at pc itself is not counted, and a second call for
// the same pc changes nothing.
void Cpu::stopInsideBlock(uint32_t pc) {
    if (pc - blockAddr_ >= blockSize_) return;
    const Cycles done = instructionIndex(pc);
    const Cycles planned = blockEnd_ - blockStart_;
    if (done >= planned) return;
    instructions_ -= planned - done;
    stats_.executed -= planned - done;
    blockEnd_ = blockStart_ + done;
}

// Finds which load or store of the current block makes this access, from the decoded operations
// and the registers, and remembers it in lastAccess_ so the next search goes on from there. Falls
// back to the PC register when no block is under way or nothing fits.
uint32_t Cpu::locateAccess(uint32_t addr, unsigned size, bool write, uint32_t value) {
    if (!running_ || blockSize_ == 0 || currentBlock_ >= blocks_.size()) return reg(Reg::PC);
    BlockInfo& b = blocks_[currentBlock_];
    // The operations are worked out at the first access that needs them, so blocks touching plain
    // memory alone never pay for it.
    if (b.ops < 0) {
        std::vector<uint8_t> copy(b.size);
        const uint8_t* code = hostPointer(b.addr, b.size);
        if (!code) {
            uc_mem_read(uc_, b.addr, copy.data(), b.size);
            code = copy.data();
        }
        b.ops = static_cast<int32_t>(blockOps_.size());
        blockOps_.push_back(thumb::memoryOps(code, b.size));
    }
    const auto& ops = blockOps_[static_cast<size_t>(b.ops)];
    // In program order from the last access: the same instruction again only when it
    // makes more than one access (multiple, dual, split).
    const auto eligible = [&](const thumb::MemoryOp& op) {
        if (op.store != write || op.index < lastAccess_) return false;
        // A load multiple of 16 bytes seen as 4-byte accesses stays eligible after its first word;
        // a plain 4-byte load does not, so the next access is looked for further on.
        return op.index != lastAccess_ || op.bytes > size;
    };
    const thumb::MemoryOp* first = nullptr;
    int candidates = 0;
    for (const auto& op : ops)
        if (eligible(op)) {
            if (!first) first = &op;
            ++candidates;
        }
    const thumb::MemoryOp* found = first;
    // A single candidate needs no proof. With several, the address each would compute from the
    // current registers decides.
    if (candidates > 1) {
        std::array<uint32_t, 16> regs{};
        void* ptrs[16];
        for (size_t i = 0; i < 16; ++i) ptrs[i] = &regs[i];
        uc_reg_read_batch(uc_, const_cast<int*>(kSnapshotRegs), ptrs, 15);  // r0-r12, SP, LR
        // The 4-byte case is separate because a 32-bit shift by 32 is undefined. A byte store
        // gives the mask 0xFF, a halfword store 0xFFFF.
        const uint32_t mask = size >= 4 ? 0xFFFFFFFFU : (1U << (8 * size)) - 1U;
        const thumb::MemoryOp* match = nullptr;
        for (const auto& op : ops) {
            if (!eligible(op)) continue;
            // Slot 15 takes the address of the instruction under test, standing in for the PC in
            // its address calculation.
            regs[15] = b.addr + op.offset;
            const uint32_t start = thumb::firstAddress(op, regs);
            // The unsigned difference tests both ends at once: for 8 bytes from 0x40013000, an
            // access at 0x40013004 gives 4 and fits, while one below the start wraps and is
            // rejected.
            if (addr - start >= op.bytes) continue;
            // Two stores to the same address are told apart by the value, compared only in the
            // bits the access really writes.
            if (write && op.single && ((regs[op.rt] ^ value) & mask)) continue;
            // A load into its own base (or a writeback) leaves a base that may point at a
            // later instruction's target: then a later match is the better one.
            match = &op;
            if (!op.writesBase) break;
        }
        // When no address fits, the first candidate in program order stands.
        if (match) found = match;
    }
    if (!found) return reg(Reg::PC);
    lastAccess_ = found->index;
    return b.addr + found->offset;
}

// Moves device time from the block's start to the accessing instruction. Its index equals the
// instructions before it at one cycle each: index 3 in a block from cycle 1000 is cycle 1003.
// Accesses made while the engine is not running leave time alone.
void Cpu::beginAccess(uint32_t addr, unsigned size, bool write, uint32_t value) {
    if (!running_) return;
    accessPc_ = locateAccess(addr, size, write, value);
    const Cycles at = blockStart_ + (lastAccess_ >= 0 ? static_cast<Cycles>(lastAccess_) : 0);
    clock_.advanceTo(at);
    if (clock_.nextEvent() <= at) clock_.runDue();
    // A device access, reads included, may change something, so a loop that polls a register does
    // not pass for a spin.
    ++epoch_;
}

void Cpu::endAccess() { accessPc_ = kNoAddress; }

void Cpu::snapshot(Snapshot& s) const {
    void* ptrs[16];
    for (size_t i = 0; i < 16; ++i) ptrs[i] = &s[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kSnapshotRegs), ptrs, 16);
}

// The one place where interrupts are taken and limits checked, before the block at addr runs. The
// previous block's end is this one's start. The order matters: a detected spin may move time
// ahead, events at the new time may pend an interrupt or change the clock, and those results
// decide what follows.
void Cpu::onBlock(uint32_t addr, uint32_t size) {
    Cycles now = blockEnd_;
    const uint32_t index = blockIndex(addr, size);
    if (resumeAt_ != kNoAddress) {
        const bool resumed = addr == resumeAt_;
        resumeAt_ = kNoAddress;
        // The rest of a block a breakpoint cut: no boundary of an unbroken run is here,
        // so nothing may be taken or stopped for at it.
        if (resumed) {
            clock_.advanceTo(now);
            if (clock_.nextEvent() <= now) clock_.runDue();
            execute(index, addr, size, now);
            return;
        }
    }
    bool idle = false;
    // A cheap filter: unless this block has run before and nothing was stored or touched since, it
    // cannot be part of a spin.
    if (blocks_[index].seenEpoch == epoch_) checkSpin(index, now, idle);

    clock_.advanceTo(now);
    if (clock_.nextEvent() <= now) clock_.runDue();
    // An event may have switched HCLK, and limits given in time then fall on other cycles.
    if (limitHz_ != clock_.hclkHz()) computeLimits();
    if (now >= stopCycle_ || instructions_ >= stopInstructions_) {
        blockEnd_ = now;
        stop(now >= untilCycle_ ? StopReason::TimeReached : StopReason::GuardHit);
        return;
    }
    // Entry has redirected the PC to the handler, so this block is not booked; it will be
    // announced again when the handler returns to addr.
    if (exc_.anyPending() && deliverPending(addr)) {
        blockEnd_ = now;
        return;
    }
    // Acted on last, because an interrupt pended by an event just run gives the core something to
    // do after all.
    if (idle) {
        blockEnd_ = now;
        stop(StopReason::Idle);
        return;
    }
    execute(index, addr, size, now);
}

// Books the block as if it ran to its end, one cycle per instruction. Whatever cuts it short must
// call stopInsideBlock to correct the time and the counts.
void Cpu::execute(uint32_t index, uint32_t addr, uint32_t size, Cycles now) {
    BlockInfo& b = blocks_[index];
    blockAddr_ = addr;
    blockSize_ = size;
    blockStart_ = now;
    blockEnd_ = now + b.insns;
    instructions_ += b.insns;
    stats_.executed += b.insns;
    ++stats_.blocks;
    // Recorded before the store bump below, so a block that stores never finds its own epoch
    // unchanged and is not taken for a spin.
    b.seenEpoch = epoch_;
    currentBlock_ = index;
    lastAccess_ = -1;
    if (b.flags & thumb::kStores) ++epoch_;
    if (b.flags & thumb::kMemory) ++memEpoch_;
}

// Looks for a loop whose state repeats. One block is kept as the head with its registers; when it
// comes round with the same registers and no store or device access in between, further rounds
// must be identical until an event intervenes. Then the core is idle, or whole rounds can be
// skipped.
void Cpu::checkSpin(uint32_t index, Cycles& now, bool& idle) {
    const auto bi = static_cast<int64_t>(index);
    if (head_ != bi) {
        // Keeps a recent head in place while the loop's other blocks pass. If each of them took
        // over in turn, no block would ever meet its own snapshot again.
        if (head_ >= 0 && headEpoch_ == epoch_ && stats_.blocks - headBlocks_ < kStaleBlocks) return;
        head_ = bi;
        snapshot(headRegs_);
    } else {
        Snapshot regs;
        snapshot(regs);
        ++stats_.spinChecks;
        if (headEpoch_ == epoch_ && regs == headRegs_) {
            const Cycles period = now - headCycle_;
            // Quiet means the loop made no memory access at all, not even a load. A loop that
            // reads RAM may be waiting for a flag, so it is not called idle while a limit or an
            // event lies ahead.
            const bool quiet = headMemEpoch_ == memEpoch_;
            Cycles limit = std::min(clock_.nextEvent(), stopCycle_);
            // At one cycle per instruction, the instructions left convert directly into cycles.
            if (stopInstructions_ != UINT64_MAX) limit = std::min(limit, now + (stopInstructions_ - instructions_));
            if (quiet && limits_.stopOnIdle) {
                idle = true;
                idleReadsMemory_ = false;
            } else if (limit == Clock::kNever) {
                idle = true;  // nothing could ever end this loop
                idleReadsMemory_ = !quiet;
            } else if (fastForward_ && period > 0 && limit > now) {
                // Skips whole rounds only, so the registers stay right for the loop head. At cycle
                // 1000 with a period of 4 and a limit of 1030, 7 rounds or 28 cycles are skipped
                // and the last 2 cycles run normally.
                const Cycles skip = (limit - now) / period * period;
                now += skip;
                instructions_ += skip;
                stats_.fastForwarded += skip;
            }
        } else {
            // The loop still changes registers, as a counting delay does; the same head is
            // compared with the new values next time.
            headRegs_ = regs;
        }
    }
    headEpoch_ = epoch_;
    headMemEpoch_ = memEpoch_;
    headCycle_ = now;
    headBlocks_ = stats_.blocks;
}

// The engine calls this at the breakpoint address before the instruction executes. A run that
// starts on the address passes it once, or it could never get away from it.
void Cpu::onBreakpoint(uint32_t addr) {
    if (skipBreak_) {
        skipBreak_ = false;
        return;
    }
    // A stop in the middle of a block makes the engine announce the rest as a new block on
    // resuming; onBlock needs to know that this boundary is artificial. A stop at the block's
    // start is a real boundary and needs no mark.
    if (addr != blockAddr_) resumeAt_ = addr;
    stopInsideBlock(addr);
    stop(StopReason::Breakpoint);
}

// The first reason wins; later ones raised before the engine has halted are dropped.
void Cpu::stop(StopReason reason) {
    if (stopReason_) return;
    stopReason_ = reason;
    if (running_) uc_emu_stop(uc_);
}

// Turns limits given in device time into cycles at the present HCLK, so it must be repeated
// whenever that changes. A time already past maps to the current cycle, which stops the run at the
// next check. The guard counts from the start of the run.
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

// ---------------------------------------------------------------------------------
// Running

RunResult Cpu::run(const RunLimits& limits) {
    const auto wallStart = std::chrono::steady_clock::now();
    limits_ = limits;
    stopReason_.reset();
    idleReadsMemory_ = false;
    // The clock may have been moved on between runs. Taking the later of the two keeps time from
    // running backwards.
    blockEnd_ = std::max(blockEnd_, clock_.now());
    blockStart_ = blockEnd_;
    blockSize_ = 0;
    clock_.advanceTo(blockEnd_);
    runStartPicos_ = clock_.picos();
    // Saturates instead of wrapping, so a huge limit means no limit. checkSpin tests for this same
    // value.
    stopInstructions_ = limits.maxInstructions > UINT64_MAX - instructions_ ? UINT64_MAX
                                                                            : instructions_ + limits.maxInstructions;
    computeLimits();
    // A run that stopped at a block boundary left that block as the loop head with the
    // registers it is resumed with: without a fresh start that would read as a spin.
    head_ = -1;
    // A locked-up core executes nothing until resetCore; the run ends at once with the earlier
    // fault.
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
        // The core has Thumb state only. The fault either enters a handler, whose vector sets T
        // again, or locks the core up, so this loop cannot repeat for ever.
        if (!(reg(Reg::XPSR) & kXpsrThumb)) {
            takeFault(FaultKind::InvalidState, pc);
            continue;
        }
        running_ = true;
        // No timeout and no instruction count: the hooks decide when to stop.
        const uc_err err = uc_emu_start(uc_, pc | 1U, kNoUntil, 0, 0);
        running_ = false;
        if (stopReason_) break;
        // A clean return that no hook asked for means the core halted by itself, which sleep()
        // expects to be a WFI or WFE.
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
    // lockup() sets this reason after appending its record, so the last entry is the one that
    // stopped the core.
    if (r.reason == StopReason::Fault && !faults_.empty()) r.fault = faults_.back();
    return r;
}

// Turns an error the engine stopped with into the matching Cortex-M fault. Each case cuts the
// block at the faulting instruction first, since takeFault stamps the fault with blockEnd_.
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
            // Bytes that exist behind a write-protected address are flash; without them the store
            // counts as one to unmapped memory.
            takeFault(hostPointer(memFaultAddress_, 1) ? FaultKind::FlashWrite : FaultKind::WriteUnmapped, pc,
                      memFaultAddress_, true);
            return;
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_FETCH_PROT:
            // A fetch from kReturnAddress is no fault: it is how a called function is seen to
            // return. onInterrupt and exceptionReturn watch for the same address, since the branch
            // can surface there instead.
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

// Passes the time while the core waits in WFI or WFE, jumping from event to event without counting
// instructions. It returns to run() when an exception can wake the core, or with a stop reason
// set.
void Cpu::sleep() {
    const uint32_t pc = reg(Reg::PC);
    uint16_t before[2] = {};
    uc_mem_read(uc_, pc - 4, before, 4);
    // The PC is already past the instruction, so before[1] is the halfword just behind it: a
    // narrow WFI or WFE by itself, or the second half of a wide one whose first half is in
    // before[0].
    const bool wfx = before[1] == 0xBF30 || before[1] == 0xBF20 || (before[0] == 0xF3AF && (before[1] & 0xFFFE) == 0x8002);
    if (!wfx) throw std::logic_error(fmt::format("the engine stopped by itself at 0x{:08X}", pc));
    for (;;) {
        // Any pending exception that would pre-empt wakes the core, PRIMASK or not.
        const int exec = exc_.executionPriority(false, reg(Reg::FAULTMASK) & 1, static_cast<uint8_t>(reg(Reg::BASEPRI)));
        const int n = exc_.highestPending();
        // With PRIMASK set the core wakes but takes no exception: onBlock finds it masked and the
        // code after the WFI goes on.
        if (n && exc_.groupPriority(n) < exec) return;
        const Cycles wake = std::min(clock_.nextEvent(), stopCycle_);
        // No event and no limit lie ahead, so nothing could ever end the wait.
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

// ---------------------------------------------------------------------------------
// Exceptions

int Cpu::executionPriority() const {
    return exc_.executionPriority(reg(Reg::PRIMASK) & 1, reg(Reg::FAULTMASK) & 1,
                                  static_cast<uint8_t>(reg(Reg::BASEPRI)));
}

// Enters the most urgent pending exception if it may pre-empt now, and returns whether it did. A
// refused one stays pending and is tried again at a later block.
bool Cpu::deliverPending(uint32_t returnAddress) {
    const int n = exc_.highestPending();
    if (n == 0) return false;
    int ids[4] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_XPSR};
    uint32_t v[4] = {};
    void* ptrs[4] = {&v[0], &v[1], &v[2], &v[3]};
    uc_reg_read_batch(uc_, ids, ptrs, 4);
    if (v[3] & kXpsrIt) return false;  // never inside an IT block
    // Lower numbers are more urgent, and an equal priority does not pre-empt.
    if (exc_.groupPriority(n) >= exc_.executionPriority(v[0] & 1, v[1] & 1, static_cast<uint8_t>(v[2]))) return false;
    enterException(n, returnAddress);
    return true;
}

// Performs exception entry by hand: pushes the frame, selects the main stack, loads LR with the
// EXC_RETURN value and jumps through the vector. A fault found on the way is raised after the
// entry is complete, so it is judged at the new exception's priority.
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
    // With STKALIGN on and SP at 0x20004FFC, 32 bytes down is 0x20004FDC, aligned to 0x20004FD8.
    // Bit 9 of the stacked xPSR is set, and the return adds 32 and 4 to reach 0x20004FFC again.
    const uint32_t frame = (sp - kFrameBytes) & ~(align ? 4U : 0U);
    const uint32_t words[8] = {v[0], v[1], v[2], v[3], v[4], v[5], returnAddress & ~1U,
                               (xpsr & ~kXpsrAlign) | (align ? kXpsrAlign : 0)};
    // A frame outside RAM is not written at all; entry still goes on and ends in a StackingError
    // below.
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
    // The arithmetic flags survive, the exception number becomes IPSR and the IT state is cleared.
    // T comes from bit 0 of the vector.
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

// The PC has already moved past the SVC, so it is the address to return to. When SVCall cannot
// pre-empt, the HardFault names the SVC itself, 2 bytes back, but its frame still resumes after
// it.
void Cpu::takeSvc(uint32_t returnAddress) {
    if (exc_.groupPriority(exc::SVCall) < executionPriority())
        enterException(exc::SVCall, returnAddress);
    else
        takeFault(FaultKind::SvcEscalated, returnAddress - 2, 0, false, returnAddress);
}

// Picks the handler and status bits for a fault, escalates if needed, records it and enters the
// handler. Unless resumeAt is given, the frame returns to pc, so a handler that simply returns
// runs the faulting instruction again. Callers must have called stopInsideBlock first if the block
// was cut, because the record takes its time from blockEnd_.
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
    // A handler that is disabled or not more urgent than what runs now cannot be entered, so the
    // fault becomes a HardFault with FORCED set. The kinds that start out as HardFault skip this
    // and are not reported as escalated.
    if (handler != exc::HardFault && (!exc_.enabled(handler) || exc_.groupPriority(handler) >= exec)) {
        handler = exc::HardFault;
        hfsr |= scb::FORCED;
        escalated = true;
    }
    scb_.recordFault(cfsr, hfsr, dfsr);
    FaultInfo info{kind, pc, address, hasAddress, handler, escalated, blockEnd_};
    // HardFault has priority -1. At that level or above, as inside HardFault or NMI or with
    // FAULTMASK set, it cannot be entered and the core locks up.
    if (handler == exc::HardFault && exec <= -1) {
        lockup(info);
        return;
    }
    faults_.push_back(info);
    if (kind == FaultKind::InvalidReturn) return;  // the caller tail-chains into the handler
    enterException(handler, resumeAt == kNoAddress ? pc : resumeAt);
}

// Handler 0 marks the record as a lockup for describe(). The flag stays set until resetCore, so
// later runs end at once.
void Cpu::lockup(const FaultInfo& info) {
    FaultInfo f = info;
    f.handler = 0;
    faults_.push_back(f);
    lockup_ = true;
    stop(StopReason::Fault);
}

// takeFault chooses the handler and records the fault but for this kind leaves the entry to us.
void Cpu::invalidReturn(uint32_t excReturn, uint32_t faultPc) {
    const size_t before = faults_.size();
    takeFault(FaultKind::InvalidReturn, faultPc);
    if (lockup_ || faults_.size() == before) return;
    // As the architecture does it: into the fault handler without a new frame, with LR
    // marking the failed return.
    const int handler = faults_.back().handler;
    exc_.activate(handler);
    ++stats_.exceptions;
    // The sum is cut to 32 bits: 0xFFFFFFF9 becomes 0xEFFFFFF9.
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

// Reached when code branches to an address in the EXC_RETURN range. The value is checked against
// the active exceptions and the stacked IPSR before anything is restored; a mismatch goes to
// invalidReturn.
void Cpu::exceptionReturn(uint32_t pc) {
    const uint32_t xpsrNow = reg(Reg::XPSR);
    // The engine keeps bit 0 of a branch target in T and not in the PC, so 0xFFFFFFF8 with T set
    // was a branch to 0xFFFFFFF9.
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
    // Thread mode may be reached with other exceptions still active only if NONBASETHRDENA permits
    // it. The next line is the converse: a return to handler mode needs another active exception
    // to go back to.
    if (toThread && exc_.activeCount() > 1 && !(scb_.ccr() & scb::NONBASETHRDENA)) valid = false;
    if (excReturn == kExcReturnHandler && exc_.activeCount() <= 1) valid = false;
    if (!valid) {
        invalidReturn(excReturn, branch);
        return;
    }
    const bool psp = excReturn == kExcReturnThreadPsp;
    const uint32_t frame = reg(psp ? Reg::PSP : Reg::MSP);
    if (!memmap::inRam(frame, kFrameBytes)) {
        // The returning exception is over even though its frame cannot be read, so the fault is
        // judged at the priority that remains.
        exc_.deactivate(n);
        takeFault(FaultKind::UnstackingError, branch, frame, true);
        return;
    }
    const uint8_t* f = ram_.get() + (frame - memmap::kRamBase);
    uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = get32(f + 4 * i);
    const uint32_t stackedIpsr = w[7] & kXpsrIpsr;
    // The stacked exception number must fit the mode returned to: 0 for thread mode, anything else
    // for a handler.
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
        // Selects the process stack before SP is written below, so that the write reaches PSP and
        // not MSP.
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
    // Writing the PC with bit 0 set has put the core in Thumb state. The stacked xPSR is written
    // once more so the fault sees T clear, as the frame asked.
    if (!(xpsr & kXpsrThumb)) {
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
        takeFault(FaultKind::InvalidState, w[6] & ~1U);
    }
}

// The engine hands over the exceptions its core raises instead of taking them. SVC and exception
// return are carried out here; the rest become faults, with the block cut at pc first so that time
// is right.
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
