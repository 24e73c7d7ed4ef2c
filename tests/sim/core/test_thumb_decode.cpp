// The core's Thumb-2 load/store decoding, which traces I/O accesses and data faults back
// to their instruction: which instructions count, and the address each one reaches.
#include <gtest/gtest.h>

#include <vector>

#include "core/ThumbDecode.h"
#include "core/ThumbOps.h"

namespace vboard::test {
namespace {

std::vector<uint8_t> code(std::initializer_list<uint16_t> halfwords) {
    std::vector<uint8_t> bytes;
    for (uint16_t h : halfwords) {
        bytes.push_back(static_cast<uint8_t>(h));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    return bytes;
}

TEST(ThumbDecode, LoadsAndStoresWithTheirAddresses) {
    struct Case {
        const char* text;
        std::vector<uint16_t> halfwords;
        bool store;
        uint32_t address;  // with the registers below, the instruction at 0x08000100
        uint32_t bytes;
        bool writesBase;
    };
    std::array<uint32_t, 16> regs{0x20000100, 0x20000200, 0x40013000, 0x40013800, 0x10};
    regs[13] = 0x20004000;
    regs[15] = 0x08000102;
    const Case cases[] = {
        {"ldr r1, [r0, #8]", {0x6881}, false, 0x20000108, 4, false},
        {"str r2, [r3, r4]", {0x511A}, true, 0x40013810, 4, false},
        {"strb r1, [r2, #3]", {0x70D1}, true, 0x40013003, 1, false},
        {"ldrh r0, [r1, #6]", {0x88C8}, false, 0x20000206, 2, false},
        {"str r0, [sp, #16]", {0x9004}, true, 0x20004010, 4, false},
        {"ldr r2, [pc, #8]", {0x4A02}, false, 0x0800010C, 4, false},
        {"push {r4, r5, lr}", {0xB530}, true, 0x20003FF4, 12, true},
        {"pop {r4, pc}", {0xBD10}, false, 0x20004000, 8, true},
        {"ldr.w r3, [r2, #0x123]", {0xF8D2, 0x3123}, false, 0x40013123, 4, false},
        {"str r1, [r0, #-4]!", {0xF840, 0x1D04}, true, 0x200000FC, 4, true},
        {"ldrb r0, [r1], #1", {0xF811, 0x0B01}, false, 0x20000200, 1, true},
        {"ldr r0, [r1, r2, lsl #2]", {0xF851, 0x0022}, false, 0x20000200 + (0x40013000U << 2), 4, false},
        {"ldrd r0, r1, [r2, #8]", {0xE9D2, 0x0102}, false, 0x40013008, 8, false},
        {"stmdb sp!, {r4-r7}", {0xE92D, 0x00F0}, true, 0x20003FF0, 16, true},
        {"tbb [pc, r1]", {0xE8DF, 0xF001}, false, 0x08000106 + 0x20000200, 1, false},
        {"ldr.w r0, [pc, #-8]", {0xF85F, 0x0008}, false, 0x080000FC, 4, false},
        {"ldmia r2!, {r0, r1}", {0xCA03}, false, 0x40013000, 8, true},
        {"ldr r3, [r3]", {0x681B}, false, 0x40013800, 4, true},
        {"strex r0, r1, [r2, #4]", {0xE842, 0x1001}, true, 0x40013004, 4, false},
    };
    for (const auto& c : cases) {
        auto bytes = code({0xBF00});  // a nop first: the op is the second instruction
        for (uint16_t h : c.halfwords) {
            bytes.push_back(static_cast<uint8_t>(h));
            bytes.push_back(static_cast<uint8_t>(h >> 8));
        }
        const auto ops = thumb::memoryOps(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ASSERT_EQ(ops.size(), 1U) << c.text;
        const auto& op = ops[0];
        EXPECT_EQ(op.index, 1U) << c.text;
        EXPECT_EQ(op.offset, 2U) << c.text;
        EXPECT_EQ(op.store, c.store) << c.text;
        EXPECT_EQ(thumb::firstAddress(op, regs), c.address) << c.text;
        EXPECT_EQ(op.bytes, c.bytes) << c.text;
        EXPECT_EQ(op.writesBase, c.writesBase) << c.text;
        const uint8_t flags = thumb::memoryFlags(c.halfwords.front());
        EXPECT_TRUE(flags & thumb::kMemory) << c.text;
        EXPECT_EQ((flags & thumb::kStores) != 0, c.store) << c.text;
    }
}

TEST(ThumbDecode, InstructionsThatTouchNoMemory) {
    // adds, pld, b, bl, cpsid, mov.w, it, svc, ldr-less data processing
    const auto bytes = code({0x3001, 0xF890, 0xF000, 0xE7FE, 0xF000, 0xF800, 0xB672, 0xF04F, 0x4080, 0xBF08, 0xDF01,
                             0x4288});
    EXPECT_TRUE(thumb::memoryOps(bytes.data(), static_cast<uint32_t>(bytes.size())).empty());
    for (uint16_t hw : {0x3001, 0xE7FE, 0xB672, 0xBF08, 0xDF01, 0x4288}) EXPECT_EQ(thumb::memoryFlags(hw), 0) << hw;
}

// The run loop takes the kinds from SimpleFirst on in a lane that neither counts a
// memory access for the spin proof nor looks for the block's end: no encoding may
// decode to one of them and touch memory or end a block (a MOV or ADD to the PC).
TEST(ThumbDecode, LaneKindsTouchNoMemoryAndEndNoBlock) {
    const auto check = [](uint16_t hw1, uint16_t hw2) {
        const Cpu::Op o = ops::decode(hw1, hw2);
        if (o.kind < ops::SimpleFirst) return true;
        return !(o.flags & (ops::kEnds | thumb::kMemory));
    };
    unsigned lane = 0;
    for (uint32_t hw = 0; hw < 0x10000; ++hw) {
        const auto hw1 = static_cast<uint16_t>(hw);
        if (!ops::wide(hw1)) {
            ASSERT_TRUE(check(hw1, 0)) << std::hex << hw1;
            lane += ops::decode(hw1, 0).kind >= ops::SimpleFirst;
            continue;
        }
        for (uint32_t hw2 = hw & 0x3F; hw2 < 0x10000; hw2 += 61)
            ASSERT_TRUE(check(hw1, static_cast<uint16_t>(hw2))) << std::hex << hw1 << " " << hw2;
    }
    EXPECT_GT(lane, 0x4000U);  // the sweep reached the lane at all
    // The ones that write the PC keep the general kinds.
    EXPECT_EQ(ops::decode(0x4687, 0).kind, ops::DpReg);             // mov pc, r0
    EXPECT_EQ(ops::decode(0x4487, 0).kind, ops::DpReg);             // add pc, r0
    EXPECT_EQ(ops::decode(0x4680, 0).kind, ops::DpMovReg);          // mov r8, r0
    EXPECT_EQ(ops::decode(0x3001, 0).kind, unsigned{ops::DpImmFirst} + ops::ADD);  // adds r0, #1
}

// A word at [rn, #imm], a literal and an unsigned byte have lanes of their own: only a
// byte writes back there, and none loads the PC or is unprivileged. Every other form keeps
// its general kind.
TEST(ThumbDecode, PlainLoadsAndStoresOnlyTakeTheirOwnLanes) {
    struct Case {
        uint16_t hw1, hw2;
        unsigned kind;
        const char* text;
    };
    const Case cases[] = {
        {0x6848, 0, ops::LdrWord, "ldr r0, [r1, #4]"},
        {0x9801, 0, ops::LdrWord, "ldr r0, [sp, #4]"},
        {0xF851, 0x0C04, ops::LdrWord, "ldr.w r0, [r1, #-4]"},
        {0x6048, 0, ops::StrWord, "str r0, [r1, #4]"},
        {0x4802, 0, ops::LdrLit, "ldr r0, [pc, #8]"},
        {0x7908, 0, ops::LdrByte, "ldrb r0, [r1, #4]"},
        {0xF811, 0x0B01, ops::LdrByte, "ldrb r0, [r1], #1"},
        {0xF801, 0x0D01, ops::StrByte, "strb r0, [r1, #1]!"},
        {0xF811, 0x0E04, ops::LdrImm, "ldrbt r0, [r1, #4]"},
        {0xF911, 0x0B01, ops::LdrImm, "ldrsb r0, [r1], #1"},
        {0x8888, 0, ops::LdrImm, "ldrh r0, [r1, #4]"},
        {0xF851, 0x0B04, ops::LdrImm, "ldr r0, [r1], #4"},
        {0xF851, 0x0D04, ops::LdrImm, "ldr r0, [r1, #4]!"},
        {0xF851, 0x0E04, ops::LdrImm, "ldrt r0, [r1, #4]"},
        {0xF8D1, 0xF004, ops::LdrImm, "ldr pc, [r1, #4]"},
        {0xF841, 0x0D04, ops::StrImm, "str r0, [r1, #4]!"},
    };
    for (const Case& c : cases) EXPECT_EQ(ops::decode(c.hw1, c.hw2).kind, c.kind) << c.text;
}

}  // namespace
}  // namespace vboard::test
