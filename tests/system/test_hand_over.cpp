// HAL_Init and the hand-over callbacks on the compiled image: what the platform start
// leaves before the clock change, the 2 ms tick of that window, the clocks and debug
// port of HAL_MspInit, the SPI1 pins and registers after the bus set-up, and when
// HAL_SPI_MspInit runs and when it must not.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SystemFixture.h"

namespace {

using namespace vboard;
using systest::kMs;
using systest::kUs;

constexpr uint32_t kHalOk = 0;
constexpr uint8_t kSpiStateReady = 1;
constexpr uint8_t kUnlocked = 0;
// SPI_HandleTypeDef member offsets of the platform.
constexpr uint32_t kHandleLock = 64, kHandleState = 65, kHandleErrorCode = 68;

std::unique_ptr<Board> bootTo(const std::string& symbol, const std::string& image = "firmware.elf") {
    auto board = systest::boot({}, image);
    RunOptions o;
    o.breakAt = symbol;
    const RunOutcome r = board->run(o);
    if (r.stop != Stop::Breakpoint || board->where() != symbol)
        throw std::runtime_error("did not reach " + symbol + ": " + toString(r.stop) + " " + r.what);
    return board;
}

uint32_t crlField(Board& b, int pin) { return (b.read32(gpio::kPortA + gpio::CRL) >> (pin * 4)) & 0xFU; }

// Registers a peripheral set-up callback could touch; the ports' configuration and
// latches from the models, which show them whether the port is clocked or not.
std::vector<std::pair<std::string, uint32_t>> setUpRegisters(Board& b) {
    std::vector<std::pair<std::string, uint32_t>> regs;
    for (const auto& [name, offset] : {std::pair{"CR", rcc::CR}, {"CFGR", rcc::CFGR}, {"AHBENR", rcc::AHBENR},
                                       {"APB2ENR", rcc::APB2ENR}, {"APB1ENR", rcc::APB1ENR}})
        regs.emplace_back(std::string("RCC ") + name, b.read32(rcc::kBase + offset));
    for (const char port : {'A', 'B', 'C', 'D'}) {
        Gpio& g = b.gpio(port);
        uint32_t odr = 0;
        for (int pin = 0; pin < Gpio::kPins; ++pin) {
            regs.emplace_back(std::string("P") + port + std::to_string(pin) + " mode", g.modeField(pin));
            odr |= static_cast<uint32_t>(g.odrBit(pin)) << pin;
        }
        regs.emplace_back(std::string("GPIO") + port + " ODR", odr);
    }
    regs.emplace_back("AFIO MAPR", b.read32(afio::kBase + afio::MAPR));
    regs.emplace_back("SWJ_CFG written", b.afio().swjCfg());
    regs.emplace_back("SPI1 enabled", b.spi1().enabled());
    return regs;
}

// Calls `function` with `arg` and reports whether `probe` was entered on the way (the
// call then stops there; the board is not fit for more).
bool callEnters(Board& b, const std::string& function, uint32_t arg, const std::string& probe) {
    RunLimits limits;
    limits.breakAt = b.symbol(probe);
    // The board's breakpoint misses code whose translation it has cached from before the
    // breakpoint was set; dropping it keeps a miss from passing for "not entered".
    b.machine().cpu().memoryWritten(*limits.breakAt, 2);
    limits.maxTime = 100 * kMs;
    try {
        EXPECT_EQ(b.machine().call(function, {arg}, limits), kHalOk);
        return false;
    } catch (const CallError& e) {
        if (e.result().reason == StopReason::Breakpoint && b.where() == probe) return true;
        throw;
    }
}

// After HAL_Init, before the clock change.
TEST(HalInit, LeavesPrefetchGroupingTickAndTheCallbackClocks) {
    auto board = bootTo("SystemClock_Config");
    Board& b = *board;

    EXPECT_TRUE(b.flash().prefetchEnabled());
    EXPECT_EQ(b.read32(flash::kBase + flash::ACR) & flash::PRFTBE, flash::PRFTBE);
    EXPECT_EQ((b.read32(scb::kBase + scb::AIRCR) >> scb::PRIGROUP_Pos) & 0x7U, 3U);

    EXPECT_EQ(b.read32("SystemCoreClock"), 16000000U);
    EXPECT_EQ(b.read32(systick::kBase + systick::LOAD), 15999U);
    const uint32_t ctrl = b.read32(systick::kBase + systick::CTRL);
    EXPECT_EQ(ctrl & (systick::ENABLE | systick::TICKINT | systick::CLKSOURCE),
              systick::ENABLE | systick::TICKINT | systick::CLKSOURCE);
    EXPECT_EQ(b.machine().exceptions().priorityByte(exc::SysTick), 0U);
    EXPECT_EQ(b.read32(scb::kBase + scb::SHPR3) >> 24, 0U);
    EXPECT_EQ(b.read32("uwTickPrio"), 0U);

    // HAL_MspInit.
    EXPECT_TRUE(b.rcc().apb2Enabled(rcc::AFIOEN));
    EXPECT_TRUE(b.rcc().apb1Enabled(rcc::PWREN));
    EXPECT_EQ(b.afio().swjCfg(), afio::SWJ_SWD_ONLY);
    EXPECT_TRUE(b.afio().swdEnabled());
    // The core still runs from the HSI.
    EXPECT_EQ(b.clock().hclkHz(), b.rcc().settings().hsiHz);
}

TEST(HalInit, TickAdvancesEvery2MsUntilTheClockChange) {
    auto board = bootTo("SystemClock_Config");
    Board& b = *board;
    // HAL_Delay(0) returns right after the next increment: two in a row are one period.
    const uint32_t tick0 = b.read32("uwTick");
    b.call("HAL_Delay", {0});
    const Picos first = b.clock().picos();
    b.call("HAL_Delay", {0});
    const Picos period = b.clock().picos() - first;
    EXPECT_EQ(b.read32("uwTick"), tick0 + 2);
    EXPECT_NEAR(static_cast<double>(period), static_cast<double>(2 * kMs), static_cast<double>(2 * kUs));
    std::printf("[ figure ] tick period from HAL_Init to the clock change: %.4f ms\n",
                static_cast<double>(period) / static_cast<double>(kMs));
}

// After MX_SPI1_Init: main's next call is lcd_reset.
TEST(SpiHandOver, RoutesThePinsAndLeavesSpi1ConfiguredButDisabled) {
    auto board = bootTo("lcd_reset");
    Board& b = *board;
    EXPECT_TRUE(b.rcc().apb2Enabled(rcc::SPI1EN));
    EXPECT_TRUE(b.rcc().apb2Enabled(rcc::IOPAEN));
    for (const int pin : {4, 5, 7}) EXPECT_EQ(crlField(b, pin), 0xBU) << "PA" << pin;
    for (const int pin : {3, 6}) EXPECT_EQ(crlField(b, pin), 0x2U) << "PA" << pin;

    const uint32_t cr1 = b.read32(spi::kSpi1 + spi::CR1);
    EXPECT_EQ(cr1, 0x0104U);
    EXPECT_EQ(cr1 & spi::SPE, 0U);
    EXPECT_EQ(b.read32(spi::kSpi1 + spi::CR2), 0x0004U);
    EXPECT_FALSE(b.spi1().enabled());
    EXPECT_EQ(b.spi1().framesStarted(), 0U);

    const uint32_t hspi1 = b.symbol("hspi1");
    EXPECT_EQ(b.read32(hspi1), spi::kSpi1);
    EXPECT_EQ(b.read8(hspi1 + kHandleState), kSpiStateReady);
}

TEST(SpiHandOver, RunsOncePerStartUpAndNotForASecondInit) {
    auto board = systest::boot({}, "firmware-test.elf");
    Board& b = *board;
    const uint32_t hspi1 = b.symbol("hspi1");
    RunOptions o;
    o.breakAt = "HAL_SPI_MspInit";
    int entries = 0;
    RunOutcome r = b.run(o);
    for (; r.stop == Stop::Breakpoint; r = b.run(o)) {
        ++entries;
        EXPECT_EQ(b.machine().reg(Reg::R0), hspi1);
    }
    ASSERT_EQ(r.stop, Stop::Idle) << r.what;
    EXPECT_EQ(entries, 1);

    EXPECT_FALSE(callEnters(b, "HAL_SPI_Init", hspi1, "HAL_SPI_MspInit"));
    EXPECT_EQ(b.read8(hspi1 + kHandleState), kSpiStateReady);
    EXPECT_EQ(b.read8(hspi1 + kHandleLock), kUnlocked);
    EXPECT_EQ(b.read32(hspi1 + kHandleErrorCode), 0U);
    EXPECT_EQ(b.read32(spi::kSpi1 + spi::CR1), 0x0104U);
    EXPECT_EQ(b.read32(spi::kSpi1 + spi::CR2), 0x0004U);
}

// Called before the bus set-up, where its work on SPI1 would show in every register.
TEST(SpiHandOver, AHandleForAnotherSpiChangesNoRegister) {
    auto board = bootTo("SystemClock_Config");
    Board& b = *board;
    const uint32_t handle = (b.symbol("end") + 7U) & ~7U;  // unused RAM past the static data
    const uint32_t handleSize = b.machine().symbol("hspi1").size;
    b.machine().writeMemory(handle, std::vector<uint8_t>(handleSize, 0));
    b.write32(handle, spi::kSpi2);

    const auto before = setUpRegisters(b);
    const size_t warnings = b.diagnostics().all().size();
    b.call("HAL_SPI_MspInit", {handle});
    const auto after = setUpRegisters(b);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(after[i].second, before[i].second) << before[i].first;
    EXPECT_EQ(b.diagnostics().all().size(), warnings);

    // The same call for SPI1 does change them: the comparison sees the callback's work.
    b.write32(handle, spi::kSpi1);
    b.call("HAL_SPI_MspInit", {handle});
    const auto routed = setUpRegisters(b);
    for (size_t i = 0; i < before.size(); ++i) {
        uint32_t expected = before[i].second;
        if (before[i].first == "RCC APB2ENR") expected |= rcc::SPI1EN | rcc::IOPAEN;
        if (before[i].first == "PA4 mode" || before[i].first == "PA5 mode" || before[i].first == "PA7 mode")
            expected = 0xBU;
        EXPECT_EQ(routed[i].second, expected) << before[i].first;
    }
}

}  // namespace
