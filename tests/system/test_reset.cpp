// From the reset vector to the first instruction of main: the data copy, the zeroing of
// the static storage, SystemInit's clock reset and the vector table address. RAM and the
// clock registers start dirty, as a boot loader or a core-only reset would leave them,
// so that every one of these steps has something to undo.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SystemFixture.h"

namespace {

using namespace vboard;

constexpr uint32_t kRamBase = 0x20000000U;
constexpr uint32_t kRamSize = 20U * 1024U;
constexpr uint32_t kFlashBase = 0x08000000U;

// Never zero, and different from word to word.
uint8_t garbage(uint32_t address) { return static_cast<uint8_t>(((address * 131U) + 7U) | 1U); }

class ResetToMain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        board_ = systest::boot().release();
        Board& b = *board_;
        std::vector<uint8_t> ram(kRamSize);
        for (uint32_t i = 0; i < kRamSize; ++i) ram[i] = garbage(kRamBase + i);
        b.machine().writeMemory(kRamBase, ram);

        // Every field SystemInit has to put back: dividers, PLL set-up, HSE in bypass
        // clocking the core, the PLL and the clock security system on, the clock
        // interrupts enabled, and a vector table elsewhere.
        const uint32_t rccBase = rcc::kBase;
        b.write32(rccBase + rcc::CFGR, (0x8U << rcc::HPRE_Pos) | (0x4U << rcc::PPRE1_Pos) | (0x4U << rcc::PPRE2_Pos) |
                                            rcc::PLLSRC | rcc::PLLXTPRE | (0x7U << rcc::PLLMULL_Pos) |
                                            static_cast<uint32_t>(SysclkSource::Hse));
        b.write32(rccBase + rcc::CR, rcc::HSION | rcc::HSEBYP);
        b.write32(rccBase + rcc::CR, rcc::HSION | rcc::HSEBYP | rcc::HSEON | rcc::CSSON | rcc::PLLON);
        b.write32(rccBase + rcc::CIR, rcc::CIR_ENABLES);
        b.write32(scb::kBase + scb::VTOR, kRamBase);

        RunOptions toMain;
        toMain.breakAt = "main";
        outcome_ = b.run(toMain);
    }
    static void TearDownTestSuite() {
        delete board_;
        board_ = nullptr;
    }

    static Board& board() { return *board_; }
    static uint32_t sym(const std::string& name) { return board_->symbol(name); }

    static Board* board_;
    static RunOutcome outcome_;
};

Board* ResetToMain::board_ = nullptr;
RunOutcome ResetToMain::outcome_{};

TEST_F(ResetToMain, StopsAtMainWithNothingReported) {
    ASSERT_EQ(outcome_.stop, Stop::Breakpoint) << outcome_.what;
    EXPECT_EQ(board().where(), "main");
    EXPECT_EQ(board().machine().activeException(), 0);
    EXPECT_TRUE(board().diagnostics().all().empty());
}

TEST_F(ResetToMain, InitialisedDataIsCopiedFromItsFlashImage) {
    ASSERT_EQ(outcome_.stop, Stop::Breakpoint) << outcome_.what;
    const uint32_t sdata = sym("_sdata"), edata = sym("_edata"), sidata = sym("_sidata");
    ASSERT_EQ(sdata, kRamBase);
    ASSERT_GT(edata, sdata);
    ASSERT_GE(sidata, kFlashBase);
    for (uint32_t off = 0; sdata + off < edata; off += 4)
        EXPECT_EQ(board().read32(sdata + off), board().read32(sidata + off)) << "at .data + " << off;

    EXPECT_EQ(board().read8(sym("uwTickFreq")), 1U);
    EXPECT_EQ(board().read32("uwTickPrio"), 16U);
    EXPECT_EQ(board().read32("SystemCoreClock"), 16000000U);
}

TEST_F(ResetToMain, EveryStaticByteWithoutInitialValueIsZeroAndNothingPastIt) {
    ASSERT_EQ(outcome_.stop, Stop::Breakpoint) << outcome_.what;
    const uint32_t sbss = sym("_sbss"), ebss = sym("_ebss");
    ASSERT_GT(ebss, sbss);
    const std::vector<uint8_t> bss = board().machine().readMemory(sbss, ebss - sbss);
    for (uint32_t i = 0; i < bss.size(); ++i) EXPECT_EQ(bss[i], 0U) << "at .bss + " << i;

    // The variables the system relies on starting at zero lie in that range.
    for (const char* name : {"hspi1", "aTxBuffer", "uwTick"}) {
        const Symbol s = board().machine().symbol(name);
        EXPECT_GE(s.address, sbss) << name;
        EXPECT_LE(s.address + s.size, ebss) << name;
        EXPECT_GT(s.size, 0U) << name;
    }

    // The zeroing stops at _ebss: the heap room right after it still holds the garbage.
    const uint32_t heap = sym("_Min_Heap_Size");
    const std::vector<uint8_t> after = board().machine().readMemory(ebss, heap);
    for (uint32_t i = 0; i < heap; ++i) ASSERT_EQ(after[i], garbage(ebss + i)) << "at _ebss + " << i;
}

TEST_F(ResetToMain, SystemInitLeavesTheClockTreeInItsResetConfiguration) {
    ASSERT_EQ(outcome_.stop, Stop::Breakpoint) << outcome_.what;
    Board& b = board();
    const uint32_t cr = b.read32(rcc::kBase + rcc::CR);
    const uint32_t cfgr = b.read32(rcc::kBase + rcc::CFGR);
    EXPECT_EQ(cr & (rcc::HSION | rcc::HSIRDY), rcc::HSION | rcc::HSIRDY);
    EXPECT_EQ(cr & (rcc::HSEON | rcc::HSEBYP | rcc::CSSON | rcc::PLLON), 0U) << std::hex << cr;

    struct Field {
        const char* name;
        uint32_t mask;
    };
    for (const Field f : {Field{"SW", rcc::SW}, Field{"SWS", rcc::SWS}, Field{"HPRE", rcc::HPRE},
                          Field{"PPRE1", rcc::PPRE1}, Field{"PPRE2", rcc::PPRE2}, Field{"PLLSRC", rcc::PLLSRC},
                          Field{"PLLXTPRE", rcc::PLLXTPRE}, Field{"PLLMULL", rcc::PLLMULL}})
        EXPECT_EQ(cfgr & f.mask, 0U) << f.name << " in CFGR 0x" << std::hex << cfgr;

    // No clock interrupt enabled, no ready flag left pending.
    EXPECT_EQ(b.read32(rcc::kBase + rcc::CIR), 0U);

    EXPECT_EQ(b.rcc().sysclkSource(), SysclkSource::Hsi);
    const uint32_t hsi = b.rcc().settings().hsiHz;
    EXPECT_EQ(b.rcc().hclkHz(), hsi);
    EXPECT_EQ(b.rcc().pclk1Hz(), hsi);
    EXPECT_EQ(b.rcc().pclk2Hz(), hsi);
    EXPECT_EQ(b.clock().hclkHz(), hsi);
    EXPECT_FALSE(b.rcc().hseReady());
    EXPECT_FALSE(b.rcc().pllReady());

    EXPECT_EQ(b.read32(scb::kBase + scb::VTOR), kFlashBase);
    // The tick is not armed yet.
    EXPECT_EQ(b.read32(systick::kBase + systick::CTRL) & (systick::ENABLE | systick::TICKINT), 0U);
}

}  // namespace
