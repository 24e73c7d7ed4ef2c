// Thumb-2 decoding into the interpreter's ops. The encodings follow the ARMv7-M
// architecture's tables: 16-bit by bits 15:10, 32-bit by op1 (hw1 12:11), op2
// (hw1 10:4) and op (hw2 15).
#include "core/ThumbOps.h"

#include "core/CpuTiming.h"
#include "core/ThumbDecode.h"

namespace vboard::ops {

namespace {

using Op = Cpu::Op;

constexpr uint32_t sext(uint32_t v, unsigned bits) {
    const uint32_t m = 1U << (bits - 1);
    return (v ^ m) - m;
}

Op make(Kind k, uint8_t len) {
    Op o;
    o.kind = k;
    o.len = len;
    return o;
}

// DecodeImmShift: the amount as it applies (LSR/ASR #0 mean 32, ROR #0 is RRX).
void immShift(Op& o, unsigned type, unsigned imm5) {
    o.sh = static_cast<uint8_t>(type);
    o.amt = static_cast<uint8_t>(imm5);
    if ((type == LSR || type == ASR) && imm5 == 0) o.amt = 32;
    if (type == ROR && imm5 == 0) {
        o.sh = RRX;
        o.amt = 1;
    }
}

Op dpReg(Alu alu, unsigned rd, unsigned rn, unsigned rm, unsigned s, uint8_t len = 2) {
    Op o = make(DpReg, len);
    o.x = alu;
    o.rd = static_cast<uint8_t>(rd);
    o.rn = static_cast<uint8_t>(rn);
    o.rm = static_cast<uint8_t>(rm);
    o.s = static_cast<uint8_t>(s);
    return o;
}

Op dpImm(Alu alu, unsigned rd, unsigned rn, uint32_t imm, unsigned s, uint8_t len = 2, uint8_t carry = 2) {
    Op o = make(DpImm, len);
    o.x = alu;
    o.rd = static_cast<uint8_t>(rd);
    o.rn = static_cast<uint8_t>(rn);
    o.imm = imm;
    o.s = static_cast<uint8_t>(s);
    o.amt = carry;
    return o;
}

Op mem(Kind k, Size size, unsigned rt, unsigned rn, int32_t offset, unsigned flags, uint8_t len) {
    Op o = make(k, len);
    o.x = size;
    o.rd = static_cast<uint8_t>(rt);
    o.rn = static_cast<uint8_t>(rn);
    o.imm = static_cast<uint32_t>(offset);
    o.sh = static_cast<uint8_t>(flags);
    return o;
}
constexpr unsigned kIndex = 1, kWriteback = 2, kUnprivileged = 4;

Op memReg(Kind k, Size size, unsigned rt, unsigned rn, unsigned rm, unsigned shift, uint8_t len) {
    Op o = make(k, len);
    o.x = size;
    o.rd = static_cast<uint8_t>(rt);
    o.rn = static_cast<uint8_t>(rn);
    o.rm = static_cast<uint8_t>(rm);
    o.amt = static_cast<uint8_t>(shift);
    return o;
}

Op multiple(Kind k, unsigned rn, uint32_t list, bool writeback, bool decrement, uint8_t len) {
    Op o = make(list ? k : Undefined, len);
    o.rn = static_cast<uint8_t>(rn);
    o.imm = list;
    o.amt = writeback;
    o.x = decrement;
    return o;
}

// ThumbExpandImm_C; `carry` 2 when the carry flag is left as it is.
uint32_t expandImm(uint32_t imm12, uint8_t& carry) {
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

Op decode16(uint16_t hw) {
    const unsigned lo3 = hw & 7, mid3 = (hw >> 3) & 7, hi3 = (hw >> 8) & 7;
    switch (hw >> 11) {
        case 0: case 1: case 2: {  // LSL, LSR, ASR (immediate)
            Op o = dpReg(MOV, lo3, 0, mid3, kSetsOutsideIt);
            immShift(o, hw >> 11, (hw >> 6) & 31);
            return o;
        }
        case 3:
            switch ((hw >> 9) & 3) {
                case 0: return dpReg(ADD, lo3, mid3, (hw >> 6) & 7, kSetsOutsideIt);
                case 1: return dpReg(SUB, lo3, mid3, (hw >> 6) & 7, kSetsOutsideIt);
                case 2: return dpImm(ADD, lo3, mid3, (hw >> 6) & 7, kSetsOutsideIt);
                default: return dpImm(SUB, lo3, mid3, (hw >> 6) & 7, kSetsOutsideIt);
            }
        case 4: return dpImm(MOV, hi3, 0, hw & 0xFF, kSetsOutsideIt);
        case 5: return dpImm(CMP, 0, hi3, hw & 0xFF, 1);
        case 6: return dpImm(ADD, hi3, hi3, hw & 0xFF, kSetsOutsideIt);
        case 7: return dpImm(SUB, hi3, hi3, hw & 0xFF, kSetsOutsideIt);
        case 8:
            if (!(hw & 0x0400)) {  // data processing (register)
                const unsigned rdn = lo3, rm = mid3;
                const auto shiftReg = [&](Shift t) {
                    Op o = make(DpRsr, 2);
                    o.x = MOV;
                    o.sh = t;
                    o.rd = o.rn = static_cast<uint8_t>(rdn);
                    o.rm = static_cast<uint8_t>(rm);
                    o.s = kSetsOutsideIt;
                    return o;
                };
                switch ((hw >> 6) & 15) {
                    case 0: return dpReg(AND, rdn, rdn, rm, kSetsOutsideIt);
                    case 1: return dpReg(EOR, rdn, rdn, rm, kSetsOutsideIt);
                    case 2: return shiftReg(LSL);
                    case 3: return shiftReg(LSR);
                    case 4: return shiftReg(ASR);
                    case 5: return dpReg(ADC, rdn, rdn, rm, kSetsOutsideIt);
                    case 6: return dpReg(SBC, rdn, rdn, rm, kSetsOutsideIt);
                    case 7: return shiftReg(ROR);
                    case 8: return dpReg(TST, 0, rdn, rm, 1);
                    case 9: return dpImm(RSB, rdn, rm, 0, kSetsOutsideIt);
                    case 10: return dpReg(CMP, 0, rdn, rm, 1);
                    case 11: return dpReg(CMN, 0, rdn, rm, 1);
                    case 12: return dpReg(ORR, rdn, rdn, rm, kSetsOutsideIt);
                    case 13: {
                        Op o = make(Mul, 2);
                        o.rd = o.rm = static_cast<uint8_t>(rdn);
                        o.rn = static_cast<uint8_t>(rm);
                        o.s = kSetsOutsideIt;
                        return o;
                    }
                    case 14: return dpReg(BIC, rdn, rdn, rm, kSetsOutsideIt);
                    default: return dpReg(MVN, rdn, 0, rm, kSetsOutsideIt);
                }
            } else {  // special data processing, branch and exchange
                const unsigned rd = lo3 | ((hw >> 4) & 8), rm = (hw >> 3) & 15;
                switch ((hw >> 8) & 3) {
                    case 0: return dpReg(ADD, rd, rd, rm, 0);
                    case 1: return dpReg(CMP, 0, rd, rm, 1);
                    case 2: return dpReg(MOV, rd, 0, rm, 0);
                    default: {
                        if (hw & 7) return make(Undefined, 2);
                        Op o = make((hw & 0x80) ? Blx : Bx, 2);
                        o.rm = static_cast<uint8_t>(rm);
                        return o;
                    }
                }
            }
        case 9: return mem(LdrImm, Word, hi3, 15, (hw & 0xFF) * 4, kIndex, 2);
        case 10: case 11: {
            static const Size sizes[8] = {Word, Half, Byte, SignedByte, Word, Half, Byte, SignedHalf};
            const unsigned opb = (hw >> 9) & 7;
            return memReg(opb < 3 ? StrReg : LdrReg, sizes[opb], lo3, mid3, (hw >> 6) & 7, 0, 2);
        }
        case 12: return mem(StrImm, Word, lo3, mid3, ((hw >> 6) & 31) * 4, kIndex, 2);
        case 13: return mem(LdrImm, Word, lo3, mid3, ((hw >> 6) & 31) * 4, kIndex, 2);
        case 14: return mem(StrImm, Byte, lo3, mid3, (hw >> 6) & 31, kIndex, 2);
        case 15: return mem(LdrImm, Byte, lo3, mid3, (hw >> 6) & 31, kIndex, 2);
        case 16: return mem(StrImm, Half, lo3, mid3, ((hw >> 6) & 31) * 2, kIndex, 2);
        case 17: return mem(LdrImm, Half, lo3, mid3, ((hw >> 6) & 31) * 2, kIndex, 2);
        case 18: return mem(StrImm, Word, hi3, 13, (hw & 0xFF) * 4, kIndex, 2);
        case 19: return mem(LdrImm, Word, hi3, 13, (hw & 0xFF) * 4, kIndex, 2);
        case 20: {
            Op o = make(Adr, 2);
            o.rd = static_cast<uint8_t>(hi3);
            o.imm = (hw & 0xFF) * 4;
            return o;
        }
        case 21: return dpImm(ADD, hi3, 13, (hw & 0xFF) * 4, 0);
        case 22: case 23: {  // miscellaneous
            if ((hw & 0xFF00) == 0xB000)
                return dpImm((hw & 0x80) ? SUB : ADD, 13, 13, (hw & 0x7F) * 4, 0);
            if ((hw & 0xF500) == 0xB100) {
                Op o = make(Cbz, 2);
                o.rn = static_cast<uint8_t>(lo3);
                o.x = (hw >> 11) & 1;
                o.imm = (((hw >> 9) & 1) << 6) | (((hw >> 3) & 31) << 1);
                return o;
            }
            if ((hw & 0xFF00) == 0xB200) {
                static const uint8_t ext[4] = {1, 0, 3, 2};  // SXTH, SXTB, UXTH, UXTB
                Op o = make(Extend, 2);
                o.x = ext[(hw >> 6) & 3];
                o.rd = static_cast<uint8_t>(lo3);
                o.rm = static_cast<uint8_t>(mid3);
                return o;
            }
            if ((hw & 0xFE00) == 0xB400)
                return multiple(Stm, 13, (hw & 0xFF) | ((hw & 0x100) << 6), true, true, 2);
            if ((hw & 0xFFEC) == 0xB660) {
                Op o = make(Cps, 2);
                o.x = (hw >> 4) & 1;
                o.imm = ((hw >> 1) & 1) | ((hw & 1) << 1);
                return o;
            }
            if ((hw & 0xFF00) == 0xBA00 && ((hw >> 6) & 3) != 2) {
                static const Kind rev[4] = {Rev, Rev16, Undefined, Revsh};
                Op o = make(rev[(hw >> 6) & 3], 2);
                o.rd = static_cast<uint8_t>(lo3);
                o.rm = static_cast<uint8_t>(mid3);
                return o;
            }
            if ((hw & 0xFE00) == 0xBC00)
                return multiple(Ldm, 13, (hw & 0xFF) | ((hw & 0x100) << 7), true, false, 2);
            if ((hw & 0xFF00) == 0xBE00) {
                Op o = make(Bkpt, 2);
                o.imm = hw & 0xFF;
                return o;
            }
            if ((hw & 0xFF00) == 0xBF00) {
                if (hw & 0xF) {
                    if ((hw & 0xF0) == 0xF0) return make(Undefined, 2);
                    Op o = make(It, 2);
                    o.imm = hw & 0xFF;
                    return o;
                }
                static const Kind hints[5] = {Nop, Yield, Wfe, Wfi, Sev};
                const unsigned h = (hw >> 4) & 15;
                return make(h < 5 ? hints[h] : Nop, 2);
            }
            return make(Undefined, 2);
        }
        case 24: return multiple(Stm, hi3, hw & 0xFF, true, false, 2);
        case 25: return multiple(Ldm, hi3, hw & 0xFF, !((hw >> hi3) & 1), false, 2);
        case 26: case 27: {
            const unsigned cond = (hw >> 8) & 15;
            if (cond == 14) return make(Undefined, 2);
            if (cond == 15) {
                Op o = make(Svc, 2);
                o.imm = hw & 0xFF;
                return o;
            }
            Op o = make(B, 2);
            o.x = static_cast<uint8_t>(cond);
            o.imm = sext((hw & 0xFF) << 1, 9);
            return o;
        }
        case 28: {
            Op o = make(B, 2);
            o.x = 14;
            o.imm = sext((hw & 0x7FF) << 1, 12);
            return o;
        }
        default: return make(Undefined, 2);
    }
}

// Data processing with a modified immediate or a shifted register: the same opcodes.
Op dataProcessing(unsigned opc, unsigned s, unsigned rn, unsigned rd, bool imm, uint32_t value, uint8_t carry,
                  unsigned rm, unsigned type, unsigned imm5) {
    Alu alu;
    const bool test = rd == 15 && s;
    switch (opc) {
        case 0: alu = test ? TST : AND; break;
        case 1: alu = BIC; break;
        case 2: alu = rn == 15 ? MOV : ORR; break;
        case 3: alu = rn == 15 ? MVN : ORN; break;
        case 4: alu = test ? TEQ : EOR; break;
        case 8: alu = test ? CMN : ADD; break;
        case 10: alu = ADC; break;
        case 11: alu = SBC; break;
        case 13: alu = test ? CMP : SUB; break;
        case 14: alu = RSB; break;
        default: return make(Undefined, 4);
    }
    if (rd == 15 && !(test && (alu == TST || alu == TEQ || alu == CMN || alu == CMP))) return make(Undefined, 4);
    Op o = imm ? dpImm(alu, rd, rn, value, s, 4, carry) : dpReg(alu, rd, rn, rm, s, 4);
    if (!imm) immShift(o, type, imm5);
    return o;
}

Op decode32(uint16_t hw1, uint16_t hw2) {
    const unsigned rn = hw1 & 15, rt = hw2 >> 12, rd = (hw2 >> 8) & 15, rm = hw2 & 15;
    const unsigned op1 = (hw1 >> 11) & 3;
    if (op1 == 1) {
        if ((hw1 & 0xFE40) == 0xE800) {  // load/store multiple
            const unsigned op = (hw1 >> 7) & 3;
            if (op == 0 || op == 3) return make(Undefined, 4);
            const bool load = hw1 & 0x10, wb = hw1 & 0x20;
            return multiple(load ? Ldm : Stm, rn, hw2, wb, op == 2, 4);
        }
        if ((hw1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
            const unsigned a = (hw1 >> 7) & 3, b = (hw1 >> 4) & 3;
            if ((a & 2) || (b & 2)) {
                const bool p = hw1 & 0x100, u = hw1 & 0x80, w = hw1 & 0x20;
                Op o = mem((b & 1) ? Ldrd : Strd, Word, rt, rn, u ? (hw2 & 0xFF) * 4 : -((hw2 & 0xFF) * 4),
                           (p ? kIndex : 0) | (w ? kWriteback : 0), 4);
                o.ra = static_cast<uint8_t>(rd);
                return o;
            }
            if (a == 0) {
                Op o = mem(b ? Ldrex : Strex, Word, rt, rn, (hw2 & 0xFF) * 4, kIndex, 4);
                o.ra = static_cast<uint8_t>(rd);
                return o;
            }
            const unsigned op3 = (hw2 >> 4) & 15;
            if (b == 1 && op3 < 2) {
                Op o = make(op3 ? Tbh : Tbb, 4);
                o.rn = static_cast<uint8_t>(rn);
                o.rm = static_cast<uint8_t>(rm);
                return o;
            }
            if (op3 == 4 || op3 == 5) {
                Op o = mem(b ? Ldrex : Strex, op3 == 4 ? Byte : Half, rt, rn, 0, kIndex, 4);
                o.ra = static_cast<uint8_t>(rm);
                return o;
            }
            return make(Undefined, 4);
        }
        if ((hw1 & 0xFE00) == 0xEA00)
            return dataProcessing((hw1 >> 5) & 15, (hw1 >> 4) & 1, rn, rd, false, 0, 2, rm, (hw2 >> 4) & 3,
                                  ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3));
        return make(Coprocessor, 4);
    }
    if (op1 == 2) {
        if (!(hw2 & 0x8000)) {
            const uint32_t imm12 = ((hw1 & 0x400U) << 1) | ((hw2 >> 4) & 0x700U) | (hw2 & 0xFFU);
            if (!(hw1 & 0x200)) {
                uint8_t carry;
                const uint32_t v = expandImm(imm12, carry);
                return dataProcessing((hw1 >> 5) & 15, (hw1 >> 4) & 1, rn, rd, true, v, carry, 0, 0, 0);
            }
            const unsigned op = (hw1 >> 4) & 31;
            const unsigned lsb = ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3);
            if (rd == 15 && op != 0 && op != 10) return make(Undefined, 4);
            switch (op) {
                case 0: case 10: {
                    if (rn == 15) {
                        Op o = make(Adr, 4);
                        o.rd = static_cast<uint8_t>(rd);
                        o.imm = op ? -imm12 : imm12;
                        return rd == 15 ? make(Undefined, 4) : o;
                    }
                    if (rd == 15) return make(Undefined, 4);
                    return dpImm(op ? SUB : ADD, rd, rn, imm12, 0, 4);
                }
                case 4: return dpImm(MOV, rd, 0, imm12 | (rn << 12), 0, 4);
                case 12: {
                    Op o = make(MovT, 4);
                    o.rd = static_cast<uint8_t>(rd);
                    o.imm = imm12 | (rn << 12);
                    return o;
                }
                case 16: case 18: case 24: case 26: {
                    if ((op & 2) && lsb == 0) return make(Undefined, 4);  // SSAT16, USAT16
                    Op o = make(op < 24 ? Ssat : Usat, 4);
                    o.rd = static_cast<uint8_t>(rd);
                    o.rn = static_cast<uint8_t>(rn);
                    immShift(o, (op & 2) ? ASR : LSL, lsb);
                    o.imm = (hw2 & 31) + (op < 24 ? 1 : 0);
                    return o;
                }
                case 20: case 28: {
                    const unsigned width = (hw2 & 31) + 1;
                    if (lsb + width > 32) return make(Undefined, 4);
                    Op o = make(op == 20 ? Sbfx : Ubfx, 4);
                    o.rd = static_cast<uint8_t>(rd);
                    o.rn = static_cast<uint8_t>(rn);
                    o.amt = static_cast<uint8_t>(lsb);
                    o.imm = width;
                    return o;
                }
                case 22: {
                    const unsigned msb = hw2 & 31;
                    if (msb < lsb) return make(Undefined, 4);
                    Op o = make(rn == 15 ? Bfc : Bfi, 4);
                    o.rd = static_cast<uint8_t>(rd);
                    o.rn = static_cast<uint8_t>(rn);
                    o.amt = static_cast<uint8_t>(lsb);
                    o.imm = msb;
                    return o;
                }
                default: return make(Undefined, 4);
            }
        }
        // Branches and miscellaneous control.
        const unsigned k = (hw2 >> 12) & 5;
        const uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
        if (k == 0) {
            const unsigned op = (hw1 >> 4) & 0x7F;
            if ((op & 0x38) != 0x38) {
                Op o = make(B, 4);
                o.x = (hw1 >> 6) & 15;
                o.imm = sext((s << 20) | (j2 << 19) | (j1 << 18) | ((hw1 & 0x3FU) << 12) | ((hw2 & 0x7FFU) << 1), 21);
                return o;
            }
            if ((op & 0x7E) == 0x38) {
                Op o = make(Msr, 4);
                o.rn = static_cast<uint8_t>(rn);
                o.imm = hw2 & 0xFF;
                o.amt = (hw2 >> 10) & 3;
                return o;
            }
            if (op == 0x3A) {
                static const Kind hints[5] = {Nop, Yield, Wfe, Wfi, Sev};
                if (hw2 & 0x0700) return make(Undefined, 4);
                const unsigned h = hw2 & 0xFF;
                return make(h < 5 ? hints[h] : Nop, 4);
            }
            if (op == 0x3B) {
                switch ((hw2 >> 4) & 15) {
                    case 2: return make(Clrex, 4);
                    case 4: case 5: return make(Barrier, 4);
                    case 6: return make(Isb, 4);
                    default: return make(Undefined, 4);
                }
            }
            if ((op & 0x7E) == 0x3E) {
                Op o = make(Mrs, 4);
                o.rd = static_cast<uint8_t>(rd);
                o.imm = hw2 & 0xFF;
                return o;
            }
            return make(Undefined, 4);
        }
        if (k == 4) return make(Undefined, 4);  // BLX (immediate): no ARM state here
        const uint32_t i1 = 1 ^ j1 ^ s, i2 = 1 ^ j2 ^ s;
        Op o = make(k == 1 ? B : Bl, 4);
        o.x = 14;
        o.imm = sext((s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFU) << 12) | ((hw2 & 0x7FFU) << 1), 25);
        return o;
    }
    // op1 == 3
    if ((hw1 & 0xFE00) == 0xF800) {  // single loads and stores
        const bool load = hw1 & 0x10;
        const unsigned sz = (hw1 >> 5) & 3;
        const bool sign = hw1 & 0x100;
        if (sz == 3 || (sign && (!load || sz == 2))) return make(Undefined, 4);
        static const Size sizes[2][3] = {{Byte, Half, Word}, {SignedByte, SignedHalf, Word}};
        const Size size = sizes[sign][sz];
        const Kind kImm = load ? LdrImm : StrImm, kReg = load ? LdrReg : StrReg;
        if (load && rt == 15 && size != Word) return make(Nop, 4);  // PLD, PLI
        if (rn == 15) {
            if (!load) return make(Undefined, 4);
            return mem(LdrImm, size, rt, 15, (hw1 & 0x80) ? (hw2 & 0xFFF) : -(hw2 & 0xFFF), kIndex, 4);
        }
        if (hw1 & 0x80) return mem(kImm, size, rt, rn, hw2 & 0xFFF, kIndex, 4);
        if (hw2 & 0x800) {
            const bool p = hw2 & 0x400, u = hw2 & 0x200, w = hw2 & 0x100;
            const int32_t off = u ? (hw2 & 0xFF) : -(hw2 & 0xFF);
            if (!p && !w) return make(Undefined, 4);
            if (p && u && !w) return mem(kImm, size, rt, rn, off, kIndex | kUnprivileged, 4);
            return mem(kImm, size, rt, rn, off, (p ? kIndex : 0) | (w ? kWriteback : 0), 4);
        }
        if (((hw2 >> 6) & 0x3F) == 0) return memReg(kReg, size, rt, rn, rm, (hw2 >> 4) & 3, 4);
        return make(Undefined, 4);
    }
    if ((hw1 & 0xFF00) == 0xFA00) {  // data processing (register)
        const unsigned a = (hw1 >> 4) & 15, b = (hw2 >> 4) & 15;
        if ((hw2 & 0xF000) != 0xF000) return make(Undefined, 4);
        if (a < 8 && b == 0) {
            Op o = make(DpRsr, 4);
            o.x = MOV;
            o.sh = static_cast<uint8_t>(a >> 1);
            o.s = a & 1;
            o.rd = static_cast<uint8_t>(rd);
            o.rn = static_cast<uint8_t>(rn);
            o.rm = static_cast<uint8_t>(rm);
            return o;
        }
        if ((b & 8) && a < 8) {
            if (rn != 15 || (b & 4)) return make(Undefined, 4);
            static const int ext[8] = {1, 3, -1, -1, 0, 2, -1, -1};  // SXTH, UXTH, SXTB, UXTB
            if (ext[a] < 0) return make(Undefined, 4);
            Op o = make(Extend, 4);
            o.x = static_cast<uint8_t>(ext[a]);
            o.rd = static_cast<uint8_t>(rd);
            o.rm = static_cast<uint8_t>(rm);
            o.amt = static_cast<uint8_t>(8 * (b & 3));
            return o;
        }
        if ((a & 0xC) == 8 && (b & 0xC) == 8) {
            Kind k = Undefined;
            if (a == 9) {
                static const Kind misc[4] = {Rev, Rev16, Rbit, Revsh};
                k = misc[b & 3];
            } else if (a == 11 && b == 8) {
                k = Clz;
            }
            Op o = make(k, 4);
            o.rd = static_cast<uint8_t>(rd);
            o.rm = static_cast<uint8_t>(rm);
            return o;
        }
        return make(Undefined, 4);
    }
    if ((hw1 & 0xFF80) == 0xFB00) {  // multiply, multiply-accumulate
        const unsigned a = (hw1 >> 4) & 7, b = (hw2 >> 4) & 3;
        if (a != 0 || b > 1) return make(Undefined, 4);
        Op o = make(b ? Mls : (rt == 15 ? Mul : Mla), 4);
        o.rd = static_cast<uint8_t>(rd);
        o.rn = static_cast<uint8_t>(rn);
        o.rm = static_cast<uint8_t>(rm);
        o.ra = static_cast<uint8_t>(rt);
        return o;
    }
    if ((hw1 & 0xFF80) == 0xFB80) {  // long multiply, divide
        const unsigned a = (hw1 >> 4) & 7, b = (hw2 >> 4) & 15;
        Kind k = Undefined;
        if (b == 0) {
            static const Kind longs[8] = {Smull, Undefined, Umull, Undefined, Smlal, Undefined, Umlal, Undefined};
            k = longs[a];
        } else if (b == 15 && (a == 1 || a == 3)) {
            k = a == 1 ? Sdiv : Udiv;
        }
        Op o = make(k, 4);
        o.rn = static_cast<uint8_t>(rn);
        o.rm = static_cast<uint8_t>(rm);
        if (k == Sdiv || k == Udiv) {
            o.rd = static_cast<uint8_t>(rd);
        } else {
            o.rd = static_cast<uint8_t>(rt);  // RdLo
            o.ra = static_cast<uint8_t>(rd);  // RdHi
        }
        return o;
    }
    return make(Coprocessor, 4);
}

// The base cost; what depends on operands, branches taken and memory is added when it runs.
uint8_t baseCycles(const Op& o) {
    switch (o.kind) {
        case LdrImm: case StrImm: case LdrReg: case StrReg: case Ldrex: case Strex: case Mla: case Mls: case Tbb:
        case Tbh:
            return 2;
        case Ldrd: case Strd: return 3;
        case Ldm: case Stm: return static_cast<uint8_t>(1 + __builtin_popcount(o.imm));
        case Isb: return 1 + timing::kRefill;
        case Umull: case Smull: case Umlal: case Smlal: case Udiv: case Sdiv: return 0;
        default: return 1;
    }
}

bool endsBlock(const Op& o) {
    switch (o.kind) {
        case B: case Bl: case Bx: case Blx: case Cbz: case Tbb: case Tbh: case Svc: case Bkpt: case Undefined:
        case Coprocessor: case Wfi: case Wfe: case Msr: case Cps: case Isb:
            return true;
        case DpReg: case DpImm: case DpRsr: return o.rd == 15 && o.x != CMP && o.x != CMN && o.x != TST && o.x != TEQ;
        case LdrImm: case LdrReg: return o.rd == 15;
        case Ldm: return (o.imm >> 15) & 1;
        default: return false;
    }
}

}  // namespace

bool wide(uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

Op decode(uint16_t hw1, uint16_t hw2) {
    Op o = wide(hw1) ? decode32(hw1, hw2) : decode16(hw1);
    o.flags = static_cast<uint8_t>(thumb::memoryFlags(hw1) | (endsBlock(o) ? kEnds : 0));
    o.cycles = baseCycles(o);
    if (o.kind == DpReg && o.x == MOV && o.sh == LSL && o.amt == 0 && o.s == 0 && o.rd != 15)
        o.kind = DpMovReg;
    else if (o.kind == DpImm)
        o.kind = static_cast<uint8_t>(DpImmFirst + o.x);
    else if (o.kind == DpReg)
        o.kind = static_cast<uint8_t>(DpRegFirst + o.x);
    return o;
}

}  // namespace vboard::ops
