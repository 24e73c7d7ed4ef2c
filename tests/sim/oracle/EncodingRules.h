// What the generators of the encoding classes share: register rules, the IT prefix,
// operands that address the case's data. Internal to the differential test.
#pragma once

#include "Encodings.h"

namespace vboard::oracle::gen {

constexpr int SP = 13, LR = 14, PC = 15;

inline bool bad(uint32_t r) { return r == SP || r == PC; }  // BadReg()
inline unsigned popcount(uint32_t v) { return static_cast<unsigned>(__builtin_popcount(v)); }

inline void put16(Case& c, uint32_t hw) { c.code.push_back(static_cast<uint16_t>(hw)); }
inline void put32(Case& c, uint32_t hw1, uint32_t hw2) {
    put16(c, hw1);
    put16(c, hw2);
}

// An IT block of one instruction around what follows, with a random condition.
inline void itPrefix(Rng& rng, Case& c) {
    const uint32_t cond = rng.below(15);  // 1111 is UNP as firstcond
    put16(c, 0xBF08U | (cond << 4));
    c.instructions = 2;
}
inline void maybeIt(Rng& rng, Case& c) {
    if (rng.chance(25)) itPrefix(rng, c);
}

// A base register into the middle of the data, word aligned three times in four.
inline uint32_t base(Rng& rng, Case& c, uint32_t r) {
    uint32_t v = 0x20002000U + rng.below(0x1800U);
    if (rng.chance(75) || r == SP) v &= ~3U;  // SP[1:0] set is UNP
    c.regs[r] = v;
    return v;
}
inline void index(Rng& rng, Case& c, uint32_t r, uint32_t limit = 256) { c.regs[r] = rng.below(limit); }

// PUSH/POP and the 16-bit LDM/STM share the rule of the loaded PC: a valid target.
inline void pcSlot(Case& c, uint32_t addr) { c.words.push_back({addr & ~3U, (kCaseCode + 0x200U) | 1U}); }

// The generators, 16-bit encodings then 32-bit ones.
bool shiftAddSubMovCmp(Rng& rng, Case& c);
bool dataProcessing(Rng& rng, Case& c);
bool specialDataBranchExchange(Rng& rng, Case& c);
bool loadLiteral(Rng& rng, Case& c);
bool loadStore16(Rng& rng, Case& c);
bool bitBand(Rng& rng, Case& c);
bool adrAddSp(Rng& rng, Case& c);
bool misc16(Rng& rng, Case& c);
bool itBlocks(Rng& rng, Case& c);
bool loadStoreMultiple16(Rng& rng, Case& c);
bool branch16(Rng& rng, Case& c);
bool modifiedImmediate(Rng& rng, Case& c);
bool plainImmediate(Rng& rng, Case& c);
bool shiftedRegister(Rng& rng, Case& c);
bool registerShift(Rng& rng, Case& c);
bool extend(Rng& rng, Case& c);
bool miscOperations(Rng& rng, Case& c);
bool multiply(Rng& rng, Case& c);
bool longMultiplyDivide(Rng& rng, Case& c);
bool loadStore32(Rng& rng, Case& c);
bool loadStoreDual(Rng& rng, Case& c);
bool exclusive(Rng& rng, Case& c);
bool tableBranch(Rng& rng, Case& c);
bool loadStoreMultiple32(Rng& rng, Case& c);
bool branch32(Rng& rng, Case& c);
bool miscControl(Rng& rng, Case& c);

}  // namespace vboard::oracle::gen
