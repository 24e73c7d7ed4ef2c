// The block translator: Thumb ops, as decoded, into x86-64 with the core's state in
// memory. rbx holds the register file's address (the rest of the core's state is at
// fixed offsets from it), r12 the cycle count, r13 RAM's host address.
#include "core/BlockJit.h"

#include <deque>
#include <functional>

#include "core/Cpu.h"
#include "core/CpuExecute.h"
#include "core/CpuTiming.h"
#include "core/ThumbOps.h"
#include "core/ThumbOpsBuild.h"

#if defined(__x86_64__) && __has_include(<xbyak/xbyak.h>)
// The emitted code takes arguments in rdi and rsi and passes them to its helpers the same way, so
// besides an x86-64 host with Xbyak it relies on the System V calling convention.
#define VBOARD_JIT 1
#include <xbyak/xbyak.h>
#else
#define VBOARD_JIT 0
#endif

namespace vboard {

#if VBOARD_JIT

namespace {

using namespace Xbyak::util;
using Op = Cpu::Op;

constexpr size_t kCodeBytes = size_t{8} << 20;
// translate() asks for this much free space before it starts, because nothing checks the buffer
// while a block is being emitted. Raising kMaxOps, or emitting more code per instruction, has to
// keep the largest block with its tails below this figure.
constexpr size_t kBlockRoom = size_t{64} << 10;  // more than any block's code
// Tested between groups, not between single instructions: an IT instruction accepted as the 64th
// brings up to four more with it, so a block can hold 68.
constexpr unsigned kMaxOps = 64;

bool isLoad(unsigned k) {
    return k == ops::LdrImm || k == ops::LdrReg || k == ops::LdrWord || k == ops::LdrLit || k == ops::LdrByte;
}
bool isSingle(unsigned k) {
    return isLoad(k) || k == ops::StrImm || k == ops::StrReg || k == ops::StrWord || k == ops::StrByte;
}

// A literal's address: PC-relative loads read a fixed place.
uint32_t literalAddress(const Op& o, uint32_t pc) { return ((pc + 4) & ~3U) + o.imm; }
bool inFlash(uint32_t addr, unsigned size) { return memmap::inFlash(addr, size) || memmap::inAlias(addr, size); }

// Registers only, at a cost that depends on the operands: the interpreter's own
// execute() runs them, called from the block. A divide by zero, which can trap, leaves.
bool byInterpreter(const Op& o) {
    switch (o.kind) {
        // With rd 15 the result would be a jump, which the emitted call has no way to follow, so
        // such an instruction ends the block before it.
        case ops::DpRsr: return o.rd != 15;
        case ops::Udiv: case ops::Sdiv: case ops::Umull: case ops::Smull: case ops::Umlal: case ops::Smlal:
        case ops::Ssat: case ops::Usat: case ops::Rbit: case ops::Rev16: case ops::Revsh:
            return true;
        default: return false;
    }
}
constexpr unsigned kMostExtra = 12;  // the longest divide

// Whether a register-only kind below DpImmFirst names the PC as a register it reads or
// writes (UNPREDICTABLE for them all): the interpreter's own.
bool namesPc(const Op& o) {
    switch (o.kind) {
        case ops::MovT: case ops::Bfc: return o.rd == 15;
        case ops::Mul: return o.rd == 15 || o.rn == 15 || o.rm == 15;
        case ops::Mla: case ops::Mls: return o.rd == 15 || o.rn == 15 || o.rm == 15 || o.ra == 15;
        case ops::Sbfx: case ops::Ubfx: case ops::Bfi: return o.rd == 15 || o.rn == 15;
        case ops::Clz: case ops::Rev: case ops::Extend: return o.rd == 15 || o.rm == 15;
        default: return false;
    }
}

// Registers only at their base cost, inside an IT block as outside.
bool translatesSimple(const Op& o) {
    const unsigned k = o.kind;
    if (namesPc(o)) return false;
    if (k >= ops::DpImmFirst && k < ops::DpRegFirst) return true;
    // A register operand is taken unshifted or shifted by 1 to 31. The host masks a 32-bit shift
    // count to five bits, so a shift by 32 would come out as no shift at all; that amount and
    // shift kinds above ROR stay with the interpreter.
    if (k >= ops::DpRegFirst && k < ops::DpMovReg)
        return (o.sh == ops::LSL && o.amt == 0) || (o.sh <= ops::ROR && o.amt >= 1 && o.amt <= 31);
    switch (k) {
        case ops::DpMovReg: case ops::Adr: case ops::MovT: case ops::Mul: case ops::Mla: case ops::Mls:
        case ops::Extend: case ops::Rev: case ops::Ubfx: case ops::Sbfx: case ops::Bfi: case ops::Bfc:
        case ops::Clz:
            return true;
        default: return false;
    }
}

// The IT state after one instruction of the block (ITAdvance).
constexpr uint8_t itAdvance(uint8_t it) {
    // The top four bits are the current condition, and the shift moves the next mask bit into the
    // lowest of them. State 0x06 (condition 0) becomes 0x0C (condition 0 again), then 0x18
    // (condition 1), then 0 because the low three bits are clear: three instructions, the last on
    // the opposite condition.
    return (it & 7) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

// What the translation does: every instruction until the first it cannot, or its branch.
bool translates(const Op& o, uint32_t pc) {
    const unsigned k = o.kind;
    if (translatesSimple(o) || byInterpreter(o)) return true;
    switch (k) {
        case ops::LdrWord: case ops::StrWord: case ops::LdrByte: case ops::StrByte:
        case ops::B: case ops::Cbz: case ops::Bl:
            return true;
        case ops::LdrLit: return (literalAddress(o, pc) & 3) == 0 && inFlash(literalAddress(o, pc), 4);
        case ops::LdrImm:
            // With the PC as base the address is known while translating, so alignment and range
            // are settled here. The emitted load then has no run-time check and no exit, and would
            // read outside the flash image if this test were loosened.
            if (o.rn == 15) {
                const unsigned size = kSizeBytes[o.x];
                const uint32_t a = literalAddress(o, pc);
                return o.rd != 15 && (o.sh & ops::build::kIndex) && (a & (size - 1)) == 0 && inFlash(a, size);
            }
            return o.rd != 15;
        case ops::StrImm: return o.rn != 15 && o.rd != 15;
        case ops::LdrReg: case ops::StrReg: return o.rn != 15 && o.rm != 15 && o.rd != 15;
        case ops::Ldm: return o.rn != 15;
        // A store list naming the PC (bit 15) is refused, since the register file is copied as it
        // stands and the block keeps no current PC in it.
        case ops::Stm: return o.rn != 15 && !(o.imm & 0x8000);
        case ops::Ldrd: case ops::Strd: return o.rn != 15;
        case ops::Bx: case ops::Blx: return o.rm != 15;
        // Accepted here on its own; translate() then looks at the instructions it governs and
        // drops the whole group if one of them does not qualify.
        case ops::It: return true;
        default: return false;
    }
}

// These leave through chain(), so nothing may follow them in a block. An LDM counts when its list
// includes the PC.
bool endsBlock(const Op& o) {
    return o.kind == ops::B || o.kind == ops::Cbz || o.kind == ops::Bl || o.kind == ops::Bx || o.kind == ops::Blx ||
           (o.kind == ops::Ldm && (o.imm & 0x8000));
}

}  // namespace

struct BlockJit::Emitter : Xbyak::CodeGenerator {
    // The exits sit after the block's body, often further than a short jump's 127 bytes, and a
    // forward jump's distance is unknown when it is emitted. Near jumps by default give them room.
    Emitter() : CodeGenerator(kCodeBytes) { setDefaultJmpNEAR(true); }
};

bool BlockJit::available() { return true; }

// One slot per halfword of flash, because a Thumb instruction can start at any even address.
constexpr size_t kSlots = memmap::kFlashSize / 2;

// The zeroed table is the valid empty state: a null code pointer is what chain() tests for a head
// without a translation. The shared entry is emitted at once, so enter_ is usable before the first
// block exists.
BlockJit::BlockJit(Cpu& cpu)
    : cpu_(cpu),
      slots_(static_cast<Slot*>(std::calloc(kSlots, sizeof(Slot))), std::free),
      emit_(std::make_unique<Emitter>()) {
    if (!slots_) throw std::bad_alloc();
    emitEntry();
}

BlockJit::~BlockJit() = default;

void BlockJit::clear() {
    // The slots go first because their code pointers lead into the buffer that is about to be
    // reused. The entry stub lives in that buffer too and has to be emitted again. No translated
    // code may be on the call stack at this point.
    std::memset(slots_.get(), 0, kSlots * sizeof(Slot));
    emit_->reset();
    emitEntry();
}

// The way in from the run loop, shared by every block: the registers the blocks keep
// their state in (see above), then the block.
void BlockJit::emitEntry() {
    // Called as a function with the register file's address in rdi and the block's code in rsi.
    // The five pushed registers are popped in reverse by leave(), in whichever block finally
    // exits, so both lists must change together.
    Emitter& a = *emit_;
    enter_ = a.getCurr<decltype(enter_)>();
    a.push(rbx);
    a.push(r12);
    a.push(r13);
    a.push(r14);
    a.push(r15);
    a.mov(rbx, rdi);
    a.mov(r12, qword[rbx + static_cast<int32_t>(reinterpret_cast<const char*>(&cpu_.cycle_) -
                                                reinterpret_cast<const char*>(cpu_.r_))]);
    // RAM's host address is written into the code as a constant, as flash's is in the blocks.
    // Neither buffer may move while translated code exists without a clear().
    a.mov(r13, reinterpret_cast<uint64_t>(cpu_.ram_.get()));
    // A jump, not a call: the block's own ret goes straight back to the caller of the entry, with
    // the result in rax.
    a.jmp(rsi);
}

void BlockJit::translate(uint32_t headPc) {
    // A full buffer drops every translation at once instead of evicting single blocks. This has to
    // come before the mark below, which clear() would wipe.
    if (emit_->getSize() + kBlockRoom > kCodeBytes) clear();
    // Set before the scan, so that a head whose first instruction cannot be translated keeps the
    // mark when the function returns early.
    slot(headPc).visits = kNever;

    // The block: what it translates, its bound and its waits.
    std::vector<uint32_t> pcs;
    // Together these are an upper estimate of the block's time: bound in fixed cycles, waits in
    // multiples of the flash latency, which is read only at run time. The estimate is generous,
    // since kRefill is added for each instruction though only taken branches pay it.
    uint32_t bound = 0, waits = 0;
    const auto opAt = [&](uint32_t pc) -> const Op* {
        // An address below flash wraps to a large unsigned offset, so the single comparison
        // rejects both sides. The shift turns the byte offset into a halfword index.
        return pc - memmap::kFlashBase < memmap::kFlashSize ? &cpu_.flashOps_[(pc - memmap::kFlashBase) >> 1] : nullptr;
    };
    for (uint32_t pc = headPc; pcs.size() < kMaxOps;) {
        const Op* o = opAt(pc);
        if (!o || o->kind == ops::None || !translates(*o, pc)) break;
        // An IT block goes whole, when all of it is registers only at their base cost.
        std::vector<uint32_t> itPcs;
        // The group is gathered apart and joins the block complete or not at all. Its instructions
        // are of the kind that emits no exits, so a block never hands over to the interpreter
        // halfway through an IT block.
        if (o->kind == ops::It) {
            uint32_t at = pc + o->len;
            for (uint8_t it = static_cast<uint8_t>(o->imm); it; it = itAdvance(it)) {
                const Op* inner = opAt(at);
                if (!inner || inner->kind == ops::None || !translatesSimple(*inner)) break;
                itPcs.push_back(at);
                at += inner->len;
            }
            // The lowest set bit of the mask tells the length: mask 0110 has one trailing zero, so
            // 4 - 1 = 3 instructions must have been gathered. Fewer means the loop above stopped
            // at one it could not take, and the block ends before the IT.
            if (itPcs.size() != 4U - static_cast<unsigned>(__builtin_ctz(o->imm & 0xF))) break;
        }
        // An ordinary instruction becomes a group of one, so the accounting below serves both
        // cases.
        itPcs.insert(itPcs.begin(), pc);
        for (const uint32_t at : itPcs) {
            const Op& op = *opAt(at);
            pcs.push_back(at);
            bound += std::max<uint32_t>(op.cycles, 1) + timing::kRefill + (byInterpreter(op) ? kMostExtra : 0);
            if (op.flags & ops::kLineEnds) ++waits;
            if (isLoad(op.kind) || op.kind == ops::Ldrd) waits += 2;
            pc = at + op.len;
        }
        if (endsBlock(*o)) break;
    }
    if (pcs.empty()) return;

    Emitter& a = *emit_;
    const auto* const base = reinterpret_cast<const char*>(cpu_.r_);
    // Core fields are addressed as signed 32-bit displacements from the register file, which keeps
    // one base register enough for all of them.
    const auto at = [&](const void* p) { return static_cast<int32_t>(static_cast<const char*>(p) - base); };
    const int32_t oCycle = at(&cpu_.cycle_), oInstr = at(&cpu_.instructions_), oMemEpoch = at(&cpu_.memEpoch_),
                  oEpoch = at(&cpu_.epoch_), oLastSingle = at(&cpu_.lastSingle_), oLastRt = at(&cpu_.lastLoadRt_),
                  oLineReady = at(&cpu_.lineReadyAt_), oLineWait = at(&cpu_.lineWait_),
                  oLatency = at(&cpu_.flashLatency_), oFetchLine = at(&cpu_.fetchLine_), oRamCode = at(&cpu_.ramCode_),
                  oIpsr = at(&cpu_.ipsr_), oCalls = at(&cpu_.calls_), oFlags = at(&cpu_.f_),
                  oExcReturned = at(&cpu_.excReturned_), oUntil = at(&cpu_.jitUntil_),
                  oBlocks = at(&cpu_.stats_.blocks);
    // The emitted moves use fixed operand widths for these fields. Changing a field's type without
    // its accesses would read or overwrite its neighbours.
    static_assert(sizeof(cpu_.lastLoadRt_) == 4 && sizeof(cpu_.fetchLine_) == 4 && sizeof(cpu_.flashLatency_) == 4 &&
                  sizeof(cpu_.ipsr_) == 4 && sizeof(cpu_.lastSingle_) == 1 && sizeof(cpu_.ramCode_) == 1);
    const auto R = [&](unsigned n) { return dword[rbx + 4 * static_cast<int>(n)]; };
    // One byte per flag, holding exactly 0 or 1. The conditions that compare two flags with each
    // other depend on that.
    const auto F = [&](unsigned i) { return byte[rbx + oFlags + static_cast<int>(i)]; };  // N Z C V
    const uint64_t flashHost = reinterpret_cast<uint64_t>(cpu_.flash_.get());

    // What the interpreter's state lacks of the translation's at a point: it is written
    // out only where the block leaves.
    struct State {
        // Counts gathered while translating, so a run of instructions costs one addition at the
        // exit instead of one per instruction. At any point the true count is the emitted state
        // plus what is pending here.
        uint32_t cycles = 0, count = 0, memEpochs = 0, epochs = 0;
        bool lastSingle = false;
        bool anySingle = false;  // lastRt is the last single load or store's
        uint32_t lastRt = 0xFF;
    } st;
    // `s` but for lastSingle_ into the core's state, the cycle count into r12.
    const auto flush = [&](const State& s) {
        // Emits the additions but leaves `s` untouched, because several exits may each write out
        // their own copy. Code that goes on after a flush must continue with an empty State, or
        // the counts are added twice.
        if (s.cycles) a.add(r12, s.cycles);
        if (s.count) a.add(qword[rbx + oInstr], s.count);
        if (s.memEpochs) a.add(qword[rbx + oMemEpoch], s.memEpochs);
        if (s.epochs) a.add(qword[rbx + oEpoch], s.epochs);
        if (s.anySingle) a.mov(dword[rbx + oLastRt], s.lastRt);
    };
    // Exits with `eax` holding the address when `dynamic`.
    const auto leave = [&](const State& s, uint32_t kind, uint32_t pc, bool dynamic) {
        // The result packs the exit kind in the upper 32 bits of rax and the address to go on from
        // in the lower 32. lastSingle_ is written here even when clear, since flush() leaves it
        // out.
        flush(s);
        a.mov(qword[rbx + oCycle], r12);
        a.mov(byte[rbx + oLastSingle], s.lastSingle ? 1 : 0);
        if (dynamic) {
            // Clears the upper half of rax, so that the kind can be merged in with an or.
            a.mov(eax, eax);
            a.mov(rdx, uint64_t{kind} << 32);
            a.or_(rax, rdx);
        } else {
            a.mov(rax, (uint64_t{kind} << 32) | pc);
        }
        a.pop(r15);
        a.pop(r14);
        a.pop(r13);
        a.pop(r12);
        a.pop(rbx);
        a.ret();
    };
    // Code after the block's own: the exits before an instruction, and slow paths.
    std::deque<Xbyak::Label> labels;
    std::vector<std::function<void()>> tails;
    // Gives a way out that happens before the instruction at `pc`: the counts are those of `s` and
    // the interpreter runs the instruction whole. The jump to it must therefore come before the
    // instruction has changed any register, flag or memory.
    const auto guard = [&](const State& s, uint32_t pc) -> Xbyak::Label& {
        Xbyak::Label& l = labels.emplace_back();
        tails.push_back([&a, &l, s, pc, &leave] {
            a.L(l);
            leave(s, Resume, pc, false);
        });
        return l;
    };
    const auto jumpIf = [&](unsigned cond, Xbyak::Label& to) {
        switch (cond) {
            case 0: a.cmp(F(1), 0); a.jne(to); break;
            case 1: a.cmp(F(1), 0); a.je(to); break;
            case 2: a.cmp(F(2), 0); a.jne(to); break;
            case 3: a.cmp(F(2), 0); a.je(to); break;
            case 4: a.cmp(F(0), 0); a.jne(to); break;
            case 5: a.cmp(F(0), 0); a.je(to); break;
            case 6: a.cmp(F(3), 0); a.jne(to); break;
            case 7: a.cmp(F(3), 0); a.je(to); break;
            // C and Z are compared as unsigned bytes: C above Z holds only for 1 against 0, which
            // is exactly C set and Z clear. The next case takes the other three combinations.
            case 8: a.mov(al, F(2)); a.cmp(al, F(1)); a.ja(to); break;   // C and not Z
            case 9: a.mov(al, F(2)); a.cmp(al, F(1)); a.jbe(to); break;
            case 10: a.mov(al, F(0)); a.cmp(al, F(3)); a.je(to); break;  // N == V
            case 11: a.mov(al, F(0)); a.cmp(al, F(3)); a.jne(to); break;
            case 12:  // not Z and N == V
                a.mov(al, F(0)); a.xor_(al, F(3)); a.or_(al, F(1)); a.jz(to); break;
            case 13: a.mov(al, F(0)); a.xor_(al, F(3)); a.or_(al, F(1)); a.jnz(to); break;
            default: a.jmp(to); break;
        }
    };
    const auto flushCycles = [&] {
        // For places where r12 itself must be exact, such as a line wait or a fork in the code.
        // Unlike flush() it empties the pending count, so an exit emitted later for a State copied
        // earlier would add those cycles a second time.
        if (st.cycles) a.add(r12, st.cycles);
        st.cycles = 0;
    };
    // The next line in flash reached straight on: what is left of its prefetch, at most
    // LATENCY; the line after it is then ready LATENCY + 1 cycles on (the run loop's
    // fetchWaitNextLine).
    const auto lineWait = [&](uint32_t next) {
        a.mov(rax, qword[rbx + oLineReady]);
        // Cleared before the subtraction because xor would destroy the borrow that the conditional
        // move tests. With the line ready at 105, r12 at 103 and a latency of 2, two cycles are
        // waited; with r12 at 110 the difference borrows and becomes 0.
        a.xor_(edx, edx);
        a.sub(rax, r12);
        a.cmovb(rax, rdx);
        a.mov(edx, dword[rbx + oLatency]);
        a.cmp(rax, rdx);
        a.cmova(rax, rdx);
        a.add(r12, rax);
        a.mov(rax, qword[rbx + oLineWait]);
        a.add(rax, r12);
        a.mov(qword[rbx + oLineReady], rax);
        a.mov(dword[rbx + oFetchLine], next / timing::kFlashLineBytes);
    };
    const auto nextLine = [&](uint32_t next) {
        flushCycles();
        lineWait(next);
    };
    const auto addLatency = [&] {
        a.mov(eax, dword[rbx + oLatency]);
        a.add(r12, rax);
    };
    // A store leaves the block while code runs from RAM: the interpreter's stores
    // invalidate what they overwrite.
    const auto storesGuard = [&](const State& before, uint32_t pc) {
        a.cmp(byte[rbx + oRamCode], 0);
        a.jne(guard(before, pc));
    };
    // The RAM offset of the address in edi into `into`, compared with the last one at
    // which `bytes` fit (above: not in RAM).
    const auto ramOffset = [&](const Xbyak::Reg32& into, uint32_t bytes) {
        // The 32-bit lea wraps for addresses below RAM, so one unsigned comparison covers both
        // ends, and it zero-extends the offset for use beside r13. For a word the last offset that
        // passes is kRamSize - 4. The caller's jump must follow directly, while the flags stand.
        a.lea(into, ptr[rdi - static_cast<int32_t>(memmap::kRamBase)]);
        a.cmp(into, memmap::kRamSize - bytes);
    };
    // A call of one of BlockJit's helpers (callee-saved rbx and r12-r15 keep the block's
    // state; the stack is 16-byte aligned after the entry's five pushes).
    const auto callOut = [&](auto* helper) {
        // Called through rax because the helper may lie out of reach of a relative call from the
        // buffer. rax, rcx, rdx, rsi, rdi and r8 to r11 are lost across it.
        a.mov(rax, reinterpret_cast<uint64_t>(helper));
        a.call(rax);
    };
    // A sized load from [p] into edx, widened as ops::Size says.
    const auto loadSized = [&](unsigned x, const Xbyak::RegExp& p) {
        switch (x) {
            case ops::Word: a.mov(edx, dword[p]); break;
            case ops::Half: a.movzx(edx, word[p]); break;
            case ops::Byte: a.movzx(edx, byte[p]); break;
            case ops::SignedHalf: a.movsx(edx, word[p]); break;
            default: a.movsx(edx, byte[p]); break;
        }
    };

    // Registers only at their base cost; flags as inside or outside an IT block.
    const auto emitSimple = [&](const Op& o, uint32_t pc, bool outsideIt) {
        const unsigned k = o.kind;
        if (k >= ops::DpImmFirst && k < ops::DpMovReg) {
            const bool imm = k < ops::DpRegFirst;
            // The immediate and register forms are laid out in the same order, so subtracting the
            // first kind of either range gives the common operation number.
            const unsigned alu = k - (imm ? ops::DpImmFirst : ops::DpRegFirst);
            const bool test = alu == ops::TST || alu == ops::TEQ || alu == ops::CMP || alu == ops::CMN;
            const bool logical = alu <= ops::EOR || alu == ops::MOV || alu == ops::MVN || alu == ops::TST ||
                                 alu == ops::TEQ;
            const bool flags = test || o.s == 1 || (o.s == ops::kSetsOutsideIt && outsideIt);
            const bool shifted = !imm && !(o.sh == ops::LSL && o.amt == 0);
            // The second operand: an immediate, or ecx.
            if (!imm) {
                a.mov(ecx, R(o.rm));
                if (shifted) {
                    switch (o.sh) {
                        case ops::LSL: a.shl(ecx, o.amt); break;
                        case ops::LSR: a.shr(ecx, o.amt); break;
                        case ops::ASR: a.sar(ecx, o.amt); break;
                        default: a.ror(ecx, o.amt); break;
                    }
                    // Taken straight after the shift, since the logical operation that follows
                    // clears the host's carry. An unshifted register leaves C as it was.
                    if (flags && logical) a.setc(F(2));  // the shifter's carry out
                }
            } else if (flags && logical && o.amt != 2) {
                // The decoder's value 2 means the immediate produces no carry of its own, and C
                // keeps its value; 0 or 1 is stored as it is.
                a.mov(F(2), o.amt);  // the expanded immediate's carry
            }
            const uint32_t v = o.imm;
            const auto second = [&](auto&& withImm, auto&& withReg) {
                if (imm)
                    withImm(v);
                else
                    withReg();
            };
            if (alu != ops::MOV && alu != ops::MVN) a.mov(eax, R(o.rn));
            switch (alu) {
                case ops::AND: case ops::TST:
                    second([&](uint32_t i) { a.and_(eax, i); }, [&] { a.and_(eax, ecx); });
                    break;
                case ops::BIC:
                    second([&](uint32_t i) { a.and_(eax, ~i); }, [&] { a.not_(ecx); a.and_(eax, ecx); });
                    break;
                case ops::ORR:
                    second([&](uint32_t i) { a.or_(eax, i); }, [&] { a.or_(eax, ecx); });
                    break;
                case ops::ORN:
                    second([&](uint32_t i) { a.or_(eax, ~i); }, [&] { a.not_(ecx); a.or_(eax, ecx); });
                    break;
                case ops::EOR: case ops::TEQ:
                    second([&](uint32_t i) { a.xor_(eax, i); }, [&] { a.xor_(eax, ecx); });
                    break;
                case ops::MOV:
                    second([&](uint32_t i) { a.mov(eax, i); }, [&] { a.mov(eax, ecx); });
                    // A host mov sets no flags, and neither does the not used for MVN, so N and Z
                    // need this extra test.
                    if (flags) a.test(eax, eax);
                    break;
                case ops::MVN:
                    second([&](uint32_t i) { a.mov(eax, ~i); }, [&] { a.mov(eax, ecx); a.not_(eax); });
                    if (flags) a.test(eax, eax);
                    break;
                case ops::ADD: case ops::CMN:
                    second([&](uint32_t i) { a.add(eax, i); }, [&] { a.add(eax, ecx); });
                    break;
                case ops::ADC:
                    // Comparing C with 1 borrows exactly when C is 0. With C = 1 the carry flag is
                    // 0, cmc makes it 1, and adc adds the one that is due. SBC below uses the same
                    // comparison without cmc, as the host subtracts a borrow where ARM adds a
                    // carry.
                    a.cmp(F(2), 1);  // CF: not C
                    a.cmc();
                    second([&](uint32_t i) { a.adc(eax, i); }, [&] { a.adc(eax, ecx); });
                    break;
                case ops::SBC:
                    a.cmp(F(2), 1);  // CF: the borrow, not C
                    second([&](uint32_t i) { a.sbb(eax, i); }, [&] { a.sbb(eax, ecx); });
                    break;
                case ops::SUB:
                    second([&](uint32_t i) { a.sub(eax, i); }, [&] { a.sub(eax, ecx); });
                    break;
                case ops::CMP:
                    second([&](uint32_t i) { a.cmp(eax, i); }, [&] { a.cmp(eax, ecx); });
                    break;
                default:  // RSB
                    // The operands are reversed, so the difference is formed in edx and then
                    // moved; mov leaves the flags of the subtraction for the code below.
                    second([&](uint32_t i) { a.mov(edx, i); }, [&] { a.mov(edx, ecx); });
                    a.sub(edx, eax);
                    a.mov(eax, edx);
                    break;
            }
            if (flags) {
                // These read the host flags of the operation just emitted, so nothing that alters
                // flags may be placed between the switch and here.
                a.sets(F(0));
                a.setz(F(1));
                // Logical operations leave V alone, and their C was settled by the shifter or the
                // immediate. For CMP of 5 with 3 the host has no borrow and C becomes 1; for 3
                // with 5 it borrows and C becomes 0.
                if (!logical) {
                    // The host's carry is ARM's for an add and its borrow for a subtract.
                    if (alu == ops::ADD || alu == ops::ADC || alu == ops::CMN)
                        a.setc(F(2));
                    else
                        a.setnc(F(2));
                    a.seto(F(3));
                }
            }
            if (!test) a.mov(R(o.rd), eax);
            return;
        }
        switch (k) {
            case ops::DpMovReg:
                a.mov(eax, R(o.rm));
                break;
            case ops::Adr: a.mov(eax, ((pc + 4) & ~3U) + o.imm); break;
            case ops::MovT:
                a.movzx(eax, word[rbx + 4 * static_cast<int>(o.rd)]);
                a.or_(eax, o.imm << 16);
                break;
            case ops::Mul:
                a.mov(eax, R(o.rn));
                a.imul(eax, R(o.rm));
                if (o.s == 1 || (o.s == ops::kSetsOutsideIt && outsideIt)) {
                    // imul leaves the sign and zero flags undefined, so they are made from the
                    // product. C and V stay unchanged.
                    a.test(eax, eax);
                    a.sets(F(0));
                    a.setz(F(1));
                }
                break;
            case ops::Mla:
                a.mov(eax, R(o.rn));
                a.imul(eax, R(o.rm));
                a.add(eax, R(o.ra));
                break;
            case ops::Mls:
                a.mov(edx, R(o.rn));
                a.imul(edx, R(o.rm));
                a.mov(eax, R(o.ra));
                a.sub(eax, edx);
                break;
            case ops::Extend:
                a.mov(eax, R(o.rm));
                if (o.amt) a.ror(eax, o.amt);
                switch (o.x) {
                    case 0: a.movsx(eax, al); break;
                    case 1: a.movsx(eax, ax); break;
                    case 2: a.movzx(eax, al); break;
                    default: a.movzx(eax, ax); break;
                }
                break;
            case ops::Rev:
                a.mov(eax, R(o.rm));
                a.bswap(eax);
                break;
            case ops::Ubfx: case ops::Sbfx: {
                a.mov(eax, R(o.rn));
                if (o.amt) a.shr(eax, o.amt);
                // o.imm is the width. A full 32 bits needs no mask, and 1U << 32 would be
                // undefined. For 0xF50 with lsb 4 and width 8 the shift and mask give 0xF5; the
                // signed form moves it up by 24 and back arithmetically to 0xFFFFFFF5.
                if (o.imm < 32) {
                    a.and_(eax, (1U << o.imm) - 1);
                    if (k == ops::Sbfx) {
                        a.shl(eax, 32 - o.imm);
                        a.sar(eax, 32 - o.imm);
                    }
                }
                break;
            }
            case ops::Bfi: case ops::Bfc: {
                // Here o.imm is the field's highest bit, not its width: lsb 8 and msb 15 give
                // width 8 and mask 0xFF00. The full-width case is separate because shifting by 32
                // is undefined.
                const unsigned width = o.imm - o.amt + 1;
                const uint32_t mask = (width >= 32 ? 0xFFFFFFFFU : (1U << width) - 1) << o.amt;
                a.mov(eax, R(o.rd));
                a.and_(eax, ~mask);
                if (k == ops::Bfi) {
                    a.mov(ecx, R(o.rn));
                    if (o.amt) a.shl(ecx, o.amt);
                    a.and_(ecx, mask);
                    a.or_(eax, ecx);
                }
                break;
            }
            default: {  // Clz
                Xbyak::Label zero;
                // bsr gives no usable index for zero and only sets the zero flag, so the answer 32
                // is loaded beforehand and kept by the jump. For 0x00010000 the index is 16 and
                // the result 31 - 16 = 15.
                a.mov(eax, 32);
                a.bsr(ecx, R(o.rm));
                a.jz(zero);
                a.mov(eax, 31);
                a.sub(eax, ecx);
                a.L(zero);
                break;
            }
        }
        a.mov(R(o.rd), eax);
    };

    const auto entry = a.getCurr<const void*>();

    // A branch by register (BX, BLX) or a POP of the PC to r9d: an exception return or
    // the Thumb bit cleared is the interpreter's.
    const auto checkTarget = [&](const State& before, uint32_t pc) {
        // Outside an exception the top nibble has no special meaning, so only the Thumb bit is
        // tested then. r9d is left intact for tell() and chain().
        Xbyak::Label thread;
        a.cmp(dword[rbx + oIpsr], 0);
        a.je(thread);
        a.mov(eax, r9d);
        a.shr(eax, 28);
        a.cmp(eax, 0xF);
        a.je(guard(before, pc));
        a.L(thread);
        a.test(r9d, 1);
        a.jz(guard(before, pc));
    };
    // The shadow call stack, when there is one, told of a call or a jump to `target`, or
    // r9d (kept) when `dynamic`, after the instruction at `pc`.
    const auto tell = [&](Tell how, uint32_t pc, bool dynamic, uint32_t target) {
        Xbyak::Label none;
        a.cmp(qword[rbx + oCalls], 0);
        a.je(none);
        a.mov(rdi, reinterpret_cast<uint64_t>(&cpu_));
        a.mov(esi, static_cast<uint32_t>(how));
        a.mov(edx, pc);
        if (dynamic) {
            // The helper may overwrite r9d, while r14 survives the call. r14 is free for this
            // because chain() loads it anew afterwards.
            a.mov(r14d, r9d);
            a.mov(ecx, r9d);
        } else {
            a.mov(ecx, target);
        }
        callOut(&BlockJit::tell);
        if (dynamic) a.mov(r9d, r14d);
        a.L(none);
    };

    // On from a branch (`kind`) to the next block's head, `target` or r9d when `dynamic`,
    // as the run loop's head check would go on to its translation: the visit written
    // down (a repeat visit in the epoch through revisit()), the fetch waited for.
    // Anything else that check does (a limit or an event due, a spin to look at, a head
    // outside flash or not translated) leaves for it, with the counts brought up to date.
    // r14d holds the target, r15 its slot.
    const auto chain = [&](const State& s, uint32_t kind, bool dynamic, uint32_t target) {
        // The pending counts are made real here, once for all ways on, because the next block
        // starts with an empty State of its own and revisit() reads the instruction count.
        flush(s);  // lastSingle_ stays clear: a branch pairs with nothing
        const State none{};
        if (!dynamic && target - memmap::kFlashBase >= memmap::kFlashSize) return leave(none, kind, target, false);
        // Three exits that tell the run loop how far the head check got. `out` leaves before the
        // visit was recorded, `resume` after the visit and the fetch wait are both done, and
        // `spin` when revisit() declined to go on. Mixing them up would count a visit or a wait
        // twice, or skip it.
        Xbyak::Label& out = labels.emplace_back();
        Xbyak::Label& resume = labels.emplace_back();
        Xbyak::Label& spin = labels.emplace_back();
        tails.push_back([&a, &leave, &out, &resume, &spin, none, kind, dynamic, target] {
            a.L(out);
            if (dynamic) a.mov(eax, r14d);
            leave(none, kind, target, dynamic);
            a.L(resume);
            if (dynamic) a.mov(eax, r14d);
            leave(none, Resume, target, dynamic);
            a.L(spin);
            if (dynamic) a.mov(eax, r14d);
            leave(none, kind == Taken ? SpinTaken : SpinStraight, target, dynamic);
        });
        Xbyak::Label fresh, visited;
        if (dynamic) a.mov(r14d, r9d);
        a.cmp(r12, qword[rbx + oUntil]);
        a.jae(out);
        if (dynamic) {
            a.lea(eax, ptr[r14 - static_cast<int32_t>(memmap::kFlashBase)]);
            a.cmp(eax, memmap::kFlashSize);
            a.jae(out);
            a.mov(rsi, reinterpret_cast<uint64_t>(cpu_.flashSeen_.data()));
            a.lea(rsi, ptr[rsi + rax * 4]);  // a word per halfword
            // eax is a byte offset, twice the slot index, so it is multiplied by half a Slot's
            // size. Offset 0x100 means slot 0x80, and likewise 8-byte entry 0x80 of flashSeen_, at
            // byte 0x400.
            a.imul(edx, eax, static_cast<int>(sizeof(Slot) / 2));
            a.mov(r15, reinterpret_cast<uint64_t>(slots_.get()));
            a.add(r15, rdx);
        } else {
            // Addresses of the table entries are fixed in the code for a known target, so
            // flashSeen_ and the slot table must stay where they are.
            a.mov(rsi, reinterpret_cast<uint64_t>(&cpu_.flashSeen_[(target - memmap::kFlashBase) >> 1]));
            a.mov(r15, reinterpret_cast<uint64_t>(&slot(target)));
        }
        // Looked up at run time instead of linking blocks directly: a target translated later is
        // picked up without patching, and a block can loop to its own head although its slot is
        // filled last.
        a.cmp(qword[r15 + offsetof(Slot, code)], 0);
        a.je(out);
        // A head last seen in an older epoch is marked and counted in line. The same epoch again
        // means no store has come between, which may be a wait loop, so revisit() decides and does
        // the marking itself.
        a.mov(rdx, qword[rbx + oEpoch]);
        a.cmp(qword[rsi], rdx);
        a.jne(fresh);
        a.mov(rdi, reinterpret_cast<uint64_t>(&cpu_));
        if (dynamic)
            a.mov(esi, r14d);
        else
            a.mov(esi, target);
        a.mov(rdx, r12);
        callOut(&BlockJit::revisit);
        a.test(al, al);
        a.jz(spin);
        a.jmp(visited);
        a.L(fresh);
        a.mov(qword[rsi], rdx);
        a.add(qword[rbx + oBlocks], 1);
        a.L(visited);
        if (kind == Taken) {
            addLatency();
            a.mov(rax, qword[rbx + oLineWait]);
            a.add(rax, r12);
            a.mov(qword[rbx + oLineReady], rax);
            if (dynamic) {
                a.mov(eax, r14d);
                // The shift stands for the division by kFlashLineBytes made for a known target
                // below, and has to agree with that constant.
                a.shr(eax, 3);
                a.mov(dword[rbx + oFetchLine], eax);
            } else {
                a.mov(dword[rbx + oFetchLine], target / timing::kFlashLineBytes);
            }
        } else if (kind == NextLine) {
            lineWait(target);
        }
        // The next block is entered only if its worst case ends before jitUntil_, as blocks do not
        // look at the limit midway. With bound 40, 3 waits and a latency of 2 it needs 46 cycles:
        // from cycle 1000 it runs with a limit of 1047, but not 1046.
        a.movzx(eax, word[r15 + offsetof(Slot, waits)]);
        a.imul(eax, dword[rbx + oLatency]);
        a.add(eax, dword[r15 + offsetof(Slot, bound)]);
        a.add(rax, r12);
        a.cmp(rax, qword[rbx + oUntil]);
        a.jae(resume);
        // A jump, so the stack stays as the entry left it however many blocks follow one another.
        a.jmp(qword[r15 + offsetof(Slot, code)]);
    };

    bool ended = false;
    uint8_t itState = 0;
    uint32_t next = headPc;
    for (const uint32_t pc : pcs) {
        const Op& o = cpu_.flashOps_[(pc - memmap::kFlashBase) >> 1];
        // The state to report if this instruction has to be left to the interpreter, copied before
        // anything of it is counted.
        const State before = st;
        const unsigned k = o.kind;
        next = pc + o.len;
        if (itState) {
            // Inside an IT block: on its condition, one cycle when skipped.
            const unsigned cond = itState >> 4;
            Xbyak::Label skip;
            // Both ways through the condition must start from the same r12. The one cycle common
            // to them is counted below; the rest of a costlier instruction is added inside the
            // part that may be skipped.
            flushCycles();
            if (cond < 14) jumpIf(cond ^ 1, skip);  // 14 and 15 hold always
            emitSimple(o, pc, false);
            if (o.cycles > 1) a.add(r12, o.cycles - 1U);
            a.L(skip);
            st.lastSingle = false;
            st.cycles += 1;
            ++st.count;
            itState = itAdvance(itState);
        } else if (k == ops::It) {
            a.mov(byte[rbx + oExcReturned], 0);  // as every instruction in the block sets it
            itState = static_cast<uint8_t>(o.imm);
            st.lastSingle = false;
            st.cycles += o.cycles;
            ++st.count;
        } else if (byInterpreter(o)) {
            if (k == ops::Udiv || k == ops::Sdiv) {
                // Tested before the call, while the interpreter can still run the divide from the
                // start and raise its trap.
                a.cmp(R(o.rm), 0);
                a.je(guard(before, pc));
            }
            // The helper works on the register file and flags in memory, which are up to date at
            // this point, but cycle_ and instructions_ are not. The address of the decoded op is
            // fixed in the code, so flashOps_ must not move.
            a.mov(rdi, reinterpret_cast<uint64_t>(&cpu_));
            a.mov(rsi, reinterpret_cast<uint64_t>(&o));
            a.mov(edx, pc);
            callOut(&BlockJit::interpret);
            // A 32-bit result leaves the upper half of rax undefined, and the addition to r12 uses
            // all of it.
            a.mov(eax, eax);
            a.add(r12, rax);
            st.lastSingle = false;
            st.cycles += o.cycles;
            ++st.count;
        } else if (k == ops::Ldrd || k == ops::Strd) {
            const bool loads = k == ops::Ldrd;
            if (!loads) storesGuard(before, pc);
            a.mov(ecx, R(o.rn));
            a.lea(esi, ptr[rcx + static_cast<int32_t>(o.imm)]);
            a.mov(edi, (o.sh & ops::build::kIndex) ? esi : ecx);
            // Word alignment is enough for the pair, but all eight bytes must lie in RAM. A pair
            // read from flash takes the exit too.
            a.test(edi, 3);
            a.jnz(guard(before, pc));
            ramOffset(eax, 8);
            a.ja(guard(before, pc));
            if (loads) {
                a.mov(edx, dword[r13 + rax]);
                a.mov(r8d, dword[r13 + rax + 4]);
                // Both words are already in host registers, so the base can be written back first;
                // a loaded register that is also the base then keeps the loaded value.
                if (o.sh & ops::build::kWriteback) a.mov(R(o.rn), esi);
                a.mov(R(o.rd), edx);
                a.mov(R(o.ra), r8d);
            } else {
                a.mov(edx, R(o.rd));
                a.mov(dword[r13 + rax], edx);
                a.mov(edx, R(o.ra));
                a.mov(dword[r13 + rax + 4], edx);
                if (o.sh & ops::build::kWriteback) a.mov(R(o.rn), esi);
                ++st.epochs;
            }
            st.lastSingle = false;
            st.cycles += o.cycles;
            ++st.count;
            ++st.memEpochs;
        } else if (isSingle(k)) {
            // A single load or store: RAM (a load also flash), aligned; the address from
            // rn and the offset into edi, the offset address (written back) into esi.
            const bool loads = isLoad(k);
            const bool reg = k == ops::LdrReg || k == ops::StrReg;
            const bool literal = k == ops::LdrLit || (k == ops::LdrImm && o.rn == 15);
            const bool wordKind = k == ops::LdrWord || k == ops::StrWord;
            const unsigned x = (k == ops::LdrByte || k == ops::StrByte) ? unsigned{ops::Byte}
                               : (wordKind || k == ops::LdrLit)          ? unsigned{ops::Word}
                                                                         : unsigned{o.x};
            const unsigned size = kSizeBytes[x];
            const bool index = reg || wordKind || (o.sh & ops::build::kIndex);
            const bool writeback = !reg && !wordKind && !literal && (o.sh & ops::build::kWriteback);
            uint32_t cost = o.cycles;
            if (literal) {
                const uint32_t addr = literalAddress(o, pc);
                // For an address in the alias the subtraction wraps to a huge offset and fails the
                // comparison, so the address itself serves as the offset.
                const uint32_t own = addr - memmap::kFlashBase;
                const uint32_t off = own <= memmap::kFlashSize - size ? own : addr;  // or the alias at 0
                a.mov(rax, flashHost + off);
                loadSized(x, Xbyak::RegExp(rax));
                a.mov(R(o.rd), edx);
                addLatency();
            } else {
                if (!loads) storesGuard(before, pc);
                a.mov(ecx, R(o.rn));
                if (reg) {
                    a.mov(esi, R(o.rm));
                    if (o.amt) a.shl(esi, o.amt);
                    a.add(esi, ecx);
                } else {
                    a.lea(esi, ptr[rcx + static_cast<int32_t>(o.imm)]);
                }
                a.mov(edi, index ? esi : ecx);
                // A byte needs no check; a halfword tests bit 0 and a word bits 0 and 1.
                // Misaligned accesses are legal for some instructions, and the interpreter sorts
                // them out.
                if (size > 1) {
                    a.test(edi, size - 1);
                    a.jnz(guard(before, pc));
                }
                ramOffset(eax, size);
                Xbyak::Label& back = labels.emplace_back();
                if (loads) {
                    Xbyak::Label& flash = labels.emplace_back();
                    // Made now and not in the tail below: guard() appends to `tails`, which must
                    // not grow while the tails are being emitted.
                    Xbyak::Label& miss = guard(before, pc);
                    a.ja(flash);
                    loadSized(x, r13 + rax);
                    a.L(back);
                    // Before the destination is written, so the loaded value wins if both are the
                    // same register.
                    if (writeback) a.mov(R(o.rn), esi);
                    a.mov(R(o.rd), edx);
                    // A table or constant in flash (either address), which waits LATENCY.
                    tails.push_back([&a, &loadSized, &addLatency, flashHost, x, size, f = &flash, b = &back, m = &miss] {
                        Xbyak::Label found;
                        a.L(*f);
                        // The address is tried against flash proper, then against the alias at 0,
                        // where it is its own offset. If neither holds, as for a peripheral, the
                        // interpreter performs the access. Nothing has been written yet, so that
                        // exit is still open.
                        a.lea(eax, ptr[rdi - static_cast<int32_t>(memmap::kFlashBase)]);
                        a.cmp(eax, memmap::kFlashSize - size);
                        a.jbe(found);
                        a.mov(eax, edi);
                        a.cmp(eax, memmap::kFlashSize - size);
                        a.ja(*m);
                        a.L(found);
                        a.mov(r8, flashHost);
                        loadSized(x, r8 + rax);
                        addLatency();
                        a.jmp(*b);
                    });
                } else {
                    a.ja(guard(before, pc));
                    // Read before the writeback below, so a store of its own base register stores
                    // the old value.
                    a.mov(edx, R(o.rd));
                    if (size == 4)
                        a.mov(dword[r13 + rax], edx);
                    else if (size == 2)
                        a.mov(word[r13 + rax], dx);
                    else
                        a.mov(byte[r13 + rax], dl);
                    if (writeback) a.mov(R(o.rn), esi);
                    a.L(back);
                }
            }
            // The pipelining of back-to-back independent single loads and stores.
            if (st.lastSingle && o.rn != st.lastRt && o.rm != st.lastRt) --cost;
            st.lastSingle = st.anySingle = true;
            st.lastRt = loads ? o.rd : 0xFF;
            st.cycles += cost;
            ++st.count;
            ++st.memEpochs;
            if (!loads) ++st.epochs;
        } else if (k == ops::Ldm || k == ops::Stm) {
            const uint32_t list = o.imm;
            // The decoded cost is one cycle plus one per register, so the count is derived from
            // it: cost 6 means five registers and a range of 20 bytes. A change to that cost in
            // the decoder would break the addresses here.
            const uint32_t count = o.cycles - 1U;
            const bool pcLoaded = k == ops::Ldm && (list & 0x8000);
            if (k == ops::Stm) storesGuard(before, pc);
            a.mov(ecx, R(o.rn));
            a.mov(edi, ecx);
            if (o.x) a.sub(edi, 4 * count);  // the lowest address
            a.test(edi, 3);
            a.jnz(guard(before, pc));
            ramOffset(edx, 4 * count);
            a.ja(guard(before, pc));
            const auto after = [&] {  // into esi
                if (o.x)
                    a.mov(esi, edi);
                else
                    a.lea(esi, ptr[rcx + 4 * static_cast<int32_t>(count)]);
            };
            if (k == ops::Stm) {
                unsigned i = 0;
                // Clearing the lowest set bit on each round walks the list upwards, so the lowest
                // register goes to the lowest address.
                for (uint32_t l = list; l; l &= l - 1, ++i) {
                    a.mov(eax, R(__builtin_ctz(l)));
                    a.mov(dword[r13 + rdx + 4 * static_cast<int>(i)], eax);
                }
                // After the stores, so a base register inside the list is stored with its original
                // value.
                if (o.amt) {
                    after();
                    a.mov(R(o.rn), esi);
                }
                st.cycles += o.cycles;
                ++st.epochs;
            } else {
                if (pcLoaded) {
                    // An exception return or the Thumb bit cleared: the interpreter's.
                    a.mov(r9d, dword[r13 + rdx + 4 * static_cast<int>(count - 1)]);
                    // Has to precede the writeback and the other loads, because its exits run the
                    // whole instruction again from the unchanged base.
                    checkTarget(before, pc);
                }
                // A base that is itself in the list gets its value from memory, so the writeback
                // is dropped.
                if (o.amt && !((list >> o.rn) & 1)) {
                    after();
                    a.mov(R(o.rn), esi);
                }
                unsigned i = 0;
                for (uint32_t l = list & 0x7FFF; l; l &= l - 1, ++i) {
                    a.mov(eax, dword[r13 + rdx + 4 * static_cast<int>(i)]);
                    a.mov(R(__builtin_ctz(l)), eax);
                }
                st.cycles += o.cycles;
            }
            st.lastSingle = false;
            ++st.count;
            ++st.memEpochs;
            if (pcLoaded) {
                // After the writeback, because tell() reads the stack pointer as the instruction
                // leaves it.
                tell(Tell::Jump, pc, true, 0);
                st.cycles += timing::kRefill;
                // chain() turns the target into table offsets, which needs an even address.
                a.and_(r9d, ~1U);
                chain(st, Taken, true, 0);
                ended = true;
            }
        } else if (k == ops::B || k == ops::Cbz) {
            // Unsigned wrap makes backward branches work: an offset of -4, held as 0xFFFFFFFC,
            // gives the branch's own address.
            const uint32_t target = pc + 4 + o.imm;
            st.lastSingle = false;
            ++st.count;
            // Only one of the two ways runs, so each gets a copy of the counts: one cycle when
            // falling through, with the pipeline refill on top when taken.
            State taken = st;
            taken.cycles += 1 + timing::kRefill;
            if (k == ops::B && o.x == 14) {
                chain(taken, Taken, false, target);
            } else {
                Xbyak::Label& to = labels.emplace_back();
                if (k == ops::Cbz) {
                    a.cmp(R(o.rn), 0);
                    if (o.x)
                        a.jne(to);
                    else
                        a.je(to);
                } else {
                    jumpIf(o.x, to);
                }
                State straight = st;
                straight.cycles += 1;
                // Falling through past the end of a flash line has to wait for the next one, which
                // chain() does for NextLine. The nextLine() call at the bottom of the loop is not
                // reached after a branch.
                chain(straight, (o.flags & ops::kLineEnds) ? NextLine : Straight, false, next);
                a.L(to);
                chain(taken, Taken, false, target);
            }
            ended = true;
        } else if (k == ops::Bl) {
            // Written before tell(), which reads the return address from the register file.
            a.mov(R(14), next | 1U);
            tell(Tell::Call, pc, false, pc + 4 + o.imm);
            st.lastSingle = false;
            ++st.count;
            st.cycles += o.cycles + timing::kRefill;
            chain(st, Taken, false, pc + 4 + o.imm);
            ended = true;
        } else if (k == ops::Bx || k == ops::Blx) {
            // Taken first, since BLX overwrites the link register and that may be the very
            // register it branches through.
            a.mov(r9d, R(o.rm));
            checkTarget(before, pc);
            if (k == ops::Blx) a.mov(R(14), next | 1U);
            tell(k == ops::Blx ? Tell::JumpAndCall : Tell::Jump, pc, true, 0);
            st.lastSingle = false;
            ++st.count;
            st.cycles += o.cycles + timing::kRefill;
            a.and_(r9d, ~1U);
            chain(st, Taken, true, 0);
            ended = true;
        } else if (translatesSimple(o)) {
            emitSimple(o, pc, true);
            st.lastSingle = false;
            st.cycles += ops::simpleCycles(k);
            ++st.count;
        }
        if (ended) break;
        if (o.flags & ops::kLineEnds) nextLine(next);
    }
    // The block stopped at an instruction it cannot translate or at its size limit. The visit and
    // line waits so far are accounted for, and the run loop goes on at `next`.
    if (!ended) leave(st, Resume, next, false);
    // Emitted behind the last exit, so the usual path runs through without jumping over them.
    for (auto& t : tails) t();

    // Filled in once the code is complete, as a non-null code pointer is what lets other blocks
    // jump here. At most 68 instructions with three waits each make 204, well within 16 bits.
    Slot& s = slot(headPc);
    s.code = entry;
    s.bound = bound;
    s.waits = static_cast<uint16_t>(waits);
}

// The emitted code has already checked that calls_ is set. noexcept matters for all three helpers:
// the translated code has no unwind information, so an exception could not pass through it. For
// JumpAndCall the jump is reported before the call.
void BlockJit::tell(Cpu* cpu, Tell how, uint32_t pc, uint32_t target) noexcept {
    CallStack& calls = *cpu->calls_;
    if (how != Tell::Call) calls.jump(target, cpu->r_[13]);
    if (how != Tell::Jump) calls.call(pc, target, cpu->r_[14], cpu->r_[13]);
}

bool BlockJit::revisit(Cpu* cpu, uint32_t pc, uint64_t cycle) noexcept {
    // spins() is consulted only for a head that is not watched elsewhere and has not moved. When
    // it reports a spin the visit is not recorded, and its findings stay in jitSpinNow_ and
    // jitSpinIdle_ for the run loop. The cycle comes as an argument because cycle_ is stale inside
    // a block.
    if (!cpu->spinWatchedElsewhere(pc) && !cpu->headMoved(pc, cycle, cpu->instructions_) &&
        cpu->spins(pc, cycle, cpu->jitSpinNow_, cpu->jitSpinIdle_))
        return false;
    cpu->visitHead(&cpu->flashSeen_[(pc - memmap::kFlashBase) >> 1]);
    return true;
}

uint32_t BlockJit::interpret(Cpu* cpu, const void* op, uint32_t pc) noexcept {
    // Cleared first, so that what is returned is this instruction's cost above its base, which the
    // block adds to r12 itself.
    cpu->extra_ = 0;
    cpu->execute(*static_cast<const Op*>(op), pc);
    return cpu->extra_;
}

#else

// The type must be complete for the destructor of emit_, though no emitter is created in this
// build.
struct BlockJit::Emitter {};

bool BlockJit::available() { return false; }
// There is no slot table without the translator, so no slot may be looked up while available()
// returns false.
BlockJit::BlockJit(Cpu& cpu) : cpu_(cpu), slots_(nullptr, std::free) {}
BlockJit::~BlockJit() = default;
void BlockJit::clear() {}
void BlockJit::emitEntry() {}
void BlockJit::translate(uint32_t) {}

#endif

}  // namespace vboard
