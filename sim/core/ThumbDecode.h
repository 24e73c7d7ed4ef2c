// Light Thumb-2 decoding beside the interpreter's (ThumbOps.h): instruction lengths,
// whether an instruction may store or touch memory (the spin proof's evidence), and the
// loads and stores of a stretch of code with the addresses they reach from given
// register values (for tools that trace an access back to its instruction).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vboard::thumb {

inline bool wide(uint16_t hw) { return (hw >> 11) >= 0x1D; }

enum Flags : uint8_t { kStores = 1, kMemory = 2 };
// Conservative: may the instruction starting with `hw` store, or touch memory at all?
uint8_t memoryFlags(uint16_t hw);

// A load or store of a block, decoded once.
struct MemoryOp {
    enum Form : uint8_t {
        Offset,     // rn + imm (imm may be negative); post-indexed forms use imm = 0
        Register,   // rn + (rm << shift)
        Literal,    // Align(pc + 4, 4) + imm
        Table,      // TBB/TBH: rn + (rm << shift), rn may be the PC
    };
    uint16_t index;   // instruction number within the block
    uint16_t offset;  // byte offset of the instruction within the block
    bool store;
    Form form;
    uint8_t rn, rm, rt;
    uint8_t shift;
    int32_t imm;
    uint32_t bytes;   // how many bytes it accesses in all
    bool single;      // one access of `bytes`, value from rt (stores)
    bool writesBase;  // the base register changes (writeback, or a load into it)
};

// The loads and stores of `size` bytes of code.
std::vector<MemoryOp> memoryOps(const uint8_t* code, uint32_t size);

// The first address the op accesses; `regs` are r0-r15 with r15 = the op's own address.
uint32_t firstAddress(const MemoryOp& op, const std::array<uint32_t, 16>& regs);

}  // namespace vboard::thumb
