/*
 * Checks the AFIO model by writing its registers and comparing both what reads back and what its
 * query methods answer. The two can differ, because the debug port field of MAPR is kept but not
 * readable. A real Rcc model supplies the clock enable, so that link is tested too. The signal
 * placement checks at the end need no model: they pass a MAPR value straight to free functions.
 */
#include <gtest/gtest.h>

#include <string>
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
    // The enable is a callback into rcc, so a write to APB2ENR shows at the next clocked() without
    // afio being told.
    Afio afio{diag, [this] { return rcc.apb2Enabled(rcc::AFIOEN); }};
};

TEST_F(AfioTest, RegistersResetToZero) {
    // Filled with ones first, so that the reset has something to clear.
    for (uint32_t off : {EVCR, MAPR, EXTICR1, EXTICR4, MAPR2}) write(afio, off, kWord);
    afio.reset();
    for (const auto& r : Afio::registers().rows()) EXPECT_EQ(afio.readWord(r.offset), 0U) << r.name;
    // Asked separately, since reading MAPR would show zero for this field even if the reset had
    // missed it.
    EXPECT_EQ(afio.swjCfg(), 0U);
}

TEST_F(AfioTest, SwjFieldIsWriteOnlyAndTheLastValueIsKept) {
    write(afio, MAPR, SPI1_REMAP);
    // The firmware's read-modify-write that keeps Serial Wire and drops JTAG.
    write(afio, MAPR, (afio.readWord(MAPR) & ~SWJ_CFG) | (SWJ_SWD_ONLY << SWJ_CFG_Pos));
    // The field reads as 0, so only the remap bit shows. Code that changes MAPR by
    // read-modify-write must put the field in again each time, or it stores 0 there.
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
    const std::vector<Case> cases = {
        {SWJ_FULL, nullptr, true}, {SWJ_NO_NJTRST, nullptr, true}, {SWJ_SWD_ONLY, nullptr, true},
        {3, "afio-bad-swj", false}, {SWJ_OFF, "afio-swd-disabled", false}, {7, "afio-bad-swj", false},
    };
    for (const auto& c : cases) {
        diag.clear();
        write(afio, MAPR, c.swj << SWJ_CFG_Pos);
        // A reserved value is reported but still kept, and it counts as having no Serial Wire.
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
// Where MAPR puts each remappable signal, as RM0008's remap tables have it.
TEST(AfioPlaces, EachSignalMovesWithItsRemapField) {
    using afio::Signal;
    struct Case {
        Signal signal;
        uint32_t mapr;
        char port;
        int pin;
    };
    const Case cases[] = {
        {Signal::Usart1Tx, 0, 'A', 9},
        {Signal::Usart1Rx, 0, 'A', 10},
        {Signal::Usart1Tx, afio::USART1_REMAP, 'B', 6},
        {Signal::Usart1Rx, afio::USART1_REMAP, 'B', 7},
        {Signal::Usart2Tx, afio::USART1_REMAP, 'A', 2},  // another port's bit moves nothing
        {Signal::Usart2Rx, 0, 'A', 3},
        {Signal::Usart2Tx, afio::USART2_REMAP, 'D', 5},
        {Signal::Usart2Rx, afio::USART2_REMAP, 'D', 6},
        {Signal::Usart3Tx, 0, 'B', 10},
        {Signal::Usart3Rx, 0, 'B', 11},
        {Signal::Usart3Tx, 1U << afio::USART3_REMAP_Pos, 'C', 10},
        {Signal::Usart3Rx, 1U << afio::USART3_REMAP_Pos, 'C', 11},
        {Signal::Usart3Tx, 2U << afio::USART3_REMAP_Pos, 'B', 10},  // 10: not used
        {Signal::Usart3Tx, 3U << afio::USART3_REMAP_Pos, 'D', 8},
        {Signal::Usart3Rx, 3U << afio::USART3_REMAP_Pos, 'D', 9},
        {Signal::Spi1Nss, 0, 'A', 4},
        {Signal::Spi1Sck, 0, 'A', 5},
        {Signal::Spi1Miso, 0, 'A', 6},
        {Signal::Spi1Mosi, 0, 'A', 7},
        {Signal::Spi1Nss, afio::SPI1_REMAP, 'A', 15},
        {Signal::Spi1Sck, afio::SPI1_REMAP, 'B', 3},
        {Signal::Spi1Miso, afio::SPI1_REMAP, 'B', 4},
        {Signal::Spi1Mosi, afio::SPI1_REMAP, 'B', 5},
    };
    for (const Case& c : cases) {
        const afio::Place p = afio::placeOf(c.signal, c.mapr);
        // Joined into text such as "A9" so that a failure shows port and pin together.
        EXPECT_EQ(std::string(1, p.port) + std::to_string(p.pin), std::string(1, c.port) + std::to_string(c.pin))
            << afio::signalName(c.signal) << " with MAPR 0x" << std::hex << c.mapr;
    }
    EXPECT_STREQ(afio::signalName(afio::usartRx(2)), "USART2 RX");
    EXPECT_EQ(afio::signalUsart(afio::usartTx(3)), 3);
    EXPECT_EQ(afio::signalUsart(Signal::Spi1Sck), 0);
    // Three places for four field values: the unused value 2 gives PB10, the same as value 0.
    EXPECT_EQ(afio::placesOf(afio::usartTx(3)).size(), 3U);
    EXPECT_EQ(afio::placesOf(Signal::Spi1Nss).size(), 2U);
}

}  // namespace vboard::test
