// A board clock and diagnostics for testing one peripheral model on its own: register
// accesses go straight to the model, and time moves only when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/Clock.h"
#include "core/Diagnostics.h"
#include "core/Peripheral.h"

namespace vboard::test {

constexpr uint32_t kWord = 0xFFFFFFFFU;

class PeripheralFixture : public ::testing::Test {
protected:
    Clock clock{8000000U};
    Diagnostics diag{clock};

    // Moves time on by `cycles` and runs what fell due, as the core does before an access.
    void advance(Cycles cycles) { advanceTo(clock.now() + cycles); }
    void advanceTo(Cycles when) {
        clock.advanceTo(when);
        clock.runDue();
    }
    static void write(Peripheral& p, uint32_t offset, uint32_t value, uint32_t mask = kWord) {
        p.writeWord(offset, value, mask);
    }
    static void setBits(Peripheral& p, uint32_t offset, uint32_t bits) {
        p.writeWord(offset, p.readWord(offset) | bits, kWord);
    }
    static void clearBits(Peripheral& p, uint32_t offset, uint32_t bits) {
        p.writeWord(offset, p.readWord(offset) & ~bits, kWord);
    }
    // Every diagnostic so far, one per line, for failure messages.
    std::string diagnostics() const {
        std::string s;
        for (const auto& d : diag.all()) s += d.kind + ": " + d.message + "\n";
        return s;
    }
};

}  // namespace vboard::test
