// Engine set-up and memory: the names of registers, faults and stops, the engine's
// memory map and callbacks, registers, reset and host writes.
#include "core/Cpu.h"

#include "core/CpuDetail.h"
#include "core/ElfImage.h"

namespace vboard {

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
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "engine CPU model");
    // Flash twice over the same bytes: boot from flash through the alias at 0.
    check(uc_mem_map_ptr(uc_, memmap::kFlashBase, memmap::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()),
          "flash");
    check(uc_mem_map_ptr(uc_, 0, memmap::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()), "flash alias");
    check(uc_mem_map_ptr(uc_, memmap::kRamBase, memmap::kRamSize, UC_PROT_ALL, ram_.get()), "RAM");
    check(uc_mmio_map(uc_, busmap::kPeripheralBase, busmap::kPeripheralSize, CpuHooks::read<busmap::kPeripheralBase>, this,
                      CpuHooks::write<busmap::kPeripheralBase>, this),
          "peripheral range");
    check(uc_mmio_map(uc_, busmap::kPrivateBase, busmap::kPrivateSize, CpuHooks::read<busmap::kPrivateBase>, this,
                      CpuHooks::write<busmap::kPrivateBase>, this),
          "private peripheral bus");
    check(uc_mmio_map(uc_, busmap::kPeripheralBitBand, busmap::kPeripheralSize * 32, CpuHooks::read<busmap::kPeripheralBitBand>, this,
                      CpuHooks::write<busmap::kPeripheralBitBand>, this),
          "peripheral bit-band");
    check(uc_mmio_map(uc_, busmap::kRamBitBand, memmap::kRamSize * 32, CpuHooks::read<busmap::kRamBitBand>, this,
                      CpuHooks::write<busmap::kRamBitBand>, this),
          "RAM bit-band");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(CpuHooks::block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(CpuHooks::interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(CpuHooks::invalidMemory), this, 1, 0),
          "memory hook");
    bus_.setRam(ram_.get(), memmap::kRamSize);
    diag_.setPcSource([this] { return accessPc_ != kNoAddress ? accessPc_ : reg(Reg::PC); });
    blocks_.reserve(4096);
    uint32_t xpsr = kXpsrThumb;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
}

Cpu::~Cpu() {
    diag_.setPcSource(nullptr);
    if (uc_) uc_close(uc_);
}

uint8_t* Cpu::hostPointer(uint32_t addr, uint32_t n) {
    if (memmap::inFlash(addr, n)) return flash_.get() + (addr - memmap::kFlashBase);
    if (uint64_t{addr} + n <= memmap::kFlashSize) return flash_.get() + addr;
    if (memmap::inRam(addr, n)) return ram_.get() + (addr - memmap::kRamBase);
    return nullptr;
}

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

void Cpu::setReg(Reg r, uint32_t value) {
    if (r == Reg::PC) value |= 1;  // the engine takes the Thumb state from bit 0
    uc_reg_write(uc_, ucReg(r), &value);
    ++epoch_;
}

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
    setReg(Reg::MSP, sp & ~3U);
    setReg(Reg::LR, 0xFFFFFFFFU);
    // A reset vector without the Thumb bit faults on the first instruction, as on the chip.
    const uint32_t xpsr = (pc & 1) ? kXpsrThumb : 0;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    faults_.clear();
    lockup_ = false;
    head_ = -1;
    resumeAt_ = kNoAddress;
    ++memEpoch_;
}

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
    blockSize_ = 0;
    head_ = -1;
}

void Cpu::dropTranslations(uint32_t addr, uint32_t n) {
    uc_ctl_remove_cache(uc_, uint64_t{addr}, uint64_t{addr} + n);
    // Flash code has a second address.
    if (memmap::inFlash(addr, n))
        uc_ctl_remove_cache(uc_, uint64_t{addr - memmap::kFlashBase}, uint64_t{addr - memmap::kFlashBase} + n);
    else if (uint64_t{addr} + n <= memmap::kFlashSize)
        uc_ctl_remove_cache(uc_, uint64_t{addr} + memmap::kFlashBase, uint64_t{addr} + memmap::kFlashBase + n);
}

}  // namespace vboard
