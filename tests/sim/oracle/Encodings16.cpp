// The rules cited are those of the ARMv7-M Architecture Reference Manual, per
// encoding: "UNP" marks a field combination it calls UNPREDICTABLE; UNDEFINED and
// other-instruction combinations are left to their own classes.
#include "EncodingRules.h"

namespace vboard::oracle::gen {

bool shiftAddSubMovCmp(Rng& rng, Case& c) {
    const uint32_t hw = rng.bits(14);  // 00xxxxxxxxxxxxxx
    const bool it = rng.chance(25);
    // MOV (register) T2, the LSL #0 form, is UNP inside an IT block.
    if (it && (hw & 0xFFC0U) == 0) return false;
    if (it) itPrefix(rng, c);
    put16(c, hw);
    return true;
}

bool dataProcessing(Rng& rng, Case& c) {
    maybeIt(rng, c);
    put16(c, 0x4000U | rng.bits(10));
    return true;
}

bool specialDataBranchExchange(Rng& rng, Case& c) {
    const uint32_t op = rng.below(4), hi = rng.bits(1), m = rng.bits(4), low = rng.bits(3);
    const uint32_t dn = (hi << 3) | low;
    switch (op) {
        case 0:  // ADD (register) T2 / ADD (SP plus register)
            if (dn == PC && m == PC) return false;  // UNP
            if (dn == SP && m == PC) return false;  // SP[1:0] from the PC's bit 1: UNP
            break;
        case 1:  // CMP (register) T2
            if (dn < 8 && m < 8) return false;      // UNP
            if (dn == PC || m == PC) return false;  // UNP
            break;
        case 2:  // MOV (register) T1
            if (dn == SP && m == PC) return false;  // SP[1:0] would be 0b10: UNP
            break;
        case 3:  // BX / BLX (register); bits 2:0 are (0)
            if (low != 0) return false;
            if (hi && m == PC) return false;  // BLX: m == 15 UNP
            // A target in RAM, with the Thumb bit as interworking wants three times in four
            // (SP, word aligned, has it clear: an INVSTATE fault).
            if (m != PC && m != SP) c.regs[m] = (kCaseCode + 0x100U) | (rng.chance(75) ? 1U : 0U);
            break;
    }
    if (rng.chance(25)) itPrefix(rng, c);  // a PC write is the last of its block: allowed
    put16(c, 0x4400U | (op << 8) | (hi << 7) | (m << 3) | low);
    return true;
}

bool loadLiteral(Rng& rng, Case& c) {
    maybeIt(rng, c);
    put16(c, 0x4800U | rng.bits(11));
    return true;
}

bool loadStore16(Rng& rng, Case& c) {
    const uint32_t form = rng.below(4);
    uint32_t hw = 0;
    const uint32_t n = rng.bits(3), t = rng.bits(3);
    switch (form) {
        case 0: {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
            const uint32_t m = rng.bits(3);
            if (m == n) return false;  // an index equal to the base would leave the data
            hw = 0x5000U | (rng.bits(3) << 9) | (m << 6) | (n << 3) | t;
            base(rng, c, n);
            index(rng, c, m);
            break;
        }
        case 1:  // STR/LDR (immediate) word and byte
            hw = 0x6000U | (rng.bits(2) << 11) | (rng.bits(5) << 6) | (n << 3) | t;
            base(rng, c, n);
            break;
        case 2:  // STRH/LDRH (immediate)
            hw = 0x8000U | (rng.bits(1) << 11) | (rng.bits(5) << 6) | (n << 3) | t;
            base(rng, c, n);
            break;
        case 3:  // STR/LDR SP-relative
            hw = 0x9000U | (rng.bits(1) << 11) | (t << 8) | rng.bits(8);
            base(rng, c, SP);
            c.regs[SP] &= ~3U;
            break;
    }
    maybeIt(rng, c);
    put16(c, hw);
    return true;
}

// Loads and stores through the RAM's bit-band alias: word, byte and halfword, at alias
// words (an access that is not to a whole alias word is UNP).
bool bitBand(Rng& rng, Case& c) {
    const uint32_t kind = rng.below(3), load = rng.bits(1), n = rng.bits(3), t = rng.bits(3);
    uint32_t imm5 = rng.bits(5);
    if (kind == 1) imm5 &= ~3U;  // byte offsets: whole alias words
    if (kind == 2) imm5 &= ~1U;  // halfword offsets are imm5 * 2
    const uint32_t byte = kDataLow + 0x400U + rng.below(kDataHigh - kDataLow - 0x800U);
    c.regs[n] = 0x22000000U + 32 * (byte - 0x20000000U) + 4 * rng.below(8);
    const uint32_t op = kind == 0 ? 0x6000U : kind == 1 ? 0x7000U : 0x8000U;
    maybeIt(rng, c);
    put16(c, op | (load << 11) | (imm5 << 6) | (n << 3) | t);
    return true;
}

bool adrAddSp(Rng& rng, Case& c) {
    maybeIt(rng, c);
    put16(c, 0xA000U | rng.bits(12));  // ADR, ADD Rd, SP, #imm8
    return true;
}

bool misc16(Rng& rng, Case& c) {
    switch (rng.below(8)) {
        case 0:  // ADD/SUB SP, SP, #imm7
            maybeIt(rng, c);
            put16(c, 0xB000U | rng.bits(8));
            return true;
        case 1: {  // CBZ/CBNZ: UNP inside an IT block
            const uint32_t n = rng.bits(3);
            if (rng.chance(50)) c.regs[n] = 0;
            put16(c, 0xB100U | (rng.bits(1) << 11) | (rng.bits(1) << 9) | (rng.bits(5) << 3) | n);
            return true;
        }
        case 2:  // SXTH SXTB UXTH UXTB
            maybeIt(rng, c);
            put16(c, 0xB200U | rng.bits(8));
            return true;
        case 3: {  // PUSH: an empty list is UNP
            const uint32_t list = rng.bits(9);
            if (list == 0) return false;
            base(rng, c, SP);
            c.regs[SP] &= ~3U;
            maybeIt(rng, c);
            put16(c, 0xB400U | list);
            return true;
        }
        case 4: {  // REV REV16 REVSH; op 10 is undefined
            const uint32_t op = rng.bits(2);
            if (op == 2) return false;
            maybeIt(rng, c);
            put16(c, 0xBA00U | (op << 6) | rng.bits(6));
            return true;
        }
        case 5: {  // POP: an empty list is UNP; with the PC it is last in its IT block
            const uint32_t list = rng.bits(9);
            if (list == 0) return false;
            const uint32_t sp = base(rng, c, SP) & ~3U;
            c.regs[SP] = sp;
            if (list & 0x100U) pcSlot(c, sp + 4 * (popcount(list) - 1));
            maybeIt(rng, c);
            put16(c, 0xBC00U | list);
            return true;
        }
        case 6: {  // hints NOP YIELD SEV (WFE and WFI sleep: the oracle does not model it)
            const uint32_t hints[] = {0, 1, 4};
            maybeIt(rng, c);
            put16(c, 0xBF00U | (hints[rng.below(3)] << 4));
            return true;
        }
        default:  // BKPT
            put16(c, 0xBE00U | rng.bits(8));
            return true;
    }
}

bool itBlocks(Rng& rng, Case& c) {
    const uint32_t firstcond = rng.below(15), mask = rng.bits(4);
    if (mask == 0) return false;                                // a hint, not IT
    if (firstcond == 14 && popcount(mask) != 1) return false;  // UNP: AL with an else
    put16(c, 0xBF00U | (firstcond << 4) | mask);
    const unsigned n = 4U - static_cast<unsigned>(__builtin_ctz(mask));
    for (unsigned i = 0; i < n; ++i) {
        uint32_t hw;
        do {
            hw = rng.chance(50) ? rng.bits(14) : 0x4000U | rng.bits(10);
        } while ((hw & 0xFFC0U) == 0);  // MOV (register) T2 is UNP in an IT block
        put16(c, hw);
    }
    c.instructions = 1 + n;
    return true;
}

bool loadStoreMultiple16(Rng& rng, Case& c) {
    const uint32_t load = rng.bits(1), n = rng.bits(3), list = rng.bits(8);
    if (list == 0) return false;  // UNP
    // STM: the base in the list but not its lowest register is UNP.
    if (!load && (list >> n & 1U) && (list & ((1U << n) - 1U))) return false;
    base(rng, c, n);
    maybeIt(rng, c);
    put16(c, 0xC000U | (load << 11) | (n << 8) | list);
    return true;
}

bool branch16(Rng& rng, Case& c) {
    switch (rng.below(4)) {
        case 0: {  // B<cond>: UNP inside an IT block; 1110 is UDF, 1111 SVC
            put16(c, 0xD000U | (rng.below(14) << 8) | rng.bits(8));
            return true;
        }
        case 1:  // B: the last instruction of an IT block at most
            maybeIt(rng, c);
            put16(c, 0xE000U | rng.bits(11));
            return true;
        case 2:  // SVC
            put16(c, 0xDF00U | rng.bits(8));
            return true;
        default:  // UDF
            put16(c, 0xDE00U | rng.bits(8));
            return true;
    }
}

}  // namespace vboard::oracle::gen
