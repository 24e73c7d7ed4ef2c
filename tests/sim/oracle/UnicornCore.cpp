/*
 * Runs a Unicorn Cortex-M3 one step at a time and turns what happened into a StepResult plus lists
 * of writes and I/O reads. Flash and RAM are host buffers mapped straight into the engine, while
 * the I/O, PPB and RAM bit-band regions are callbacks that lead back into this object. step()
 * clears the per-step state, starts the engine and lets the hooks fill that state and stop the
 * run, then judges the outcome from the flags, the engine's error and whether the PC moved. I/O
 * values have to be fed before the step that reads them. The buffers belong to the object and not
 * to the engine, so open() can build a new engine on the same memory contents.
 */
#include "UnicornCore.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vboard::oracle {

namespace {

// For setup calls only: a failed one leaves no usable engine, so it throws. step() does not use
// it, since an engine error there is a result to report.
void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("oracle: ") + what + ": " + uc_strerror(err));
}

// The engine maps host memory only in whole 4 KB pages at page-aligned host addresses.
void* pages(size_t n, int fill) {
    // aligned_alloc wants a size that is a multiple of the alignment; 64 KB is 16 pages and 20 KB
    // is 5. The memory must be released with free, which is the deleter both owners are given.
    void* p = std::aligned_alloc(4096, n);
    if (!p) throw std::bad_alloc();
    std::memset(p, fill, n);
    return p;
}

// Indexed like Registers: entry i is ri, and entry 16 is xPSR, the same as kXpsr. Reordering this
// table would silently swap registers in both directions.
constexpr int kRegIds[17] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                             UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                             UC_ARM_REG_PC, UC_ARM_REG_XPSR};

constexpr uint32_t kNoUntil = 0xFFFFFFFFU;  // odd: the PC never equals it

}  // namespace

std::string describe(const Access& a) {
    char buf[80];
    // The value is padded to two hex digits per byte, so a halfword 0x12 prints as "write16
    // [0x20000010] = 0x0012". ioRead() cuts this text at " =", so that separator has to stay.
    std::snprintf(buf, sizeof buf, "%s%u [0x%08X] = 0x%0*X", a.write ? "write" : "read", a.size * 8, a.addr,
                  static_cast<int>(a.size * 2), a.value);
    return buf;
}

const char* toString(Outcome o) {
    switch (o) {
        case Outcome::Executed: return "executed";
        case Outcome::Exception: return "exception";
        case Outcome::ReadFault: return "read fault";
        case Outcome::WriteFault: return "write fault";
        case Outcome::FetchFault: return "fetch fault";
        case Outcome::QueueMismatch: return "I/O read not fed";
    }
    return "?";
}

// Static functions because the engine takes plain C callbacks; `self` is the UnicornCore given at
// registration. The engine passes MMIO callbacks an offset into the mapping, not an address, so
// each I/O region has its own pair that adds its base back.
struct UnicornHooks {
    static uint64_t io(uc_engine*, uint64_t offset, unsigned size, void* self, uint32_t base) {
        return static_cast<UnicornCore*>(self)->ioRead(base + static_cast<uint32_t>(offset), size);
    }
    static uint64_t ioRead(uc_engine* uc, uint64_t offset, unsigned size, void* self) {
        return io(uc, offset, size, self, UnicornCore::kIoBase);
    }
    static uint64_t ppbRead(uc_engine* uc, uint64_t offset, unsigned size, void* self) {
        return io(uc, offset, size, self, UnicornCore::kPpbBase);
    }
    static void ioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
        static_cast<UnicornCore*>(self)->ioWrite(UnicornCore::kIoBase + static_cast<uint32_t>(offset), size, value);
    }
    static void ppbWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
        static_cast<UnicornCore*>(self)->ioWrite(UnicornCore::kPpbBase + static_cast<uint32_t>(offset), size, value);
    }
    static uint64_t bitBandRead(uc_engine*, uint64_t offset, unsigned size, void* self) {
        return static_cast<UnicornCore*>(self)->bitBandRead(static_cast<uint32_t>(offset), size);
    }
    static void bitBandWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
        static_cast<UnicornCore*>(self)->bitBandWrite(static_cast<uint32_t>(offset), size, value);
    }
    static void ramWrite(uc_engine*, uc_mem_type, uint64_t addr, int size, int64_t value, void* self) {
        auto* core = static_cast<UnicornCore*>(self);
        // A shift by 32 would be undefined, so words get their mask separately. Narrow stores keep
        // only the stored bits: a halfword store of 0xFFFF8001 is recorded as 0x8001, which makes
        // records comparable.
        const uint32_t mask = size >= 4 ? 0xFFFFFFFFU : (1U << (8 * size)) - 1U;
        core->writes_.push_back({static_cast<uint32_t>(addr), static_cast<unsigned>(size), true,
                                 static_cast<uint32_t>(value) & mask});
    }
    static bool invalid(uc_engine*, uc_mem_type, uint64_t addr, int, int64_t, void* self) {
        // Returning false leaves the access failed, so uc_emu_start ends with an error; the
        // address is kept here because that error code does not carry it.
        static_cast<UnicornCore*>(self)->faultAddress_ = static_cast<uint32_t>(addr);
        return false;
    }
    // Called as each instruction starts, except those skipped inside an IT block.
    static void code(uc_engine* uc, uint64_t addr, uint32_t, void* self) {
        auto* core = static_cast<UnicornCore*>(self);
        const auto a = static_cast<uint32_t>(addr);
        const bool first = core->started_++ == 0;
        // The hook runs before the instruction, so stopping here leaves it unexecuted. With limit_
        // 1 the first call counts to 1 and runs, the second counts to 2 and stops. Reaching until_
        // stops too, except at the very start of the step: a step that begins on that address must
        // make progress, and a branch to itself then runs once and stops on its second arrival.
        if (a == core->until_ ? !(first && a == core->start_) : !first && core->started_ > core->limit_)
            uc_emu_stop(uc);
    }
    static void interrupt(uc_engine* uc, uint32_t intno, void* self) {
        auto* core = static_cast<UnicornCore*>(self);
        core->raised_ = true;
        core->exception_ = intno;
        uc_emu_stop(uc);
    }
};

UnicornCore::UnicornCore()
    : flash_(static_cast<uint8_t*>(pages(kFlashSize, 0xFF)), std::free),
      ram_(static_cast<uint8_t*>(pages(kRamSize, 0)), std::free) {
    open();
}

void UnicornCore::open() {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    // The model can be chosen only before other calls initialise the engine, so this stays
    // directly after uc_open.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "CPU model");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()), "flash");
    // The same host pages appear at both addresses, so the two views cannot diverge. Neither has
    // write permission, which is what turns a store to flash into a WriteFault.
    check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()), "flash alias");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.get()), "RAM");
    check(uc_mmio_map(uc_, kIoBase, kIoSize, UnicornHooks::ioRead, this, UnicornHooks::ioWrite, this), "I/O");
    check(uc_mmio_map(uc_, kPpbBase, kPpbSize, UnicornHooks::ppbRead, this, UnicornHooks::ppbWrite, this), "PPB");
    // Each RAM byte takes 32 alias bytes, one word per bit, so 20 KB of RAM needs 640 KB here.
    check(uc_mmio_map(uc_, kRamBitBand, kRamSize * 32, UnicornHooks::bitBandRead, this, UnicornHooks::bitBandWrite,
                      this),
          "RAM bit-band");
    uc_hook h;
    // The end of a hook range is inclusive, hence the -1. The hooks below pass begin 1 and end 0,
    // which Unicorn takes as the whole address space.
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(UnicornHooks::ramWrite), this,
                      uint64_t{kRamBase}, uint64_t{kRamBase} + kRamSize - 1),
          "write hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(UnicornHooks::invalid), this, 1, 0),
          "invalid hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(UnicornHooks::code), this, 1, 0), "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(UnicornHooks::interrupt), this, 1, 0),
          "interrupt hook");
}

UnicornCore::~UnicornCore() {
    // The engine goes first, while the buffers it maps still exist; the members are freed after
    // this body. uc_ is null if reopening in setSystemRegisters() failed.
    if (uc_) uc_close(uc_);
}

void UnicornCore::codeChanged(uint32_t addr, uint32_t n) {
    // The end is exclusive and computed in 64 bits, so a range reaching the top of the address
    // space does not wrap.
    if (n) uc_ctl_remove_cache(uc_, uint64_t{addr}, uint64_t{addr} + n);
}

Registers UnicornCore::registers() const {
    Registers r{};
    for (int i = 0; i < 17; ++i) uc_reg_read(uc_, kRegIds[i], &r[static_cast<size_t>(i)]);
    return r;
}

void UnicornCore::setRegisters(const Registers& r) {
    // xPSR first: writing it must not disturb the PC written after it.
    uint32_t v = r[kXpsr];
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &v);
    // xPSR, index 16, is left out as already written. r13 lands in whichever stack pointer is
    // active, so CONTROL must be settled before this loop.
    for (int i = 0; i < 16; ++i) {
        v = r[static_cast<size_t>(i)];
        uc_reg_write(uc_, kRegIds[i], &v);
    }
}

SystemRegisters UnicornCore::systemRegisters() const {
    // Read as MRS would: zero while unprivileged, so from handler mode for a moment.
    uint32_t xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    // Bit 24 is the Thumb bit and the low bits are the exception number, here 3.
    const uint32_t handler = (1U << 24) | 3U;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &handler);
    SystemRegisters s;
    uc_reg_read(uc_, UC_ARM_REG_MSP, &s.msp);
    uc_reg_read(uc_, UC_ARM_REG_PSP, &s.psp);
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &s.primask);
    uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &s.basepri);
    uc_reg_read(uc_, UC_ARM_REG_FAULTMASK, &s.faultmask);
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &s.control);
    // Puts back the flags and mode that the handler value overwrote; without it a mere read would
    // leave the oracle in handler mode.
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    return s;
}

void UnicornCore::setSystemRegisters(const SystemRegisters& s) {
    // The engine writes these as MSR would: ignored while unprivileged. A moment in
    // handler mode (IPSR non-zero) makes the writes privileged; setRegisters() puts the
    // real xPSR back.
    const uint32_t handler = (1U << 24) | 3U;
    // Once unprivileged the engine keeps acting so (CPS ignored, ...) whatever CONTROL
    // is set to from here: start a fresh one on the same memories.
    if ((systemRegisters().control & 1U) && !(s.control & 1U)) {
        uc_close(uc_);
        // Cleared before open(), which may throw, so that the destructor does not close the old
        // engine twice.
        uc_ = nullptr;
        open();
    }
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &handler);
    // CONTROL first: it picks which stack pointer SP is; then both banked copies.
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &s.control);
    uc_reg_write(uc_, UC_ARM_REG_MSP, &s.msp);
    uc_reg_write(uc_, UC_ARM_REG_PSP, &s.psp);
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &s.primask);
    uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &s.basepri);
    uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &s.faultmask);
}

StepResult UnicornCore::step(std::optional<uint32_t> until, unsigned instructions) {
    writes_.clear();
    ioReads_.clear();
    mismatch_ = false;
    raised_ = false;
    faultAddress_ = 0;
    started_ = 0;
    limit_ = std::max(instructions, 1U);
    // Hook addresses are even, so a function pointer such as 0x08000101 is compared as 0x08000100.
    until_ = until ? *until & ~1U : kNoUntil;
    uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    start_ = pc & ~1U;
    // Bit 0 selects Thumb state. The zeros mean no time or instruction limit, so the code hook is
    // what ends a normal step.
    const uc_err err = uc_emu_start(uc_, pc | 1U, kNoUntil, 0, 0);
    uint32_t pcAfter = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pcAfter);
    StepResult r;
    if (mismatch_) {
        // Tested before everything else: the unfed read returned 0, so whatever followed in the
        // step rests on a made-up value.
        r.outcome = Outcome::QueueMismatch;
        r.address = mismatchAddress_;
        r.detail = mismatchDetail_;
    } else if (raised_ && exception_ == kPrefetchAbort && pcAfter != pc) {
        // The branch ran; its target is in a region the engine does not execute from.
    } else if (raised_) {
        r.outcome = Outcome::Exception;
        r.exception = exception_;
    } else if ((err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT || err == UC_ERR_INSN_INVALID) &&
               pcAfter != pc) {
        // The instruction ran; the engine already failed to fetch or decode the next one
        // (it also ends YIELD and WFE this way).
    } else if (err == UC_ERR_INSN_INVALID) {
        // The PC has not moved, so it is the stepped instruction itself that failed to decode, not
        // its successor.
        r.outcome = Outcome::Exception;
        r.exception = kUndefined;
        r.detail = "the engine could not decode it";
    } else if (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT) {
        r.outcome = Outcome::FetchFault;
        r.address = faultAddress_;
    } else if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_READ_PROT || err == UC_ERR_READ_UNALIGNED) {
        r.outcome = Outcome::ReadFault;
        r.address = faultAddress_;
    } else if (err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT || err == UC_ERR_WRITE_UNALIGNED) {
        r.outcome = Outcome::WriteFault;
        r.address = faultAddress_;
    } else if (err != UC_ERR_OK) {
        r.outcome = Outcome::Exception;
        r.detail = uc_strerror(err);
    }
    // The branches above with only a comment leave r as constructed, which means Executed.
    return r;
}

uint64_t UnicornCore::ioRead(uint32_t addr, unsigned size) {
    const Access want{addr, size, false, 0};
    if (queue_.empty() || queue_.front().addr != addr || queue_.front().size != size) {
        // Only the first mismatch is kept, as later ones may just follow from the 0 returned for
        // it. The queue entry is not consumed.
        if (!mismatch_) {
            mismatch_ = true;
            mismatchAddress_ = addr;
            mismatchDetail_ = "the oracle read " + describe(want).substr(0, describe(want).find(" =")) +
                              (queue_.empty() ? ", the board made no such read"
                                              : ", the board's next read was " + describe(queue_.front()));
        }
        return 0;
    }
    const Access a = queue_.front();
    queue_.pop_front();
    ioReads_.push_back(a);
    return a.value;
}

void UnicornCore::ioWrite(uint32_t addr, unsigned size, uint64_t value) {
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFU : (1U << (8 * size)) - 1U;
    // Nothing is stored: a later read of the same register gets its value from the queue, not from
    // this write.
    writes_.push_back({addr, size, true, static_cast<uint32_t>(value) & mask});
}

// Bit-band: bit b of RAM byte k is the word at alias offset 32 k + 4 b.
uint64_t UnicornCore::bitBandRead(uint32_t offset, unsigned) {
    // Offset 0x2C is 44 = 32 * 1 + 4 * 3, so it reads bit 3 of RAM byte 1. Any access size yields
    // 0 or 1.
    return (ram_.get()[offset >> 5] >> ((offset >> 2) & 7U)) & 1U;
}

void UnicornCore::bitBandWrite(uint32_t offset, unsigned size, uint64_t value) {
    uint8_t& byte = ram_.get()[offset >> 5];
    const uint8_t bit = static_cast<uint8_t>(1U << ((offset >> 2) & 7U));
    // Only bit 0 of the value counts: 0xFF sets the bit and 0xFE clears it. This host store does
    // not pass through the RAM write hook, so the push below is the one record, under the alias
    // address and with the full value.
    byte = static_cast<uint8_t>((value & 1U) ? byte | bit : byte & ~bit);
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFU : (1U << (8 * size)) - 1U;
    writes_.push_back({kRamBitBand + offset, size, true, static_cast<uint32_t>(value) & mask});
}

}  // namespace vboard::oracle
