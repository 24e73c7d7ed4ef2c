// The rules cited are those of the ARMv7-M Architecture Reference Manual, per
// encoding: "UNP" marks a field combination it calls UNPREDICTABLE; UNDEFINED and
// other-instruction combinations are left to their own classes.
#include "EncodingRules.h"

namespace vboard::oracle::gen {

bool modifiedImmediate(Rng& rng, Case& c) {
    const uint32_t ops[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
    const uint32_t op = ops[rng.below(10)], s = rng.bits(1), n = rng.bits(4), d = rng.bits(4);
    const bool test = (op == 0 || op == 4 || op == 8 || op == 13) && d == PC && s;  // TST TEQ CMN CMP
    const bool move = (op == 2 || op == 3) && n == PC;                               // MOV MVN
    if (test) {
        if ((op == 0 || op == 4) ? bad(n) : n == PC) return false;  // UNP
    } else if (move) {
        if (bad(d)) return false;  // UNP
    } else if ((op == 8 || op == 13) && n == SP) {
        if (d == PC) return false;  // ADD/SUB (SP plus immediate): UNP
    } else if (bad(d) || bad(n)) {
        return false;  // UNP
    }
    maybeIt(rng, c);
    put32(c, 0xF000U | (rng.bits(1) << 10) | (op << 5) | (s << 4) | n, (rng.bits(3) << 12) | (d << 8) | rng.bits(8));
    return true;
}

bool plainImmediate(Rng& rng, Case& c) {
    const uint32_t n = rng.bits(4), d = rng.bits(4), imm3 = rng.bits(3), imm2 = rng.bits(2), low5 = rng.bits(5);
    uint32_t hw1 = 0, hw2 = 0;
    const uint32_t kind = rng.below(9);
    switch (kind) {
        case 0:    // ADDW / ADR (after) / ADD SP
        case 1: {  // SUBW / ADR (before) / SUB SP
            const bool sub = rng.bits(1);
            if (n == SP ? d == PC : bad(d)) return false;  // UNP
            hw1 = 0xF200U | (rng.bits(1) << 10) | ((sub ? 0x0AU : 0x00U) << 4) | n;
            hw2 = (imm3 << 12) | (d << 8) | rng.bits(8);
            break;
        }
        case 2:  // MOVW / MOVT
            if (bad(d)) return false;  // UNP
            hw1 = 0xF240U | (rng.bits(1) << 10) | (rng.bits(1) << 7) | rng.bits(4);
            hw2 = (imm3 << 12) | (d << 8) | rng.bits(8);
            break;
        case 3:    // SSAT (10000, 10010 with sh)
        case 4: {  // USAT (11000, 11010 with sh)
            const uint32_t sh = rng.bits(1);
            if (bad(d) || bad(n)) return false;              // UNP
            if (sh && imm3 == 0 && imm2 == 0) return false;  // SSAT16/USAT16: DSP, not on this core
            hw1 = (kind == 3 ? 0xF300U : 0xF380U) | (sh << 5) | n;
            hw2 = (imm3 << 12) | (d << 8) | (imm2 << 6) | low5;
            break;
        }
        case 5:
        case 6: {  // SBFX / UBFX: lsb + width - 1 > 31 is UNP
            if (bad(d) || bad(n)) return false;
            if (((imm3 << 2) | imm2) + low5 > 31) return false;
            hw1 = 0xF340U | (rng.bits(1) ? 0x0080U : 0U) | n;  // 10100 or 11100
            hw2 = (imm3 << 12) | (d << 8) | (imm2 << 6) | low5;
            break;
        }
        default: {  // BFI / BFC (Rn 1111): msb < lsb is UNP
            if (bad(d) || n == SP) return false;
            if (low5 < ((imm3 << 2) | imm2)) return false;
            hw1 = 0xF360U | n;
            hw2 = (imm3 << 12) | (d << 8) | (imm2 << 6) | low5;
            break;
        }
    }
    maybeIt(rng, c);
    put32(c, hw1, hw2);
    return true;
}

bool shiftedRegister(Rng& rng, Case& c) {
    const uint32_t ops[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
    const uint32_t op = ops[rng.below(10)], s = rng.bits(1), n = rng.bits(4), d = rng.bits(4), m = rng.bits(4);
    const uint32_t imm3 = rng.bits(3), imm2 = rng.bits(2), type = rng.bits(2);
    if (bad(m)) return false;  // UNP in every form here
    const bool test = (op == 0 || op == 4 || op == 8 || op == 13) && d == PC && s;
    const bool move = (op == 2 || op == 3) && n == PC;
    if (test) {
        if ((op == 0 || op == 4) ? bad(n) : n == PC) return false;
    } else if (move) {
        if (bad(d)) return false;
    } else if ((op == 8 || op == 13) && n == SP) {
        // ADD/SUB (SP plus/minus register): d == 15 UNP; to SP only with LSL #0-3.
        if (d == PC) return false;
        if (d == SP && (type != 0 || ((imm3 << 2) | imm2) > 3)) return false;
    } else if (bad(d) || bad(n)) {
        return false;
    }
    maybeIt(rng, c);
    put32(c, 0xEA00U | (op << 5) | (s << 4) | n, (imm3 << 12) | (d << 8) | (imm2 << 6) | (type << 4) | m);
    return true;
}

bool registerShift(Rng& rng, Case& c) {
    const uint32_t n = rng.bits(4), d = rng.bits(4), m = rng.bits(4);
    if (bad(d) || bad(n) || bad(m)) return false;  // UNP
    if (rng.chance(50)) c.regs[m] &= 0x3FU;          // shift amounts around 32 as well as huge ones
    maybeIt(rng, c);
    put32(c, 0xFA00U | (rng.bits(2) << 5) | (rng.bits(1) << 4) | n, 0xF000U | (d << 8) | m);
    return true;
}

bool extend(Rng& rng, Case& c) {
    const uint32_t ops[] = {0, 1, 4, 5};  // SXTH UXTH SXTB UXTB; the others are DSP or undefined
    const uint32_t d = rng.bits(4), m = rng.bits(4);
    if (bad(d) || bad(m)) return false;  // UNP
    maybeIt(rng, c);
    put32(c, 0xFA0FU | (ops[rng.below(4)] << 4), 0xF080U | (d << 8) | (rng.bits(2) << 4) | m);
    return true;
}

bool miscOperations(Rng& rng, Case& c) {
    const uint32_t d = rng.bits(4), m = rng.bits(4);
    if (bad(d) || bad(m)) return false;  // UNP; Rn must repeat Rm, else UNP
    const uint32_t kinds[][2] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {3, 0}};  // REV REV16 RBIT REVSH CLZ
    const auto& k = kinds[rng.below(5)];
    maybeIt(rng, c);
    put32(c, 0xFA80U | (k[0] << 4) | m, 0xF080U | (d << 8) | (k[1] << 4) | m);
    return true;
}

bool multiply(Rng& rng, Case& c) {
    const uint32_t n = rng.bits(4), d = rng.bits(4), m = rng.bits(4);
    uint32_t a = rng.bits(4);
    const uint32_t kind = rng.below(3);  // MUL MLA MLS
    if (kind == 0) a = PC;
    if (bad(d) || bad(n) || bad(m)) return false;  // UNP
    if (kind != 0 && bad(a)) return false;          // MLA: a == 13 UNP (15 is MUL); MLS: UNP
    maybeIt(rng, c);
    put32(c, 0xFB00U | n, (a << 12) | (d << 8) | ((kind == 2 ? 1U : 0U) << 4) | m);
    return true;
}

bool longMultiplyDivide(Rng& rng, Case& c) {
    const uint32_t kinds[][2] = {{0, 0}, {1, 15}, {2, 0}, {3, 15}, {4, 0}, {6, 0}};  // SMULL SDIV UMULL UDIV SMLAL UMLAL
    const auto& k = kinds[rng.below(6)];
    const uint32_t n = rng.bits(4), m = rng.bits(4), hi = rng.bits(4);
    const bool divide = k[1] == 15;
    const uint32_t lo = divide ? 15U : rng.bits(4);
    if (bad(n) || bad(m) || bad(hi) || (!divide && bad(lo))) return false;  // UNP
    if (!divide && hi == lo) return false;                                 // UNP
    if (divide && rng.chance(10)) c.regs[m] = 0;                           // DIV_0_TRP clear: the result is 0
    if (divide && rng.chance(10)) {
        c.regs[n] = 0x80000000U;
        c.regs[m] = 0xFFFFFFFFU;
    }
    maybeIt(rng, c);
    put32(c, 0xFB80U | (k[0] << 4) | n, (lo << 12) | (hi << 8) | (k[1] << 4) | m);
    return true;
}

bool loadStore32(Rng& rng, Case& c) {
    const uint32_t size = rng.below(3), load = rng.bits(1), sign = load && size < 2 ? rng.bits(1) : 0U;
    const uint32_t t = rng.bits(4);
    uint32_t n = rng.bits(4);
    const uint32_t form = rng.below(4);  // imm12, imm8 (P U W), register, literal
    if (form == 3) {
        if (!load) return false;  // stores have no literal form
        n = PC;
    }
    if (n == PC && form != 3) return false;
    // A byte or halfword load into the PC is a hint (PLD, PLI): the misc control class.
    if (load && t == PC && size < 2) return false;
    if (load ? (size < 2 && t == SP) : (size == 2 ? t == PC : bad(t))) return false;  // UNP
    const bool it = rng.chance(25);
    if (n != PC) base(rng, c, n);
    uint32_t hw1 = 0xF800U | (sign << 8) | (size << 5) | (load << 4) | n, hw2 = t << 12, addr = 0;
    switch (form) {
        case 0: {
            const uint32_t imm = rng.bits(12);
            hw1 |= 0x80U;
            hw2 |= imm;
            addr = c.regs[n] + imm;
            break;
        }
        case 1: {
            const uint32_t puw = rng.bits(3), imm = rng.bits(8);
            if ((puw & 5U) == 0) return false;       // P == 0 && W == 0: undefined
            if ((puw & 1U) && n == t) return false;  // writeback to the register loaded or stored: UNP
            // 110 is unprivileged: t == 13 or 15 UNP (ruled out above for the others)
            if (puw == 6 && bad(t)) return false;
            hw2 |= 0x800U | (puw << 8) | imm;
            addr = (puw & 4U) ? ((puw & 2U) ? c.regs[n] + imm : c.regs[n] - imm) : c.regs[n];
            break;
        }
        case 2: {
            const uint32_t m = rng.bits(4), shift = rng.bits(2);
            if (bad(m) || m == n) return false;  // UNP; an index equal to the base leaves the data
            index(rng, c, m);
            hw2 |= (shift << 4) | m;
            addr = c.regs[n] + (c.regs[m] << shift);
            break;
        }
        default: {
            const uint32_t u = rng.bits(1), imm = rng.bits(12);
            hw1 |= u << 7;
            hw2 |= imm;
            const uint32_t pc = ((kCaseCode + (it ? 2U : 0U) + 4U) & ~3U);
            addr = u ? pc + imm : pc - imm;
            break;
        }
    }
    if (load && t == PC) {
        // LDR into the PC: "if address<1:0> != '00' then UNPREDICTABLE"; a Thumb target in RAM.
        if (addr & 3U) return false;
        pcSlot(c, addr);
    }
    if (it) itPrefix(rng, c);  // a load into the PC is the last of its block: allowed
    put32(c, hw1, hw2);
    return true;
}

bool loadStoreDual(Rng& rng, Case& c) {
    uint32_t p = rng.bits(1), w = rng.bits(1);
    const uint32_t u = rng.bits(1), load = rng.bits(1), t = rng.bits(4), t2 = rng.bits(4);
    uint32_t n = rng.bits(4);
    if (p == 0 && w == 0) return false;        // exclusives and table branches
    if (bad(t) || bad(t2)) return false;       // UNP
    if (load && t == t2) return false;         // UNP
    if (w && (n == t || n == t2)) return false;  // UNP
    if (n == PC && (!load || w)) return false; // STRD with the PC, LDRD (literal) with writeback: UNP
    if (n != PC) {
        base(rng, c, n);
        if (rng.chance(80)) c.regs[n] &= ~3U;
    }
    maybeIt(rng, c);
    put32(c, 0xE840U | (p << 8) | (u << 7) | (w << 5) | (load << 4) | n, (t << 12) | (t2 << 8) | rng.bits(8));
    return true;
}

bool exclusive(Rng& rng, Case& c) {
    // Two instructions: the first leaves the monitor in a known state (CLREX, or a
    // LDREX of the same or another address), the second is compared after it.
    const uint32_t n = rng.bits(4), t = rng.bits(4), d = rng.bits(4);
    if (n == PC || bad(t) || bad(d)) return false;  // UNP
    if (d == n || d == t) return false;              // STREX: UNP
    const uint32_t size = rng.below(3);              // byte, halfword, word
    const uint32_t addr = base(rng, c, n) & ~(size == 2 ? 3U : size == 1 ? 1U : 0U);
    c.regs[n] = rng.chance(90) ? addr : c.regs[n];
    const uint32_t imm8 = size == 2 ? rng.bits(4) : 0;
    auto ldrex = [&](uint32_t rt) {
        if (size == 2) put32(c, 0xE850U | n, (rt << 12) | 0xF00U | imm8);
        else put32(c, 0xE8D0U | n, (rt << 12) | 0xF0FU | ((size == 0 ? 4U : 5U) << 4));
    };
    auto strex = [&]() {
        if (size == 2) put32(c, 0xE840U | n, (t << 12) | (d << 8) | imm8);
        else put32(c, 0xE8C0U | n, (t << 12) | 0xF00U | ((size == 0 ? 4U : 5U) << 4) | d);
    };
    auto clrex = [&]() { put32(c, 0xF3BFU, 0x8F2FU); };
    const uint32_t lead = rng.below(3);  // CLREX; LDREX; CLREX then LDREX
    if (lead != 1) clrex();
    if (lead != 0) ldrex(d);
    if (rng.chance(75)) strex(); else ldrex(t);
    c.instructions = lead == 2 ? 3 : 2;
    return true;
}

bool tableBranch(Rng& rng, Case& c) {
    const uint32_t n = rng.bits(4), m = rng.bits(4), h = rng.bits(1);
    if (n == SP || bad(m)) return false;  // UNP
    if (n != PC) base(rng, c, n);
    index(rng, c, m, 64);
    maybeIt(rng, c);  // last of its block: allowed
    put32(c, 0xE8D0U | n, 0xF000U | (h << 4) | m);
    return true;
}

bool loadStoreMultiple32(Rng& rng, Case& c) {
    const uint32_t db = rng.bits(1), w = rng.bits(1), load = rng.bits(1), n = rng.bits(4);
    uint32_t list = rng.bits(16) & ~(1U << 13);  // bit 13 is (0)
    if (!load) list &= ~(1U << 15);              // STM: the PC is (0)
    if (n == PC || popcount(list) < 2) return false;        // UNP
    if (load && (list & 0xC000U) == 0xC000U) return false;  // LDM: both PC and LR UNP
    if (w && (list >> n & 1U)) return false;                // UNP
    const uint32_t b = base(rng, c, n) & ~3U;
    c.regs[n] = rng.chance(90) ? b : c.regs[n];
    if (load && (list & 0x8000U)) pcSlot(c, db ? c.regs[n] - 4 : c.regs[n] + 4 * (popcount(list) - 1));
    maybeIt(rng, c);
    put32(c, (db ? 0xE900U : 0xE880U) | (w << 5) | (load << 4) | n, list);
    return true;
}

bool branch32(Rng& rng, Case& c) {
    // Half the targets within 4 KB, so that the branch lands in RAM; the others anywhere.
    const bool far = rng.chance(50);
    const uint32_t s = rng.bits(1), imm11 = rng.bits(11);
    if (rng.chance(33)) {  // B<cond>.W: S:J2:J1:imm6:imm11; UNP inside an IT block
        const uint32_t cond = rng.below(14), j1 = far ? rng.bits(1) : s, j2 = far ? rng.bits(1) : s;
        const uint32_t imm6 = far ? rng.bits(6) : s ? 0x3FU : 0U;
        put32(c, 0xF000U | (s << 10) | (cond << 6) | imm6, 0x8000U | (j1 << 13) | (j2 << 11) | imm11);
        return true;
    }
    // B.W and BL: S:I1:I2:imm10:imm11 with In = NOT(Jn XOR S); last of an IT block at most.
    const uint32_t j1 = far ? rng.bits(1) : 1U, j2 = far ? rng.bits(1) : 1U;
    const uint32_t imm10 = far ? rng.bits(10) : s ? 0x3FFU : 0U;
    maybeIt(rng, c);
    put32(c, 0xF000U | (s << 10) | imm10, (rng.bits(1) ? 0xD000U : 0x9000U) | (j1 << 13) | (j2 << 11) | imm11);
    return true;
}

bool miscControl(Rng& rng, Case& c) {
    // The special registers MRS and MSR know; others are UNP.
    const uint32_t sysm[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 17, 18, 19, 20};
    switch (rng.below(8)) {
        case 0: {  // MRS
            const uint32_t d = rng.bits(4);
            if (bad(d)) return false;
            maybeIt(rng, c);
            put32(c, 0xF3EFU, 0x8000U | (d << 8) | sysm[rng.below(14)]);
            return true;
        }
        case 1: {  // MSR: mask 10 (no DSP extension's GE bits)
            const uint32_t n = rng.bits(4);
            if (bad(n)) return false;
            maybeIt(rng, c);
            put32(c, 0xF380U | n, 0x8800U | sysm[rng.below(14)]);
            return true;
        }
        case 2: {  // DSB DMB ISB with any option
            maybeIt(rng, c);
            put32(c, 0xF3BFU, 0x8F40U | (rng.below(3) << 4) | rng.bits(4));
            return true;
        }
        case 3: {  // NOP.W YIELD.W SEV.W
            const uint32_t hints[] = {0, 1, 4};
            maybeIt(rng, c);
            put32(c, 0xF3AFU, 0x8000U | hints[rng.below(3)]);
            return true;
        }
        case 4: {  // CPSIE/CPSID i, f or both: UNP inside an IT block
            const uint32_t flags = 1U + rng.below(3);
            put16(c, 0xB660U | (rng.bits(1) << 4) | flags);
            return true;
        }
        case 5: {  // PLD/PLI (immediate): hints, no access
            const uint32_t n = rng.bits(4);
            if (n == PC) return false;
            base(rng, c, n);
            maybeIt(rng, c);
            put32(c, rng.bits(1) ? 0xF990U | n : 0xF890U | n, 0xF000U | rng.bits(12));
            return true;
        }
        case 6:  // UDF.W
            put32(c, 0xF7F0U | rng.bits(4), 0xA000U | rng.bits(12));
            return true;
        default: {  // CLREX
            maybeIt(rng, c);
            put32(c, 0xF3BFU, 0x8F2FU);
            return true;
        }
    }
}

}  // namespace vboard::oracle::gen
