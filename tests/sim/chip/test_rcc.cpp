/*
 * Drives the RCC model through register writes and simulated time, and checks the clock tree that
 * results: oscillator and PLL start-up, the SYSCLK switch, bus dividers, limit reports, resets and
 * interrupt flags. The model shares clock and diag with the fixture, so a switch or a new AHB
 * divider also changes how much device time a later advance() covers. The usual path is HSE on,
 * wait, PLL bits, PLLON, wait, then SW. Its order matters, because PLL bits are frozen while the
 * PLL runs and nothing becomes ready until time is advanced.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

#include "chip/Rcc.h"
#include "PeripheralFixture.h"

namespace vboard::test {
namespace {

using namespace rcc;

// At the reset clock of 8 MHz one cycle is 125 ns.
constexpr Cycles kHseBypassCycles = 16;  // 2 us
// Like the HSE count, this holds only while HCLK is 8 MHz; with the AHB halved the same 200 us
// would pass in 800 cycles.
constexpr Cycles kPllLockCycles = 1600;  // 200 us
// PLLMULL holds the factor minus two, so 7 means x9 and the 8 MHz HSE gives 72 MHz.
constexpr uint32_t kPllFromHseTimes9 = PLLSRC | (7U << PLLMULL_Pos);
// SWS answers with the same code once the switch has happened, so this constant serves for both
// the request and the check.
constexpr uint32_t kSwPll = 2;

class RccTest : public PeripheralFixture {
protected:
    // The sources are lambdas over the fixture's own fields, read when the RCC asks, so a test
    // changes the flash settings by plain assignment. rcc.reset() does not touch those fields.
    RccTest() {
        rcc.setFlashLatencySource([this] { return flashLatency; });
        rcc.setFlashHalfCycleSource([this] { return flashHalfCycle; });
    }

    uint32_t cr() { return rcc.readWord(CR); }
    uint32_t cfgr() { return rcc.readWord(CFGR); }
    uint32_t sws() { return (cfgr() & SWS) >> SWS_Pos; }

    // Takes two writes because HSEBYP is locked once HSEON is set. It returns before the HSE is
    // ready; the caller has to advance by kHseBypassCycles.
    void startHse() {
        setBits(rcc, CR, HSEBYP);
        setBits(rcc, CR, HSEON);
    }
    // Value must already be shifted into place and lie inside field, since it is ORed in unmasked.
    // The result goes out as one word write, so several fields given together change at the same
    // moment.
    void setField(uint32_t offset, uint32_t field, uint32_t value) {
        write(rcc, offset, (rcc.readWord(offset) & ~field) | value);
    }
    // HSE in bypass, PLL from HSE x9, locked; SYSCLK still the HSI.
    void lockPll(uint32_t pllBits = kPllFromHseTimes9) {
        startHse();
        advance(kHseBypassCycles);
        // These bits have to be written before PLLON; afterwards the RCC ignores a change to them
        // and reports it.
        setField(CFGR, PLLSRC | PLLXTPRE | PLLMULL, pllBits);
        setBits(rcc, CR, PLLON);
        advance(kPllLockCycles);
    }
    // The firmware's switch: both APB dividers to 16, AHB /1, SYSCLK to the PLL, then
    // APB1 /2 and APB2 /1.
    void switchToPll(uint32_t ppre1 = 4U << PPRE1_Pos) {
        // The mask doubles as the value: all ones in a PPRE field is /16. With this done before
        // the switch, the APBs run at 72 / 16 = 4.5 MHz when the PLL takes over; an undivided APB1
        // would be reported at that point.
        setField(CFGR, PPRE1 | PPRE2, PPRE1 | PPRE2);
        setField(CFGR, HPRE, 0);
        setField(CFGR, SW, kSwPll);
        setField(CFGR, PPRE1, ppre1);
        setField(CFGR, PPRE2, 0);
    }

    // Two wait states are what 72 MHz needs here; 1 and 0 are both reported at that clock.
    uint32_t flashLatency = 2;
    bool flashHalfCycle = false;
    Rcc rcc{clock, diag};
};

TEST_F(RccTest, RegistersResetToTheirDocumentedValues) {
    struct Case {
        uint32_t offset;
        uint32_t value;
    };
    const std::vector<Case> cases = {
        {CR, 0x00000083}, {CFGR, 0}, {CIR, 0},     {APB2RSTR, 0}, {APB1RSTR, 0},
        {AHBENR, 0x14},   {APB2ENR, 0}, {APB1ENR, 0}, {BDCR, 0},     {CSR, 0x0C000000},
    };
    // Disturb everything first, so that reset() has to restore it.
    lockPll();
    switchToPll();
    write(rcc, APB2ENR, AFIOEN | IOPAEN | SPI1EN);
    write(rcc, APB1ENR, PWREN);
    write(rcc, CIR, 0x1F00);
    rcc.reset();
    for (const auto& c : cases) EXPECT_EQ(rcc.readWord(c.offset), c.value) << "offset 0x" << std::hex << c.offset;
    // The board clock is checked next to the RCC's own figures because switchToPll() had moved it
    // to 72 MHz, and reset() has to bring that shared object back to 8 MHz too.
    EXPECT_EQ(rcc.sysclkSource(), SysclkSource::Hsi);
    EXPECT_EQ(rcc.hclkHz(), 8000000U);
    EXPECT_EQ(clock.hclkHz(), 8000000U);
    EXPECT_FALSE(rcc.pllReady());
}

TEST_F(RccTest, UnmodelledOffsetReadsZeroAndIsReported) {
    // The write and the read below are reported separately, which makes the count 2.
    write(rcc, 0x28, 0xFFFFFFFF);
    EXPECT_EQ(rcc.readWord(0x28), 0U);
    EXPECT_EQ(diag.count("unmodelled"), 2U);
}

TEST_F(RccTest, HseInBypassIsReadyAfterItsStartUpAndStopsAtOnce) {
    write(rcc, CR, cr() | HSEBYP | HSEON);  // both in one write: HSEON was clear
    EXPECT_TRUE(cr() & HSEBYP);
    advance(kHseBypassCycles - 1);
    EXPECT_FALSE(cr() & HSERDY);
    advance(1);
    EXPECT_TRUE(cr() & HSERDY);
    EXPECT_TRUE(rcc.hseReady());
    // Allowed because SYSCLK still comes from the HSI. No time is advanced before the next check,
    // so the ready flag must fall with the write itself.
    clearBits(rcc, CR, HSEON);
    EXPECT_FALSE(cr() & HSERDY);
    EXPECT_TRUE(diag.all().empty()) << diagnostics();
}

TEST_F(RccTest, HsebypCannotChangeWhileHseIsOn) {
    startHse();
    // The HSE has not started up yet at this point: the lock depends on HSEON, not on HSERDY.
    clearBits(rcc, CR, HSEBYP);
    EXPECT_TRUE(cr() & HSEBYP);
    EXPECT_EQ(diag.count("rcc-hsebyp-while-on"), 1U);
    clearBits(rcc, CR, HSEON);
    clearBits(rcc, CR, HSEBYP);
    EXPECT_FALSE(cr() & HSEBYP);
    EXPECT_EQ(diag.count("rcc-hsebyp-while-on"), 1U);
}

TEST_F(RccTest, HseStartsOnlyInTheModeThatMatchesOscIn) {
    struct Case {
        bool crystal;
        bool bypass;
        Cycles readyAfter;  // 0: never
    };
    const std::vector<Case> cases = {
        {false, true, kHseBypassCycles},
        {false, false, 0},
        {true, false, 16000},  // 2 ms crystal start-up
        {true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "crystal " << c.crystal << ", bypass " << c.bypass);
        // Crystal or external clock is a constructor setting, so each row builds its own RCC. Its
        // private clock starts afresh, which lets the probe serve as an absolute time for
        // advanceTo().
        Clock localClock;
        Diagnostics localDiag{localClock};
        RccSettings settings;
        settings.hseCrystal = c.crystal;
        Rcc local{localClock, localDiag, settings};
        local.writeWord(CR, local.readWord(CR) | (c.bypass ? HSEBYP : 0) | HSEON, kWord);
        // For rows that must never become ready, 8000000 cycles are a full second at 8 MHz, far
        // beyond the 2 ms crystal start-up.
        const Cycles probe = c.readyAfter ? c.readyAfter : 8000000;
        localClock.advanceTo(probe - 1);
        localClock.runDue();
        EXPECT_FALSE(local.hseReady());
        localClock.advanceTo(probe);
        localClock.runDue();
        EXPECT_EQ(local.hseReady(), c.readyAfter != 0);
        EXPECT_EQ(localDiag.count("rcc-hse-mode"), c.readyAfter ? 0U : 1U);
    }
}

TEST_F(RccTest, HsiIsReadyAfterItsStartUp) {
    startHse();
    advance(kHseBypassCycles);
    setField(CFGR, SW, 1);  // run from the HSE so that the HSI may stop
    clearBits(rcc, CR, HSION);
    EXPECT_FALSE(cr() & HSIRDY);
    setBits(rcc, CR, HSION);
    // The HSE that now drives the core is also 8 MHz, so a cycle is still 125 ns and 15 + 1 cycles
    // make up the 2 us start-up.
    advance(15);
    EXPECT_FALSE(cr() & HSIRDY);
    advance(1);
    EXPECT_TRUE(cr() & HSIRDY);
}

TEST_F(RccTest, PllLocksAfterItsLockTimeAndUnlocksAtOnce) {
    startHse();
    advance(kHseBypassCycles);
    setField(CFGR, PLLSRC | PLLMULL, kPllFromHseTimes9);
    setBits(rcc, CR, PLLON);
    advance(kPllLockCycles - 1);
    EXPECT_FALSE(cr() & PLLRDY);
    advance(1);
    EXPECT_TRUE(cr() & PLLRDY);
    EXPECT_EQ(rcc.pllHz(), 72000000U);
    clearBits(rcc, CR, PLLON);
    EXPECT_FALSE(cr() & PLLRDY);
}

TEST_F(RccTest, PllLockCountsFromTheMomentItsSourceIsReady) {
    setField(CFGR, PLLSRC | PLLMULL, kPllFromHseTimes9);
    // PLLON arrives while its source is still starting. The HSE is ready at cycle 16 and the lock
    // ends at 16 + 1600 = 1616, so the PLL must still be unlocked at 1615. Counting from PLLON
    // would lock it at 1600, and counting from the end of the jump would lock it far too late.
    write(rcc, CR, cr() | HSEBYP | HSEON | PLLON);
    // One jump over the HSE start-up: the lock must still count from HSE ready.
    advance(kHseBypassCycles + kPllLockCycles - 1);
    EXPECT_TRUE(rcc.hseReady());
    EXPECT_FALSE(rcc.pllReady());
    advance(1);
    EXPECT_TRUE(rcc.pllReady());
}

TEST_F(RccTest, PllConfigurationIsFrozenWhilePllIsOn) {
    lockPll();
    const uint32_t before = cfgr();
    // Asks for x6. What counts as misuse is a change to the PLL bits: the HPRE write further down
    // stores the same PLLMULL value again and adds no report.
    setField(CFGR, PLLMULL, 4U << PLLMULL_Pos);
    EXPECT_EQ(cfgr(), before);
    EXPECT_EQ(diag.count("rcc-pll-config-while-on"), 1U);
    setField(CFGR, HPRE, 8U << HPRE_Pos);  // other fields stay writable, without a warning
    EXPECT_EQ(cfgr() & HPRE, 8U << HPRE_Pos);
    EXPECT_EQ(diag.count("rcc-pll-config-while-on"), 1U);
    clearBits(rcc, CR, PLLON);
    setField(CFGR, PLLMULL, 4U << PLLMULL_Pos);
    EXPECT_EQ(cfgr() & PLLMULL, 4U << PLLMULL_Pos);
    EXPECT_EQ(diag.count("rcc-pll-config-while-on"), 1U);
}

TEST_F(RccTest, SwitchToPllShowsInSwsAndMovesTheBoardClockAtTheWrite) {
    lockPll();
    const Cycles switchAt = clock.now();
    // APB1 goes to /2 before the switch; at 72 MHz undivided it would be reported and the
    // empty-diagnostics check at the end would fail.
    setField(CFGR, PPRE1, 4U << PPRE1_Pos);
    setField(CFGR, SW, kSwPll);
    EXPECT_EQ(sws(), kSwPll);
    EXPECT_EQ(rcc.sysclkSource(), SysclkSource::Pll);
    EXPECT_EQ(clock.hclkHz(), 72000000U);
    // Device time from the write on counts at 72 MHz: 72 cycles are one microsecond.
    EXPECT_EQ(clock.picosAt(switchAt + 72) - clock.picosAt(switchAt), 1000000U);
    EXPECT_EQ(rcc.pclk1Hz(), 36000000U);
    EXPECT_EQ(rcc.pclk2Hz(), 72000000U);
    EXPECT_TRUE(diag.all().empty()) << diagnostics();
}

TEST_F(RccTest, SwitchToASourceThatIsNotReadyCompletesWhenItIs) {
    startHse();
    // SW holds the request while SWS shows the source in use. The switch is completed later by the
    // HSE becoming ready, without a second write.
    setField(CFGR, SW, 1);
    EXPECT_EQ(sws(), 0U);
    EXPECT_EQ(clock.hclkHz(), 8000000U);
    advance(kHseBypassCycles);
    // HSI and HSE both run at 8 MHz, so hclkHz() cannot tell them apart; SWS is the proof that the
    // switch took place.
    EXPECT_EQ(sws(), 1U);

    setField(CFGR, PLLSRC | PLLMULL, kPllFromHseTimes9);
    setBits(rcc, CR, PLLON);
    setField(CFGR, SW, kSwPll);
    EXPECT_EQ(sws(), 1U);
    EXPECT_EQ(clock.hclkHz(), 8000000U);
    advance(kPllLockCycles);
    EXPECT_EQ(sws(), kSwPll);
    EXPECT_EQ(clock.hclkHz(), 72000000U);
}

TEST_F(RccTest, PllOutputFollowsSourcePredividerAndMultiplier) {
    struct Case {
        uint32_t bits;
        uint32_t hz;
    };
    const std::vector<Case> cases = {
        {0, 8000000},                                  // HSI/2 x2
        {7U << PLLMULL_Pos, 36000000},                 // HSI/2 x9
        {PLLSRC, 16000000},                            // HSE x2
        {kPllFromHseTimes9, 72000000},                 // HSE x9
        {PLLSRC | PLLXTPRE | (7U << PLLMULL_Pos), 36000000},  // HSE/2 x9
        {PLLSRC | (14U << PLLMULL_Pos), 128000000},    // 1110: x16
        {PLLSRC | (15U << PLLMULL_Pos), 128000000},    // 1111: x16 as well
    };
    for (const auto& c : cases) {
        // The PLL is never turned on here, so its bits stay writable from row to row, and pllHz()
        // has to work from the configuration alone. With PLLXTPRE the HSE is halved first: 8 / 2 x
        // 9 = 36 MHz.
        setField(CFGR, PLLSRC | PLLXTPRE | PLLMULL, c.bits);
        EXPECT_EQ(rcc.pllHz(), c.hz) << "CFGR PLL bits 0x" << std::hex << c.bits;
    }
}

TEST_F(RccTest, BusClocksFollowTheDividers) {
    struct Case {
        uint32_t hpre, ppre1, ppre2;
        uint32_t hclk, pclk1, pclk2;
    };
    // HPRE 8 to 15 divide by 2, 4, 8, 16, 64, 128, 256 and 512; PPRE 4 to 7 divide HCLK by 2, 4, 8
    // and 16. Row {8, 5, 6} therefore gives 72 / 2 = 36 MHz, then 36 / 4 = 9 MHz and 36 / 8 = 4.5
    // MHz. In the last row 140625 / 16 is an integer division, so the rate is rounded down to 8789
    // Hz.
    const std::vector<Case> cases = {
        {0, 4, 0, 72000000, 36000000, 72000000},   // the firmware's setting
        {0, 0, 0, 72000000, 72000000, 72000000},
        {7, 3, 3, 72000000, 72000000, 72000000},   // 0xxx: not divided
        {8, 5, 6, 36000000, 9000000, 4500000},
        {9, 7, 4, 18000000, 1125000, 9000000},
        {10, 0, 0, 9000000, 9000000, 9000000},
        {11, 0, 0, 4500000, 4500000, 4500000},
        {12, 0, 0, 1125000, 1125000, 1125000},     // 1100: /64, there is no /32
        {13, 0, 0, 562500, 562500, 562500},
        {14, 0, 0, 281250, 281250, 281250},
        {15, 7, 7, 140625, 140625 / 16, 140625 / 16},
    };
    // Rows with APB1 at 72 MHz exceed its limit; this test compares rates only and does not look
    // at diag.
    lockPll();
    setField(CFGR, SW, kSwPll);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "HPRE " << c.hpre << " PPRE1 " << c.ppre1 << " PPRE2 " << c.ppre2);
        setField(CFGR, HPRE | PPRE1 | PPRE2,
                 (c.hpre << HPRE_Pos) | (c.ppre1 << PPRE1_Pos) | (c.ppre2 << PPRE2_Pos));
        EXPECT_EQ(rcc.hclkHz(), c.hclk);
        EXPECT_EQ(clock.hclkHz(), c.hclk);
        EXPECT_EQ(rcc.pclk1Hz(), c.pclk1);
        EXPECT_EQ(rcc.pclk2Hz(), c.pclk2);
    }
}

TEST_F(RccTest, PendingStartUpKeepsItsDeviceTimeAcrossAnHclkChange) {
    startHse();
    advance(kHseBypassCycles);
    setField(CFGR, PLLSRC | PLLMULL, kPllFromHseTimes9);
    setBits(rcc, CR, PLLON);
    advance(kPllLockCycles / 2);  // 100 us of 200 us
    setField(CFGR, HPRE, 8U << HPRE_Pos);  // HCLK 4 MHz: the other 100 us are 400 cycles
    // The 800 cycles still pending at 125 ns become 400 at 250 ns. An event tied to its old cycle
    // number would come 400 cycles late.
    advance(399);
    EXPECT_FALSE(rcc.pllReady());
    advance(1);
    EXPECT_TRUE(rcc.pllReady());
}

struct FaultCase {
    const char* name;
    // Filled by position in the table below: no clock on OSC_IN, PLL never locks, switch never
    // confirmed.
    RccFaults faults;
    bool hseReady, pllReady;
    SysclkSource source;
    uint32_t hclk;
};

// GoogleTest finds this overload by argument type and prints the name in messages instead of the
// raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RccFaultTest : public RccTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(RccFaultTest, FirmwareClockSetUpEndsAsTheFaultDictates) {
    const FaultCase& c = GetParam();
    rcc.setFaults(c.faults);
    startHse();
    advance(8000000);  // a second
    setField(CFGR, PLLSRC | PLLMULL, kPllFromHseTimes9);
    setBits(rcc, CR, PLLON);
    advance(8000000);
    switchToPll();
    // Each wait is far longer than the 2 us and 200 us delays, so what is not ready by now stays
    // that way. In the fault-free row this last one runs at 72 MHz and lasts only about 111 ms.
    advance(8000000);
    EXPECT_EQ(rcc.hseReady(), c.hseReady);
    EXPECT_EQ(rcc.pllReady(), c.pllReady);
    EXPECT_EQ(rcc.sysclkSource(), c.source);
    // Relies on the enumerators having the numeric values of the SWS codes, for example 2 for the
    // PLL.
    EXPECT_EQ(sws(), static_cast<uint32_t>(c.source));
    EXPECT_EQ(clock.hclkHz(), c.hclk);
}

// The lambda at the end makes each case's name the suffix of its test name. GoogleTest requires
// such names to be unique and made of letters, digits and underscores, so no spaces.
INSTANTIATE_TEST_SUITE_P(
    Faults, RccFaultTest,
    testing::Values(FaultCase{"none", {}, true, true, SysclkSource::Pll, 72000000},
                    FaultCase{"noOscIn", {true, false, false}, false, false, SysclkSource::Hsi, 8000000},
                    FaultCase{"pllNeverLocks", {false, true, false}, true, false, SysclkSource::Hsi, 8000000},
                    FaultCase{"switchNeverConfirmed", {false, false, true}, true, true, SysclkSource::Hsi, 8000000}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(RccTest, WithoutOscInTheFirmwareLeavesBothBusesAt500kHz) {
    rcc.setFaults({true, false, false});
    startHse();
    advance(8000000);
    // The platform gives up on the HSE, raises the APB dividers to 16, and finds no PLL.
    setField(CFGR, PPRE1 | PPRE2, PPRE1 | PPRE2);
    setField(CFGR, HPRE, 0);
    EXPECT_EQ(rcc.hclkHz(), 8000000U);
    // The dividers stay at 16 because the step that lowers them follows the switch to the PLL,
    // which never comes: 8 MHz / 16 = 500 kHz.
    EXPECT_EQ(rcc.pclk1Hz(), 500000U);
    EXPECT_EQ(rcc.pclk2Hz(), 500000U);
}

TEST_F(RccTest, ClockLimitsAreReportedWhenCrossed) {
    struct Case {
        const char* name;
        uint32_t latency;
        uint32_t pllBits;
        uint32_t ppre1;
        const char* kind;  // nullptr: no diagnostic
    };
    // The rows bracket each limit: no wait states pass at 24 MHz and fail at 32, one passes at 48
    // and fails at 56. The x10 row divides APB1 by 4, to 20 MHz, so that the PLL rate is its only
    // offence.
    const std::vector<Case> cases = {
        {"firmware settings", 2, kPllFromHseTimes9, 4U << PPRE1_Pos, nullptr},
        {"latency 1 at 72 MHz", 1, kPllFromHseTimes9, 4U << PPRE1_Pos, "flash-latency-too-low"},
        {"latency 0 at 72 MHz", 0, kPllFromHseTimes9, 4U << PPRE1_Pos, "flash-latency-too-low"},
        {"latency 1 at 48 MHz", 1, PLLSRC | (4U << PLLMULL_Pos), 4U << PPRE1_Pos, nullptr},
        {"latency 1 at 56 MHz", 1, PLLSRC | (5U << PLLMULL_Pos), 4U << PPRE1_Pos, "flash-latency-too-low"},
        {"latency 0 at 24 MHz", 0, PLLSRC | (1U << PLLMULL_Pos), 0, nullptr},
        {"latency 0 at 32 MHz", 0, PLLSRC | (2U << PLLMULL_Pos), 0, "flash-latency-too-low"},
        {"APB1 undivided at 72 MHz", 2, kPllFromHseTimes9, 0, "rcc-apb1-too-fast"},
        {"PLL x10", 2, PLLSRC | (8U << PLLMULL_Pos), 5U << PPRE1_Pos, "rcc-pll-too-fast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rcc.reset();
        diag.clear();
        // Has to be set before the clock is raised, as the check happens during switchToPll() with
        // no explicit call.
        flashLatency = c.latency;
        lockPll(c.pllBits);
        switchToPll(c.ppre1);
        if (c.kind) {
            // The total is checked as well as the kind, so the intermediate steps of the switch
            // must raise nothing and the offence must be reported just once.
            EXPECT_EQ(diag.all().size(), 1U) << diagnostics();
            EXPECT_EQ(diag.count(c.kind), 1U) << diagnostics();
        } else {
            EXPECT_TRUE(diag.all().empty()) << diagnostics();
        }
    }
}

TEST_F(RccTest, LoweringTheFlashLatencyUnderAFastClockIsReported) {
    lockPll();
    switchToPll();
    flashLatency = 1;
    // Assigning the field tells the RCC nothing; the clock has not changed either, so the check
    // has to be asked for.
    rcc.checkFlashLatency();
    EXPECT_EQ(diag.count("flash-latency-too-low"), 1U);
}

TEST_F(RccTest, HalfCycleFlashAccessIsReportedAtClocksThatDoNotAllowIt) {
    struct Case {
        const char* name;
        std::function<void()> configure;
        bool reported;
    };
    // Frequency alone does not decide: 8 MHz straight from the HSI or HSE is accepted, yet 4 MHz
    // behind an AHB divider is reported, as is the PLL.
    const std::vector<Case> cases = {
        {"HSI at 8 MHz", [] {}, false},
        {"HSE at 8 MHz",
         [this] {
             startHse();
             advance(kHseBypassCycles);
             setField(CFGR, SW, 1);
         },
         false},
        {"HSI with the AHB divided by 2", [this] { setField(CFGR, HPRE, 8U << HPRE_Pos); }, true},
        {"PLL at 72 MHz",
         [this] {
             lockPll();
             switchToPll();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rcc.reset();
        diag.clear();
        flashHalfCycle = true;
        c.configure();
        rcc.checkFlashLatency();  // as the FLASH model's listener calls it
        // Only presence is compared, because configure() and the explicit call may each produce a
        // report.
        EXPECT_EQ(diag.count("flash-half-cycle") != 0, c.reported) << diagnostics();
        EXPECT_EQ(diag.count("flash-latency-too-low"), 0U) << diagnostics();
    }
}

TEST_F(RccTest, ClocksThatFeedSysclkCannotBeStopped) {
    lockPll();
    switchToPll();
    // One write tries to stop two clocks and each refusal is reported, hence 2. The HSE is held
    // indirectly: it feeds the PLL, which feeds SYSCLK.
    clearBits(rcc, CR, HSEON | PLLON);
    EXPECT_TRUE(cr() & HSEON);
    EXPECT_TRUE(cr() & PLLON);
    EXPECT_TRUE(rcc.pllReady());
    EXPECT_EQ(diag.count("rcc-clock-in-use"), 2U);
    // The HSI feeds nothing now and may stop.
    clearBits(rcc, CR, HSION);
    EXPECT_FALSE(cr() & (HSION | HSIRDY));
    EXPECT_EQ(diag.count("rcc-clock-in-use"), 2U);
}

TEST_F(RccTest, ReservedSwitchValueIsReportedAndIgnored) {
    // SW codes 0, 1 and 2 select HSI, HSE and PLL; 3 selects nothing, so SYSCLK stays where it
    // was.
    setField(CFGR, SW, 3);
    EXPECT_EQ(sws(), 0U);
    EXPECT_EQ(diag.count("rcc-bad-switch"), 1U);
}

TEST_F(RccTest, EnableBitsReadBackAndAnswerTheAccessors) {
    write(rcc, APB2ENR, AFIOEN | IOPAEN | IOPDEN | SPI1EN | (1U << 1));  // bit 1 is reserved
    write(rcc, APB1ENR, PWREN);
    EXPECT_EQ(rcc.readWord(APB2ENR), AFIOEN | IOPAEN | IOPDEN | SPI1EN);
    EXPECT_EQ(rcc.readWord(APB1ENR), PWREN);
    EXPECT_TRUE(rcc.apb2Enabled(AFIOEN | IOPAEN | IOPDEN | SPI1EN));
    // The accessor demands every bit it is given: IOPAEN is set but IOPBEN is not, so the answer
    // is false.
    EXPECT_FALSE(rcc.apb2Enabled(IOPAEN | IOPBEN));
    EXPECT_TRUE(rcc.apb1Enabled(PWREN));
    // The low byte of this value is zero, so the store clears AFIOEN, IOPAEN and IOPDEN. The
    // SPI1EN that survives is the one from the earlier write, not the one passed here.
    write(rcc, APB2ENR, SPI1EN, 0xFFU);  // a byte store to the lowest lane leaves bit 12
    EXPECT_EQ(rcc.readWord(APB2ENR), SPI1EN);
}

TEST_F(RccTest, PeripheralResetBitsAreHandedToTheBoard) {
    std::vector<std::pair<BusKind, uint32_t>> calls;
    rcc.setPeripheralResetListener([&](BusKind bus, uint32_t bits) { calls.emplace_back(bus, bits); });
    write(rcc, APB2RSTR, SPI1EN | IOPAEN);
    write(rcc, APB2RSTR, SPI1EN | IOPAEN);  // held, not newly set
    write(rcc, APB2RSTR, 0);
    write(rcc, APB1RSTR, PWREN);
    // Asserted because the next lines index calls[0] and calls[1]. Two calls for four writes:
    // holding a reset bit and releasing it are both silent.
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0], std::make_pair(BusKind::Apb2, SPI1EN | IOPAEN));
    EXPECT_EQ(calls[1], std::make_pair(BusKind::Apb1, PWREN));
}

TEST_F(RccTest, ReadyInterruptFlagsSetWhenEnabledAndClearOnRequest) {
    // CIR keeps a flag in the low byte, its enable 8 bits higher and its clear request 16 bits
    // higher, so one constant shifted gives all three.
    write(rcc, CIR, HSERDYF << 8);
    startHse();
    advance(kHseBypassCycles);
    EXPECT_EQ(rcc.readWord(CIR), (HSERDYF << 8) | HSERDYF);
    EXPECT_TRUE(rcc.interruptPending());
    // The enable is written again because the write replaces it; the clear request itself does not
    // read back.
    write(rcc, CIR, (HSERDYF << 8) | (HSERDYF << 16));
    EXPECT_EQ(rcc.readWord(CIR), HSERDYF << 8);
    EXPECT_FALSE(rcc.interruptPending());
}

TEST_F(RccTest, LsiAndResetFlagsInCsr) {
    setBits(rcc, CSR, LSION);
    advance(680 - 1);  // 85 us
    EXPECT_FALSE(rcc.readWord(CSR) & LSIRDY);
    advance(1);
    EXPECT_TRUE(rcc.readWord(CSR) & LSIRDY);
    // Rewrites LSION along with RMVF, so the LSI keeps running. The reset flags that CSR starts
    // with are gone afterwards, and RMVF reads as zero.
    setBits(rcc, CSR, RMVF);
    EXPECT_EQ(rcc.readWord(CSR), LSION | LSIRDY);
}

}  // namespace
}  // namespace vboard::test
