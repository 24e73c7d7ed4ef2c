// Thumb-2 decoding for the interpreter: a 16- or 32-bit instruction into one Cpu::Op,
// whose kind the executor switches on. Every encoding of ARMv7-M that the Cortex-M3
// has decodes to its own kind; the rest decode to Undefined (UsageFault UNDEFINSTR) or
// Coprocessor (UsageFault NOCP).
#pragma once

#include <cstdint>

#include "core/Cpu.h"

namespace vboard::ops {

enum Kind : uint8_t {
    None = 0,
    Undefined, Coprocessor,
    DpImm,      // x = Alu, rd, rn, imm; amt: carry of the immediate (0, 1; 2: unchanged)
    DpReg,      // x = Alu, rd, rn, rm shifted by (sh, amt)
    DpRsr,      // rd = rn shifted (sh) by rm
    Umull, Smull, Umlal, Smlal, Udiv, Sdiv,  // rd (lo), ra (hi / accumulator)
    B,           // x = cond (14 always); target = PC + imm
    Bl,
    Bx, Blx,     // rm
    Cbz,         // rn; x: 1 for CBNZ; target = PC + imm
    Tbb, Tbh,    // rn, rm
    LdrImm,      // x = Size; rd = rt, rn, imm (signed offset); sh: bit 0 index, bit 1 writeback, bit 2 unprivileged
    StrImm,
    LdrReg,      // x = Size; rd = rt, rn, rm << amt
    StrReg,
    Ldrd, Strd,  // rd = rt, ra = rt2, rn, imm, sh as LdrImm
    Ldrex, Strex,  // x = Size; rd = rt, ra = status (Strex), rn, imm
    Clrex,
    Ldm, Stm,    // rn, imm = register list, amt: writeback, x: 1 decrement before
    Mrs,         // rd, imm = SYSm
    Msr,         // rn, imm = SYSm, amt = mask
    Cps,         // x: 1 disable, imm: bit 0 I (PRIMASK), bit 1 F (FAULTMASK)
    Nop, Yield, Wfe, Wfi, Sev, Isb, Barrier, It,
    Svc, Bkpt,   // imm
    // LdrImm and StrImm of a word at [rn, #imm] (rn, rt not the PC, no writeback,
    // privileged), LdrImm of a literal word at [PC, #imm], and LdrImm and StrImm of an
    // unsigned byte (rn, rt not the PC, privileged, any indexing): their own lanes in the
    // run loop, the same as LdrImm and StrImm everywhere else.
    LdrWord, StrWord, LdrLit, LdrByte, StrByte,
    // From here on: register-only kinds that cost their base cycles, never fault and
    // never end a block (see Cpu::executeSimple), which the run loop takes in a lane.
    Adr,        // rd = Align(PC, 4) + imm (signed)
    MovT,       // rd[31:16] = imm
    Mul, Mla, Mls,  // rd, rn * rm, ra the accumulator
    Ssat, Usat,  // rd = sat(rn shifted (sh, amt), imm bits)
    Sbfx, Ubfx,  // rd = rn[amt +: imm]
    Bfi, Bfc,    // rd[amt .. imm] = rn / 0
    Clz, Rbit, Rev, Rev16, Revsh,
    Extend,      // x: 0 SXTB, 1 SXTH, 2 UXTB, 3 UXTH; rd = rm ror amt
    // DpImm and DpReg as decoded: one kind per Alu value, so that running one is a
    // single dispatch; a write to the PC, or a read of it, stays DpImm or DpReg.
    DpImmFirst,
    DpRegFirst = DpImmFirst + 16,
    DpMovReg = DpRegFirst + 16,  // MOV of a register without shift or flags
    Kinds,
    SimpleFirst = Adr,
};

enum Alu : uint8_t { AND, BIC, ORR, ORN, EOR, ADD, ADC, SBC, SUB, RSB, MOV, MVN, TST, TEQ, CMP, CMN };
enum Size : uint8_t { Word, Half, Byte, SignedHalf, SignedByte };
enum Shift : uint8_t { LSL, LSR, ASR, ROR, RRX };

// Op flags beside thumb::memoryFlags.
constexpr uint8_t kEnds = 0x80;  // the instruction ends a block
// For the pipelining of single loads and stores, decided once at decode.
constexpr uint8_t kSingle = 0x40;   // LdrImm .. StrReg
constexpr uint8_t kLoadsRt = 0x20;  // LdrImm, LdrReg: rd is loaded
// Set by the core where it decodes in flash: the instruction straight after is in the
// next flash line, still in flash.
constexpr uint8_t kLineEnds = 0x10;
constexpr uint8_t kSetsOutsideIt = 2;  // Op::s: flags only outside an IT block

// The base cost of a register-only kind (SimpleFirst on), known to the run loop's lanes
// as a constant.
constexpr uint8_t simpleCycles(unsigned kind) { return kind == Mla || kind == Mls ? 2 : 1; }

bool wide(uint16_t hw1);
Cpu::Op decode(uint16_t hw1, uint16_t hw2);
// The 32-bit half of decode(), before the op's cost and block flags are set.
Cpu::Op decode32(uint16_t hw1, uint16_t hw2);

}  // namespace vboard::ops
