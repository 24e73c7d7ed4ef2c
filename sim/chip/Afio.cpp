/*
 * Keeps the alternate-function registers as written, cut to the bits this part has, and turns the
 * remap bits into pins. One table gives each signal its field in MAPR and its possible places, and
 * the free functions look everything up there. The SWJ setting lives apart from the rest of MAPR
 * in swjCfg_, which both reset and writes must keep in step, so that reads of MAPR show it as 0.
 */
#include "chip/Afio.h"

#include <bit>
#include <string>

namespace vboard {

using namespace afio;

namespace {
constexpr uint32_t kEvcrMask = 0xFFU;
constexpr uint32_t kMaprMask = 0x001FFFFFU;  // the remap bits of a medium-density part
constexpr uint32_t kMapr2Mask = 0x000007E0U;
constexpr uint32_t kExticrMask = 0xFFFFU;

struct SignalPlaces {
    const char* name;
    uint32_t field;  // the MAPR bits that move it
    Place places[3];  // by the field's value: 0, 1, then 3 (USART3's full remap)
};
// Indexed by the numeric value of Signal, so the rows must stay in the enum's order. A one-bit
// field never yields 3; its third place only repeats the second.
constexpr SignalPlaces kPlaces[] = {
    {"USART1 TX", USART1_REMAP, {{'A', 9}, {'B', 6}, {'B', 6}}},
    {"USART1 RX", USART1_REMAP, {{'A', 10}, {'B', 7}, {'B', 7}}},
    {"USART2 TX", USART2_REMAP, {{'A', 2}, {'D', 5}, {'D', 5}}},
    {"USART2 RX", USART2_REMAP, {{'A', 3}, {'D', 6}, {'D', 6}}},
    {"USART3 TX", USART3_REMAP, {{'B', 10}, {'C', 10}, {'D', 8}}},
    {"USART3 RX", USART3_REMAP, {{'B', 11}, {'C', 11}, {'D', 9}}},
    {"SPI1 NSS", SPI1_REMAP, {{'A', 4}, {'A', 15}, {'A', 15}}},
    {"SPI1 SCK", SPI1_REMAP, {{'A', 5}, {'B', 3}, {'B', 3}}},
    {"SPI1 MISO", SPI1_REMAP, {{'A', 6}, {'B', 4}, {'B', 4}}},
    {"SPI1 MOSI", SPI1_REMAP, {{'A', 7}, {'B', 5}, {'B', 5}}},
};
const SignalPlaces& placesRow(Signal s) { return kPlaces[static_cast<size_t>(s)]; }

}  // namespace

const char* afio::signalName(Signal s) { return placesRow(s).name; }

// Relies on the USART signals coming first in TX, RX pairs: Usart3Rx is 5, and 5 / 2 + 1 = 3.
int afio::signalUsart(Signal s) { return s < Signal::Spi1Nss ? static_cast<int>(s) / 2 + 1 : 0; }

// For USART3 TX, a mapr of 0x30 gives (0x30 & 0x30) >> 4 = 3, the third place, PD8.
Place afio::placeOf(Signal s, uint32_t mapr) {
    const SignalPlaces& row = placesRow(s);
    const uint32_t value = (mapr & row.field) >> std::countr_zero(row.field);
    // USART3_REMAP 10 is not used: the pins stay where they are.
    return row.places[value == 3 ? 2 : value == 1 ? 1 : 0];
}

std::vector<Place> afio::placesOf(Signal s) {
    const SignalPlaces& row = placesRow(s);
    std::vector<Place> out{row.places[0], row.places[1]};
    // For the other signals the third place would be a duplicate.
    if (row.field == USART3_REMAP) out.push_back(row.places[2]);
    return out;
}

const RegisterTable& Afio::registers() {
    static const RegisterTable table("AFIO", {
                                                 {"EVCR", EVCR, 0},
                                                 {"MAPR", MAPR, 0},
                                                 {"EXTICR1", EXTICR1, 0},
                                                 {"EXTICR2", EXTICR2, 0},
                                                 {"EXTICR3", EXTICR3, 0},
                                                 {"EXTICR4", EXTICR4, 0},
                                                 {"MAPR2", MAPR2, 0},
                                             });
    return table;
}

Afio::Afio(Diagnostics& diag, std::function<bool()> clockEnabled)
    : Peripheral("AFIO", kBase, 0x400), diag_(diag), clockEnabled_(std::move(clockEnabled)) {
    reset();
}

// Reset values come from the register table alone, so each offset looked up here needs a row in
// it.
void Afio::reset() {
    auto resetOf = [](uint32_t off) { return registers().find(off)->resetValue; };
    evcr_ = resetOf(EVCR);
    mapr_ = resetOf(MAPR);
    swjCfg_ = (mapr_ & SWJ_CFG) >> SWJ_CFG_Pos;
    mapr_ &= ~SWJ_CFG;
    for (size_t i = 0; i < exticr_.size(); ++i) exticr_[i] = resetOf(EXTICR1 + 4 * static_cast<uint32_t>(i));
    mapr2_ = resetOf(MAPR2);
}

uint32_t Afio::readWord(uint32_t offset) {
    switch (offset) {
        case EVCR: return evcr_;
        case MAPR: return mapr_;  // SWJ_CFG is write-only and reads 0
        case EXTICR1:
        case EXTICR2:
        case EXTICR3:
        // The four registers are consecutive words: EXTICR3 at 0x10 gives index (0x10 - 0x08) / 4
        // = 2.
        case EXTICR4: return exticr_[(offset - EXTICR1) / 4];
        case MAPR2: return mapr2_;
        default: registers().reportUnmodelled(diag_, offset, false); return 0;
    }
}

void Afio::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    switch (offset) {
        case EVCR: evcr_ = merge(evcr_, value, mask) & kEvcrMask; break;
        case MAPR: {
            mapr_ = merge(mapr_, value, mask) & kMaprMask;
            // A write that does reach the field replaces the setting. As the field reads 0,
            // firmware that reads MAPR, sets a remap bit and writes the whole word back also
            // returns swjCfg_ to 0.
            if (!(mask & SWJ_CFG)) break;
            // Bytes written without the field leave the last SWJ setting in force.
            swjCfg_ = merge(swjCfg_ << SWJ_CFG_Pos, value, mask & SWJ_CFG) >> SWJ_CFG_Pos;
            // 100 is tested first because 4 is also above SWJ_SWD_ONLY; that leaves 3, 5, 6 and 7
            // for the second warning. The value is stored in either case.
            if (swjCfg_ == SWJ_OFF)
                diag_.warn("afio-swd-disabled", "AFIO_MAPR SWJ_CFG = 100: JTAG-DP and SW-DP disabled");
            else if (swjCfg_ > SWJ_SWD_ONLY)
                diag_.warn("afio-bad-swj", "AFIO_MAPR SWJ_CFG = " + std::to_string(swjCfg_) + " is forbidden");
            break;
        }
        case EXTICR1:
        case EXTICR2:
        case EXTICR3:
        case EXTICR4: {
            uint32_t& reg = exticr_[(offset - EXTICR1) / 4];
            reg = merge(reg, value, mask) & kExticrMask;
            break;
        }
        case MAPR2: mapr2_ = merge(mapr2_, value, mask) & kMapr2Mask; break;
        default: registers().reportUnmodelled(diag_, offset, true); break;
    }
}

}  // namespace vboard
