/*
 * Models the trace port's registers and derives from them how long a byte takes to leave the port.
 * One static table holds the names and reset values; reset() loads the writable registers from it,
 * and writeWord() takes names from it for its warnings. Writes pass two gates, a known offset and
 * then trace enabled, before they change state. Reads need only a known offset.
 */
#include "core/Tpiu.h"

#include <bit>

#include <fmt/format.h>

namespace vboard {

using namespace tpiu;

const RegisterTable& Tpiu::registers() {
    static const RegisterTable table("TPIU", {{"SSPSR", SSPSR, kSspsr, Access::ReadOnly},
                                              {"CSPSR", CSPSR, 1},
                                              {"ACPR", ACPR, 0},
                                              {"SPPR", SPPR, kManchester},
                                              {"FFSR", FFSR, kFfsr, Access::ReadOnly},
                                              {"FFCR", FFCR, kFfcrReset},
                                              {"DEVID", DEVID, kDevid, Access::ReadOnly}});
    return table;
}

Tpiu::Tpiu(Diagnostics& diag, const CoreDebug& debug) : Peripheral("TPIU", kBase, kSize), diag_(diag), debug_(debug) {
    // Needed because the members start at 0, and a zero CSPSR would break the one-bit rule that
    // byteCycles() relies on.
    reset();
}

void Tpiu::reset() {
    auto resetOf = [](uint32_t off) { return registers().find(off)->resetValue; };
    cspsr_ = resetOf(CSPSR);
    acpr_ = resetOf(ACPR);
    sppr_ = resetOf(SPPR);
    ffcr_ = resetOf(FFCR);
    // The trace-off warning can appear once more after each reset.
    warned_ = false;
}

Cycles Tpiu::byteCycles() const {
    // CSPSR holds one bit, that of the port width: bit n for n + 1 bits.
    if (sppr_ == kParallel) return 8U / (static_cast<unsigned>(std::countr_zero(cspsr_)) + 1U);
    return Cycles{10} * prescaler();
}

const char* Tpiu::protocolName() const {
    switch (sppr_) {
        case kParallel: return "parallel";
        case kNrz: return "NRZ";
        default: return "Manchester";
    }
}

uint32_t Tpiu::readWord(uint32_t offset) {
    switch (offset) {
        case SSPSR: return kSspsr;
        case CSPSR: return cspsr_;
        case ACPR: return acpr_;
        case SPPR: return sppr_;
        case FFSR: return kFfsr;
        case FFCR: return ffcr_;
        case DEVID: return kDevid;
        default: registers().reportUnmodelled(diag_, offset, false); return 0;
    }
}

void Tpiu::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    const RegisterInfo* r = registers().find(offset);
    // Checked before the trace gate, so an unknown offset is reported even with trace off, and
    // r->name below is valid.
    if (!r) return registers().reportUnmodelled(diag_, offset, true);
    if (!debug_.traceEnabled()) {
        if (!warned_)
            diag_.warn("trace-off", fmt::format("TPIU {} written while DEMCR TRCENA is clear; ignored", r->name));
        warned_ = true;
        return;
    }
    switch (offset) {
        case CSPSR: {
            // One size at a time, and only one the port supports; otherwise it stays.
            const uint32_t size = merge(cspsr_, value, mask) & kSspsr;
            // Zero fails this test too, which keeps the divisor in byteCycles() between 1 and 4.
            if (std::has_single_bit(size)) cspsr_ = size;
            break;
        }
        // Thirteen bits remain, so prescaler() ranges from 1 to 8192.
        case ACPR: acpr_ = merge(acpr_, value, mask) & kSwoScaler; break;
        case SPPR: {
            const uint32_t mode = merge(sppr_, value, mask) & 3U;
            if (mode != 3) sppr_ = mode;  // 3 is reserved
            break;
        }
        case FFCR: ffcr_ = merge(ffcr_, value, mask) & kFfcrWritable; break;
        default: break;  // read-only
    }
}

}  // namespace vboard
