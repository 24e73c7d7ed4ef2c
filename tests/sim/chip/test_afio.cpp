/*
 * Checks the AFIO model through register writes and its decoded getters: pin remapping, the debug
 * port setting and the port chosen for an EXTI line. A real RCC model supplies the clock enable
 * through a callback that is asked at the time of the call, so a write to APB2ENR shows up in
 * clocked() at once. Doubtful debug settings are judged by the diagnostics they leave, which is
 * why the table test clears these before a new row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "chip/Afio.h"
#include "chip/Rcc.h"
#include "PeripheralFixture.h"

namespace vboard::test {
namespace {

using namespace afio;

class AfioTest : public PeripheralFixture {
protected:
    Rcc rcc{clock, diag};
    Afio afio{diag, [this] { return rcc.apb2Enabled(rcc::AFIOEN); }};
};

TEST_F(AfioTest, RegistersResetToZero) {
    for (uint32_t off : {EVCR, MAPR, EXTICR1, EXTICR4, MAPR2}) write(afio, off, kWord);
    afio.reset();
    for (const auto& r : Afio::registers().rows()) EXPECT_EQ(afio.readWord(r.offset), 0U) << r.name;
    EXPECT_EQ(afio.swjCfg(), 0U);
}

TEST_F(AfioTest, SwjFieldIsWriteOnlyAndTheLastValueIsKept) {
    write(afio, MAPR, SPI1_REMAP);
    // The firmware's read-modify-write that keeps Serial Wire and drops JTAG.
    write(afio, MAPR, (afio.readWord(MAPR) & ~SWJ_CFG) | (SWJ_SWD_ONLY << SWJ_CFG_Pos));
    // The debug field reads as 0, so only the remap bit comes back; swjCfg() is the way to see the
    // stored value.
    EXPECT_EQ(afio.readWord(MAPR), SPI1_REMAP);
    EXPECT_EQ(afio.swjCfg(), SWJ_SWD_ONLY);
    EXPECT_TRUE(afio.swdEnabled());
    EXPECT_TRUE(afio.spi1Remapped());
    write(afio, MAPR, 0, 0x000000FF);  // a byte store below the field leaves it alone
    EXPECT_EQ(afio.swjCfg(), SWJ_SWD_ONLY);
    EXPECT_FALSE(afio.spi1Remapped());
    EXPECT_TRUE(diag.all().empty()) << diagnostics();
}

TEST_F(AfioTest, SwjValuesThatLockOutTheDebuggerAreReported) {
    struct Case {
        uint32_t swj;
        const char* kind;
        bool swd;
    };
    // Values that switch Serial Wire off are still stored; the report comes on top. A null kind
    // means that no diagnostic may appear.
    const std::vector<Case> cases = {
        {SWJ_FULL, nullptr, true}, {SWJ_NO_NJTRST, nullptr, true}, {SWJ_SWD_ONLY, nullptr, true},
        {3, "afio-bad-swj", false}, {SWJ_OFF, "afio-swd-disabled", false}, {7, "afio-bad-swj", false},
    };
    for (const auto& c : cases) {
        diag.clear();
        write(afio, MAPR, c.swj << SWJ_CFG_Pos);
        EXPECT_EQ(afio.swjCfg(), c.swj);
        EXPECT_EQ(afio.swdEnabled(), c.swd) << c.swj;
        if (c.kind)
            EXPECT_EQ(diag.count(c.kind), 1U) << c.swj;
        else
            EXPECT_TRUE(diag.all().empty()) << diagnostics();
    }
}

TEST_F(AfioTest, ExtiSourcesReadBackSixteenBits) {
    write(afio, EXTICR2, 0xFFFF3210);
    EXPECT_EQ(afio.readWord(EXTICR2), 0x3210U);
    EXPECT_EQ(afio.extiPort(4), 0U);
    EXPECT_EQ(afio.extiPort(6), 2U);
    EXPECT_EQ(afio.extiPort(7), 3U);
}

TEST_F(AfioTest, ClockedByAfioen) {
    EXPECT_FALSE(afio.clocked());
    write(rcc, rcc::APB2ENR, rcc::AFIOEN);
    EXPECT_TRUE(afio.clocked());
}

}  // namespace
}  // namespace vboard::test
