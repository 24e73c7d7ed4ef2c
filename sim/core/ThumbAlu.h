// The ARMv7-M pseudocode's arithmetic for the interpreter: Shift_C, AddWithCarry, the
// data-processing operations and the condition codes.
#pragma once

#include <array>
#include <cstdint>

#include "core/ThumbOps.h"

namespace vboard::exec_detail {

using namespace ops;

// Returns the shifted value and puts the carry out in cout. An amount of 0 leaves both value and
// carry unchanged, so an immediate encoding that means a shift by 32 must arrive here as 32. RRX
// is tested first because it ignores the amount and always moves by one bit through the carry.
inline uint32_t shiftC(uint32_t v, unsigned type, unsigned amount, uint32_t cin, uint32_t& cout) {
    cout = cin;
    if (type == RRX) {
        cout = v & 1;
        return (cin << 31) | (v >> 1);
    }
    if (amount == 0) return v;
    switch (type) {
        case LSL:
            // Shifting a 32-bit value by 32 or more is undefined in C++, so large amounts are
            // handled apart. Below 32, the carry is the last bit pushed out: 0x10000001 by 4 gives
            // 0x10 with carry 1.
            if (amount < 32) {
                cout = (v >> (32 - amount)) & 1;
                return v << amount;
            }
            cout = amount == 32 ? (v & 1) : 0;
            return 0;
        case LSR:
            if (amount < 32) {
                cout = (v >> (amount - 1)) & 1;
                return v >> amount;
            }
            cout = amount == 32 ? (v >> 31) : 0;
            return 0;
        case ASR:
            if (amount < 32) {
                cout = (v >> (amount - 1)) & 1;
                return static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
            }
            cout = v >> 31;
            return cout ? 0xFFFFFFFFU : 0;
        default: {  // ROR
            // A nonzero multiple of 32 leaves the value as it is, yet the carry still becomes bit
            // 31.
            const unsigned a = amount & 31;
            const uint32_t r = a ? (v >> a) | (v << (32 - a)) : v;
            cout = r >> 31;
            return r;
        }
    }
}

inline uint32_t addWithCarry(uint32_t x, uint32_t y, uint32_t cin, uint32_t& c, uint32_t& v) {
    const uint64_t u = uint64_t{x} + y + cin;
    const uint32_t r = static_cast<uint32_t>(u);
    c = static_cast<uint32_t>(u >> 32);
    // Overflow means the operands share a sign that the result lacks: 0x7FFFFFFF + 0 + 1 gives
    // 0x80000000 with V = 1 and C = 0.
    v = ((~(x ^ y) & (x ^ r)) >> 31) & 1;
    return r;
}

inline uint32_t subtract(uint32_t a, uint32_t b, uint32_t& c, uint32_t& v) {
    int32_t unused;
    // C is the inverse of a borrow: 5 - 5 sets it, 3 - 5 clears it.
    c = a >= b;
    v = __builtin_sub_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &unused);
    return a - b;
}

// A is a template argument, so the switch is settled at compile time. The logical operations, MOV
// and MVN leave c and v untouched; the caller must have set them beforehand, for instance to the
// shifter's carry. A value with no case of its own is treated as RSB.
template <unsigned A>
inline uint32_t alu(uint32_t a, uint32_t b, uint32_t cin, uint32_t& c, uint32_t& v) {
    switch (A) {
        case AND: case TST: return a & b;
        case BIC: return a & ~b;
        case ORR: return a | b;
        case ORN: return a | ~b;
        case EOR: case TEQ: return a ^ b;
        case MOV: return b;
        case MVN: return ~b;
        // AddWithCarry with a carry in of 0 (ADD) or 1 (SUB: x + NOT(y) + 1) is the host's
        // own add or subtract: C the carry out (for SUB, no borrow), V signed overflow.
        case ADD: case CMN: {
            uint32_t r;
            int32_t unused;
            c = __builtin_add_overflow(a, b, &r);
            v = __builtin_add_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &unused);
            return r;
        }
        case SUB: case CMP: return subtract(a, b, c, v);
        case ADC: return addWithCarry(a, b, cin, c, v);
        case SBC: return addWithCarry(a, ~b, cin, c, v);
        default: return subtract(b, a, c, v);  // RSB
    }
}

// For each condition, a bit per NZCV value: whether the condition holds.
constexpr std::array<uint16_t, 16> conditionTable() {
    std::array<uint16_t, 16> t{};
    for (unsigned cond = 0; cond < 16; ++cond)
        for (unsigned f = 0; f < 16; ++f) {
            const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
            bool r;
            // Conditions come in pairs, the odd one being the inverse of the even one. 14 and 15
            // both hold always, which is why 15 is exempt from the inversion below. EQ holds
            // wherever bit 2 of f is set, giving 0xF0F0.
            switch (cond >> 1) {
                case 0: r = z; break;
                case 1: r = c; break;
                case 2: r = n; break;
                case 3: r = v; break;
                case 4: r = c && !z; break;
                case 5: r = n == v; break;
                case 6: r = n == v && !z; break;
                default: r = true; break;
            }
            if ((cond & 1) && cond != 15) r = !r;
            if (r) t[cond] = static_cast<uint16_t>(t[cond] | (1U << f));
        }
    return t;
}
// Built at compile time, so testing a condition is one lookup and one shift by the NZCV value.
constexpr auto kConditions = conditionTable();

}  // namespace vboard::exec_detail
