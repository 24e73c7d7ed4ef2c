/*
 * Checks the PWR model's two registers, what reset() restores, how PWREN in the RCC gates its
 * clock through a callback, and that an unknown offset reads zero and is reported.
 */
#include <gtest/gtest.h>

#include "chip/Pwr.h"
#include "chip/Rcc.h"
#include "PeripheralFixture.h"

namespace vboard::test {
namespace {

using namespace pwr;

class PwrTest : public PeripheralFixture {
protected:
    // Declared before pwr, whose clock callback reads it, so rcc is built first and destroyed
    // last.
    Rcc rcc{clock, diag};
    Pwr pwr{diag, [this] { return rcc.apb1Enabled(rcc::PWREN); }};
};

TEST_F(PwrTest, ControlBitsReadBackAndClearBitsReadZero) {
    write(pwr, CR, DBP | PVDE | (3U << 5) | CWUF | CSBF);
    EXPECT_EQ(pwr.readWord(CR), DBP | PVDE | (3U << 5));
    EXPECT_TRUE(pwr.backupWritable());
    write(pwr, CSR, EWUP | WUF | SBF | PVDO);
    EXPECT_EQ(pwr.readWord(CSR), EWUP);
    pwr.reset();
    EXPECT_EQ(pwr.readWord(CR), 0U);
    EXPECT_EQ(pwr.readWord(CSR), 0U);
    EXPECT_FALSE(pwr.backupWritable());
}

TEST_F(PwrTest, ClockedByPwren) {
    EXPECT_FALSE(pwr.clocked());
    write(rcc, rcc::APB1ENR, rcc::PWREN);
    EXPECT_TRUE(pwr.clocked());
}

TEST_F(PwrTest, UnmodelledOffsetIsReported) {
    EXPECT_EQ(pwr.readWord(0x08), 0U);
    EXPECT_EQ(diag.count("unmodelled"), 1U);
}

}  // namespace
}  // namespace vboard::test
