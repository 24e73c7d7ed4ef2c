/*
 * Models the clock tree from the oscillators to the bus clocks. Writes to CR, CFGR and CSR drop
 * the changes the chip refuses, store the rest and call reconcile(), which starts or stops
 * oscillators, moves SYSCLK and passes a new HCLK to the clock. A start-up ends in a scheduled
 * event, becameReady(), which reconciles again, so HSE ready can start the PLL and PLL ready can
 * complete the switch. cfgr_ holds the source asked for, sws_ the one in use, and every frequency
 * is computed from sws_.
 */
#include "chip/Rcc.h"

#include <algorithm>
#include <string>

namespace vboard {

using namespace rcc;

namespace {
constexpr uint32_t kCrWritable = HSION | HSITRIM | HSEON | HSEBYP | CSSON | PLLON;
constexpr uint32_t kCfgrWritable = SW | HPRE | PPRE1 | PPRE2 | ADCPRE | PLLSRC | PLLXTPRE | PLLMULL | USBPRE | MCO;
constexpr uint32_t kPllConfig = PLLSRC | PLLXTPRE | PLLMULL;
// Enable and reset bits that exist on a medium-density part; the rest read as zero.
constexpr uint32_t kAhbMask = 0x55U;
constexpr uint32_t kApb2Mask = 0x5E7DU;
constexpr uint32_t kApb1Mask = 0x1AE64807U;
constexpr uint32_t kBdcrWritable = 0x18305U;  // LSEON, LSEBYP, RTCSEL, RTCEN, BDRST
constexpr uint32_t kMaxSysclk = 72000000U;
constexpr uint32_t kMaxPclk1 = 36000000U;

std::string mhz(uint32_t hz) {
    std::string s = std::to_string(hz / 1000000U);
    // Adding 1000000 and dropping the first digit keeps leading zeros: 8050000 leaves 50000, then
    // "050000", trimmed to "05", giving "8.05 MHz". The trimming stops because the fraction is not
    // zero.
    if (uint32_t frac = hz % 1000000U) {
        std::string f = std::to_string(frac + 1000000U).substr(1);
        while (f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return s + " MHz";
}
}  // namespace

const RegisterTable& Rcc::registers() {
    static const RegisterTable table("RCC", {
                                                {"CR", CR, kCrReset},
                                                {"CFGR", CFGR, 0},
                                                {"CIR", CIR, 0},
                                                {"APB2RSTR", APB2RSTR, 0},
                                                {"APB1RSTR", APB1RSTR, 0},
                                                {"AHBENR", AHBENR, kAhbenrReset},
                                                {"APB2ENR", APB2ENR, 0},
                                                {"APB1ENR", APB1ENR, 0},
                                                {"BDCR", BDCR, 0},
                                                {"CSR", CSR, kCsrReset},
                                            });
    return table;
}

Rcc::Rcc(Clock& clock, Diagnostics& diag, RccSettings settings, RccFaults faults)
    : Peripheral("RCC", kBase, 0x400), clock_(clock), diag_(diag), settings_(settings), faults_(faults) {
    // Each flag is the oscillator's ready bit in CIR. Its interrupt enable lies 8 bits higher,
    // which becameReady relies on.
    hsi_.flag = HSIRDYF;
    hse_.flag = HSERDYF;
    pll_.flag = PLLRDYF;
    lsi_.flag = LSIRDYF;
    reset();
}

Rcc::~Rcc() {
    // Pending events call back into this object, so they must not outlive it.
    for (Osc* o : {&hsi_, &hse_, &pll_, &lsi_})
        if (o->event) clock_.cancel(o->event);
}

void Rcc::reset() {
    for (Osc* o : {&hsi_, &hse_, &pll_, &lsi_}) {
        if (o->event) clock_.cancel(o->event);
        o->event = 0;
        o->ready = false;
    }
    auto resetOf = [](uint32_t off) { return registers().find(off)->resetValue; };
    // Ready bits are state, not storage: keep only the writable part of CR.
    cr_ = resetOf(CR) & kCrWritable;
    // HSI takes its ready state from the reset value, without a start-up delay, because SYSCLK
    // runs from it at once.
    hsi_.ready = (resetOf(CR) & HSIRDY) != 0;
    cfgr_ = resetOf(CFGR);
    cir_ = resetOf(CIR);
    cirFlags_ = 0;
    apb2rstr_ = resetOf(APB2RSTR);
    apb1rstr_ = resetOf(APB1RSTR);
    ahbenr_ = resetOf(AHBENR);
    apb2enr_ = resetOf(APB2ENR);
    apb1enr_ = resetOf(APB1ENR);
    bdcr_ = resetOf(BDCR);
    csr_ = resetOf(CSR);
    sws_ = 0;
    hseModeWarned_ = false;
    // Computed after cfgr_ and sws_ are reset. Setting both remembered rates here means the
    // reconcile below sees no change and gives no speed warning.
    lastHclk_ = hclkHz();
    lastPclk1_ = pclk1Hz();
    clock_.setHclkHz(lastHclk_);
    reconcile();
}

void Rcc::setFaults(const RccFaults& faults) {
    faults_ = faults;
    reconcile();
}

uint32_t Rcc::readWord(uint32_t offset) {
    switch (offset) {
        case CR:
            return cr_ | (hsi_.ready ? HSIRDY : 0) | (hse_.ready ? HSERDY : 0) | (pll_.ready ? PLLRDY : 0);
        // SWS shows the source in use, so software polling it waits until the switch has really
        // happened.
        case CFGR: return (cfgr_ & ~SWS) | (sws_ << SWS_Pos);
        case CIR: return (cir_ & CIR_ENABLES) | cirFlags_;
        case APB2RSTR: return apb2rstr_;
        case APB1RSTR: return apb1rstr_;
        case AHBENR: return ahbenr_;
        case APB2ENR: return apb2enr_;
        case APB1ENR: return apb1enr_;
        case BDCR: return bdcr_;
        case CSR: return csr_ | (lsi_.ready ? LSIRDY : 0);
        default: registers().reportUnmodelled(diag_, offset, false); return 0;
    }
}

void Rcc::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    switch (offset) {
        // The merge starts from the value software would read, and writeCr then masks off the
        // ready bits, so they are never stored.
        case CR: writeCr(merge(readWord(CR), value, mask)); break;
        case CFGR: writeCfgr(merge(readWord(CFGR), value, mask)); break;
        case CIR: {
            const uint32_t v = value & mask;
            cir_ = merge(cir_, value, mask & CIR_ENABLES);
            // A clear bit lies 16 above its flag: a 1 written to bit 19 drops the flag in bit 3.
            cirFlags_ &= ~((v & CIR_CLEARS) >> 16);
            break;
        }
        case APB2RSTR:
        case APB1RSTR: {
            uint32_t& reg = offset == APB2RSTR ? apb2rstr_ : apb1rstr_;
            const uint32_t next = merge(reg, value, mask) & (offset == APB2RSTR ? kApb2Mask : kApb1Mask);
            // Only bits going from 0 to 1 reset a peripheral: with 0x4 stored, writing 0xC raises
            // 0x8 alone. The register is updated before the listener runs.
            const uint32_t raised = next & ~reg;
            reg = next;
            if (raised && resetListener_) resetListener_(offset == APB2RSTR ? BusKind::Apb2 : BusKind::Apb1, raised);
            break;
        }
        case AHBENR: ahbenr_ = merge(ahbenr_, value, mask) & kAhbMask; break;
        case APB2ENR: apb2enr_ = merge(apb2enr_, value, mask) & kApb2Mask; break;
        case APB1ENR: apb1enr_ = merge(apb1enr_, value, mask) & kApb1Mask; break;
        case BDCR: bdcr_ = merge(bdcr_, value, mask) & kBdcrWritable; break;
        case CSR: writeCsr(merge(readWord(CSR), value, mask)); break;
        default: registers().reportUnmodelled(diag_, offset, true); break;
    }
}

void Rcc::writeCr(uint32_t v) {
    uint32_t next = v & kCrWritable;
    // The old HSEON decides, so one write may set HSEBYP and HSEON together, but clearing HSEON
    // and changing HSEBYP in one write keeps the old HSEBYP.
    if ((cr_ & HSEON) && ((next ^ cr_) & HSEBYP)) {
        diag_.warn("rcc-hsebyp-while-on", "RCC_CR HSEBYP changed while HSEON is set; the change is ignored");
        next = (next & ~HSEBYP) | (cr_ & HSEBYP);
    }
    // The chip refuses to stop a clock that SYSCLK runs from, directly or through the PLL.
    auto keep = [&](uint32_t bit, bool inUse, const char* what) {
        if (inUse && (cr_ & bit) && !(next & bit)) {
            diag_.warn("rcc-clock-in-use", std::string("RCC_CR ") + what + " cleared while it clocks SYSCLK; ignored");
            next |= bit;
        }
    };
    // These tests use the source in use, not the one SW asks for, so an oscillator can't be
    // stopped before SYSCLK has left it.
    keep(HSION, hsiFeedsSysclk(), "HSION");
    keep(HSEON, hseFeedsSysclk(), "HSEON");
    keep(PLLON, sws_ == static_cast<uint32_t>(SysclkSource::Pll), "PLLON");
    // Must follow the keep calls, which may put HSEON back. Turning HSE off allows the mode
    // warning to appear again.
    if (!(next & HSEON)) hseModeWarned_ = false;
    cr_ = next;
    reconcile();
}

void Rcc::writeCfgr(uint32_t v) {
    uint32_t next = v & kCfgrWritable;
    // As with HSEBYP, the old PLLON decides: the PLL setup has to be written before or apart from
    // the write that holds PLLON set.
    if ((cr_ & PLLON) && ((next ^ cfgr_) & kPllConfig)) {
        diag_.warn("rcc-pll-config-while-on",
                   "RCC_CFGR PLL source/predivider/multiplier changed while PLLON is set; the change is ignored");
        next = (next & ~kPllConfig) | (cfgr_ & kPllConfig);
    }
    // The value 3 is still stored and reads back in SW, but sourceReady rejects it, so SWS doesn't
    // move.
    if ((next & SW) == SW && (cfgr_ & SW) != SW)
        diag_.warn("rcc-bad-switch", "RCC_CFGR SW = 11 (not allowed); SYSCLK stays where it is");
    cfgr_ = next;
    reconcile();
}

void Rcc::writeCsr(uint32_t v) {
    // Reset flags can only be kept or cleared, never set by a write. RMVF itself is not stored, so
    // it acts once per write.
    uint32_t next = (csr_ & CSR_RESET_FLAGS) | (v & LSION);
    if (v & RMVF) next &= ~CSR_RESET_FLAGS;
    csr_ = next;
    reconcile();
}

bool Rcc::hsiFeedsSysclk() const {
    return sws_ == static_cast<uint32_t>(SysclkSource::Hsi) ||
           (sws_ == static_cast<uint32_t>(SysclkSource::Pll) && !(cfgr_ & PLLSRC));
}

bool Rcc::hseFeedsSysclk() const {
    return sws_ == static_cast<uint32_t>(SysclkSource::Hse) ||
           (sws_ == static_cast<uint32_t>(SysclkSource::Pll) && (cfgr_ & PLLSRC));
}

bool Rcc::hseUsable() {
    if (settings_.hseHz == 0 || faults_.noOscIn) return false;
    const bool bypass = (cr_ & HSEBYP) != 0;
    // Equal means a mismatch: bypass with a crystal, or crystal mode with an external clock. As
    // reconcile calls this on every pass, hseModeWarned_ limits the warning to one per HSEON
    // period.
    if (bypass == settings_.hseCrystal) {
        if ((cr_ & HSEON) && !hseModeWarned_) {
            hseModeWarned_ = true;
            diag_.warn("rcc-hse-mode", settings_.hseCrystal
                                           ? "HSE in bypass mode, but OSC_IN has a crystal: HSE never becomes ready"
                                           : "HSE in crystal mode, but OSC_IN has an external clock: set HSEBYP");
        }
        return false;
    }
    return true;
}

bool Rcc::sourceReady(uint32_t sw) const {
    switch (sw) {
        case 0: return hsi_.ready;
        case 1: return hse_.ready;
        case 2: return pll_.ready;
        default: return false;
    }
}

void Rcc::arm(Osc& osc) {
    const Picos now = clock_.picos();
    // readyAt is an absolute device time. It may already have passed when a start was counted from
    // an earlier moment, and the wait is then 0.
    const Picos wait = osc.readyAt > now ? osc.readyAt - now : 0;
    osc.event = clock_.schedule(clock_.cyclesAfter(wait), [this, &osc](Cycles) { becameReady(osc); });
}

// Moves one oscillator between stopped, starting (event set) and ready. It is safe to call
// repeatedly: a start under way keeps its deadline, so unrelated register writes don't delay it.
// canStart matters only until the oscillator is ready; losing it during start-up cancels the
// event, and a later pass begins again with the full delay.
void Rcc::drive(Osc& osc, bool wanted, bool canStart, Picos startup, Picos at) {
    if (!wanted) {
        osc.ready = false;
        if (osc.event) clock_.cancel(osc.event);
        osc.event = 0;
        return;
    }
    if (osc.ready) return;
    if (osc.event) {
        if (!canStart) {
            clock_.cancel(osc.event);
            osc.event = 0;
        }
        return;
    }
    if (canStart) {
        osc.readyAt = at + startup;
        arm(osc);
    }
}

void Rcc::becameReady(Osc& osc) {
    // Cleared first, because the event has fired and the reconcile below would otherwise cancel or
    // re-arm it.
    osc.event = 0;
    osc.ready = true;
    // The flag is latched only if its interrupt is enabled at this moment; enabling it later
    // doesn't raise it.
    if (cir_ & (osc.flag << 8)) cirFlags_ |= osc.flag;
    if (&osc == &pll_ && pllHz() > kMaxSysclk)
        diag_.warn("rcc-pll-too-fast", "PLL locked at " + mhz(pllHz()) + ", above the 72 MHz maximum");
    // Passing readyAt makes a following start count from the exact ready time rather than from the
    // cycle the event ran in, so delays in a chain don't pick up rounding.
    reconcile(osc.readyAt);
}

// The order matters: HSI and HSE are settled before the PLL, whose input must be ready, and all of
// them before the SYSCLK switch, which needs its source ready. The bus rates come last, since they
// depend on that switch.
void Rcc::reconcile(Picos at) {
    drive(hsi_, cr_ & HSION, true, settings_.hsiStartup, at);
    const bool bypass = (cr_ & HSEBYP) != 0;
    drive(hse_, cr_ & HSEON, hseUsable(), bypass ? settings_.hseBypassStartup : settings_.hseCrystalStartup, at);
    const bool pllInput = (cfgr_ & PLLSRC) ? hse_.ready : hsi_.ready;
    drive(pll_, (cr_ & PLLON) && pllInput, !faults_.pllNeverLocks, settings_.pllLock, at);
    drive(lsi_, csr_ & LSION, true, settings_.lsiStartup, at);

    const uint32_t sw = cfgr_ & SW;
    const bool blocked = sw == static_cast<uint32_t>(SysclkSource::Pll) && faults_.switchNeverConfirmed;
    // Tried on every pass, so a switch to the PLL requested before it locks takes effect at the
    // lock.
    if (sw != sws_ && sourceReady(sw) && !blocked) sws_ = sw;

    const uint32_t hclk = hclkHz();
    if (hclk != lastHclk_) {
        lastHclk_ = hclk;
        // The clock must have the new rate before arm() converts the remaining times: 100 us is
        // 800 cycles at 8 MHz but 7200 at 72 MHz.
        clock_.setHclkHz(hclk);
        // Pending start-ups are fixed in device time; re-express them in the new cycles.
        for (Osc* o : {&hsi_, &hse_, &pll_, &lsi_}) {
            if (!o->event) continue;
            clock_.cancel(o->event);
            arm(*o);
        }
        checkFlashLatency();
    }
    // Checked apart from HCLK because PPRE1 alone can change it. Exactly 36 MHz is accepted, and
    // an unchanged rate isn't reported again.
    const uint32_t pclk1 = pclk1Hz();
    if (pclk1 != lastPclk1_) {
        lastPclk1_ = pclk1;
        if (pclk1 > kMaxPclk1) diag_.warn("rcc-apb1-too-fast", "PCLK1 at " + mhz(pclk1) + ", above the 36 MHz maximum");
    }
}

uint32_t Rcc::requiredLatency() const {
    const uint32_t hclk = hclkHz();
    // The limits are inclusive: 24 MHz needs 0 wait states, 48 MHz needs 1 and 72 MHz needs 2.
    return hclk <= 24000000U ? 0 : hclk <= 48000000U ? 1 : 2;
}

void Rcc::checkFlashLatency() {
    // Half-cycle access is for a slow oscillator clock, undivided: at 8 MHz at most,
    // from the HSI or the HSE, never the PLL.
    if (flashHalfCycle_ && flashHalfCycle_() &&
        (sysclkSource() == SysclkSource::Pll || sysclkHz() > 8000000U || hclkHz() != sysclkHz()))
        diag_.warn("flash-half-cycle", "FLASH_ACR HLFCYA is on with SYSCLK at " + mhz(sysclkHz()) +
                                           (sysclkSource() == SysclkSource::Pll ? " from the PLL" : "") +
                                           (hclkHz() != sysclkHz() ? ", HCLK at " + mhz(hclkHz()) : "") +
                                           "; half-cycle access needs 8 MHz at most from HSI or HSE, undivided");
    // The two checks are independent, and each is skipped when its callback is not set.
    if (!flashLatency_) return;
    const uint32_t latency = flashLatency_();
    const uint32_t needed = requiredLatency();
    // Only too few wait states are reported; 2 at 8 MHz is slow but valid.
    if (latency < needed)
        diag_.warn("flash-latency-too-low", "HCLK at " + mhz(hclkHz()) + " needs " + std::to_string(needed) +
                                                " flash wait states, FLASH_ACR LATENCY is " + std::to_string(latency));
}

uint32_t Rcc::pllHz() const {
    // HSI is always halved, HSE only with PLLXTPRE.
    const uint32_t input =
        (cfgr_ & PLLSRC) ? settings_.hseHz / ((cfgr_ & PLLXTPRE) ? 2U : 1U) : settings_.hsiHz / 2U;
    // Code 7 means x9, so an 8 MHz HSE gives 72 MHz. Codes 14 and 15 both mean x16, hence the cap.
    const uint32_t mul = std::min<uint32_t>(((cfgr_ & PLLMULL) >> PLLMULL_Pos) + 2U, 16U);
    return input * mul;
}

uint32_t Rcc::sysclkHz() const {
    switch (static_cast<SysclkSource>(sws_)) {
        case SysclkSource::Hse: return settings_.hseHz;
        case SysclkSource::Pll: return pllHz();
        default: return settings_.hsiHz;
    }
}

uint32_t Rcc::hclkHz() const {
    const uint32_t hpre = (cfgr_ & HPRE) >> HPRE_Pos;
    // 1000..1111: /2, /4, /8, /16, then /64 .. /512 (there is no /32).
    static constexpr uint32_t shift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    // Codes below 8 don't divide. Code 12 picks shift[4] = 6, so 72 MHz becomes 1.125 MHz.
    return hpre < 8 ? sysclkHz() : sysclkHz() >> shift[hpre - 8];
}

uint32_t Rcc::pclk1Hz() const {
    const uint32_t ppre = (cfgr_ & PPRE1) >> PPRE1_Pos;
    // Codes 4 to 7 divide by 2, 4, 8 and 16: code 4 shifts by 1, turning 72 MHz into 36 MHz.
    return ppre < 4 ? hclkHz() : hclkHz() >> (ppre - 3);
}

uint32_t Rcc::pclk2Hz() const {
    const uint32_t ppre = (cfgr_ & PPRE2) >> PPRE2_Pos;
    // Divides HCLK, not PCLK1, so the two prescalers are independent: code 5 here shifts by 2, and
    // 72 MHz gives 18 MHz whatever PPRE1 holds.
    return ppre < 4 ? hclkHz() : hclkHz() >> (ppre - 3);
}

}  // namespace vboard
