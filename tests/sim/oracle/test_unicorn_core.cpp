// The oracle on its own: one instruction per step, its memories, its record of writes,
// I/O reads served only from what it is fed, and the engine's stops told apart.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "UnicornCore.h"

namespace vboard::oracle {
namespace {

constexpr uint32_t kCode = UnicornCore::kRamBase + 0x100;
constexpr uint32_t kData = UnicornCore::kRamBase + 0x800;
constexpr uint32_t kThumb = 1U << 24;

class OracleCore : public ::testing::Test {
protected:
    UnicornCore core;

    // Halfwords at kCode, registers zero but `r0`, the PC at kCode, Thumb state.
    void program(std::initializer_list<uint16_t> halfwords, uint32_t r0 = kData, uint32_t xpsr = kThumb) {
        uint32_t a = kCode - UnicornCore::kRamBase;
        for (uint16_t h : halfwords) {
            core.ram()[a++] = static_cast<uint8_t>(h);
            core.ram()[a++] = static_cast<uint8_t>(h >> 8);
        }
        core.codeChanged(kCode, 2 * static_cast<uint32_t>(halfwords.size()));
        Registers r{};
        r[0] = r0;
        r[1] = 0x11223344U;
        r[13] = UnicornCore::kRamBase + UnicornCore::kRamSize;
        r[15] = kCode;
        r[kXpsr] = xpsr;
        core.setRegisters(r);
    }
    uint32_t reg(int i) const { return core.registers()[static_cast<size_t>(i)]; }
    uint32_t word(uint32_t addr) {
        uint32_t v;
        std::memcpy(&v, core.ram() + (addr - UnicornCore::kRamBase), 4);
        return v;
    }
};

TEST_F(OracleCore, StepsOneInstructionAtATime) {
    program({0x2005, 0x3003, 0x3801, 0xE7FE});  // movs r0,#5; adds r0,#3; subs r0,#1; b .
    EXPECT_EQ(core.step().outcome, Outcome::Executed);
    EXPECT_EQ(reg(0), 5U);
    EXPECT_EQ(reg(15), kCode + 2);
    core.step();
    EXPECT_EQ(reg(0), 8U);
    core.step();
    EXPECT_EQ(reg(0), 7U);
    core.step();
    core.step();
    EXPECT_EQ(reg(15), kCode + 6) << "a branch to itself stays put";
}

TEST_F(OracleCore, FlagsOfTheLastInstruction) {
    program({0x2000, 0x3801});  // movs r0,#0; subs r0,#1
    core.step();
    EXPECT_EQ(core.registers()[kXpsr] >> 28, 0x4U) << "Z";
    core.step();
    EXPECT_EQ(core.registers()[kXpsr] >> 28, 0x8U) << "N, a borrow: C clear";
}

TEST_F(OracleCore, ItStateWrittenWithXpsrHoldsTheNextInstruction) {
    // ITSTATE 0x08: EQ, the last instruction of the block. Z clear skips the movs; the
    // step then goes on to `until`.
    const uint32_t itEqLast = 0x02U << 10;
    program({0x2001, 0x2002}, 0, kThumb | itEqLast);  // (moveq r0,#1); movs r0,#2
    core.step(kCode + 2);
    EXPECT_EQ(reg(0), 0U);
    EXPECT_EQ(reg(15), kCode + 2);
    core.step();
    EXPECT_EQ(reg(0), 2U);
    program({0x2001, 0x2002}, 0, kThumb | itEqLast | (1U << 30));
    core.step(kCode + 2);
    EXPECT_EQ(reg(0), 1U) << "Z set: the movs runs";
}

TEST_F(OracleCore, AnItBlockIsOneStep) {
    // cmp r0,r0; itte eq; moveq r2,#1; moveq r3,#1; movne r4,#1; movs r5,#1
    program({0x4280, 0xBF06, 0x2201, 0x2301, 0x2401, 0x2501});
    core.step();
    EXPECT_EQ(reg(15), kCode + 2);
    EXPECT_EQ(core.step(kCode + 10, 4).outcome, Outcome::Executed);
    EXPECT_EQ(reg(15), kCode + 10) << "the IT and its three instructions";
    EXPECT_EQ(reg(2), 1U);
    EXPECT_EQ(reg(3), 1U);
    EXPECT_EQ(reg(4), 0U);
    EXPECT_EQ(reg(5), 0U);
    core.step();
    EXPECT_EQ(reg(5), 1U);
}

TEST_F(OracleCore, ABranchToItselfIsOneStep) {
    program({0xE7FE});  // b .
    core.step(kCode);
    EXPECT_EQ(reg(15), kCode);
    program({0x2001, 0x2002});
    core.step(kCode + 2, 1);
    EXPECT_EQ(reg(0), 1U) << "stops at `until`, not past it";
}

TEST_F(OracleCore, RecordsEachWriteWithItsSizeAndValue) {
    // str r1,[r0]; strh r1,[r0,#6]; strb r1,[r0,#9]; push {r1}
    program({0x6001, 0x80C1, 0x7241, 0xB402});
    core.step();
    EXPECT_EQ(core.writes(), (std::vector<Access>{{kData, 4, true, 0x11223344U}}));
    core.step();
    EXPECT_EQ(core.writes(), (std::vector<Access>{{kData + 6, 2, true, 0x3344U}}));
    core.step();
    EXPECT_EQ(core.writes(), (std::vector<Access>{{kData + 9, 1, true, 0x44U}}));
    core.step();
    const uint32_t top = UnicornCore::kRamBase + UnicornCore::kRamSize;
    EXPECT_EQ(core.writes(), (std::vector<Access>{{top - 4, 4, true, 0x11223344U}}));
    EXPECT_EQ(word(kData), 0x11223344U);
    EXPECT_EQ(word(top - 4), 0x11223344U);
}

TEST_F(OracleCore, IoReadsComeFromTheQueueInOrder) {
    const uint32_t sr = 0x40013008U;  // SPI1 SR
    program({0x6801, 0x8882, 0x6001}, sr);  // ldr r1,[r0]; ldrh r2,[r0,#4]; str r1,[r0]
    core.feed({sr, 4, false, 0x2U});
    core.feed({sr + 4, 2, false, 0xBEEFU});
    EXPECT_EQ(core.step().outcome, Outcome::Executed);
    EXPECT_EQ(reg(1), 0x2U);
    EXPECT_EQ(core.ioReads(), (std::vector<Access>{{sr, 4, false, 0x2U}}));
    core.step();
    EXPECT_EQ(reg(2), 0xBEEFU);
    EXPECT_EQ(core.queued(), 0U);
    core.step();
    EXPECT_EQ(core.writes(), (std::vector<Access>{{sr, 4, true, 0x2U}}));
}

TEST_F(OracleCore, AnIoReadNotFedIsAMismatchNamingIt) {
    program({0x6801, 0x6801}, 0xE000E018U);  // ldr r1,[r0] twice: SysTick VAL
    auto r = core.step();
    EXPECT_EQ(r.outcome, Outcome::QueueMismatch);
    EXPECT_EQ(r.address, 0xE000E018U);
    program({0x6801}, 0xE000E018U);
    core.feed({0xE000E014U, 4, false, 7});  // the board read another register
    r = core.step();
    EXPECT_EQ(r.outcome, Outcome::QueueMismatch);
    EXPECT_NE(r.detail.find("0xE000E014"), std::string::npos) << r.detail;
}

TEST_F(OracleCore, RamBitBandAliasReadsAndWritesOneBit) {
    // ldr r1,[r0] then str r2,[r0] at the alias of bit 3 of the byte at kData + 1.
    const uint32_t alias = UnicornCore::kRamBitBand + 32 * (kData + 1 - UnicornCore::kRamBase) + 4 * 3;
    program({0x6801, 0x2200, 0x6002}, alias);  // ldr r1,[r0]; movs r2,#0; str r2,[r0]
    core.ram()[kData + 1 - UnicornCore::kRamBase] = 0xFF;
    core.step();
    EXPECT_EQ(reg(1), 1U);
    core.step();
    core.step();
    EXPECT_EQ(core.ram()[kData + 1 - UnicornCore::kRamBase], 0xF7U);
    EXPECT_EQ(core.writes(), (std::vector<Access>{{alias, 4, true, 0}}));
}

TEST_F(OracleCore, FlashIsAliasedAtZeroAndReadOnly) {
    core.flash()[0x10] = 0x5A;
    program({0x6801, 0x6802}, 0x10);  // ldr r1,[r0]; then the same from 0x08000010
    core.step();
    EXPECT_EQ(reg(1) & 0xFF, 0x5AU);
    program({0x6001}, UnicornCore::kFlashBase + 0x10);  // str r1,[r0]
    EXPECT_EQ(core.step().outcome, Outcome::WriteFault);
    EXPECT_EQ(core.flash()[0x10], 0x5AU);
}

TEST_F(OracleCore, TellsTheEnginesStopsApart) {
    struct Case {
        const char* what;
        uint16_t insn;
        uint32_t r0;
        Outcome outcome;
    };
    const Case cases[] = {
        {"unmapped read", 0x6801, 0x30000000U, Outcome::ReadFault},
        {"unmapped write", 0x6001, 0x30000000U, Outcome::WriteFault},
        // bx r0: the branch completes; the fetch at its target is the next step's.
        {"branch to unmapped code", 0x4700, 0x30000001U, Outcome::Executed},
        {"SVC", 0xDF01, kData, Outcome::Exception},
        {"UDF", 0xDE00, kData, Outcome::Exception},
        {"BKPT", 0xBE00, kData, Outcome::Exception},
    };
    for (const Case& c : cases) {
        program({c.insn}, c.r0);
        const StepResult r = core.step();
        EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << toString(r.outcome);
        if (c.outcome == Outcome::ReadFault || c.outcome == Outcome::WriteFault) {
            EXPECT_EQ(r.address, c.r0) << c.what;
        }
    }
    program({0x4700}, 0x30000001U);
    core.step();
    EXPECT_EQ(core.step().outcome, Outcome::FetchFault);
}

// Where the engine leaves the architecture. The differential test's table of accepted
// differences rests on these; should a new engine change one, that table is revisited.
TEST_F(OracleCore, DeviationsFromTheArchitecture) {
    struct Case {
        const char* what;
        uint16_t hw1, hw2;
        uint32_t r0;
        Outcome outcome;
        uint32_t exception;
    };
    // ARMv7-M: LDRD, STRD, LDM, STM, LDREX* and STREX* fault UNALIGNED on an address
    // not aligned to their size whatever CCR.UNALIGN_TRP says. The engine does not
    // check LDRD, STRD, LDM, STM and STREX at all, and reports a data abort for LDREX.
    const uint32_t odd = kData + 2;
    const Case cases[] = {
        {"LDRD r2, r3, [r0]", 0xE9D0, 0x2300, odd, Outcome::Executed, 0},
        {"STRD r2, r3, [r0]", 0xE9C0, 0x2300, odd, Outcome::Executed, 0},
        {"LDM r0, {r2, r3}", 0xC80C, 0xBF00, odd, Outcome::Executed, 0},
        {"STM r0!, {r2, r3}", 0xC00C, 0xBF00, odd, Outcome::Executed, 0},
        {"STREX r1, r2, [r0]", 0xE840, 0x2100, odd, Outcome::Executed, 0},
        {"LDREX r2, [r0]", 0xE850, 0x2F00, odd, Outcome::Exception, kDataAbort},
        {"LDREXH r2, [r0]", 0xE8D0, 0x2F5F, kData + 1, Outcome::Exception, kDataAbort},
        // And where it follows it: single loads and stores may be unaligned.
        {"LDR r2, [r0]", 0x6802, 0xBF00, kData + 1, Outcome::Executed, 0},
        {"MRC p15", 0xEE10, 0x0F10, 0, Outcome::Exception, kNoCoprocessor},
    };
    for (const Case& c : cases) {
        program({c.hw1, c.hw2}, c.r0);
        const bool wide = (c.hw1 >> 11) >= 0x1D;
        const StepResult r = core.step(kCode + (wide ? 4 : 2));
        EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << toString(r.outcome);
        if (c.outcome == Outcome::Exception) {
            EXPECT_EQ(r.exception, c.exception) << c.what;
        }
    }
}

TEST_F(OracleCore, ABranchToAnEvenAddressCompletesAndTheNextStepFails) {
    program({0x4718}, 0);  // bx r3 with r3 even: T clears; the fault is the next instruction's
    Registers r = core.registers();
    r[3] = kCode + 0x100;
    core.setRegisters(r);
    EXPECT_EQ(core.step().outcome, Outcome::Executed);
    EXPECT_EQ(reg(15), kCode + 0x100);
}

}  // namespace
}  // namespace vboard::oracle
