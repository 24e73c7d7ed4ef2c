/*
 * Translates word accesses in the NVIC window into calls on the shared Exceptions object; no
 * interrupt state is kept here. An offset is first looked up in the register table, then handled
 * either as priority bytes from IPR upwards or as one of the bit banks below it. A second small
 * peripheral serves STIR and pends through the same object.
 */
#include "core/Nvic.h"

#include <vector>

namespace vboard {

namespace {

// One row per word; the words of a bank share the bank's name.
std::vector<RegisterInfo> nvicRows() {
    struct Bank {
        const char* name;
        uint32_t offset;
        uint32_t words;
    };
    const Bank banks[] = {{"ISER", nvic::ISER, nvic::kBankWords}, {"ICER", nvic::ICER, nvic::kBankWords},
                          {"ISPR", nvic::ISPR, nvic::kBankWords}, {"ICPR", nvic::ICPR, nvic::kBankWords},
                          {"IABR", nvic::IABR, nvic::kBankWords}, {"IPR", nvic::IPR, nvic::kIprWords}};
    std::vector<RegisterInfo> rows;
    for (const auto& b : banks)
        for (uint32_t i = 0; i < b.words; ++i) rows.push_back({b.name, b.offset + 4 * i, 0});
    return rows;
}

// Word 1, bit 10 gives 16 + 32 + 10 = 58, the last device interrupt; bit 11 gives 59, which the
// callers drop.
int irqException(uint32_t word, int bit) { return exc::kFirstIrq + static_cast<int>(word * 32) + bit; }

}  // namespace

// stir_ merely stores the reference to this object, which is not yet fully built here.
Nvic::Nvic(Diagnostics& diag, Exceptions& exceptions)
    : Peripheral("NVIC", nvic::kBase, nvic::kSize), diag_(diag), exc_(exceptions), table_("NVIC", nvicRows()),
      stir_(*this) {}

void Nvic::reset() {
    for (int n = exc::kFirstIrq; n < exc::kCount; ++n) {
        exc_.setEnabled(n, false);
        // An inactive interrupt whose line is high stays pending here; Machine::reset() resets
        // Exceptions first, which drops the lines.
        exc_.setPending(n, false);
        exc_.setPriorityByte(n, 0);
    }
}

uint32_t Nvic::bits(uint32_t word, bool (Exceptions::*get)(int) const) const {
    uint32_t v = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const int n = irqException(word, bit);
        if (n < exc::kCount && (exc_.*get)(n)) v |= 1U << bit;
    }
    return v;
}

uint32_t Nvic::readWord(uint32_t offset) {
    const RegisterInfo* r = table_.find(offset);
    if (!r) {
        table_.reportUnmodelled(diag_, offset, false);
        return 0;
    }
    if (offset >= nvic::IPR) {
        uint32_t v = 0;
        // One byte per interrupt, so the byte offset is the interrupt number: 0x304 covers
        // interrupts 4 to 7, exceptions 20 to 23.
        const int first = exc::kFirstIrq + static_cast<int>(offset - nvic::IPR);
        for (int i = 0; i < 4; ++i)
            if (first + i < exc::kCount) v |= uint32_t{exc_.priorityByte(first + i)} << (8 * i);
        return v;
    }
    // Banks lie 0x80 apart: 0x104 is word 1 of the bank at 0x100, ISPR.
    const uint32_t word = (offset & 0x7F) / 4;
    switch (offset & ~0x7FU) {
        case nvic::ISER:
        case nvic::ICER: return bits(word, &Exceptions::enabled);
        case nvic::ISPR:
        case nvic::ICPR: return bits(word, &Exceptions::pending);
        default: return bits(word, &Exceptions::active);
    }
}

void Nvic::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    const RegisterInfo* r = table_.find(offset);
    if (!r) {
        table_.reportUnmodelled(diag_, offset, true);
        return;
    }
    if (offset >= nvic::IPR) {
        const int first = exc::kFirstIrq + static_cast<int>(offset - nvic::IPR);
        // A priority changes only when its whole byte lane is written, so a byte store leaves the
        // three neighbours alone.
        for (int i = 0; i < 4; ++i)
            if (((mask >> (8 * i)) & 0xFF) == 0xFF && first + i < exc::kCount)
                exc_.setPriorityByte(first + i, static_cast<uint8_t>(value >> (8 * i)));
        return;
    }
    const uint32_t word = (offset & 0x7F) / 4;
    // Only written ones act; zeros and unwritten lanes leave the state as it is.
    const uint32_t set = value & mask;
    for (int bit = 0; bit < 32; ++bit) {
        if (!(set & (1U << bit))) continue;
        const int n = irqException(word, bit);
        if (n >= exc::kCount) break;
        switch (offset & ~0x7FU) {
            case nvic::ISER: exc_.setEnabled(n, true); break;
            case nvic::ICER: exc_.setEnabled(n, false); break;
            case nvic::ISPR: exc_.setPending(n, true); break;
            case nvic::ICPR: exc_.setPending(n, false); break;
            default: break;  // IABR is read-only
        }
    }
}

Nvic::SoftwareTrigger::SoftwareTrigger(Nvic& owner) : Peripheral("NVIC STIR", nvic::kStirBase, 4), owner_(owner) {}

uint32_t Nvic::SoftwareTrigger::readWord(uint32_t) { return 0; }  // write-only

void Nvic::SoftwareTrigger::writeWord(uint32_t, uint32_t value, uint32_t mask) {
    // Value 3 pends exception 19. Numbers past 42 are ignored, and a disabled interrupt just stays
    // pending until it is enabled.
    const int n = exc::kFirstIrq + static_cast<int>(value & mask & 0x1FF);
    if (n < exc::kCount) owner_.exc_.setPending(n, true);
}

}  // namespace vboard
