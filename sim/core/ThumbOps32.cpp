// Thumb-2 32-bit encodings: op1 (hw1 12:11), op2 (hw1 10:4) and op (hw2 15) as the
// architecture's tables split them.
#include "core/ThumbOpsBuild.h"

namespace vboard::ops {

using namespace build;

namespace {

// Data processing with a modified immediate or a shifted register: the same opcodes.
Op dataProcessing(unsigned opc, unsigned s, unsigned rn, unsigned rd, bool imm, uint32_t value, uint8_t carry,
                  unsigned rm, unsigned type, unsigned imm5) {
    Alu alu;
    // With rd 15 and S set the result is thrown away and only the flags remain, which turns AND,
    // EOR, ADD and SUB into TST, TEQ, CMN and CMP.
    const bool test = rd == 15 && s;
    switch (opc) {
        case 0: alu = test ? TST : AND; break;
        case 1: alu = BIC; break;
        // An rn of 15 means there is no first operand here: ORR becomes a plain move and, below,
        // ORN a move of the complement.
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
    // Past the switch, rd 15 is valid only for the four compares. ORR with rd 15, or AND with rd
    // 15 and S clear, ends here, so no op from this function writes the PC.
    if (rd == 15 && !(test && (alu == TST || alu == TEQ || alu == CMN || alu == CMP))) return make(Undefined, 4);
    Op o = imm ? dpImm(alu, rd, rn, value, s, 4, carry) : dpReg(alu, rd, rn, rm, s, 4);
    // dpReg() leaves sh and amt alone, so the shift has to be filled in after it. In the immediate
    // form amt already holds the carry and must not be overwritten.
    if (!imm) immShift(o, type, imm5);
    return o;
}

}  // namespace

// The tests go from coarse to fine and every match returns, so a later test relies on the earlier
// ones having failed. Moving one up can let it claim encodings that belong to another.
Op decode32(uint16_t hw1, uint16_t hw2) {
    // The fields are cut once for all encodings, and some serve under another name below: rt is
    // also the accumulator or RdLo, rd also the second transfer register, the Strex status or
    // RdHi.
    const unsigned rn = hw1 & 15, rt = hw2 >> 12, rd = (hw2 >> 8) & 15, rm = hw2 & 15;
    const unsigned op1 = (hw1 >> 11) & 3;
    if (op1 == 1) {
        if ((hw1 & 0xFE40) == 0xE800) {  // load/store multiple
            const unsigned op = (hw1 >> 7) & 3;
            // Only increment after (1) and decrement before (2) exist. 0xE92D gives op 2,
            // writeback, no load and rn 13: Stm on SP, decrementing first, which is a push.
            // multiple() makes an empty list Undefined.
            if (op == 0 || op == 3) return make(Undefined, 4);
            const bool load = hw1 & 0x10, wb = hw1 & 0x20;
            return multiple(load ? Ldm : Stm, rn, hw2, wb, op == 2, 4);
        }
        if ((hw1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
            const unsigned a = (hw1 >> 7) & 3, b = (hw1 >> 4) & 3;
            // The upper bit of a is P and the upper bit of b is W. If either is set this is a dual
            // transfer; with both clear the encoding space belongs to the exclusives and table
            // branches.
            if ((a & 2) || (b & 2)) {
                const bool p = hw1 & 0x100, u = hw1 & 0x80, w = hw1 & 0x20;
                // The 8-bit offset counts words, so it reaches from -1020 to 1020 bytes, with U
                // choosing the sign.
                Op o = mem((b & 1) ? Ldrd : Strd, Word, rt, rn, u ? (hw2 & 0xFF) * 4 : -((hw2 & 0xFF) * 4),
                           (p ? kIndex : 0) | (w ? kWriteback : 0), 4);
                o.ra = static_cast<uint8_t>(rd);
                return o;
            }
            if (a == 0) {
                // The word exclusives have an unsigned word offset and no writeback. Strex has its
                // status register in hw2 11:8, which is why rd goes to ra.
                Op o = mem(b ? Ldrex : Strex, Word, rt, rn, (hw2 & 0xFF) * 4, kIndex, 4);
                o.ra = static_cast<uint8_t>(rd);
                return o;
            }
            const unsigned op3 = (hw2 >> 4) & 15;
            // From here a is 1 and b is just the load bit. The table branches exist only with it
            // set.
            if (b == 1 && op3 < 2) {
                Op o = make(op3 ? Tbh : Tbb, 4);
                o.rn = static_cast<uint8_t>(rn);
                o.rm = static_cast<uint8_t>(rm);
                return o;
            }
            // The byte and halfword exclusives have no offset, and their status register sits in
            // hw2 3:0, not in 11:8 as for the word form, so ra comes from rm.
            if (op3 == 4 || op3 == 5) {
                Op o = mem(b ? Ldrex : Strex, op3 == 4 ? Byte : Half, rt, rn, 0, kIndex, 4);
                o.ra = static_cast<uint8_t>(rm);
                return o;
            }
            return make(Undefined, 4);
        }
        // The shift amount is split: hw2 14:12 are its upper three bits and hw2 7:6 its lower two,
        // so 2 and 1 make 9. immShift() then gives a zero its special meaning.
        if ((hw1 & 0xFE00) == 0xEA00)
            return dataProcessing((hw1 >> 5) & 15, (hw1 >> 4) & 1, rn, rd, false, 0, 2, rm, (hw2 >> 4) & 3,
                                  ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3));
        return make(Coprocessor, 4);
    }
    if (op1 == 2) {
        if (!(hw2 & 0x8000)) {
            const uint32_t imm12 = ((hw1 & 0x400U) << 1) | ((hw2 >> 4) & 0x700U) | (hw2 & 0xFFU);
            // With hw1 bit 9 clear the 12 bits are a pattern to expand. 0x155 becomes 0x00550055
            // and leaves the carry alone; 0x4FF is 0xFF rotated right by 9, 0x7F800000, with carry
            // 0.
            if (!(hw1 & 0x200)) {
                uint8_t carry;
                const uint32_t v = expandImm(imm12, carry);
                return dataProcessing((hw1 >> 5) & 15, (hw1 >> 4) & 1, rn, rd, true, v, carry, 0, 0, 0);
            }
            // With bit 9 set the immediate is a plain number from 0 to 4095, not expanded, and the
            // ops built from it leave the flags unchanged.
            const unsigned op = (hw1 >> 4) & 31;
            const unsigned lsb = ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3);
            if (rd == 15 && op != 0 && op != 10) return make(Undefined, 4);
            switch (op) {
                case 0: case 10: {
                    // Base 15 means the aligned PC, so it gets its own kind. The subtracting form
                    // stores the offset negated in 32 bits, which Adr adds as a signed value.
                    if (rn == 15) {
                        Op o = make(Adr, 4);
                        o.rd = static_cast<uint8_t>(rd);
                        o.imm = op ? -imm12 : imm12;
                        return rd == 15 ? make(Undefined, 4) : o;
                    }
                    if (rd == 15) return make(Undefined, 4);
                    return dpImm(op ? SUB : ADD, rd, rn, imm12, 0, 4);
                }
                // The 16-bit value takes its top four bits from the rn field: rn 1 and imm12 0x234
                // give 0x1234. MovT below puts its value together the same way.
                case 4: return dpImm(MOV, rd, 0, imm12 | (rn << 12), 0, 4);
                case 12: {
                    Op o = make(MovT, 4);
                    o.rd = static_cast<uint8_t>(rd);
                    o.imm = imm12 | (rn << 12);
                    return o;
                }
                case 16: case 18: case 24: case 26: {
                    // An ASR amount of 0 selects the halfword saturations, which become Undefined.
                    // So immShift() never gets to read that 0 as a shift by 32.
                    if ((op & 2) && lsb == 0) return make(Undefined, 4);  // SSAT16, USAT16
                    Op o = make(op < 24 ? Ssat : Usat, 4);
                    o.rd = static_cast<uint8_t>(rd);
                    o.rn = static_cast<uint8_t>(rn);
                    immShift(o, (op & 2) ? ASR : LSL, lsb);
                    // The signed form stores its width less one, the unsigned form the width
                    // itself: a field of 7 saturates to 8 bits for Ssat and to 7 for Usat.
                    o.imm = (hw2 & 31) + (op < 24 ? 1 : 0);
                    return o;
                }
                case 20: case 28: {
                    const unsigned width = (hw2 & 31) + 1;
                    // The field must end within the register: lsb 24 with width 8 just fits, lsb
                    // 25 does not.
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
                    // Unlike the extracts, Bfi and Bfc keep the top bit and not a width: lsb 4 and
                    // msb 7 name a field of four bits. A top bit below lsb would leave no field.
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
        // k keeps hw2 bits 14 and 12: 0 is the conditional branch and the control group, 1 the
        // long B, 4 BLX and 5 Bl.
        if (k == 0) {
            const unsigned op = (hw1 >> 4) & 0x7F;
            // These three bits are the top of the condition. All ones would be conditions 14 and
            // 15, which mark the control instructions, so a branch from here has a condition of 0
            // to 13.
            if ((op & 0x38) != 0x38) {
                Op o = make(B, 4);
                o.x = (hw1 >> 6) & 15;
                // J2 stands above J1 here and both are used as they are, unlike in the 25-bit
                // form. 0xF43F 0xAFFE gives 0x1FFFFC, which sign-extends to -4: a branch to
                // itself.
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
                // Hint numbers without a kind of their own run as Nop, since hints have no
                // required effect.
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
        // The long form stores these two bits inverted and XORed with the sign. 0xF7FF 0xFFFE has
        // s, j1 and j2 set, so i1 and i2 are 1 and the offset is 0x1FFFFFC, or -4.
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
        // Size 3 does not exist, and sign extension makes sense only for byte and halfword loads.
        // The signed row's Word entry below is therefore never picked.
        if (sz == 3 || (sign && (!load || sz == 2))) return make(Undefined, 4);
        static const Size sizes[2][3] = {{Byte, Half, Word}, {SignedByte, SignedHalf, Word}};
        const Size size = sizes[sign][sz];
        const Kind kImm = load ? LdrImm : StrImm, kReg = load ? LdrReg : StrReg;
        // This must precede the addressing forms, or a preload would turn into a byte or halfword
        // load of the PC. A word load with rt 15 goes on as a real load.
        if (load && rt == 15 && size != Word) return make(Nop, 4);  // PLD, PLI
        // For a literal, bit 7 is the sign of a 12-bit offset and does not select a form, so this
        // has to come before the bit 7 test below.
        if (rn == 15) {
            if (!load) return make(Undefined, 4);
            return mem(LdrImm, size, rt, 15, (hw1 & 0x80) ? (hw2 & 0xFFF) : -(hw2 & 0xFFF), kIndex, 4);
        }
        if (hw1 & 0x80) return mem(kImm, size, rt, rn, hw2 & 0xFFF, kIndex, 4);
        if (hw2 & 0x800) {
            // With low bits 0xB04, P is clear and U and W are set: use the base, then add 4. With
            // 0xD04, P and W are set and U clear: subtract 4 first and keep the result.
            const bool p = hw2 & 0x400, u = hw2 & 0x200, w = hw2 & 0x100;
            const int32_t off = u ? (hw2 & 0xFF) : -(hw2 & 0xFF);
            if (!p && !w) return make(Undefined, 4);
            // P and U without W would otherwise be a positive offset, which has the 12-bit form
            // above; here it marks the unprivileged access.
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
            // Bits 2:1 of a number the shift types in the order of Shift, LSL to ROR, and bit 0 is
            // S.
            o.sh = static_cast<uint8_t>(a >> 1);
            o.s = a & 1;
            o.rd = static_cast<uint8_t>(rd);
            o.rn = static_cast<uint8_t>(rn);
            o.rm = static_cast<uint8_t>(rm);
            return o;
        }
        if ((b & 8) && a < 8) {
            // An rn other than 15 would be an extend with addition, which this core does not have.
            if (rn != 15 || (b & 4)) return make(Undefined, 4);
            static const int ext[8] = {1, 3, -1, -1, 0, 2, -1, -1};  // SXTH, UXTH, SXTB, UXTB
            if (ext[a] < 0) return make(Undefined, 4);
            Op o = make(Extend, 4);
            o.x = static_cast<uint8_t>(ext[a]);
            o.rd = static_cast<uint8_t>(rd);
            o.rm = static_cast<uint8_t>(rm);
            // The rotation is in whole bytes: a field of 2 rotates rm right by 16 before the
            // extension.
            o.amt = static_cast<uint8_t>(8 * (b & 3));
            return o;
        }
        if ((a & 0xC) == 8 && (b & 0xC) == 8) {
            // k stays Undefined unless a pair below matches. The source register stands in both
            // halfwords; the one in hw2 is used.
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
        // An accumulator field of 15 means there is none, which makes Mla a Mul. Mls has no such
        // form and keeps its ra.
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
        // A quotient goes to hw2 11:8, while a long product has its low half in 15:12 and its high
        // half in 11:8.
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

}  // namespace vboard::ops
