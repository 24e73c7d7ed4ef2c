/*
 * Models the flash access-control and lock registers. A write to ACR changes the wait states and
 * prefetch and passes them on through the two listeners. CR ignores writes while LOCK is set;
 * writeKey opens it after KEY1 then KEY2 on KEYR, and only then can the same pair on OPTKEYR set
 * OPTWRE. One wrong key sets LOCK and lockedUntilReset_, which only reset() clears.
 */
#include "chip/FlashInterface.h"

#include <string>

namespace vboard {

using namespace flash;

namespace {
constexpr uint32_t kAcrWritable = LATENCY | HLFCYA | PRFTBE;
constexpr uint32_t kSrClearable = (1U << 2) | (1U << 4) | (1U << 5);  // PGERR, WRPRTERR, EOP
constexpr uint32_t kCrWritable = PG | PER | MER | OPTPG | OPTER | STRT | LOCK | OPTWRE | ERRIE | EOPIE;
}  // namespace

const RegisterTable& FlashInterface::registers() {
    static const RegisterTable table("FLASH", {
                                                  {"ACR", ACR, kAcrReset},
                                                  {"KEYR", KEYR, 0},
                                                  {"OPTKEYR", OPTKEYR, 0},
                                                  {"SR", SR, 0},
                                                  {"CR", CR, kCrReset},
                                                  {"AR", AR, 0},
                                                  {"OBR", OBR, kObrReset},
                                                  {"WRPR", WRPR, kWrprReset},
                                              });
    return table;
}

FlashInterface::FlashInterface(Diagnostics& diag) : Peripheral("FLASH", kBase, 0x400), diag_(diag) { reset(); }

void FlashInterface::reset() {
    auto resetOf = [](uint32_t off) { return registers().find(off)->resetValue; };
    const uint32_t oldAccess = acr_ & (LATENCY | HLFCYA);
    // The reset word 0x30 is stored as 0x10 (PRFTBE alone); readWord adds PRFTBS again, so
    // software still reads 0x30.
    acr_ = resetOf(ACR) & kAcrWritable;  // PRFTBS is derived on read
    sr_ = resetOf(SR);
    cr_ = resetOf(CR);
    ar_ = resetOf(AR);
    obr_ = resetOf(OBR);
    wrpr_ = resetOf(WRPR);
    keyStep_ = optKeyStep_ = 0;
    lockedUntilReset_ = false;
    // The first reset runs from the constructor, before a listener can be set, hence the null
    // checks.
    if ((acr_ & (LATENCY | HLFCYA)) != oldAccess && latencyListener_) latencyListener_(latency());
    if (acrListener_) acrListener_(latency(), prefetchEnabled());
}

uint32_t FlashInterface::readWord(uint32_t offset) {
    switch (offset) {
        // PRFTBS reports the buffer state, which follows the enable at once here.
        case ACR: return acr_ | ((acr_ & PRFTBE) ? PRFTBS : 0);
        case KEYR:
        case OPTKEYR: return 0;  // write-only
        case SR: return sr_;
        case CR: return cr_;
        case AR: return ar_;
        case OBR: return obr_;
        case WRPR: return wrpr_;
        default: registers().reportUnmodelled(diag_, offset, false); return 0;
    }
}

void FlashInterface::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    switch (offset) {
        case ACR: {
            const uint32_t old = acr_ & (LATENCY | HLFCYA);
            // Narrowing the mask keeps PRFTBS and the unused bits out of acr_, whatever software
            // writes there.
            acr_ = merge(acr_, value, mask & kAcrWritable);
            if (latency() > 2)
                diag_.warn("flash-bad-latency", "FLASH_ACR LATENCY = " + std::to_string(latency()) + " is reserved");
            if ((acr_ & (LATENCY | HLFCYA)) != old && latencyListener_) latencyListener_(latency());
            if (acrListener_) acrListener_(latency(), prefetchEnabled());
            break;
        }
        case KEYR: writeKey(value & mask, false); break;
        case OPTKEYR: writeKey(value & mask, true); break;
        // Flags are cleared by writing 1; a 0, or a byte outside the mask, leaves its flag alone.
        case SR: sr_ &= ~(value & mask & kSrClearable); break;
        case CR: {
            if (locked()) break;  // only the key sequence opens it
            uint32_t next = merge(cr_, value, mask) & kCrWritable;
            // OPTWRE can only be cleared by software; the option key sequence sets it.
            next = (next & ~OPTWRE) | (cr_ & next & OPTWRE);
            // STRT warns on each write that sets it, but PG and OPTPG only when they go from 0 to
            // 1, so rewriting CR with PG still set stays quiet.
            if ((next & STRT) || ((next & ~cr_) & (PG | OPTPG)))
                diag_.warn("flash-unmodelled", "flash programming or erase requested; not modelled");
            // STRT is never stored, so it reads back as 0.
            cr_ = next & ~STRT;
            break;
        }
        case AR: ar_ = merge(ar_, value, mask); break;
        case OBR:
        case WRPR: break;  // read-only
        default: registers().reportUnmodelled(diag_, offset, true); break;
    }
}

void FlashInterface::writeKey(uint32_t key, bool option) {
    int& step = option ? optKeyStep_ : keyStep_;
    // Key writes are dropped without penalty after a lockout, for the option sequence while CR is
    // locked, and for the main sequence once CR is open.
    if (lockedUntilReset_ || (option && locked())) return;
    if (!option && !locked()) return;
    const uint32_t expected = step == 0 ? KEY1 : KEY2;
    // The whole word must match. As the caller passes value & mask, a halfword write of half a key
    // counts as a wrong key.
    if (key != expected) {
        lockedUntilReset_ = true;
        cr_ |= LOCK;
        diag_.warn("flash-key", "wrong flash key sequence; the flash controller is locked until reset");
        return;
    }
    if (step == 0) {
        step = 1;
        return;
    }
    // Back to the first step, so that the sequence can be repeated after software sets LOCK again.
    step = 0;
    if (option)
        cr_ |= OPTWRE;
    else
        cr_ &= ~LOCK;
}

}  // namespace vboard
