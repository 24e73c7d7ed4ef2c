// Pieces the 16- and 32-bit decoders share: building ops, DecodeImmShift and
// ThumbExpandImm. Only ThumbOps*.cpp include it.
#pragma once

#include "core/ThumbOps.h"

namespace vboard::ops::build {

using Op = Cpu::Op;

inline constexpr uint32_t sext(uint32_t v, unsigned bits) {
    const uint32_t m = 1U << (bits - 1);
    return (v ^ m) - m;
}

inline Op make(Kind k, uint8_t len) {
    Op o;
    o.kind = k;
    o.len = len;
    return o;
}

// DecodeImmShift: the amount as it applies (LSR/ASR #0 mean 32, ROR #0 is RRX).
inline void immShift(Op& o, unsigned type, unsigned imm5) {
    o.sh = static_cast<uint8_t>(type);
    o.amt = static_cast<uint8_t>(imm5);
    if ((type == LSR || type == ASR) && imm5 == 0) o.amt = 32;
    if (type == ROR && imm5 == 0) {
        o.sh = RRX;
        o.amt = 1;
    }
}

inline Op dpReg(Alu alu, unsigned rd, unsigned rn, unsigned rm, unsigned s, uint8_t len = 2) {
    Op o = make(DpReg, len);
    o.x = alu;
    o.rd = static_cast<uint8_t>(rd);
    o.rn = static_cast<uint8_t>(rn);
    o.rm = static_cast<uint8_t>(rm);
    o.s = static_cast<uint8_t>(s);
    return o;
}

inline Op dpImm(Alu alu, unsigned rd, unsigned rn, uint32_t imm, unsigned s, uint8_t len = 2, uint8_t carry = 2) {
    Op o = make(DpImm, len);
    o.x = alu;
    o.rd = static_cast<uint8_t>(rd);
    o.rn = static_cast<uint8_t>(rn);
    o.imm = imm;
    o.s = static_cast<uint8_t>(s);
    o.amt = carry;
    return o;
}

inline Op mem(Kind k, Size size, unsigned rt, unsigned rn, int32_t offset, unsigned flags, uint8_t len) {
    Op o = make(k, len);
    o.x = size;
    o.rd = static_cast<uint8_t>(rt);
    // No offset register: rm repeats the base, so that the pipelining check (which asks
    // whether the last load's target is rn or rm) sees only the base.
    o.rn = o.rm = static_cast<uint8_t>(rn);
    o.imm = static_cast<uint32_t>(offset);
    o.sh = static_cast<uint8_t>(flags);
    return o;
}
constexpr unsigned kIndex = 1, kWriteback = 2, kUnprivileged = 4;

inline Op memReg(Kind k, Size size, unsigned rt, unsigned rn, unsigned rm, unsigned shift, uint8_t len) {
    Op o = make(k, len);
    o.x = size;
    o.rd = static_cast<uint8_t>(rt);
    o.rn = static_cast<uint8_t>(rn);
    o.rm = static_cast<uint8_t>(rm);
    o.amt = static_cast<uint8_t>(shift);
    return o;
}

inline Op multiple(Kind k, unsigned rn, uint32_t list, bool writeback, bool decrement, uint8_t len) {
    Op o = make(list ? k : Undefined, len);
    o.rn = static_cast<uint8_t>(rn);
    o.imm = list;
    o.amt = writeback;
    o.x = decrement;
    return o;
}

// ThumbExpandImm_C; `carry` 2 when the carry flag is left as it is.
inline uint32_t expandImm(uint32_t imm12, uint8_t& carry) {
    const uint32_t imm8 = imm12 & 0xFF;
    carry = 2;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
            case 0: return imm8;
            case 1: return imm8 | (imm8 << 16);
            case 2: return (imm8 << 8) | (imm8 << 24);
            default: return imm8 * 0x01010101U;
        }
    }
    const uint32_t unrotated = 0x80 | (imm12 & 0x7F);
    const unsigned rot = (imm12 >> 7) & 31;
    const uint32_t v = (unrotated >> rot) | (unrotated << (32 - rot));
    carry = static_cast<uint8_t>(v >> 31);
    return v;
}

}  // namespace vboard::ops::build
