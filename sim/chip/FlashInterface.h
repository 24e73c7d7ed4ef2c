// The flash memory interface: access control (wait states, prefetch buffer) and the
// programming registers. Programming and erasing are not modelled; the key sequences
// and the lock are.
//
// Diagnostics kinds:
//   "flash-bad-latency"  LATENCY set to a reserved value (3..7)
//   "flash-key"          a wrong key sequence; the controller stays locked until reset
//   "flash-unmodelled"   a program or erase request (not modelled)
// (A half-cycle access at a clock that does not allow it is the RCC's to report, since
// the clocks are its own.)
//
// The half-cycle access (HLFCYA) saves power and costs no cycles: the core's fetch
// timing follows LATENCY and PRFTBE alone.
#pragma once

#include <cstdint>
#include <functional>

#include "core/Peripheral.h"

namespace vboard {

namespace flash {
constexpr uint32_t kBase = 0x40022000U;

constexpr uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, AR = 0x14, OBR = 0x1C,
                   WRPR = 0x20;
// ACR
constexpr uint32_t LATENCY = 0x7U, HLFCYA = 1U << 3, PRFTBE = 1U << 4, PRFTBS = 1U << 5;
// CR
constexpr uint32_t PG = 1U << 0, PER = 1U << 1, MER = 1U << 2, OPTPG = 1U << 4, OPTER = 1U << 5,
                   STRT = 1U << 6, LOCK = 1U << 7, OPTWRE = 1U << 9, ERRIE = 1U << 10, EOPIE = 1U << 12;
constexpr uint32_t KEY1 = 0x45670123U, KEY2 = 0xCDEF89ABU;

constexpr uint32_t kAcrReset = 0x00000030U;
constexpr uint32_t kCrReset = LOCK;
constexpr uint32_t kObrReset = 0x03FFFFFCU;
constexpr uint32_t kWrprReset = 0xFFFFFFFFU;
}  // namespace flash

class FlashInterface : public Peripheral {
public:
    explicit FlashInterface(Diagnostics& diag);

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;

    uint32_t latency() const { return acr_ & flash::LATENCY; }
    bool prefetchEnabled() const { return (acr_ & flash::PRFTBE) != 0; }
    bool halfCycle() const { return (acr_ & flash::HLFCYA) != 0; }
    bool locked() const { return (cr_ & flash::LOCK) != 0; }
    // Called with LATENCY whenever it or HLFCYA changes (the board hands it to the RCC
    // check, which knows whether the clocks allow them).
    void setLatencyListener(std::function<void(uint32_t latency)> l) { latencyListener_ = std::move(l); }
    // Called with LATENCY and PRFTBE after every write of ACR and at reset (the core's
    // fetch timing follows them).
    void setAccessControlListener(std::function<void(uint32_t latency, bool prefetch)> l) {
        acrListener_ = std::move(l);
        if (acrListener_) acrListener_(latency(), prefetchEnabled());
    }

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    void writeKey(uint32_t key, bool option);

    Diagnostics& diag_;
    std::function<void(uint32_t)> latencyListener_;
    std::function<void(uint32_t, bool)> acrListener_;
    uint32_t acr_ = 0, sr_ = 0, cr_ = 0, ar_ = 0, obr_ = 0, wrpr_ = 0;
    int keyStep_ = 0, optKeyStep_ = 0;
    bool lockedUntilReset_ = false;
};

}  // namespace vboard
