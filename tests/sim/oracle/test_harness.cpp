// The harness itself: a difference is found, and named by its instruction and the first
// register or write that differs.
#include <gtest/gtest.h>

#include <cstring>

#include "LockStep.h"

namespace vboard::oracle {
namespace {

TEST(CompareStep, NamesTheFirstDifference) {
    Registers same{};
    same[kXpsr] = 0x61000000U;
    const std::vector<Access> writes = {{0x20000010U, 4, true, 0x11223344U}, {0x20000014U, 2, true, 0xBEEFU}};
    struct Case {
        const char* what;
        int reg;  // -1: none
        uint32_t value;
        std::vector<Access> oracleWrites;
        std::string expected;
    };
    const Case cases[] = {
        {"all agree", -1, 0, writes, ""},
        {"a register", 7, 0x5, writes, "r7: board 0x00000000, oracle 0x00000005"},
        {"the PC", 15, 0x08000002U, writes, "pc: board 0x00000000, oracle 0x08000002"},
        {"a flag", kXpsr, 0x71000000U, writes, "NZCVQ: board 0x60000000, oracle 0x70000000"},
        {"the Thumb bit is not a flag", kXpsr, 0x60000000U, writes, ""},
        {"a written value", -1, 0, {writes[0], {0x20000014U, 2, true, 0xBEEEU}},
         "write 2: board write16 [0x20000014] = 0xBEEF, oracle write16 [0x20000014] = 0xBEEE"},
        {"a write's size", -1, 0, {writes[0], {0x20000014U, 4, true, 0xBEEFU}},
         "write 2: board write16 [0x20000014] = 0xBEEF, oracle write32 [0x20000014] = 0x0000BEEF"},
        {"a missing write", -1, 0, {writes[0]}, "write 2: board write16 [0x20000014] = 0xBEEF, oracle none"},
    };
    for (const Case& c : cases) {
        Registers oracle = same;
        if (c.reg >= 0) oracle[static_cast<size_t>(c.reg)] = c.value;
        const std::string d = compareStep(same, oracle, writes, c.oracleWrites);
        EXPECT_EQ(d.substr(0, c.expected.size()), c.expected) << c.what << ": " << d;
        EXPECT_EQ(d.empty(), c.expected.empty()) << c.what << ": " << d;
    }
}

// The board's flash differs from what the oracle was given in one word of the .data
// image: the load that copies it is the one instruction reported.
TEST(LockStepHarness, ReportsTheInstructionThatDiverges) {
    Clock clock{72000000U};
    Diagnostics diag{clock};
    Machine m{clock, diag};
    m.load(ElfImage::load(std::string(SIM_TEST_IMAGE_DIR) + "/timer.elf"));
    m.reset();
    LockStep ls(m);
    if (!ls.available()) GTEST_SKIP() << "the board's core has no access observer";
    const Symbol init = m.symbol("init_memory");
    // delay_count's initial value in flash: the first word of .data's image.
    uint32_t sidata = 0;
    for (const Segment& s : m.image()->segments())
        if (s.runAddress == m.symbol("delay_count").address) sidata = s.loadAddress;
    ASSERT_NE(sidata, 0U);
    ASSERT_EQ(m.read32(sidata), 2900U);
    m.write32(sidata, 42);
    ls.run(200);
    ASSERT_EQ(ls.differences().size(), 1U);
    const Difference& d = ls.differences()[0];
    EXPECT_LT(d.pc - init.address, 16U) << "in init_memory's copy loop: " << d.describe();
    EXPECT_TRUE(d.wide) << d.describe();
    EXPECT_EQ(d.encoding >> 20, 0xF85U) << "ldr r0, [r1], #4: " << d.describe();
    EXPECT_EQ(d.what, "r0: board 0x0000002A, oracle 0x00000B54") << d.describe();
    EXPECT_GT(ls.counts().compared, 100U) << "after the difference the run goes on from the board's state";
}

}  // namespace
}  // namespace vboard::oracle
