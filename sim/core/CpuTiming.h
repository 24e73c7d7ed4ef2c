// How long the core takes, in HCLK cycles. Figures from the Cortex-M3 technical
// reference manual's instruction timing table (r1p1/r2p0), the STM32F10x flash
// interface (reference manual, "Embedded flash memory": LATENCY, prefetch buffer of two
// 64-bit lines), and the exception model's latencies:
//
//   data processing, MOV, shifts, extend, bit-field, REV, CLZ, SAT   1
//   ... with the PC as destination                                  1 + P
//   B, BL, BX, BLX, CBZ/CBNZ: taken / not taken                      1 + P / 1
//   TBB, TBH                                                        2 + P
//   LDR, STR (single, any size) / right after another independent
//     single load or store (address and data phases pipeline)       2 / 1
//   LDR into the PC                                                 2 + P
//   LDRD, STRD                                                      3
//   LDM, STM, PUSH, POP of N registers (+ P when the PC is loaded)  1 + N
//   LDREX, STREX                                                    2
//   MUL / MLA, MLS                                                  1 / 2
//   UMULL, SMULL: by the multiplier's significant bits (16/24/32)   3-5
//   UMLAL, SMLAL: likewise (8/16/24/32)                             4-7
//   UDIV, SDIV: early termination by the quotient's bits            2-12
//   MRS, MSR, CPS, IT, NOP, hints, barriers (ISB: + P)              1
//   exception entry / return / tail-chain                           12 / 10 / 6
// P, the pipeline refill, is taken as 2 (the manual gives 1-3 by target alignment and
// width). Flash: the first fetch of a line after a taken branch waits LATENCY cycles;
// sequential lines are fetched ahead by the prefetch buffer, so they wait only for
// what is left of the LATENCY + 1 cycles since the previous line was reached; with the
// prefetch buffer off each line waits LATENCY. A data read from flash (literal pools,
// tables) waits LATENCY. Fetches and data from RAM have no wait states. The bus matrix
// arbitration between fetches and data is not modelled beyond this; there are no
// caches on this chip.
#pragma once

#include <cstdint>

namespace vboard::timing {

constexpr unsigned kRefill = 2;      // P
constexpr unsigned kEntry = 12, kReturn = 10, kTailChain = 6;
constexpr unsigned kFlashLineBytes = 8;

inline unsigned significantBits(uint32_t v) { return v ? 32U - static_cast<unsigned>(__builtin_clz(v)) : 0U; }

inline unsigned longMultiply(uint32_t multiplier, bool accumulate) {
    const unsigned bits = significantBits(multiplier);
    if (accumulate) return bits <= 8 ? 4 : bits <= 16 ? 5 : bits <= 24 ? 6 : 7;
    return bits <= 16 ? 3 : bits <= 24 ? 4 : 5;
}

inline unsigned divide(uint32_t dividend, uint32_t divisor) {
    if (divisor == 0 || divisor > dividend) return 2;
    const unsigned quotientBits = significantBits(dividend) - significantBits(divisor) + 1;
    const unsigned c = 2 + (quotientBits * 10 + 31) / 32;
    return c > 12 ? 12 : c;
}

}  // namespace vboard::timing
