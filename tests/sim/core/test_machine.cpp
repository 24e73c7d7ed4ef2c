// The machine's host view: memory by address across flash, its alias, RAM and I/O, and
// registers by name.
#include <gtest/gtest.h>

#include "CoreFixture.h"

namespace vboard::test {
namespace {

TEST_F(CoreFixture, MemoryReadsAndWritesReachEachRegion) {
    load("timer");
    m.write32(0x20000010, 0xA1B2C3D4);
    EXPECT_EQ(m.read8(0x20000011), 0xC3);
    EXPECT_EQ(m.read16(0x20000012), 0xA1B2);
    m.write16(0x20000012, 0x5566);
    m.write8(0x20000010, 0x77);
    EXPECT_EQ(m.read32(0x20000010), 0x5566C377U);
    EXPECT_EQ(m.readMemory(0x20004FFE, 2).size(), 2U);
    // Flash from the host is writable, and the alias shows the same bytes.
    m.write32(0x0800FFF0, 0x12345678);
    EXPECT_EQ(m.read32(0x0000FFF0), 0x12345678U);
    // I/O goes through the bus: SysTick's LOAD keeps 24 bits.
    m.write32(0xE000E014, 0xFFFFFFFF);
    EXPECT_EQ(m.read32(0xE000E014), 0x00FFFFFFU);
    for (const uint32_t bad : {0x20005000U, 0x30000000U, 0x08010000U, 0x1FFFFFFCU}) {
        EXPECT_THROW(m.read32(bad), std::out_of_range) << std::hex << bad;
        EXPECT_THROW(m.write8(bad, 1), std::out_of_range) << std::hex << bad;
    }
    EXPECT_THROW(m.readMemory(0x20004FFE, 4), std::out_of_range);
}

// Ranges are checked whole, in 64 bits, before anything is read, allocated or written.
TEST_F(CoreFixture, MemoryRangesPastTheAddressSpaceOrUnmappedAreRefusedWhole) {
    load("timer");
    struct Case {
        uint32_t addr;
        uint64_t size;
    };
    for (const Case c : {Case{0x20000000, (1ULL << 32) + 4}, Case{0x00000000, 1ULL << 32},
                         Case{0xFFFFFFF0, 0x20}, Case{0x08000000, UINT64_MAX}}) {
        EXPECT_THROW(m.readMemory(c.addr, c.size), std::out_of_range) << std::hex << c.addr << " " << c.size;
    }
    EXPECT_EQ(m.readMemory(0xFFFFFFFF, 0).size(), 0U);
    // A write that runs off RAM's end writes none of its bytes.
    m.write16(0x20004FFE, 0x1234);
    EXPECT_THROW(m.writeMemory(0x20004FFE, {1, 2, 3, 4}), std::out_of_range);
    EXPECT_EQ(m.read16(0x20004FFE), 0x1234);
    EXPECT_THROW(m.writeMemory(0xFFFFFFFE, {1, 2, 3}), std::out_of_range);
}

TEST_F(CoreFixture, RegistersByName) {
    load("timer");
    struct Case {
        const char* name;
        Reg reg;
        uint32_t value;
    };
    for (const Case c : {Case{"r0", Reg::R0, 0x20004000}, Case{"r12", Reg::R12, 0xC0FFEE}, Case{"sp", Reg::SP, 0x20003FF0},
                         Case{"r13", Reg::SP, 0x20003FE8}, Case{"lr", Reg::LR, 0x08000101},
                         Case{"basepri", Reg::BASEPRI, 0x40}}) {
        m.setReg(c.name, c.value);
        EXPECT_EQ(m.reg(c.reg), c.value) << c.name;
        EXPECT_EQ(m.reg(c.name), c.value) << c.name;
    }
    m.setReg("pc", m.symbol("idle").address);
    EXPECT_EQ(m.reg("pc"), addr("idle"));
    EXPECT_THROW(m.reg("r16"), std::invalid_argument);
    EXPECT_THROW(m.setReg("ip", 0), std::invalid_argument);
}

}  // namespace
}  // namespace vboard::test
