// Seeded random cases of each encoding class of the ARMv7-M Thumb instruction set as
// the Cortex-M3 has it. A generator draws an encoding's fields and the operands it
// needs (base registers pointing into RAM, small indices, a valid return address for a
// load into the PC); fields that the architecture makes UNPREDICTABLE are drawn again,
// each rule written next to its encoding.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "UnicornCore.h"

namespace vboard::oracle {

// Where a case lives in RAM: its code, and around it the data its loads and stores use.
constexpr uint32_t kCaseCode = 0x20001000U;
constexpr uint32_t kDataLow = 0x20000400U, kDataHigh = 0x20004C00U;
constexpr uint32_t kThumbBit = 1U << 24;

struct Case {
    std::vector<uint16_t> code;  // at kCaseCode: an IT prefix when there is one, then the instruction(s)
    unsigned instructions = 1;   // how many the case steps through
    Registers regs{};            // r0-r14 and xPSR in; the PC is kCaseCode
    uint32_t psp = 0;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // memory set after the random fill
    std::string hex() const;
};

class Rng {
public:
    explicit Rng(uint32_t seed) : gen_(seed) {}
    uint32_t u32() { return static_cast<uint32_t>(gen_()); }
    uint32_t bits(unsigned n) { return n >= 32 ? u32() : u32() & ((1U << n) - 1U); }
    bool chance(unsigned percent) { return bits(16) % 100 < percent; }
    uint32_t below(uint32_t n) { return u32() % n; }
    // Operands that find carries, overflows and sign edges more often than chance.
    uint32_t value();

private:
    std::mt19937 gen_;
};

// Draws fields until they are valid; false when the draw is to be repeated.
using Generator = bool (*)(Rng&, Case&);

struct EncodingClass {
    const char* name;
    Generator generate;
    unsigned completes;  // percent of cases that complete (the rest fault by design: UDF, BKPT, unaligned)
};

const std::vector<EncodingClass>& encodingClasses();

// Random registers and flags for a case, before the generator fixes what it needs.
void randomState(Rng& rng, Case& c);

}  // namespace vboard::oracle
