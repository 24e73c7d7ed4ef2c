// What the core's sources share and nothing outside them sees: the architecture's bit
// patterns and small helpers.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "core/Cpu.h"
#include "core/ElfImage.h"

namespace vboard {

namespace cpu_detail {

constexpr uint32_t kXpsrThumb = 1U << 24, kXpsrAlign = 1U << 9, kXpsrIt = 0x0600FC00U, kXpsrIpsr = 0x1FFU,
                   kXpsrFlags = 0xF8000000U;
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1U, kExcReturnThreadMsp = 0xFFFFFFF9U,
                   kExcReturnThreadPsp = 0xFFFFFFFDU;
constexpr uint32_t kControlSpsel = 2;
constexpr uint32_t kFrameBytes = 32;
// CCR bits the core itself obeys.
constexpr uint32_t kCcrUserSetMPend = 1U << 1, kCcrUnalignTrp = 1U << 3, kCcrDiv0Trp = 1U << 4;
// The system control space, closed to unprivileged code (but for STIR with USERSETMPEND).
constexpr uint32_t kScsBase = 0xE000E000U, kScsSize = 0x1000U, kStir = 0xE000EF00U;

// A head that has not come round for this many blocks is not a loop head any more.
constexpr uint64_t kStaleBlocks = 256;
// Straight-line instructions after which a block ends anyway.
constexpr uint32_t kMaxBlockInsns = 512;
// How often a run looks at a halt request from another thread.
constexpr uint64_t kHaltPollInstructions = 4096;

inline uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void* alignedBuffer(size_t size, int fill) {
    void* p = std::aligned_alloc(4096, size);
    if (!p) throw std::bad_alloc();
    std::memset(p, fill, size);
    return p;
}

inline bool executeNever(uint32_t addr) {
    // The peripheral, device and system regions of the default memory map.
    return (addr >= 0x40000000U && addr < 0x60000000U) || addr >= 0xA0000000U;
}

}  // namespace cpu_detail

using namespace cpu_detail;

}  // namespace vboard
