/*
 * Recognises loads and stores in raw Thumb code without running it. memoryFlags() judges from the
 * first halfword alone, while memoryOps() walks a byte range, hands each instruction to decode16()
 * or decode32() and keeps those that are recognised as loads or stores. The two decoders describe
 * the access, and memoryOps() adds its position. firstAddress() later combines such a description
 * with register values to get an address.
 */
#include "core/ThumbDecode.h"

#include <bit>

namespace vboard::thumb {

uint8_t memoryFlags(uint16_t hw) {
    if (wide(hw)) {
        // Load/store multiple, dual, exclusive, table branch; and single data items.
        if ((hw & 0xFE00) == 0xE800 || (hw & 0xFE00) == 0xF800) return (hw & 0x0010) ? kMemory : (kStores | kMemory);
        return 0;
    }
    const bool load = hw & 0x0800;
    // In the register-offset group, operations 0 to 2 are the stores and 3 to 7 the loads, so bit
    // 11 does not tell them apart as it does in the groups below.
    if ((hw >> 12) == 0x5) return ((hw >> 9) & 7) < 3 ? (kStores | kMemory) : kMemory;
    if ((hw >> 13) == 0x3 || (hw >> 12) == 0x8 || (hw >> 12) == 0x9 || (hw >> 12) == 0xC)
        return load ? kMemory : (kStores | kMemory);
    if ((hw >> 11) == 0x9) return kMemory;                   // literal load
    if ((hw & 0xFE00) == 0xB400) return kStores | kMemory;  // PUSH
    if ((hw & 0xFE00) == 0xBC00) return kMemory;            // POP
    return 0;
}

namespace {

// Fields not passed in start as zero or false: rm, rt, shift, single and writesBase are for the
// decoders to set, index and offset for memoryOps().
MemoryOp op(bool store, MemoryOp::Form form, unsigned rn, int32_t imm, uint32_t bytes) {
    MemoryOp m{};
    m.store = store;
    m.form = form;
    m.rn = static_cast<uint8_t>(rn);
    m.imm = imm;
    m.bytes = bytes;
    return m;
}

// Forms with rt in the low three bits fall through to the shared tail, which also works out
// writesBase. The others fill in their own fields and return early.
bool decode16(uint16_t hw, MemoryOp& m) {
    const unsigned lo = hw & 7, mid = (hw >> 3) & 7;
    if ((hw >> 12) == 0x5) {
        // Indexed by opB: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH.
        static constexpr uint8_t sizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned opB = (hw >> 9) & 7;
        m = op(opB < 3, MemoryOp::Register, mid, 0, sizes[opB]);
        m.rm = static_cast<uint8_t>((hw >> 6) & 7);
    } else if ((hw >> 13) == 0x3) {
        const uint32_t size = (hw & 0x1000) ? 1 : 4;
        // The 5-bit offset counts units of the access size: 0x6848 is a word load of r0 from r1 +
        // 4.
        m = op(!(hw & 0x0800), MemoryOp::Offset, mid, static_cast<int32_t>(((hw >> 6) & 0x1F) * size), size);
    } else if ((hw >> 12) == 0x8) {
        m = op(!(hw & 0x0800), MemoryOp::Offset, mid, static_cast<int32_t>(((hw >> 6) & 0x1F) * 2), 2);
    } else if ((hw >> 12) == 0x9) {
        m = op(!(hw & 0x0800), MemoryOp::Offset, 13, static_cast<int32_t>((hw & 0xFF) * 4), 4);
        m.rt = static_cast<uint8_t>((hw >> 8) & 7);
        m.single = true;
        // rt is at most r7 here, so the load cannot replace the stack pointer and writesBase stays
        // false.
        return true;
    } else if ((hw >> 11) == 0x9) {
        m = op(false, MemoryOp::Literal, 15, static_cast<int32_t>((hw & 0xFF) * 4), 4);
        m.rt = static_cast<uint8_t>((hw >> 8) & 7);
        m.single = true;
        return true;
    } else if ((hw & 0xF600) == 0xB400) {  // PUSH / POP
        const bool push = !(hw & 0x0800);
        // Nine bits count: r0-r7 plus bit 8, which is LR for a push and PC for a pop. Pushing r4
        // and LR gives n = 2, so the access starts at SP - 8 and covers 8 bytes.
        const auto n = static_cast<uint32_t>(std::popcount(static_cast<unsigned>(hw & 0x1FF)));
        m = op(push, MemoryOp::Offset, 13, push ? -static_cast<int32_t>(4 * n) : 0, 4 * n);
        m.writesBase = true;
        return true;
    } else if ((hw >> 12) == 0xC) {
        const unsigned rn = (hw >> 8) & 7;
        const auto n = static_cast<uint32_t>(std::popcount(static_cast<unsigned>(hw & 0xFF)));
        const bool load = hw & 0x0800;
        m = op(!load, MemoryOp::Offset, rn, 0, 4 * n);
        m.writesBase = !load || !(hw & (1U << rn));
        return true;
    } else {
        return false;
    }
    m.rt = static_cast<uint8_t>(lo);
    m.single = true;
    m.writesBase = !m.store && m.rt == m.rn;
    return true;
}

bool decode32(uint16_t hw1, uint16_t hw2, MemoryOp& m) {
    const unsigned rn = hw1 & 0xF, rt = hw2 >> 12;
    const bool load = hw1 & 0x0010;
    if ((hw1 & 0xFE40) == 0xE800) {  // LDM / STM
        const auto n = static_cast<uint32_t>(std::popcount(static_cast<unsigned>(hw2)));
        // Decrement-before starts 4 * n below the base, so imm is negative; the increment form
        // starts at the base itself.
        const bool db = ((hw1 >> 7) & 3) == 2;
        m = op(!load, MemoryOp::Offset, rn, db ? -static_cast<int32_t>(4 * n) : 0, 4 * n);
        m.writesBase = (hw1 & 0x0020) || (load && (hw2 & (1U << rn)));
        return true;
    }
    if ((hw1 & 0xFE40) == 0xE840) {
        if ((hw1 & 0xFFE0) == 0xE840) {  // STREX / LDREX
            m = op(!load, MemoryOp::Offset, rn, static_cast<int32_t>((hw2 & 0xFF) * 4), 4);
            m.rt = static_cast<uint8_t>(rt);
            m.single = true;
            return true;
        }
        if ((hw1 & 0xFFE0) == 0xE8C0) {  // TBB, TBH, and the byte/halfword exclusives
            const unsigned kind = (hw2 >> 4) & 0xF;
            if (load && kind <= 1) {
                m = op(false, MemoryOp::Table, rn, 0, kind ? 2 : 1);
                m.rm = static_cast<uint8_t>(hw2 & 0xF);
                // TBH entries are halfwords, so its kind value of 1 also serves as the shift that
                // doubles the index.
                m.shift = static_cast<uint8_t>(kind);
                return true;
            }
            m = op(!load, MemoryOp::Offset, rn, 0, kind == 5 ? 2 : 1);
            m.rt = static_cast<uint8_t>(rt);
            m.single = true;
            return true;
        }
        // LDRD / STRD
        const bool pre = hw1 & 0x0100, up = hw1 & 0x0080;
        const auto imm = static_cast<int32_t>((hw2 & 0xFF) * 4);
        // A post-indexed access uses the base before it is updated, so its offset counts as 0. Two
        // registers move, which is why single and rt are left unset.
        m = op(!load, rn == 15 ? MemoryOp::Literal : MemoryOp::Offset, rn, pre ? (up ? imm : -imm) : 0, 8);
        m.writesBase = hw1 & 0x0020;
        return true;
    }
    if ((hw1 & 0xFE00) == 0xF800) {  // single data item
        const unsigned sz = (hw1 >> 5) & 3;
        // Size 3 is no valid access in this group, and 1U << 3 would wrongly claim 8 bytes.
        if (sz == 3) return false;
        if (load && rt == 15 && sz != 2) return false;  // preload hints
        const uint32_t bytes = 1U << sz;
        // Must come before the other forms: with the PC as base, bit 7 is the sign of a 12-bit
        // offset and no longer selects an addressing form.
        if (rn == 15) {
            const auto imm = static_cast<int32_t>(hw2 & 0xFFF);
            m = op(false, MemoryOp::Literal, 15, (hw1 & 0x0080) ? imm : -imm, bytes);
        } else if (hw1 & 0x0080) {
            m = op(!load, MemoryOp::Offset, rn, static_cast<int32_t>(hw2 & 0xFFF), bytes);
        } else if (hw2 & 0x0800) {
            const bool pre = hw2 & 0x0400, up = hw2 & 0x0200;
            const auto imm = static_cast<int32_t>(hw2 & 0xFF);
            m = op(!load, MemoryOp::Offset, rn, pre ? (up ? imm : -imm) : 0, bytes);
            m.writesBase = hw2 & 0x0100;
        } else {
            m = op(!load, MemoryOp::Register, rn, 0, bytes);
            m.rm = static_cast<uint8_t>(hw2 & 0xF);
            m.shift = static_cast<uint8_t>((hw2 >> 4) & 3);
        }
        m.rt = static_cast<uint8_t>(rt);
        m.single = true;
        // Keeps a writeback noted above and adds the case where the load itself replaces the base.
        m.writesBase = m.writesBase || (load && rt == rn);
        return true;
    }
    return false;
}

}  // namespace

// Steps through the code by instruction length, so `code` must start on an instruction boundary.
// index counts every instruction, not only the memory ones. Positions are held in 16 bits, so a
// block is expected to stay under 64 KiB.
std::vector<MemoryOp> memoryOps(const uint8_t* code, uint32_t size) {
    std::vector<MemoryOp> ops;
    uint16_t index = 0;
    for (uint32_t off = 0; off + 2 <= size; ++index) {
        const uint16_t hw = static_cast<uint16_t>(code[off] | (code[off + 1] << 8));
        MemoryOp m{};
        bool found = false;
        // A wide instruction cut off by the end of the range goes to decode16(), which matches
        // none of the wide prefixes; the step of 4 then ends the loop.
        if (wide(hw) && off + 4 <= size) {
            const uint16_t hw2 = static_cast<uint16_t>(code[off + 2] | (code[off + 3] << 8));
            found = decode32(hw, hw2, m);
        } else {
            found = decode16(hw, m);
        }
        if (found) {
            m.index = index;
            m.offset = static_cast<uint16_t>(off);
            ops.push_back(m);
        }
        off += wide(hw) ? 4 : 2;
    }
    return ops;
}

uint32_t firstAddress(const MemoryOp& op, const std::array<uint32_t, 16>& regs) {
    switch (op.form) {
        // Unsigned addition wraps, so a negative imm subtracts as intended.
        case MemoryOp::Offset: return regs[op.rn] + static_cast<uint32_t>(op.imm);
        case MemoryOp::Register: return regs[op.rn] + (regs[op.rm] << op.shift);
        // The PC reads as the instruction's address plus 4, rounded down to a word: an op at 0x102
        // counts from 0x104.
        case MemoryOp::Literal: return ((regs[15] + 4) & ~3U) + static_cast<uint32_t>(op.imm);
        case MemoryOp::Table: {
            // Unlike a literal load, a table branch based on the PC uses address + 4 without
            // rounding.
            const uint32_t base = op.rn == 15 ? regs[15] + 4 : regs[op.rn];
            return base + (regs[op.rm] << op.shift);
        }
    }
    return 0;
}

}  // namespace vboard::thumb
