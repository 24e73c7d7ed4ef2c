// What the core's sources share and nothing outside them sees: the architecture's bit
// patterns and small helpers.
#pragma once

#include <algorithm>
#include <bit>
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
// How often a run looks at a halt request from another thread.
constexpr uint64_t kHaltPollInstructions = 4096;

// Target memory is little-endian, and so is the host: a word or halfword is one move.
static_assert(std::endian::native == std::endian::little, "the board's memory is read in place");
inline uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint32_t get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put16(uint8_t* p, uint32_t v) {
    const auto h = static_cast<uint16_t>(v);
    std::memcpy(p, &h, 2);
}
// An access of `size` bytes (1, 2 or 4).
inline uint32_t getSized(const uint8_t* p, unsigned size) { return size == 4 ? get32(p) : size == 2 ? get16(p) : p[0]; }
inline void putSized(uint8_t* p, unsigned size, uint32_t v) {
    if (size == 4)
        put32(p, v);
    else if (size == 2)
        put16(p, v);
    else
        p[0] = static_cast<uint8_t>(v);
}

inline void* alignedBuffer(size_t size, int fill) {
    void* p = std::aligned_alloc(4096, size);
    if (!p) throw std::bad_alloc();
    std::memset(p, fill, size);
    return p;
}

// r0-r12, SP and LR of `a` and `b` alike: two registers per compare, the first
// difference ending it (a loop that is no spin mostly differs in r0-r3).
inline bool sameRegisters(const uint32_t* a, const uint32_t* b) {
#pragma GCC unroll 8
    for (int i = 0; i < 14; i += 2) {
        uint64_t x, y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        if (x != y) return false;
    }
    return a[14] == b[14];
}

inline bool executeNever(uint32_t addr) {
    // The peripheral, device and system regions of the default memory map.
    return (addr >= 0x40000000U && addr < 0x60000000U) || addr >= 0xA0000000U;
}

}  // namespace cpu_detail

using namespace cpu_detail;

// The epoch a block head was last entered in, by its address; nullptr outside code.
inline uint64_t* Cpu::seenAt(uint32_t pc) {
    uint32_t off = pc - memmap::kFlashBase;
    if (off < memmap::kFlashSize) return &flashSeen_[off >> 1];
    if (pc < memmap::kFlashSize) return &aliasSeen_[pc >> 1];
    off = pc - memmap::kRamBase;
    if (off < memmap::kRamSize) return &ramSeen_[off >> 1];
    return nullptr;
}

// checkSpin() at `pc` would find another head watched, and seen lately in this epoch:
// the visit is no evidence, and nothing is written down. Asked first, it saves the
// call at most heads a loop passes through.
inline bool Cpu::spinWatchedElsewhere(uint32_t pc) const {
    return head_ != static_cast<int64_t>(pc) && head_ >= 0 && headEpoch_ == epoch_ &&
           stats_.blocks - headBlocks_ < kStaleBlocks;
}

// The xPSR's fields, for a spin check to compare: equal exactly when xpsr() is, and
// cheaper to take.
inline uint64_t Cpu::spinPsr() const {
    uint32_t nzcv;
    std::memcpy(&nzcv, &f_, sizeof nzcv);
    return nzcv | (uint64_t{it_} << 32) | (uint64_t{thumb_} << 40) | (uint64_t{q_ != 0} << 41) |
           (uint64_t{ipsr_} << 42);
}

// r0-r14 and the xPSR of the watched head's visit, as a spin check compares them.
inline void Cpu::snapshotHead() {
    std::memcpy(headRegs_.data(), r_, sizeof headRegs_);
    headPsr_ = spinPsr();
}

// The watched head's evidence from a visit at `now`; `pending` is
// exc_.highestPending() when already asked, or -1.
inline void Cpu::noteHead(Cycles now, uint64_t instructions, int pending) {
    headEpoch_ = epoch_;
    headPending_ = pending >= 0 ? pending : exc_.highestPending();
    headMemEpoch_ = memEpoch_;
    headCycle_ = now;
    headInstructions_ = instructions;
    headBlocks_ = stats_.blocks;
}

// A head passed with nothing due: only the visit is written down (the clock is brought
// up to date by whatever reads it: an I/O access, settle(), the run's end).
inline void Cpu::visitHead(uint64_t* seen) {
    *seen = epoch_;
    ++stats_.blocks;
}

// checkSpin() at `pc` from `cycle` (with instructions_ up to date): whether it moved
// time to `now` or found the core `idle`, which settle() then takes.
inline bool Cpu::spins(uint32_t pc, Cycles cycle, Cycles& now, bool& idle) {
    now = cycle;
    idle = false;
    checkSpin(pc, now, idle);
    return now != cycle || idle;
}

// checkSpin() at the watched head when a register moved since its last visit: no spin,
// and this visit is the head's new evidence. Most repeat visits of a loop that counts
// are this; the run loop asks first and saves the call.
inline bool Cpu::headMoved(uint32_t pc, Cycles now, uint64_t instructions) {
    if (head_ != static_cast<int64_t>(pc) || sameRegisters(r_, headRegs_.data())) return false;
    snapshotHead();
    ++stats_.spinChecks;
    noteHead(now, instructions, -1);
    return true;
}

}  // namespace vboard
