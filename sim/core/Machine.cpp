/*
 * Joins the core, the bus and the core peripherals into one machine that a host program can load,
 * reset, run and inspect. Functions on the device are called by setting up the registers as a
 * caller would and running until the return address is reached. Memory access from the host takes
 * a direct pointer where there is one and the bus's debug access for I/O ranges. Symbol names are
 * resolved through the image kept by load(), so lookups by name need a load first.
 */
#include "core/Machine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <fmt/format.h>

namespace vboard {

namespace {
constexpr Picos kDefaultCallGuard = 10'000'000'000'000ULL;  // 10 s of device time
// The order matters: call() relies on R0 to R12 being followed by SP at index 13, LR at 14 and PC
// at 15.
constexpr Reg kSaved[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3,  Reg::R4,  Reg::R5, Reg::R6, Reg::R7,
                          Reg::R8, Reg::R9, Reg::R10, Reg::R11, Reg::R12, Reg::SP, Reg::LR, Reg::PC};
}  // namespace

Machine::Machine(Clock& clock, Diagnostics& diag)
    : clock_(clock),
      diag_(diag),
      bus_(diag),
      nvic_(diag, exceptions_),
      scb_(diag, exceptions_),
      sysTick_(clock, diag, exceptions_),
      coreDebug_(diag),
      tpiu_(diag, coreDebug_),
      itm_(clock, diag, coreDebug_, tpiu_, [this] { return cpu_.ioPrivileged(); }),
      cpu_(clock, diag, bus_, exceptions_, scb_) {
    // Only register blocks are attached; flash and RAM belong to cpu_ and are reached through its
    // hostPointer(). The NVIC takes two attachments, as its software trigger is a peripheral of
    // its own.
    bus_.attach(sysTick_);
    bus_.attach(nvic_);
    bus_.attach(nvic_.softwareTrigger());
    bus_.attach(scb_);
    bus_.attach(coreDebug_);
    bus_.attach(itm_);
    bus_.attach(tpiu_);
}

Machine::~Machine() = default;

void Machine::load(const ElfImage& image) {
    // Flash that no segment covers reads 0xFF, as erased flash does. RAM starts as zeros.
    std::memset(cpu_.flash(), 0xFF, memmap::kFlashSize);
    std::memset(cpu_.ram(), 0, memmap::kRamSize);
    for (const auto& seg : image.segments()) {
        if (seg.bytes.empty()) continue;
        // Segments go to their load address, not the address they run at: initialised data lands
        // in flash, and the firmware's own startup code has to copy it to RAM.
        uint8_t* p = cpu_.hostPointer(seg.loadAddress, static_cast<uint32_t>(seg.bytes.size()));
        if (!p) throw LoadError(fmt::format("{}: segment at 0x{:08X} does not fit", image.path(), seg.loadAddress));
        std::memcpy(p, seg.bytes.data(), seg.bytes.size());
    }
    // The copies above went through raw pointers, past the core, so it is told that all of flash
    // and RAM changed.
    cpu_.memoryWritten(memmap::kFlashBase, memmap::kFlashSize);
    cpu_.memoryWritten(memmap::kRamBase, memmap::kRamSize);
    image_ = image;
}

// The core comes last, when the exception state and the peripherals are already back at their
// reset values.
void Machine::reset() {
    exceptions_.reset();
    nvic_.reset();
    scb_.reset();
    sysTick_.reset();
    coreDebug_.reset();
    tpiu_.reset();
    itm_.reset();
    cpu_.resetCore();
}

RunResult Machine::runTo(const std::string& name, RunLimits limits) {
    // This replaces any breakAt the caller had set; the other limits stay.
    limits.breakAt = symbol(name).address;
    return run(limits);
}

uint32_t Machine::call(const std::string& name, std::initializer_list<uint32_t> args, std::optional<RunLimits> limits) {
    const Symbol s = symbol(name);
    return call(s.entry(), args, limits);
}

// Saves the registers, runs the function with its arguments, and puts the registers back, so a
// caller can interrupt a program at any stop and continue it afterwards. Changes to memory and
// devices remain. If the function does not return, CallError is thrown before the restore, and the
// registers stay as they were at the stop.
uint32_t Machine::call(uint32_t address, std::initializer_list<uint32_t> args, std::optional<RunLimits> limits) {
    // The first four words travel in R0 to R3; more would have to go on the stack, which is not
    // set up here.
    if (args.size() > 4) throw std::invalid_argument("call() passes at most four arguments");
    std::array<uint32_t, std::size(kSaved)> saved{};
    for (size_t i = 0; i < saved.size(); ++i) saved[i] = cpu_.reg(kSaved[i]);
    const uint32_t xpsr = cpu_.reg(Reg::XPSR);

    size_t i = 0;
    for (uint32_t a : args) cpu_.setReg(static_cast<Reg>(static_cast<int>(Reg::R0) + static_cast<int>(i++)), a);
    // Rounding down keeps clear of the stack in use: 0x20004FFC becomes 0x20004FF8.
    cpu_.setReg(Reg::SP, saved[13] & ~7U);  // AAPCS: 8-byte aligned at the call
    // A function that returns to this address ends the run with StopReason::Returned.
    cpu_.setReg(Reg::LR, Cpu::kReturnAddress);
    // The interrupted code may have stopped inside an IT block, whose leftover state would make
    // the first instructions of the function conditional.
    cpu_.setReg(Reg::XPSR, (xpsr & ~0x0600FC00U) | (1U << 24));  // no IT state, Thumb
    cpu_.setReg(Reg::PC, address);

    RunLimits l = limits.value_or(RunLimits{});
    // The guard applies only when no limits are passed; a caller's own are used as they are, even
    // without a time limit.
    if (!limits) l.maxTime = kDefaultCallGuard;
    const RunResult r = cpu_.run(l);
    if (r.reason != StopReason::Returned)
        throw CallError(fmt::format("call of 0x{:08X} did not return: {} at PC 0x{:08X}{}", address & ~1U,
                                    stopName(r.reason), r.pc, r.fault ? " (" + r.fault->describe() + ")" : ""),
                        r);
    // Read before the restore, which overwrites R0.
    const uint32_t result = cpu_.reg(Reg::R0);
    for (size_t k = 0; k < saved.size(); ++k) cpu_.setReg(kSaved[k], saved[k]);
    cpu_.setReg(Reg::XPSR, xpsr);
    cpu_.setReg(Reg::PC, saved[15]);
    return result;
}

namespace {
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

// [addr, addr + n) within the 4 GB address space, checked in 64 bits.
void checkRange(const char* what, uint32_t addr, uint64_t n) {
    // Written as a subtraction so that a huge n cannot overflow a sum. At 0xFFFFFFF0 there are 16
    // bytes left: n = 16 passes and 17 throws.
    if (n > kAddressSpace - addr)
        throw std::out_of_range(fmt::format("{} of {} bytes at 0x{:08X}: past the end of the address space", what, n,
                                            addr));
}

// The I/O range that holds `a` ends here; 0 when none does.
uint64_t ioEnd(uint32_t a) {
    if (busmap::inPeripheral(a)) return uint64_t{busmap::kPeripheralBase} + busmap::kPeripheralSize;
    if (busmap::inPrivate(a)) return uint64_t{busmap::kPrivateBase} + busmap::kPrivateSize;
    return 0;
}
}  // namespace

std::vector<uint8_t> Machine::readMemory(uint32_t addr, size_t n) {
    checkRange("read", addr, n);
    if (n == 0) return {};
    // No region is 4 GB long: a range that size spans unmapped addresses.
    if (n < kAddressSpace) {
        // The usual case, a range within one block of memory, is copied in one go.
        if (const uint8_t* p = cpu_.hostPointer(addr, static_cast<uint32_t>(n))) return {p, p + n};
    }
    // Region by region; stops at the first unmapped address before holding more than
    // what was read.
    std::vector<uint8_t> out;
    for (uint64_t k = 0; k < n;) {
        const auto a = static_cast<uint32_t>(addr + k);
        if (const uint8_t* p = cpu_.hostPointer(a, 1)) {
            out.push_back(*p);
            ++k;
        } else if (const uint64_t end = ioEnd(a)) {
            // An I/O stretch is read in one piece, cut at the end of its range: with 20 bytes
            // wanted and 8 left in the range, run is 8 and the loop looks afresh at the other 12.
            const size_t run = static_cast<size_t>(std::min<uint64_t>(n - k, end - a));
            out.resize(out.size() + run);
            bus_.debugRead(a, std::span(out).last(run));
            k += run;
        } else {
            throw std::out_of_range(fmt::format("read of 0x{:08X}: not mapped", a));
        }
    }
    return out;
}

bool Machine::readMemory(uint32_t addr, std::span<uint8_t> out) {
    try {
        // The bytes are collected first, so on failure out is left as it was. Only out_of_range
        // turns into false; other exceptions pass through.
        const std::vector<uint8_t> bytes = readMemory(addr, out.size());
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

void Machine::writeMemory(uint32_t addr, const std::vector<uint8_t>& bytes) {
    const uint64_t n = bytes.size();
    checkRange("write", addr, n);
    if (n == 0) return;
    if (n < kAddressSpace) {
        if (uint8_t* p = cpu_.hostPointer(addr, static_cast<uint32_t>(n))) {
            std::memcpy(p, bytes.data(), bytes.size());
            // Each direct write to memory has to be reported to the core, which does not see
            // stores made through the pointer.
            cpu_.memoryWritten(addr, static_cast<uint32_t>(n));
            return;
        }
    }
    // All or nothing: every address is checked before the first byte is written.
    for (uint64_t k = 0; k < n; ++k) {
        const auto a = static_cast<uint32_t>(addr + k);
        if (!cpu_.hostPointer(a, 1) && !ioEnd(a))
            throw std::out_of_range(fmt::format("write to 0x{:08X}: not mapped", a));
    }
    for (uint64_t k = 0; k < n;) {
        const auto a = static_cast<uint32_t>(addr + k);
        if (uint8_t* p = cpu_.hostPointer(a, 1)) {
            *p = bytes[k];
            cpu_.memoryWritten(a, 1);
            ++k;
        } else {
            // The pass above let through only addresses in memory or in an I/O range, so ioEnd(a)
            // is not 0 here and run is at least 1.
            const size_t run = static_cast<size_t>(std::min<uint64_t>(n - k, ioEnd(a) - a));
            bus_.debugWrite(a, std::span(bytes).subspan(k, run));
            k += run;
        }
    }
}

uint8_t Machine::read8(uint32_t addr) { return readMemory(addr, 1)[0]; }

uint16_t Machine::read16(uint32_t addr) {
    const auto b = readMemory(addr, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t Machine::read32(uint32_t addr) {
    const auto b = readMemory(addr, 4);
    // Little-endian: 78 56 34 12 gives 0x12345678. The top byte is widened to unsigned first,
    // since from 0x80 up its shift by 24 does not fit an int.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
}

void Machine::write8(uint32_t addr, uint8_t v) { writeMemory(addr, {v}); }

void Machine::write16(uint32_t addr, uint16_t v) {
    // Both bytes go in a single writeMemory call, so a half-word in an I/O range reaches the bus
    // as one span and not as two writes.
    writeMemory(addr, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
}

void Machine::write32(uint32_t addr, uint32_t v) {
    writeMemory(addr, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 24)});
}

uint32_t Machine::reg(const std::string& name) const {
    const auto r = regByName(name);
    if (!r) throw std::invalid_argument("no register named " + name);
    return cpu_.reg(*r);
}

void Machine::setReg(const std::string& name, uint32_t v) {
    const auto r = regByName(name);
    if (!r) throw std::invalid_argument("no register named " + name);
    cpu_.setReg(*r, v);
}

Symbol Machine::symbol(const std::string& name) const {
    if (!image_) throw LoadError("no image loaded: no symbol named " + name);
    return image_->require(name);
}

std::optional<Symbol> Machine::findSymbol(const std::string& name) const {
    return image_ ? image_->symbol(name) : std::nullopt;
}

void Machine::injectIrq(int irq) {
    // Enabled as well as pended, because only exceptions with both bits set are candidates to be
    // taken. IRQ 0 is exception 16. The enable stays on afterwards, and priorities and masks still
    // decide when the handler runs.
    exceptions_.setEnabled(exc::kFirstIrq + irq, true);
    exceptions_.setPending(exc::kFirstIrq + irq, true);
}

}  // namespace vboard
