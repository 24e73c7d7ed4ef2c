// Set-up and state: the names of registers, faults and stops, memory, registers, reset,
// the decode cache and host writes.
#include "core/Cpu.h"

#include "core/BlockJit.h"
#include "core/CpuDetail.h"
#include "core/ElfImage.h"
#include "core/ThumbOps.h"

namespace vboard {

// The match is exact and case-sensitive, and an unknown name gives nullopt. The numbered and the
// named forms of SP, LR and PC map to the same Reg.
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
        case FaultKind::DivideByZero: return "division by zero";
        case FaultKind::Unprivileged: return "unprivileged access to the system control space";
    }
    // Reached only by a value outside the enumeration, since every enumerator returns above.
    return "fault";
}

std::string FaultInfo::describe() const {
    // Indexed by exception number, so 3 is HardFault and 6 UsageFault. Entry 0 is not printed,
    // because handler 0 means lockup and is tested first; numbers from 7 up print as "exception".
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
        case StopReason::Watchpoint: return "watchpoint";
        case StopReason::Halted: return "halted";
        case StopReason::Requested: return "requested";
    }
    return "?";
}

// Each decode cache has one slot per halfword plus the guard slots. The seen tables start at ~0
// because the epochs count up from 0, so no address looks visited before it has been.
Cpu::Cpu(Clock& clock, Diagnostics& diag, Bus& bus, Exceptions& exceptions, Scb& scb)
    : clock_(clock),
      diag_(diag),
      bus_(bus),
      exc_(exceptions),
      scb_(scb),
      flash_(static_cast<uint8_t*>(alignedBuffer(memmap::kFlashSize, 0xFF)), std::free),
      ram_(static_cast<uint8_t*>(alignedBuffer(memmap::kRamSize, 0)), std::free),
      flashOps_(memmap::kFlashSize / 2 + kGuardSlots),
      ramOps_(memmap::kRamSize / 2 + kGuardSlots),
      flashSeen_(memmap::kFlashSize / 2, ~0ULL),
      aliasSeen_(memmap::kFlashSize / 2, ~0ULL),
      ramSeen_(memmap::kRamSize / 2, ~0ULL),
      translate_(BlockJit::available()) {
    // The bus gets a raw pointer into a buffer that this object owns and frees, so it must not use
    // RAM once the Cpu is gone.
    bus_.setRam(ram_.get(), memmap::kRamSize);
    diag_.setPcSource([this] { return pc_; });
}

// The source set in the constructor captures this; it is removed so that a later diagnostic does
// not read pc_ of a destroyed core.
Cpu::~Cpu() { diag_.setPcSource(nullptr); }

// Asking for translation on a host without a translator leaves it off. Switching it off also
// discards the translations already made.
void Cpu::setTranslation(bool on) {
    translate_ = on && BlockJit::available();
    if (!translate_) jit_.reset();
}

uint8_t* Cpu::hostPointer(uint32_t addr, uint32_t n) {
    if (memmap::inFlash(addr, n)) return flash_.get() + (addr - memmap::kFlashBase);
    // The sum is 64-bit: in 32 bits, address 0xFFFFFFFE with n 4 would wrap to 2 and pass as
    // flash.
    if (uint64_t{addr} + n <= memmap::kFlashSize) return flash_.get() + addr;
    if (memmap::inRam(addr, n)) return ram_.get() + (addr - memmap::kRamBase);
    return nullptr;
}

// Reads flash or RAM directly, with no bus access, time or fault. On failure value keeps what the
// caller put there.
bool Cpu::readWord(uint32_t addr, uint32_t& value) {
    const uint8_t* p = hostPointer(addr, 4);
    if (!p) return false;
    value = get32(p);
    return true;
}


void Cpu::setXpsr(uint32_t v) {
    setApsr(v);
    // The IT state is split in xPSR: bits 26..25 are its low two bits and bits 15..10 its upper
    // six. For example 0x02000800 gives 1 | 8 = 9. xpsr() is the inverse.
    it_ = static_cast<uint8_t>(((v >> 25) & 3) | ((v >> 8) & 0xFC));
    thumb_ = v & kXpsrThumb;
    ipsr_ = v & kXpsrIpsr;
}

void Cpu::switchStack(bool toPsp) {
    // r_[13] is always the stack in use, so the swap must happen only on a real change; a second
    // swap would exchange the two stacks again.
    if (bool(control_ & kControlSpsel) == toPsp) return;
    std::swap(r_[13], otherSp_);
    control_ = (control_ & ~kControlSpsel) | (toPsp ? kControlSpsel : 0);
}

uint32_t Cpu::reg(Reg r) const {
    const auto i = static_cast<unsigned>(r);
    // The enumeration puts R0 to LR at 0 to 14, so they index r_ directly; SP here is whichever
    // stack is in use.
    if (i < 15) return r_[i];
    const bool psp = control_ & kControlSpsel;
    switch (r) {
        case Reg::PC: return pc_;
        case Reg::XPSR: return xpsr();
        case Reg::MSP: return psp ? otherSp_ : r_[13];
        case Reg::PSP: return psp ? r_[13] : otherSp_;
        case Reg::PRIMASK: return primask_;
        case Reg::BASEPRI: return basepri_;
        case Reg::FAULTMASK: return faultmask_;
        default: return control_;
    }
}

void Cpu::setReg(Reg r, uint32_t value) {
    const auto i = static_cast<unsigned>(r);
    const bool psp = control_ & kControlSpsel;
    // A register changed from outside ends any proof that the core is repeating itself, so the
    // spin evidence must go.
    ++epoch_;
    if (i < 15) {
        r_[i] = i == 13 ? value & ~3U : value;
        if (r == Reg::LR && value == kReturnAddress) returnPlanted_ = true;
        return;
    }
    switch (r) {
        case Reg::PC:
            // Bit 0 is dropped and Thumb state set whatever its value, unlike resetCore(), which
            // takes the Thumb state from that bit.
            pc_ = value & ~1U;
            thumb_ = true;
            atBoundary_ = true;
            asleep_ = false;
            return;
        case Reg::XPSR: setXpsr(value); return;
        case Reg::MSP: (psp ? otherSp_ : r_[13]) = value & ~3U; return;
        case Reg::PSP: (psp ? r_[13] : otherSp_) = value & ~3U; return;
        case Reg::PRIMASK: primask_ = value & 1; return;
        case Reg::BASEPRI: basepri_ = value & 0xFF; return;
        case Reg::FAULTMASK: faultmask_ = value & 1; return;
        default:
            // Must come before the assignment: switchStack() compares with the old SPSEL. With
            // control_ already written it would find nothing to swap, and r_[13] would stay on the
            // wrong stack.
            switchStack(value & kControlSpsel);
            control_ = value & 3;
            return;
    }
}

// Only core state is reset: memory, decoded instructions, cycle_ and the statistics stay. With
// erased flash both vector words read 0xFFFFFFFF, giving SP 0xFFFFFFFC and PC 0xFFFFFFFE.
void Cpu::resetCore() {
    uint32_t sp = 0, pc = 0;
    readWord(0, sp);
    readWord(4, pc);
    std::fill(std::begin(r_), std::end(r_), 0);
    control_ = primask_ = faultmask_ = basepri_ = 0;
    otherSp_ = 0;
    r_[13] = sp & ~3U;
    r_[14] = 0xFFFFFFFFU;
    f_.n = f_.z = f_.c = f_.v = q_ = 0;
    it_ = 0;
    ipsr_ = 0;
    // A reset vector without the Thumb bit faults on the first instruction, as on the chip.
    thumb_ = pc & 1;
    pc_ = pc & ~1U;
    exclusive_ = event_ = asleep_ = false;
    returnPlanted_ = false;
    faults_.clear();
    lockup_ = false;
    head_ = -1;
    atBoundary_ = true;
    branched_ = true;
    pendingReturn_ = tailChain_ = false;
    lastSingle_ = false;
    // The epochs move on rather than restart, because the seen tables still hold earlier values
    // that a count begun again at 0 could match.
    ++epoch_;
    ++memEpoch_;
}

void Cpu::memoryWritten(uint32_t addr, uint32_t n) {
    ++epoch_;
    ++memEpoch_;
    head_ = -1;
    invalidateCode(addr, n);
    // Flash at either address: the translations were made from its code.
    const uint64_t end = uint64_t{addr} + n;
    const bool flash =
        addr < memmap::kFlashSize || (end > memmap::kFlashBase && addr < memmap::kFlashBase + memmap::kFlashSize);
    // All translations go, even for a single byte, while invalidateCode() clears only the slots
    // concerned. A write to RAM leaves them, as they come from flash code.
    if (jit_ && n && flash) jit_->clear();
}

void Cpu::invalidateCode(uint32_t addr, uint32_t n) {
    if (n == 0) return;
    const auto clear = [](std::vector<Op>& ops, uint64_t off, uint64_t len, uint64_t size) {
        // Starts one halfword early, since a 32-bit instruction there may reach into the written
        // bytes. One byte written at offset 6 clears slots 2 and 3, the halfwords at 4 and 6.
        const uint64_t first = off >= 2 ? (off - 2) / 2 : 0;
        const uint64_t last = std::min<uint64_t>((off + len + 1) / 2, size / 2);
        for (uint64_t i = first; i < last; ++i) ops[i].kind = ops::None;
    };
    const uint64_t end = uint64_t{addr} + n;
    const auto range = [&](uint64_t base, uint64_t size, std::vector<Op>& ops) {
        if (end <= base || addr >= base + size) return;
        // Clips the write to the region, so one that straddles an edge clears only the slots
        // inside it.
        const uint64_t from = std::max<uint64_t>(addr, base), to = std::min<uint64_t>(end, base + size);
        clear(ops, from - base, to - from, size);
    };
    range(memmap::kFlashBase, memmap::kFlashSize, flashOps_);
    // The alias at 0 shares flashOps_, so a write through either address must clear the same
    // slots.
    range(0, memmap::kFlashSize, flashOps_);
    range(memmap::kRamBase, memmap::kRamSize, ramOps_);
}

// Finds the slot for pc, decoding it on first use, and records the region in the code fields so
// that decodedAt() can serve the following fetches without coming here.
Cpu::Op* Cpu::opAt(uint32_t pc) {
    Op* slot;
    const uint8_t* p;
    uint32_t room;
    // Unsigned wrap makes one comparison test both ends: a pc below the base gives a huge offset.
    uint32_t off = pc - memmap::kFlashBase;
    if (off < memmap::kFlashSize || pc < memmap::kFlashSize) {
        if (pc < memmap::kFlashSize) off = pc;
        slot = &flashOps_[off >> 1];
        p = flash_.get() + off;
        room = memmap::kFlashSize - off;
        codeOps_ = flashOps_.data();
        // The alias shares the decoded slots but has its own seen table, because block heads are
        // tracked by address.
        codeSeen_ = pc < memmap::kFlashSize ? aliasSeen_.data() : flashSeen_.data();
        codeBase_ = pc < memmap::kFlashSize ? 0 : memmap::kFlashBase;
        codeSize_ = memmap::kFlashSize;
    } else if ((off = pc - memmap::kRamBase) < memmap::kRamSize) {
        slot = &ramOps_[off >> 1];
        p = ram_.get() + off;
        room = memmap::kRamSize - off;
        // Tells ioAccess() that decoded code may exist in RAM, so a bit-band write there has to
        // invalidate it.
        ramCode_ = true;
        codeOps_ = ramOps_.data();
        codeSeen_ = ramSeen_.data();
        codeBase_ = memmap::kRamBase;
        codeSize_ = memmap::kRamSize;
    } else {
        takeFault(executeNever(pc) ? FaultKind::ExecuteNever : FaultKind::FetchUnmapped, pc);
        return nullptr;
    }
    if (slot->kind == ops::None) {
        const auto hw1 = static_cast<uint16_t>(p[0] | (p[1] << 8));
        uint16_t hw2 = 0;
        if (ops::wide(hw1)) {
            // A 32-bit instruction starting in the region's last halfword has no second half to
            // read. The slot stays undecoded, so another attempt faults again.
            if (room < 4) {
                takeFault(FaultKind::FetchUnmapped, pc);
                return nullptr;
            }
            hw2 = static_cast<uint16_t>(p[2] | (p[3] << 8));
        }
        *slot = ops::decode(hw1, hw2);
        const uint32_t next = off + slot->len;
        // Flags an instruction whose successor starts in another flash line; the XOR reaches the
        // line size only when the line numbers differ. With 8-byte lines, offset 6 and length 2
        // give 6 ^ 8 = 14. The size comparison identifies flash, so it relies on flash and RAM
        // differing in size.
        if (codeSize_ == memmap::kFlashSize && (off ^ next) >= timing::kFlashLineBytes && next < memmap::kFlashSize)
            slot->flags |= ops::kLineEnds;
    }
    return slot;
}


// Data accesses by pointer: load() and store() are in CpuMemory.h.
bool Cpu::ioAccess(uint32_t addr, unsigned size, uint32_t& value, bool write, bool unprivileged) {
    // Bit-banding gives each bit a word of its own, hence 32 alias bytes per byte. Addresses below
    // the window wrap to large offsets and fail the same test.
    const bool peripheralBits = addr - busmap::kPeripheralBitBand < busmap::kPeripheralSize * 32;
    const bool ramBits = addr - busmap::kRamBitBand < memmap::kRamSize * 32;
    if (!busmap::inPeripheral(addr) && !busmap::inPrivate(addr) && !peripheralBits && !ramBits) {
        const FaultKind kind = !write ? FaultKind::ReadUnmapped
                               : hostPointer(addr, 1) ? FaultKind::FlashWrite
                                                      : FaultKind::WriteUnmapped;
        takeFault(kind, pc_, addr, true);
        return false;
    }
    // An access marked unprivileged counts as such even in handler mode. The result is kept for
    // models that ask through ioPrivileged().
    ioPrivileged_ = !unprivileged && privileged();
    // Unprivileged code may not touch the system control space, except to write kStir while CCR
    // allows it; reading that register still faults.
    if (!ioPrivileged_ && addr - kScsBase < kScsSize && !(write && addr == kStir && (scb_.ccr() & kCcrUserSetMPend))) {
        takeFault(FaultKind::Unprivileged, pc_, addr, true);
        return false;
    }
    clock_.advanceTo(cycle_);
    if (clock_.nextEvent() <= cycle_) {
        clock_.runDue();
        ++epoch_;  // an event changed the machine: what follows is no repetition
    }
    // A poll of a register that cannot change before the next event leaves a spin a spin.
    if (!write && !peripheralBits && !ramBits) {
        bool stable = false;
        value = bus_.readPolled(addr, size, stable);
        if (!stable) ++epoch_;
    } else if (write) {
        ++epoch_;
        if (peripheralBits)
            bus_.writePeripheralBit(addr - busmap::kPeripheralBitBand, value);
        else if (ramBits) {
            bus_.writeRamBit(addr - busmap::kRamBitBand, value);
            // Shifting the alias offset by 5 gives the byte it stands for: offset 0x44 is in byte
            // 2.
            if (ramCode_) invalidateCode(memmap::kRamBase + ((addr - busmap::kRamBitBand) >> 5), 1);
        } else
            bus_.write(addr, size, value);
    } else {
        ++epoch_;
        if (peripheralBits)
            value = bus_.readPeripheralBit(addr - busmap::kPeripheralBitBand);
        else
            value = bus_.readRamBit(addr - busmap::kRamBitBand);
    }
    // Worked out after the access, since the model may have scheduled an earlier event or asked
    // for a stop. A stop gives 0, which makes the check due at once.
    nextCheck_ = stopReason_ ? 0 : std::min(clock_.nextEvent(), stopCycle_);
    // The run loop goes on without its checks as long as the access left nothing for them
    // to find: no exception pending, no stop, the same clock (as the run loop decides).
    fastUntil_ = exc_.anyPending() || pendingReturn_ || limitHz_ != clock_.hclkHz() ? 0 : nextCheck_;
    // Comes last, so an access that faulted above is not observed, and a read is reported with the
    // value obtained.
    if (observer_ || limits_.watchpoints) observe(addr, size, write, value);
    return true;
}

void Cpu::observe(uint32_t addr, unsigned size, bool write, uint32_t value) {
    if (observer_) observer_->onAccess(pc_, addr, size, write, value);
    if (!limits_.watchpoints) return;
    for (size_t i = 0; i < limits_.watchpoints->size(); ++i) {
        const Watchpoint& w = (*limits_.watchpoints)[i];
        // Skips ranges that do not overlap; the ends are exclusive and 64-bit, so a range up to
        // the top of memory does not wrap.
        if (uint64_t{addr} + size <= w.addr || addr >= uint64_t{w.addr} + w.len) continue;
        const bool hit = w.kind == Watchpoint::Kind::Access || (w.kind == Watchpoint::Kind::Write) == write;
        // The first hit wins, and a stop already requested keeps its reason.
        if (hit && !stopReason_) {
            // A 4-byte access at 0x20000002 against a watch at 0x20000004 reports 0x20000004, the
            // first byte that both cover.
            watchAddress_ = std::max(addr, w.addr);
            watchIndex_ = i;
            stop(StopReason::Watchpoint);
        }
    }
}

}  // namespace vboard
