// Thumb-2 decoding into the interpreter's ops: the 16-bit encodings by bits 15:10 as the
// ARMv7-M architecture's tables split them (the 32-bit ones in ThumbOps32.cpp), and what
// every op gets beside its fields: its base cost and whether it ends a block.
#include "core/ThumbOps.h"
#include "core/ThumbOpsBuild.h"

#include "core/CpuTiming.h"
#include "core/ThumbDecode.h"

namespace vboard::ops {

namespace {

using namespace build;

// Switches on the top five bits, then on whatever bits split that group further. It fills in
// operands only; decode() adds flags and cycles and may replace the kind. Encodings that no case
// accepts become Undefined ops, so decoding itself never fails.
Op decode16(uint16_t hw) {
    const unsigned lo3 = hw & 7, mid3 = (hw >> 3) & 7, hi3 = (hw >> 8) & 7;
    switch (hw >> 11) {
        case 0: case 1: case 2: {  // LSL, LSR, ASR (immediate)
            // An immediate shift is a MOV whose source register is shifted, and the top bits 0, 1,
            // 2 give the shift type: 0x0088 is LSL r0, r1, #2.
            Op o = dpReg(MOV, lo3, 0, mid3, kSetsOutsideIt);
            immShift(o, hw >> 11, (hw >> 6) & 31);
            return o;
        }
        case 3:
            // Bit 10 chooses a 3-bit immediate over a register, bit 9 SUB over ADD.
            switch ((hw >> 9) & 3) {
                case 0: return dpReg(ADD, lo3, mid3, (hw >> 6) & 7, kSetsOutsideIt);
                case 1: return dpReg(SUB, lo3, mid3, (hw >> 6) & 7, kSetsOutsideIt);
                case 2: return dpImm(ADD, lo3, mid3, (hw >> 6) & 7, kSetsOutsideIt);
                default: return dpImm(SUB, lo3, mid3, (hw >> 6) & 7, kSetsOutsideIt);
            }
        case 4: return dpImm(MOV, hi3, 0, hw & 0xFF, kSetsOutsideIt);
        // Compares pass 1 rather than kSetsOutsideIt, because they set the flags inside an IT
        // block too. Their destination of 0 is only a filler.
        case 5: return dpImm(CMP, 0, hi3, hw & 0xFF, 1);
        case 6: return dpImm(ADD, hi3, hi3, hw & 0xFF, kSetsOutsideIt);
        case 7: return dpImm(SUB, hi3, hi3, hw & 0xFF, kSetsOutsideIt);
        case 8:
            if (!(hw & 0x0400)) {  // data processing (register)
                const unsigned rdn = lo3, rm = mid3;
                // The low register is both the value shifted and the destination, so rd and rn are
                // the same; rm supplies the amount.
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
                    // Negation has no operation of its own: it is a reverse subtract from 0.
                    case 9: return dpImm(RSB, rdn, rm, 0, kSetsOutsideIt);
                    case 10: return dpReg(CMP, 0, rdn, rm, 1);
                    case 11: return dpReg(CMN, 0, rdn, rm, 1);
                    case 12: return dpReg(ORR, rdn, rdn, rm, kSetsOutsideIt);
                    case 13: {
                        // The product goes back into one of its factors; the order of the factors
                        // does not affect the low 32 bits.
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
                // The high bit of rd sits apart, in bit 7. In 0x4685 it turns the low field 5 into
                // 13, so the instruction is MOV sp, r0.
                const unsigned rd = lo3 | ((hw >> 4) & 8), rm = (hw >> 3) & 15;
                switch ((hw >> 8) & 3) {
                    // The high-register ADD and MOV leave the flags alone, unlike the low-register
                    // forms above, hence the 0.
                    case 0: return dpReg(ADD, rd, rd, rm, 0);
                    case 1: return dpReg(CMP, 0, rd, rm, 1);
                    case 2: return dpReg(MOV, rd, 0, rm, 0);
                    default: {
                        // The low three bits must be zero in BX and BLX.
                        if (hw & 7) return make(Undefined, 2);
                        Op o = make((hw & 0x80) ? Blx : Bx, 2);
                        o.rm = static_cast<uint8_t>(rm);
                        return o;
                    }
                }
            }
        // Base register 15 marks a literal load, which decode() later turns into LdrLit.
        case 9: return mem(LdrImm, Word, hi3, 15, (hw & 0xFF) * 4, kIndex, 2);
        case 10: case 11: {
            // Entries 0 to 2 are the stores and 3 to 7 the loads, so the signed sizes appear only
            // on the load side.
            static const Size sizes[8] = {Word, Half, Byte, SignedByte, Word, Half, Byte, SignedHalf};
            const unsigned opb = (hw >> 9) & 7;
            return memReg(opb < 3 ? StrReg : LdrReg, sizes[opb], lo3, mid3, (hw >> 6) & 7, 0, 2);
        }
        // The 5-bit offset is scaled by the access size, so these cases reach 124 bytes for words,
        // 62 for halfwords and 31 for bytes.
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
            // Only the scaled offset is kept, since the decoder is never told the instruction's
            // address.
            o.imm = (hw & 0xFF) * 4;
            return o;
        }
        case 21: return dpImm(ADD, hi3, 13, (hw & 0xFF) * 4, 0);
        case 22: case 23: {  // miscellaneous
            // Adjusts the stack pointer by a 7-bit count of words, at most 508 bytes, with bit 7
            // choosing SUB.
            if ((hw & 0xFF00) == 0xB000)
                return dpImm((hw & 0x80) ? SUB : ADD, 13, 13, (hw & 0x7F) * 4, 0);
            if ((hw & 0xF500) == 0xB100) {
                Op o = make(Cbz, 2);
                o.rn = static_cast<uint8_t>(lo3);
                o.x = (hw >> 11) & 1;
                // The offset is bit 9, then five bits, then a zero, and is never negative, so CBZ
                // and CBNZ only branch forward by 0 to 126 bytes from the PC. 0xB108 gives 2.
                o.imm = (((hw >> 9) & 1) << 6) | (((hw >> 3) & 31) << 1);
                return o;
            }
            if ((hw & 0xFF00) == 0xB200) {
                // Reorders the encoding so that bit 0 of x means halfword and bit 1 means
                // unsigned.
                static const uint8_t ext[4] = {1, 0, 3, 2};  // SXTH, SXTB, UXTH, UXTB
                Op o = make(Extend, 2);
                o.x = ext[(hw >> 6) & 3];
                o.rd = static_cast<uint8_t>(lo3);
                o.rm = static_cast<uint8_t>(mid3);
                return o;
            }
            // Bit 8 stands for LR and is moved to bit 14 of the register list: 0xB510 yields the
            // list 0x4010, r4 and LR.
            if ((hw & 0xFE00) == 0xB400)
                return multiple(Stm, 13, (hw & 0xFF) | ((hw & 0x100) << 6), true, true, 2);
            if ((hw & 0xFFEC) == 0xB660) {
                Op o = make(Cps, 2);
                // x is 1 to disable and 0 to enable. The two mask bits are swapped on the way into
                // imm: bit 0 is I (PRIMASK), bit 1 is F (FAULTMASK). 0xB672, CPSID i, gives x = 1
                // and imm = 1.
                o.x = (hw >> 4) & 1;
                o.imm = ((hw >> 1) & 1) | ((hw & 1) << 1);
                return o;
            }
            // Value 2 is no instruction and falls through to Undefined at the end of the group;
            // its table entry just keeps the indices aligned.
            if ((hw & 0xFF00) == 0xBA00 && ((hw >> 6) & 3) != 2) {
                static const Kind rev[4] = {Rev, Rev16, Undefined, Revsh};
                Op o = make(rev[(hw >> 6) & 3], 2);
                o.rd = static_cast<uint8_t>(lo3);
                o.rm = static_cast<uint8_t>(mid3);
                return o;
            }
            // As for PUSH, except that bit 8 means the PC and moves to bit 15, where endsBlock()
            // looks for it.
            if ((hw & 0xFE00) == 0xBC00)
                return multiple(Ldm, 13, (hw & 0xFF) | ((hw & 0x100) << 7), true, false, 2);
            if ((hw & 0xFF00) == 0xBE00) {
                Op o = make(Bkpt, 2);
                o.imm = hw & 0xFF;
                return o;
            }
            if ((hw & 0xFF00) == 0xBF00) {
                // A nonzero low nibble is an IT mask; with a zero nibble the same prefix encodes a
                // hint. An IT whose first condition is 15 is rejected.
                if (hw & 0xF) {
                    if ((hw & 0xF0) == 0xF0) return make(Undefined, 2);
                    Op o = make(It, 2);
                    o.imm = hw & 0xFF;
                    return o;
                }
                static const Kind hints[5] = {Nop, Yield, Wfe, Wfi, Sev};
                const unsigned h = (hw >> 4) & 15;
                // Hints without a kind of their own run as Nop.
                return make(h < 5 ? hints[h] : Nop, 2);
            }
            return make(Undefined, 2);
        }
        case 24: return multiple(Stm, hi3, hw & 0xFF, true, false, 2);
        case 25: return multiple(Ldm, hi3, hw & 0xFF, !((hw >> hi3) & 1), false, 2);
        // The base is written back only if it is not in the list: 0xC803 loads r0 from memory, so
        // the incremented address must not overwrite it.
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
            // The 8-bit field counts halfwords and is signed: 0xD0FE gives 0x1FC, which is -4 in 9
            // bits, a branch to itself since the PC reads 4 ahead.
            o.imm = sext((hw & 0xFF) << 1, 9);
            return o;
        }
        case 28: {
            Op o = make(B, 2);
            // Condition 14 always holds, so the unconditional branch shares the kind B with the
            // conditional ones.
            o.x = 14;
            o.imm = sext((hw & 0x7FF) << 1, 12);
            return o;
        }
        // Prefixes 29 to 31 begin 32-bit instructions, which decode() sends to decode32().
        default: return make(Undefined, 2);
    }
}

// The base cost; what depends on operands, branches taken and memory is added when it runs.
uint8_t baseCycles(const Op& o) {
    switch (o.kind) {
        case LdrImm: case StrImm: case LdrReg: case StrReg: case Ldrex: case Strex: case Tbb: case Tbh:
            return 2;
        case Ldrd: case Strd: return 3;
        // For these two kinds imm is the register list, so its bit count is the number of words
        // moved.
        case Ldm: case Stm: return static_cast<uint8_t>(1 + __builtin_popcount(o.imm));
        case Isb: return 1 + timing::kRefill;
        // These take a time that depends on their operands, so the whole cost is left to be added
        // at run time.
        case Umull: case Smull: case Umlal: case Smlal: case Udiv: case Sdiv: return 0;
        // Kinds from SimpleFirst upward have their own cost function, so the order of the Kind
        // enumeration matters here.
        default: return o.kind >= SimpleFirst ? simpleCycles(o.kind) : 1;
    }
}

// A block must end wherever the next instruction may not be the one that follows: branches, traps,
// and writes to the PC. Waits, MSR, CPS and ISB end it as well. An op with rd = 15 counts only if
// it really writes a result, which the four compare and test operations do not.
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

// 0xE7FF >> 11 is 28, still a 16-bit branch; 0xE800 >> 11 is 29, the first wide prefix.
bool wide(uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

// hw2 matters only if hw1 is wide. The steps depend on their order: flags and cycles are worked
// out from the general kinds, and only afterwards is the kind narrowed to a faster one, which
// baseCycles() and endsBlock() do not list.
Op decode(uint16_t hw1, uint16_t hw2) {
    Op o = wide(hw1) ? decode32(hw1, hw2) : decode16(hw1);
    o.flags = static_cast<uint8_t>(thumb::memoryFlags(hw1) | (endsBlock(o) ? kEnds : 0));
    o.cycles = baseCycles(o);
    // A range test on the enumeration, so LdrImm to StrReg must stay adjacent, with only single
    // loads and stores between them.
    if (o.kind >= LdrImm && o.kind <= StrReg) o.flags |= kSingle;
    if (o.kind == LdrImm || o.kind == LdrReg) o.flags |= kLoadsRt;
    // A load into the PC is also a branch, so it keeps its general kind.
    if ((o.kind == LdrImm || o.kind == StrImm) && o.rd != 15) {
        const bool loads = o.kind == LdrImm;
        // For memory ops sh holds the addressing flags. Equality with kIndex admits only a plain
        // offset without writeback, whereas the byte kinds below rule out just unprivileged access
        // and a PC base.
        if (o.x == Word && o.sh == build::kIndex && o.rn != 15)
            o.kind = loads ? LdrWord : StrWord;
        else if (o.x == Word && o.sh == build::kIndex && loads)
            o.kind = LdrLit;
        else if (o.x == Byte && !(o.sh & build::kUnprivileged) && o.rn != 15)
            o.kind = loads ? LdrByte : StrByte;
    }
    // The per-Alu kinds are what the run loop takes without the general path: never
    // an op that ends a block (a write to the PC), touches memory or reads the PC (the
    // run loop does not set r15 for them).
    const bool readsPc = (o.kind == DpReg && o.rm == 15) || (o.rn == 15 && o.x != MOV && o.x != MVN);
    // MOV and MVN do not use rn, so a 15 there does not count as reading the PC. The additions
    // below need the per-operation kinds to follow the same order as the Alu values.
    if (!(o.flags & (kEnds | thumb::kMemory)) && !readsPc) {
        // Tested before the general DpReg case, which would otherwise take it. A shift, or any
        // request to set flags, rules it out.
        if (o.kind == DpReg && o.x == MOV && o.sh == LSL && o.amt == 0 && o.s == 0)
            o.kind = DpMovReg;
        else if (o.kind == DpImm)
            o.kind = static_cast<uint8_t>(DpImmFirst + o.x);
        else if (o.kind == DpReg)
            o.kind = static_cast<uint8_t>(DpRegFirst + o.x);
    }
    return o;
}

}  // namespace vboard::ops
