// What the core's sources share and nothing outside them sees: the engine's constants,
// the architecture's bit patterns, and the engine's callbacks into the core.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "core/Cpu.h"
#include "core/ElfImage.h"
#include "core/ThumbDecode.h"

namespace vboard {

namespace cpu_detail {

// Exception numbers the engine raises (its ARM core's EXCP_* values).
constexpr uint32_t kEngineUndefined = 1, kEngineSvc = 2, kEnginePrefetchAbort = 3, kEngineDataAbort = 4,
                   kEngineBreakpoint = 7, kEngineExceptionExit = 8, kEngineNoCoprocessor = 17,
                   kEngineInvalidState = 18, kEngineUnaligned = 22;

constexpr uint32_t kNoUntil = 0xFFFFFFFFU;  // an odd address: the PC never equals it

constexpr uint32_t kXpsrThumb = 1U << 24, kXpsrAlign = 1U << 9, kXpsrIt = 0x0600FC00U, kXpsrIpsr = 0x1FFU,
                   kXpsrFlags = 0xF8000000U;
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1U, kExcReturnThreadMsp = 0xFFFFFFF9U,
                   kExcReturnThreadPsp = 0xFFFFFFFDU;
constexpr uint32_t kControlSpsel = 2;
constexpr uint32_t kFrameBytes = 32;

// A head that has not come round for this many blocks is not a loop head any more.
constexpr uint64_t kStaleBlocks = 256;

inline uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline int ucReg(Reg r) {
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

inline constexpr int kSnapshotRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                   UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                   UC_ARM_REG_XPSR};

inline void* alignedBuffer(size_t size, int fill) {
    void* p = std::aligned_alloc(4096, size);
    if (!p) throw std::bad_alloc();
    std::memset(p, fill, size);
    return p;
}

inline void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("{}: {}", what, uc_strerror(err)));
}

inline bool executeNever(uint32_t addr) {
    // The peripheral, device and system regions of the default memory map.
    return (addr >= 0x40000000U && addr < 0x60000000U) || addr >= 0xA0000000U;
}

}  // namespace cpu_detail

using namespace cpu_detail;

// The engine's callbacks, with the signatures it expects.
struct CpuHooks {
    static void block(uc_engine*, uint64_t address, uint32_t size, void* self) {
        static_cast<Cpu*>(self)->onBlock(static_cast<uint32_t>(address), size);
    }
    static void code(uc_engine*, uint64_t address, uint32_t, void* self) {
        static_cast<Cpu*>(self)->onBreakpoint(static_cast<uint32_t>(address));
    }
    static void interrupt(uc_engine*, uint32_t intno, void* self) { static_cast<Cpu*>(self)->onInterrupt(intno); }
    static bool invalidMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* self) {
        auto* cpu = static_cast<Cpu*>(self);
        cpu->memFaultAddress_ = static_cast<uint32_t>(address);
        if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT) {
            const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
            cpu->memFaultPc_ = cpu->locateAccess(static_cast<uint32_t>(address), static_cast<unsigned>(size), write,
                                                 static_cast<uint32_t>(value));
        }
        return false;  // stop: the core turns it into a fault
    }

    template <uint32_t Base>
    static uint64_t read(uc_engine*, uint64_t offset, unsigned size, void* self) {
        auto* cpu = static_cast<Cpu*>(self);
        const uint32_t addr = Base + static_cast<uint32_t>(offset);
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

}  // namespace vboard
