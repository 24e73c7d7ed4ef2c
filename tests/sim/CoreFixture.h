// A bare machine (core, memories, core peripherals) at 72 MHz running one of the small
// test images of tests/sim/images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/Machine.h"

namespace vboard::test {

inline std::string testImagePath(const std::string& file) { return std::string(SIM_TEST_IMAGE_DIR) + "/" + file; }

class CoreFixture : public ::testing::Test {
protected:
    Clock clock{72000000U};
    Diagnostics diag{clock};
    Machine m{clock, diag};

    void load(const std::string& image) {
        m.load(ElfImage::load(testImagePath(image + ".elf")));
        m.reset();
    }
    uint32_t addr(const std::string& symbol) const { return m.symbol(symbol).address; }
    uint32_t var(const std::string& symbol, uint32_t word = 0) { return m.read32(addr(symbol) + 4 * word); }
    void setVar(const std::string& symbol, uint32_t value, uint32_t word = 0) {
        m.write32(addr(symbol) + 4 * word, value);
    }
    // Points the core at `function` as thread code returning to the call sentinel, so
    // that a test can run it in steps.
    void enter(const std::string& function, std::initializer_list<uint32_t> args = {}) {
        int i = 0;
        for (uint32_t a : args) m.setReg(static_cast<Reg>(i++), a);
        m.setReg(Reg::LR, Cpu::kReturnAddress);
        m.setReg(Reg::PC, m.symbol(function).entry());
    }
    static RunLimits guard(uint64_t instructions = 10'000'000) {
        RunLimits l;
        l.maxInstructions = instructions;
        return l;
    }
    RunResult runToSymbol(const std::string& symbol, RunLimits l = guard()) {
        l.breakAt = addr(symbol);
        return m.run(l);
    }
};

}  // namespace vboard::test
