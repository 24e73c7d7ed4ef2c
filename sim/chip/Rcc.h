// Reset and clock control: the oscillators, the PLL, the system clock switch, the bus
// dividers and the peripheral clock enables. The model owns the real clock tree and
// tells the board's Clock whenever HCLK changes.
//
// Timing model: an oscillator or the PLL becomes ready a fixed start-up time (in device
// time) after it is switched on with its input present; ready flags clear at once when
// it is switched off. A switch of SYSCLK to a ready source happens at the write; a
// switch to a source that is not ready waits and completes when the source becomes ready
// (as on the chip). HSI trimming does not change the HSI frequency.
//
// Diagnostics kinds:
//   "rcc-hsebyp-while-on"     HSEBYP changed while HSEON was set (change ignored)
//   "rcc-pll-config-while-on" PLLSRC/PLLXTPRE/PLLMULL changed while PLLON set (ignored)
//   "rcc-clock-in-use"        HSION/HSEON/PLLON cleared while it feeds SYSCLK (ignored)
//   "rcc-bad-switch"          SW = 11, a reserved value
//   "rcc-hse-mode"            HSEON with HSEBYP not matching what drives OSC_IN
//   "rcc-pll-too-fast"        the PLL locked above 72 MHz
//   "rcc-apb1-too-fast"       PCLK1 above 36 MHz
//   "flash-latency-too-low"   HCLK above what FLASH_ACR LATENCY allows
//   "flash-half-cycle"        FLASH_ACR HLFCYA on with SYSCLK from the PLL, above 8 MHz or
//                             with the AHB divided (flash reads are not reliable then)
#pragma once

#include <cstdint>
#include <functional>

#include "core/Peripheral.h"

namespace vboard {

namespace rcc {
constexpr uint32_t kBase = 0x40021000U;

constexpr uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10, AHBENR = 0x14,
                   APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24;

// CR
constexpr uint32_t HSION = 1U << 0, HSIRDY = 1U << 1, HSITRIM = 0x1FU << 3, HSEON = 1U << 16,
                   HSERDY = 1U << 17, HSEBYP = 1U << 18, CSSON = 1U << 19, PLLON = 1U << 24,
                   PLLRDY = 1U << 25;
// CFGR
constexpr uint32_t SW = 0x3U, SWS_Pos = 2, SWS = 0x3U << SWS_Pos, HPRE_Pos = 4, HPRE = 0xFU << HPRE_Pos,
                   PPRE1_Pos = 8, PPRE1 = 0x7U << PPRE1_Pos, PPRE2_Pos = 11, PPRE2 = 0x7U << PPRE2_Pos,
                   ADCPRE = 0x3U << 14, PLLSRC = 1U << 16, PLLXTPRE = 1U << 17, PLLMULL_Pos = 18,
                   PLLMULL = 0xFU << PLLMULL_Pos, USBPRE = 1U << 22, MCO = 0x7U << 24;
// CIR: ready flags 0-4 and CSSF 7, enables 8-12, clear bits 16-20 and 23
constexpr uint32_t CIR_FLAGS = 0x9FU, CIR_ENABLES = 0x1FU << 8, CIR_CLEARS = 0x9FU << 16;
constexpr uint32_t LSIRDYF = 1U << 0, HSIRDYF = 1U << 2, HSERDYF = 1U << 3, PLLRDYF = 1U << 4;
// APB2ENR
constexpr uint32_t AFIOEN = 1U << 0, IOPAEN = 1U << 2, IOPBEN = 1U << 3, IOPCEN = 1U << 4, IOPDEN = 1U << 5,
                   SPI1EN = 1U << 12, USART1EN = 1U << 14;
// APB1ENR
constexpr uint32_t USART2EN = 1U << 17, USART3EN = 1U << 18, PWREN = 1U << 28;
// CSR
constexpr uint32_t LSION = 1U << 0, LSIRDY = 1U << 1, RMVF = 1U << 24, CSR_RESET_FLAGS = 0xFCU << 24;

constexpr uint32_t kCrReset = 0x00000083U;
constexpr uint32_t kAhbenrReset = 0x00000014U;
constexpr uint32_t kCsrReset = 0x0C000000U;
}  // namespace rcc

struct RccSettings {
    uint32_t hsiHz = 8000000U;
    // Frequency of what drives OSC_IN; 0 for nothing.
    uint32_t hseHz = 8000000U;
    // What drives OSC_IN: an external clock signal (needs HSEBYP) or a crystal (needs it clear).
    bool hseCrystal = false;
    Picos hsiStartup = 2'000'000;  // 2 us, the datasheet's HSI start-up
    // An external clock in bypass only has to pass the ready counter: a couple of microseconds.
    Picos hseBypassStartup = 2'000'000;
    Picos hseCrystalStartup = 2'000'000'000;  // 2 ms, a typical 8 MHz crystal
    Picos pllLock = 200'000'000;              // 200 us, the datasheet's PLL lock time
    Picos lsiStartup = 85'000'000;            // 85 us
};

struct RccFaults {
    bool noOscIn = false;               // HSERDY never sets
    bool pllNeverLocks = false;         // PLLRDY never sets
    bool switchNeverConfirmed = false;  // SYSCLK never moves to the PLL, SWS never shows it
};

enum class SysclkSource : uint8_t { Hsi = 0, Hse = 1, Pll = 2 };
enum class BusKind : uint8_t { Apb1, Apb2 };

class Rcc : public Peripheral {
public:
    Rcc(Clock& clock, Diagnostics& diag, RccSettings settings = {}, RccFaults faults = {});
    ~Rcc() override;

    uint32_t readWord(uint32_t offset) override;
    // CR's ready flags come only at the oscillators' and the PLL's scheduled events.
    bool readIsStable(uint32_t offset) const override { return offset == rcc::CR; }
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;

    // Faults take effect at the next start of the oscillator, PLL or switch they affect.
    void setFaults(const RccFaults& faults);
    const RccFaults& faults() const { return faults_; }
    const RccSettings& settings() const { return settings_; }

    // Where FLASH_ACR LATENCY comes from; without one the latency is not checked.
    void setFlashLatencySource(std::function<uint32_t()> latency) { flashLatency_ = std::move(latency); }
    // Where FLASH_ACR HLFCYA comes from; without one it is not checked.
    void setFlashHalfCycleSource(std::function<bool()> halfCycle) { flashHalfCycle_ = std::move(halfCycle); }
    // Call when the flash latency or half-cycle access changes (the FLASH model's listener).
    void checkFlashLatency();
    // Told of the bits newly set in APB1RSTR/APB2RSTR, so the board can reset those models.
    void setPeripheralResetListener(std::function<void(BusKind bus, uint32_t bits)> l) { resetListener_ = std::move(l); }

    uint32_t sysclkHz() const;
    uint32_t hclkHz() const;
    uint32_t pclk1Hz() const;
    uint32_t pclk2Hz() const;
    // The PLL output for the present configuration, locked or not.
    uint32_t pllHz() const;
    SysclkSource sysclkSource() const { return static_cast<SysclkSource>(sws_); }
    bool hsiReady() const { return hsi_.ready; }
    bool hseReady() const { return hse_.ready; }
    bool pllReady() const { return pll_.ready; }
    bool apb2Enabled(uint32_t bits) const { return (apb2enr_ & bits) == bits; }
    bool apb1Enabled(uint32_t bits) const { return (apb1enr_ & bits) == bits; }
    bool ahbEnabled(uint32_t bits) const { return (ahbenr_ & bits) == bits; }
    // An enabled ready flag is pending (the RCC interrupt line, IRQ 5).
    bool interruptPending() const { return (cirFlags_ & (cir_ >> 8) & 0x1FU) != 0; }

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    struct Osc {
        bool ready = false;
        Picos readyAt = 0;
        Clock::EventId event = 0;  // 0: nothing pending
        uint32_t flag = 0;         // its CIR ready flag
    };

    void writeCr(uint32_t v);
    void writeCfgr(uint32_t v);
    void writeCsr(uint32_t v);
    // Brings every oscillator, the switch and the derived clocks in line with the
    // registers; `at` is the device time of the change, so chained start-ups stay exact
    // even when an event runs after its time.
    void reconcile(Picos at);
    void reconcile() { reconcile(clock_.picos()); }
    void drive(Osc& osc, bool wanted, bool canStart, Picos startup, Picos at);
    void arm(Osc& osc);
    void becameReady(Osc& osc);
    bool sourceReady(uint32_t sw) const;
    bool hseUsable();
    bool hsiFeedsSysclk() const;
    bool hseFeedsSysclk() const;
    uint32_t requiredLatency() const;

    Clock& clock_;
    Diagnostics& diag_;
    RccSettings settings_;
    RccFaults faults_;
    std::function<uint32_t()> flashLatency_;
    std::function<bool()> flashHalfCycle_;
    std::function<void(BusKind, uint32_t)> resetListener_;

    uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, cirFlags_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0,
             apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
    uint32_t sws_ = 0;
    Osc hsi_, hse_, pll_, lsi_;
    uint32_t lastHclk_ = 0, lastPclk1_ = 0;
    bool hseModeWarned_ = false;
};

}  // namespace vboard
