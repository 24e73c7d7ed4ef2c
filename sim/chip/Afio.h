// Alternate-function I/O: the event output, the remap register with the debug-port
// (SWJ) configuration, and the EXTI line sources.
//
// Diagnostics kinds:
//   "afio-swd-disabled"  SWJ_CFG = 100: JTAG and Serial Wire both off, no debugger can attach
//   "afio-bad-swj"       SWJ_CFG set to a forbidden value (011, 101, 110, 111)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/Peripheral.h"

namespace vboard {

namespace afio {
constexpr uint32_t kBase = 0x40010000U;

constexpr uint32_t EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, EXTICR2 = 0x0C, EXTICR3 = 0x10, EXTICR4 = 0x14,
                   MAPR2 = 0x1C;
constexpr uint32_t SPI1_REMAP = 1U << 0, USART1_REMAP = 1U << 2, USART2_REMAP = 1U << 3, USART3_REMAP_Pos = 4,
                   USART3_REMAP = 0x3U << USART3_REMAP_Pos;
constexpr uint32_t SWJ_CFG_Pos = 24, SWJ_CFG = 0x7U << SWJ_CFG_Pos;
// SWJ_CFG values
constexpr uint32_t SWJ_FULL = 0, SWJ_NO_NJTRST = 1, SWJ_SWD_ONLY = 2, SWJ_OFF = 4;

// The signals MAPR moves between pins, as this board uses them.
enum class Signal : uint8_t { Usart1Tx, Usart1Rx, Usart2Tx, Usart2Rx, Usart3Tx, Usart3Rx, Spi1Nss, Spi1Sck, Spi1Miso,
                              Spi1Mosi };
constexpr Signal kSignals[] = {Signal::Usart1Tx, Signal::Usart1Rx, Signal::Usart2Tx, Signal::Usart2Rx,
                               Signal::Usart3Tx, Signal::Usart3Rx, Signal::Spi1Nss,  Signal::Spi1Sck,
                               Signal::Spi1Miso, Signal::Spi1Mosi};
constexpr Signal usartTx(int n) { return static_cast<Signal>(2 * (n - 1)); }
constexpr Signal usartRx(int n) { return static_cast<Signal>(2 * (n - 1) + 1); }
// "USART1 TX", "SPI1 MISO"
const char* signalName(Signal s);
// The USART (1 to 3) a signal belongs to; 0 for SPI1's.
int signalUsart(Signal s);

struct Place {
    char port;  // 'A' to 'D'
    int pin;
};
// Where a signal is with this MAPR; the places on port D exist only on larger packages
// than the C8T6's.
Place placeOf(Signal s, uint32_t mapr);
// Every place a remap can put it.
std::vector<Place> placesOf(Signal s);
}  // namespace afio

class Afio : public Peripheral {
public:
    // `clockEnabled` reports AFIOEN in RCC_APB2ENR.
    Afio(Diagnostics& diag, std::function<bool()> clockEnabled);

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;
    bool clocked() const override { return clockEnabled_ ? clockEnabled_() : true; }

    // The SWJ_CFG value last written (the field itself reads as 0).
    uint32_t swjCfg() const { return swjCfg_; }
    // A Serial Wire debugger can attach (SW-DP still enabled).
    bool swdEnabled() const { return swjCfg_ <= afio::SWJ_SWD_ONLY; }
    // SPI1 on PA15/PB3/PB4/PB5 instead of PA4..PA7.
    bool spi1Remapped() const { return (mapr_ & afio::SPI1_REMAP) != 0; }
    // The remap bits as written (SWJ_CFG apart).
    uint32_t mapr() const { return mapr_; }
    afio::Place placeOf(afio::Signal s) const { return afio::placeOf(s, mapr_); }
    // The port (0 = A .. 6 = G) selected as source of EXTI line `line`.
    uint32_t extiPort(int line) const { return (exticr_.at(static_cast<size_t>(line / 4)) >> ((line % 4) * 4)) & 0xFU; }

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    Diagnostics& diag_;
    std::function<bool()> clockEnabled_;
    uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0, swjCfg_ = 0;
    std::array<uint32_t, 4> exticr_{};
};

}  // namespace vboard
