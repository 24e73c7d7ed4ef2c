// The interpreter: one decoded instruction at a time, with saturation and the PC
// writes (branch, interworking, exception return). A header of the core's own,
// included by the run loop alone so that execute() is inlined into it: the call's
// register saving cost as much as most instructions.
#pragma once

#include "core/CpuDetail.h"
#include "core/CpuMemory.h"
#include "core/CpuTiming.h"
#include "core/ThumbAlu.h"
#include "core/ThumbOps.h"

namespace vboard {

using namespace ops;
using namespace exec_detail;

// Bytes of an access by its ops::Size.
constexpr uint8_t kSizeBytes[5] = {4, 2, 1, 2, 1};

// A loaded value as its ops::Size widens it into a register.
inline uint32_t widenLoaded(uint32_t v, unsigned size) {
    // Narrowing first drops the upper bits, then the signed widening copies the sign bit up:
    // 0x8000 as SignedHalf becomes 0xFFFF8000. Other sizes pass unchanged, so v must come in with
    // its unused upper bits clear.
    if (size == SignedHalf) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
    if (size == SignedByte) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
    return v;
}

// Only next_ changes here; the run loop moves pc_ there once the instruction is done. branched_
// makes the next fetch wait count as one after a branch, even when the target lies in the line
// fetched last. The target must already have bit 0 clear.
inline void Cpu::branchTo(uint32_t target) {
    next_ = target;
    extra_ += timing::kRefill;
    branched_ = true;
}

// Unlike bxWritePc(), this drops bit 0 of the result without touching thumb_, and no value is
// taken as an exception return.
inline Cpu::Exec Cpu::aluWritePc(uint32_t result) {
    if (calls_) [[unlikely]] calls_->jump(result, r_[13]);
    branchTo(result & ~1U);
    return Exec::Next;
}

// A register-only kind never writes the PC: that ends a block, and such an op keeps
// its DpImm or DpReg kind.
template <unsigned A>
inline void Cpu::dpDone(const Op& op, uint32_t res, uint32_t c, uint32_t v, bool outsideIt) {
    // The four test kinds have no destination: they skip the write to rd and set the flags
    // whatever op.s says.
    constexpr bool test = A == TST || A == TEQ || A == CMP || A == CMN;
    if constexpr (!test) {
        r_[op.rd] = res;
        // op.s has three meanings: 1 sets the flags, kSetsOutsideIt sets them only outside an IT
        // block, anything else leaves them alone.
        if (!(op.s == 1 || (op.s == kSetsOutsideIt && outsideIt))) return;
    }
    setResultFlags(res, c, v);
}


// Each entry of kConditions is a bit mask indexed by the four flags as a number 0..15, so a
// condition costs one shift and no branches. This needs each flag byte of f_ to be exactly 0 or 1.
inline bool Cpu::condition(unsigned cond) const {
    uint32_t w;
    std::memcpy(&w, &f_, sizeof w);
    // The four bytes' low bits into the top byte as N Z C V, bits 27..24: the products
    // land apart, so nothing carries into it.
    const uint32_t nzcv = (w * 0x08040201U) >> 24;
    // With n and c set, w is 0x00010001, the product has bits 27 and 25 set, and nzcv is 0b1010:
    // bit 10 of the condition's mask is the answer.
    return (kConditions[cond] >> nzcv) & 1;
}

// A target of 0xFxxxxxxx is an exception return only while an exception is active (ipsr_ not 0);
// in thread mode it is a plain branch.
inline Cpu::Exec Cpu::bxWritePc(uint32_t target) {
    if (ipsr_ != 0 && (target >> 28) == 0xF) {
        exceptionReturn(target);
        return Exec::Next;
    }
    // Bit 0 selects the state and is not part of the address: 0x08000101 sets thumb_ and goes to
    // 0x08000100. A clear bit raises nothing here; the run loop takes InvalidState before the next
    // instruction.
    thumb_ = target & 1;
    if (calls_) [[unlikely]] calls_->jump(target, r_[13]);
    branchTo(target & ~1U);
    return Exec::Next;
}

// The kinds from SimpleFirst on alone (data processing is half of what code runs):
// the run loop takes them without execute(). r_[15] is the PC + 4. `kind` is op.kind
// and `outsideIt` whether it_ is 0: the run loop's handlers outside IT blocks pass both
// as constants, so that the switch folds away.
[[gnu::always_inline]] inline void Cpu::executeSimple(const Op& op, unsigned kind, bool outsideIt) {
    uint32_t* const r = r_;
    const auto setFlags = [&] { return op.s == 1 || (op.s == kSetsOutsideIt && outsideIt); };
    switch (kind) {
#define VBOARD_DP(A)                                                                             \
    case DpImmFirst + unsigned{A}: {                                                             \
        uint32_t c = op.amt != 2 ? op.amt : f_.c, v = f_.v;                                      \
        const uint32_t res = alu<A>(r[op.rn], op.imm, f_.c, c, v);                               \
        dpDone<A>(op, res, c, v, outsideIt);                                                     \
        return;                                                                                  \
    }                                                                                            \
    case DpRegFirst + unsigned{A}: {                                                             \
        uint32_t c = f_.c, v = f_.v;                                                             \
        const uint32_t b =                                                                       \
            (op.amt == 0 && op.sh == LSL) ? r[op.rm] : shiftC(r[op.rm], op.sh, op.amt, f_.c, c); \
        const uint32_t res = alu<A>(r[op.rn], b, f_.c, c, v);                                    \
        dpDone<A>(op, res, c, v, outsideIt);                                                     \
        return;                                                                                  \
    }
        // In the immediate form op.amt is the carry out of the constant, 0 or 1, with 2 for "carry
        // unchanged". The register form skips shiftC() for a plain register, which leaves the
        // carry alone too. c and v start from the current flags, so what an operation does not
        // compute is written back as it was.
        VBOARD_DP(AND) VBOARD_DP(BIC) VBOARD_DP(ORR) VBOARD_DP(ORN) VBOARD_DP(EOR) VBOARD_DP(ADD)
        VBOARD_DP(ADC) VBOARD_DP(SBC) VBOARD_DP(SUB) VBOARD_DP(RSB) VBOARD_DP(MOV) VBOARD_DP(MVN)
        VBOARD_DP(TST) VBOARD_DP(TEQ) VBOARD_DP(CMP) VBOARD_DP(CMN)
#undef VBOARD_DP
        case DpMovReg: r[op.rd] = r[op.rm]; return;
        // The PC is rounded down to a word first: at pc 0x102, r[15] is 0x106 and the base is
        // 0x104. The caller must have set r[15].
        case Adr: r[op.rd] = (r[15] & ~3U) + op.imm; return;
        case MovT: r[op.rd] = (r[op.rd] & 0xFFFF) | (op.imm << 16); return;
        // Only N and Z follow the product; C and V stay as they were.
        case Mul: {
            const uint32_t res = r[op.rn] * r[op.rm];
            r[op.rd] = res;
            if (setFlags()) {
                f_.n = res >> 31;
                f_.z = res == 0;
            }
            return;
        }
        // The product and the sum wrap modulo 2^32, so the same code serves signed and unsigned
        // operands.
        case Mla: r[op.rd] = r[op.rn] * r[op.rm] + r[op.ra]; return;
        case Mls: r[op.rd] = r[op.ra] - r[op.rn] * r[op.rm]; return;
        case Ssat: case Usat: {
            uint32_t unused;
            // The operand is signed for both kinds, so Usat turns a negative value into 0.
            // Sixty-four bits hold the limits of each width, 32 included, without overflow.
            const auto v = static_cast<int64_t>(static_cast<int32_t>(shiftC(r[op.rn], op.sh, op.amt, 0, unused)));
            int64_t lo, hi;
            if (kind == Ssat) {
                // For imm 8 the range is -128..127: an input of 200 gives 127 and sets q_.
                hi = (int64_t{1} << (op.imm - 1)) - 1;
                lo = -(int64_t{1} << (op.imm - 1));
            } else {
                hi = (int64_t{1} << op.imm) - 1;
                lo = 0;
            }
            int64_t res = v;
            if (v > hi) res = hi;
            if (v < lo) res = lo;
            // q_ is sticky: it is set on saturation and not cleared by a later result that fits.
            if (res != v) q_ = 1;
            r[op.rd] = static_cast<uint32_t>(res);
            return;
        }
        case Sbfx: case Ubfx: {
            const uint32_t v = r[op.rn] >> op.amt;
            // op.imm is the field's width here. A shift by 32 is undefined in C++, so the full
            // width has its own mask.
            const uint32_t mask = op.imm >= 32 ? 0xFFFFFFFFU : (1U << op.imm) - 1;
            uint32_t res = v & mask;
            // With amt 4 and width 8, 0xF80 gives the field 0xF8; its top bit is set, so Sbfx
            // fills the rest and yields 0xFFFFFFF8, while Ubfx leaves 0xF8.
            if (kind == Sbfx && op.imm < 32 && ((res >> (op.imm - 1)) & 1)) res |= ~mask;
            r[op.rd] = res;
            return;
        }
        case Bfi: case Bfc: {
            // Here op.imm is the field's highest bit, not its width: amt 4 and imm 11 make a width
            // of 8 and the mask 0xFF0. Bits of rd outside the mask survive.
            const unsigned width = op.imm - op.amt + 1;
            const uint32_t mask = (width >= 32 ? 0xFFFFFFFFU : (1U << width) - 1) << op.amt;
            const uint32_t src = kind == Bfi ? (r[op.rn] << op.amt) : 0;
            r[op.rd] = (r[op.rd] & ~mask) | (src & mask);
            return;
        }
        // __builtin_clz is undefined for 0, hence the separate answer of 32.
        case Clz: r[op.rd] = r[op.rm] ? static_cast<uint32_t>(__builtin_clz(r[op.rm])) : 32; return;
        case Rbit: {
            uint32_t v = r[op.rm], res = 0;
            for (int i = 0; i < 32; ++i, v >>= 1) res = (res << 1) | (v & 1);
            r[op.rd] = res;
            return;
        }
        case Rev: r[op.rd] = __builtin_bswap32(r[op.rm]); return;
        case Rev16: {
            const uint32_t v = r[op.rm];
            // The bytes swap within each halfword: 0x11223344 becomes 0x22114433.
            r[op.rd] = ((v & 0x00FF00FFU) << 8) | ((v >> 8) & 0x00FF00FFU);
            return;
        }
        case Revsh: {
            const uint32_t v = r[op.rm];
            // Only the low halfword counts, swapped and then sign-extended: 0x0080 becomes 0x8000
            // and then 0xFFFF8000.
            r[op.rd] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF))));
            return;
        }
        case Extend: {
            const unsigned a = op.amt;
            // A rotate right by a; 0 is kept apart because the left shift would then be by 32,
            // which is undefined.
            const uint32_t v = a ? (r[op.rm] >> a) | (r[op.rm] << (32 - a)) : r[op.rm];
            switch (op.x) {
                case 0: r[op.rd] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v))); break;
                case 1: r[op.rd] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); break;
                case 2: r[op.rd] = v & 0xFF; break;
                default: r[op.rd] = v & 0xFFFF; break;
            }
            return;
        }
        // Callers may pass only kinds from SimpleFirst on; any other kind is undefined behaviour,
        // not a fault.
        default: __builtin_unreachable();
    }
}

// The caller clears extra_ and tests the IT condition beforehand. Afterwards next_ holds the
// following address and extra_ the cycles on top of op.cycles. On Faulted or Stop the run loop
// neither counts the instruction nor moves on to next_.
[[gnu::always_inline]] inline Cpu::Exec Cpu::execute(const Op& op, uint32_t pc) {
    uint32_t* const r = r_;
    r[15] = pc + 4;
    next_ = pc + op.len;
    const auto setFlags = [&] { return op.s == 1 || (op.s == kSetsOutsideIt && it_ == 0); };
    switch (op.kind) {
        case SimpleFirst ... DpMovReg:
            executeSimple(op, op.kind, it_ == 0);
            return Exec::Next;
        // The forms that may read or write the PC, and shifts by register. DpRsr keeps its operand
        // in rn and the shift amount in rm, so it has no first operand and a is 0.
        case DpImm: case DpReg: case DpRsr: {
            uint32_t b, carry = f_.c;
            if (op.kind == DpImm) {
                b = op.imm;
                if (op.amt != 2) carry = op.amt;
            } else if (op.kind == DpReg) {
                b = shiftC(r[op.rm], op.sh, op.amt, f_.c, carry);
            } else {
                b = shiftC(r[op.rn], op.sh, r[op.rm] & 0xFF, f_.c, carry);
                // A rotate by a register amount of 0 must leave the carry as it was, whatever
                // shiftC() put there.
                if (op.sh == ROR && (r[op.rm] & 0xFF) == 0) carry = f_.c;
            }
            const uint32_t a = op.kind == DpRsr ? 0 : r[op.rn];
            uint32_t res, c = carry, v = f_.v;
            bool write = true;
            switch (op.x) {
                case AND: res = a & b; break;
                case BIC: res = a & ~b; break;
                case ORR: res = a | b; break;
                case ORN: res = a | ~b; break;
                case EOR: res = a ^ b; break;
                case ADD: res = addWithCarry(a, b, 0, c, v); break;
                case ADC: res = addWithCarry(a, b, f_.c, c, v); break;
                case SBC: res = addWithCarry(a, ~b, f_.c, c, v); break;
                // a - b is a + ~b + 1, so the carry means "no borrow": 5 - 3 gives 2 with C set, 3
                // - 5 leaves C clear.
                case SUB: res = addWithCarry(a, ~b, 1, c, v); break;
                case RSB: res = addWithCarry(~a, b, 1, c, v); break;
                case MOV: res = b; break;
                case MVN: res = ~b; break;
                case TST: res = a & b; write = false; break;
                case TEQ: res = a ^ b; write = false; break;
                case CMP: res = addWithCarry(a, ~b, 1, c, v); write = false; break;
                default: res = addWithCarry(a, b, 0, c, v); write = false; break;  // CMN
            }
            if (write) {
                // A write to the PC returns here, before the flags are touched.
                if (op.rd == 15) return aluWritePc(res);
                r[op.rd] = res;
            }
            if (!write || setFlags()) setResultFlags(res, c, v);
            return Exec::Next;
        }
        case Umull: case Umlal: case Smull: case Smlal: {
            uint64_t res = (op.kind == Umull || op.kind == Umlal)
                               ? uint64_t{r[op.rn]} * r[op.rm]
                               : static_cast<uint64_t>(int64_t{static_cast<int32_t>(r[op.rn])} *
                                                       static_cast<int32_t>(r[op.rm]));
            const bool accumulate = op.kind == Umlal || op.kind == Smlal;
            // The timing depends on the multiplier's magnitude, so a negative signed one is
            // negated, in unsigned arithmetic where 0x80000000 stays defined. It is read before
            // the result is written, since rd or ra may be the same register as rm.
            const uint32_t multiplier = (op.kind == Smull || op.kind == Smlal) && static_cast<int32_t>(r[op.rm]) < 0
                                            ? -r[op.rm]
                                            : r[op.rm];
            extra_ += timing::longMultiply(multiplier, accumulate);
            // ra:rd is the 64-bit accumulator, ra the high word. The sum wraps modulo 2^64, which
            // suits both signednesses.
            if (accumulate) res += (uint64_t{r[op.ra]} << 32) | r[op.rd];
            r[op.rd] = static_cast<uint32_t>(res);
            r[op.ra] = static_cast<uint32_t>(res >> 32);
            return Exec::Next;
        }
        case Udiv: case Sdiv: {
            const uint32_t d = r[op.rm];
            if (op.kind == Udiv)
                extra_ += timing::divide(r[op.rn], d);
            else
                extra_ += timing::divide(static_cast<int32_t>(r[op.rn]) < 0 ? -r[op.rn] : r[op.rn],
                                         static_cast<int32_t>(d) < 0 ? -d : d);
            if (d == 0) {
                // With the trap enabled rd keeps its old value and the fault is taken; otherwise
                // dividing by zero yields 0.
                if (scb_.ccr() & kCcrDiv0Trp) {
                    takeFault(FaultKind::DivideByZero, pc);
                    return Exec::Faulted;
                }
                r[op.rd] = 0;
            } else if (op.kind == Udiv) {
                r[op.rd] = r[op.rn] / d;
            } else {
                const auto nn = static_cast<int32_t>(r[op.rn]), dd = static_cast<int32_t>(d);
                // INT32_MIN / -1 overflows, which is undefined in C++ and traps on some hosts. The
                // wrapped quotient equals the dividend, 0x80000000.
                r[op.rd] = (nn == INT32_MIN && dd == -1) ? r[op.rn] : static_cast<uint32_t>(nn / dd);
            }
            return Exec::Next;
        }
        case B:
            // Condition 14 is "always" and skips the flag test. The sum wraps, so an imm of
            // 0xFFFFFFFC branches back to pc itself.
            if (op.x == 14 || condition(op.x)) branchTo(pc + 4 + op.imm);
            return Exec::Next;
        case Bl:
            // The link must be taken before branchTo() overwrites next_. Bit 0 is set so that a
            // return through bxWritePc() stays in Thumb state: a 4-byte Bl at 0x100 leaves 0x105.
            r[14] = next_ | 1U;
            branchTo(pc + 4 + op.imm);
            if (calls_) [[unlikely]] calls_->call(pc, next_, r[14], r[13]);
            return Exec::Next;
        case Bx: return bxWritePc(r[op.rm]);
        case Blx: {
            // The target is read before r14 is written, since rm may be r14 itself.
            const uint32_t target = r[op.rm];
            r[14] = next_ | 1U;
            const Exec e = bxWritePc(target);
            if (calls_) [[unlikely]] calls_->call(pc, target, r[14], r[13]);
            return e;
        }
        case Cbz:
            // op.x tells the two forms apart: 0 branches when rn is zero, anything else when it is
            // not.
            if ((r[op.rn] != 0) == (op.x != 0)) branchTo(pc + 4 + op.imm);
            return Exec::Next;
        case Tbb: case Tbh: {
            const uint32_t base = r[op.rn];
            uint32_t v;
            // The table holds distances in halfwords, as bytes or as halfwords: an entry of 3 goes
            // to pc + 4 + 6.
            if (op.kind == Tbb ? !load(base + r[op.rm], 1, v) : !load(base + 2 * r[op.rm], 2, v)) return Exec::Faulted;
            branchTo(pc + 4 + 2 * v);
            return Exec::Next;
        }
        case LdrImm: case StrImm: case LdrReg: case StrReg: case LdrWord: case StrWord: case LdrLit: case LdrByte:
        case StrByte: {
            const unsigned size = kSizeBytes[op.x];
            const uint32_t base = op.rn == 15 ? ((pc + 4) & ~3U) : r[op.rn];
            const bool loads = op.kind != StrImm && op.kind != StrReg && op.kind != StrWord && op.kind != StrByte;
            uint32_t offAddr, addr;
            bool wback = false, unpriv = false;
            if (op.kind != LdrReg && op.kind != StrReg) {
                offAddr = base + op.imm;
                // Bit 0 of op.sh applies the offset before the access, bit 1 writes it back, bit 2
                // makes the access unprivileged. With only bit 1 set and imm 4, a base of
                // 0x20000000 is accessed as it is and rn becomes 0x20000004.
                addr = (op.sh & 1) ? offAddr : base;
                wback = op.sh & 2;
                unpriv = op.sh & 4;
            } else {
                addr = offAddr = base + (r[op.rm] << op.amt);
            }
            // Unaligned accesses go ahead unless CCR asks for a trap; a byte cannot be unaligned.
            if (size > 1 && (addr & (size - 1)) && (scb_.ccr() & kCcrUnalignTrp)) {
                takeFault(FaultKind::Unaligned, pc);
                return Exec::Faulted;
            }
            if (loads) {
                uint32_t v;
                if (!load(addr, size, v, unpriv)) return Exec::Faulted;
                v = widenLoaded(v, op.x);
                // Write-back waits until the load has succeeded, so a fault leaves the base
                // intact. It comes before the write of rd, so that the loaded value wins if both
                // are one register.
                if (wback) r[op.rn] = offAddr;
                if (op.rd == 15) return bxWritePc(v);
                r[op.rd] = v;
            } else {
                // rd is read before the write-back: storing the base register itself stores its
                // old value.
                if (!store(addr, size, r[op.rd], unpriv)) return Exec::Faulted;
                if (wback) r[op.rn] = offAddr;
            }
            return Exec::Next;
        }
        case Ldrd: case Strd: {
            const uint32_t base = op.rn == 15 ? ((pc + 4) & ~3U) : r[op.rn];
            const uint32_t offAddr = base + op.imm;
            const uint32_t addr = (op.sh & 1) ? offAddr : base;
            // Pairs need word alignment whatever CCR says, unlike the single accesses above.
            if (addr & 3) {
                takeFault(FaultKind::Unaligned, pc);
                return Exec::Faulted;
            }
            if (op.kind == Ldrd) {
                uint32_t a, b;
                // Both words are read before any register changes, so a fault on the second leaves
                // rd, ra and the base as they were, and rd may be the base.
                if (!load(addr, 4, a) || !load(addr + 4, 4, b)) return Exec::Faulted;
                if (op.sh & 2) r[op.rn] = offAddr;
                r[op.rd] = a;
                r[op.ra] = b;
            } else {
                if (!store(addr, 4, r[op.rd]) || !store(addr + 4, 4, r[op.ra])) return Exec::Faulted;
                if (op.sh & 2) r[op.rn] = offAddr;
            }
            return Exec::Next;
        }
        case Ldrex: case Strex: {
            const unsigned size = kSizeBytes[op.x];
            const uint32_t addr = r[op.rn] + op.imm;
            if (addr & (size - 1)) {
                takeFault(FaultKind::Unaligned, pc);
                return Exec::Faulted;
            }
            if (op.kind == Ldrex) {
                uint32_t v;
                if (!load(addr, size, v)) return Exec::Faulted;
                r[op.rd] = v;
                // The exclusive monitor is this one flag, with no address kept. Strex reports in
                // ra, 0 for stored and 1 for not stored, and a successful one uses the flag up.
                exclusive_ = true;
            } else if (exclusive_) {
                if (!store(addr, size, r[op.rd])) return Exec::Faulted;
                exclusive_ = false;
                r[op.ra] = 0;
            } else {
                r[op.ra] = 1;
            }
            return Exec::Next;
        }
        case Clrex: exclusive_ = false; return Exec::Next;
        case Ldm: case Stm: {
            const uint32_t list = op.imm;
            const uint32_t count = op.cycles - 1U;  // the base cost is 1 + N (see baseCycles)
            const uint32_t base = r[op.rn];
            // With op.x set the block lies below the base, yet is still walked upwards: three
            // registers from 0x20001000 start at 0x20000FF4, which is also the value written back.
            uint32_t addr = op.x ? base - 4 * count : base;
            if (addr & 3) {
                takeFault(FaultKind::Unaligned, pc);
                return Exec::Faulted;
            }
            const uint32_t after = op.x ? base - 4 * count : base + 4 * count;
            // The registers of the list in ascending order, a set bit at a time.
            if (op.kind == Ldm) {
                uint32_t vals[16];
                for (uint32_t l = list; l; l &= l - 1) {
                    // The words are collected in vals first, so a fault midway leaves all
                    // registers unchanged.
                    if (!load(addr, 4, vals[__builtin_ctz(l)])) return Exec::Faulted;
                    addr += 4;
                }
                // If the base is in the list, its loaded value stands and the write-back is
                // dropped.
                if (op.amt && !((list >> op.rn) & 1)) r[op.rn] = after;
                for (uint32_t l = list & 0x7FFF; l; l &= l - 1) r[__builtin_ctz(l)] = vals[__builtin_ctz(l)];
                // The PC comes last, when r13 has its final value: bxWritePc() passes that on to
                // the call tracking, and may begin an exception return.
                if (list & 0x8000) return bxWritePc(vals[15]);
            } else {
                for (uint32_t l = list; l; l &= l - 1) {
                    // The base is written back only after the loop, so a base in the list is
                    // stored with its old value.
                    if (!store(addr, 4, r[__builtin_ctz(l)])) return Exec::Faulted;
                    addr += 4;
                }
                if (op.amt) r[op.rn] = after;
            }
            return Exec::Next;
        }
        case Mrs: {
            const unsigned sysm = op.imm;
            uint32_t v = 0;
            if (sysm < 8) {
                // Below 8, bit 0 of SYSm adds the exception number and a clear bit 2 the flags: 3
                // reads both, 5 the exception number alone. A number without a branch here reads
                // as 0.
                if (sysm & 1) v |= ipsr_;
                if (!(sysm & 4)) v |= apsr();
            } else if (sysm == 8) {
                // r[13] holds the stack pointer in use and otherSp_ the other one; SPSEL tells
                // which is the main stack (8) and which the process stack (9).
                v = (control_ & kControlSpsel) ? otherSp_ : r[13];
            } else if (sysm == 9) {
                v = (control_ & kControlSpsel) ? r[13] : otherSp_;
            } else if (sysm == 16) {
                v = primask_;
            } else if (sysm == 17 || sysm == 18) {
                v = basepri_;
            } else if (sysm == 19) {
                v = faultmask_;
            } else if (sysm == 20) {
                v = control_;
            }
            r[op.rd] = v;
            return Exec::Next;
        }
        case Msr: {
            const unsigned sysm = op.imm;
            const uint32_t v = r[op.rn];
            if (sysm < 8) {
                // The flags are written only through the APSR views (SYSm<2> clear); IPSR
                // and EPSR ignore writes.
                if (sysm < 4 && (op.amt & 2)) setApsr(v);
                return Exec::Next;
            }
            // Unprivileged writes to these registers are ignored without a fault.
            if (!privileged()) return Exec::Next;
            switch (sysm) {
                case 8: if (control_ & kControlSpsel) otherSp_ = v & ~3U; else r[13] = v & ~3U; break;
                case 9: if (control_ & kControlSpsel) r[13] = v & ~3U; else otherSp_ = v & ~3U; break;
                case 16: primask_ = v & 1; break;
                case 17: basepri_ = v & exc::kImplementedBits; break;
                case 18:
                    // This form can only tighten the mask: with basepri_ at 0x40, a masked value
                    // of 0x20 is taken, but 0x60 or 0 is not. A basepri_ of 0 means no masking, so
                    // any nonzero value is taken then.
                    if ((v & exc::kImplementedBits) && (basepri_ == 0 || (v & exc::kImplementedBits) < basepri_))
                        basepri_ = v & exc::kImplementedBits;
                    break;
                case 19: if (executionPriority() > -1) faultmask_ = v & 1; break;
                case 20:
                    // The stack can be switched in thread mode only. The next line takes just bit
                    // 0 from v and keeps SPSEL as control_ has it, so a handler's attempt to
                    // change SPSEL has no effect.
                    if (ipsr_ == 0) switchStack(v & kControlSpsel);
                    control_ = (control_ & kControlSpsel) | (v & 1);
                    break;
                default: break;
            }
            // A new epoch makes the run loop look again at pending exceptions, which a changed
            // mask may now let in, and keeps the spin check from treating the next visit to a
            // block as a repeat.
            ++epoch_;
            return Exec::Next;
        }
        case Cps:
            if (privileged()) {
                if (op.imm & 1) primask_ = op.x;
                // Setting FAULTMASK needs a priority above -1; clearing it is allowed at any
                // priority.
                if ((op.imm & 2) && (!op.x || executionPriority() > -1)) faultmask_ = op.x;
                ++epoch_;
            }
            return Exec::Next;
        // The state starts with the next instruction: the run loop tests its top four bits as the
        // condition and does not advance it for the IT itself.
        case It: it_ = static_cast<uint8_t>(op.imm); return Exec::Next;
        case Nop: case Yield: case Barrier: case Isb: return Exec::Next;
        // The event stays latched until a Wfe consumes it, which then goes on without sleeping.
        case Sev: event_ = true; return Exec::Next;
        // Sleeping and SVC entry are left to the run loop, which first moves pc_ past the
        // instruction and counts it, so execution resumes after it.
        case Wfi: return Exec::Sleep;
        case Wfe: return Exec::WaitEvent;
        case Svc: return Exec::Svc;
        case Bkpt:
            // A semihosting call that the handler accepts counts as an ordinary instruction. If
            // there is no handler or it declines, the breakpoint goes to the debugger, and without
            // one it becomes a fault.
            if (op.imm == 0xAB && semihost && semihost(*this)) return Exec::Next;
            if (debugger_) {
                stop(StopReason::Breakpoint);
                return Exec::Stop;
            }
            takeFault(FaultKind::Breakpoint, pc);
            return Exec::Faulted;
        case Coprocessor: takeFault(FaultKind::NoCoprocessor, pc); return Exec::Faulted;
        // Undefined and any kind without a case above end up here.
        default: takeFault(FaultKind::UndefinedInstruction, pc); return Exec::Faulted;
    }
}

}  // namespace vboard
