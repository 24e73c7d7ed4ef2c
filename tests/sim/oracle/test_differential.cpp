// Each encoding class on seeded random operands and instruction words, the board's
// core against the oracle. A difference names the class, the encoding and the input;
// one the architecture decides for the board is written down in kAccepted with the rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Differential.h"
#include "Encodings.h"

namespace vboard::oracle {
namespace {

constexpr unsigned kCasesPerClass = 3000;
constexpr unsigned kMaxDraws = 1000;  // draws of fields for one valid case
constexpr unsigned kShownDifferences = 10;  // per class; all are counted

// Differences between the board and the oracle that the architecture decides. An entry
// covers a case of its class with a halfword matching `mask`/`match` whose comparison
// reported `difference`. Where the oracle is the one wrong, it cannot check the board:
// the core's own tests have to.
struct Accepted {
    const char* cls;
    uint16_t mask, match;
    const char* difference;
    const char* rule;   // of the ARMv7-M Architecture Reference Manual
    const char* right;  // who follows it
};

constexpr const char* kMiscControl = "misc control: MRS, MSR, barriers, hints, CPS, PLD, UDF";
constexpr const char* kAlignRule =
    "Alignment behavior (A3.2.1): LDM, STM, PUSH, POP, LDRD, STRD, LDREX* and STREX* take an alignment "
    "fault, UsageFault UNALIGNED, on an address not aligned to their access size, whatever CCR.UNALIGN_TRP";
const Accepted kAccepted[] = {
    {"LDRD/STRD", 0xFE40, 0xE840, "board: unaligned access; oracle: executed", kAlignRule, "board"},
    {"LDM/STM (16-bit)", 0xF000, 0xC000, "board: unaligned access; oracle: executed", kAlignRule, "board"},
    {"LDM/STM (32-bit)", 0xFE40, 0xE800, "board: unaligned access; oracle: executed", kAlignRule, "board"},
    {"exclusives and CLREX", 0xFFE0, 0xE840, "board: unaligned access; oracle: executed", kAlignRule, "board"},
    {"exclusives and CLREX", 0xFFE0, 0xE8C0, "board: unaligned access; oracle: executed", kAlignRule, "board"},
    // The engine faults, but as a data abort (its EXCP_DATA_ABORT) instead of UNALIGNED.
    {"exclusives and CLREX", 0xFFE0, 0xE840, "board: unaligned access; oracle: exception 4", kAlignRule, "board"},
    {"exclusives and CLREX", 0xFFE0, 0xE8C0, "board: unaligned access; oracle: exception 4", kAlignRule, "board"},
    // MSR BASEPRI and BASEPRI_MAX: the engine keeps all eight bits.
    {kMiscControl, 0xFFF0, 0xF380, "basepri: ",
     "Exception priorities: a priority field, BASEPRI included, holds only the implemented priority "
     "bits, its high-order ones; the STM32F103 implements 4, so BASEPRI[3:0] read as zero and ignore writes",
     "board"},
    // MSR CONTROL: the engine keeps bits above SPSEL.
    {kMiscControl, 0xFFF0, 0xF380, "control: ",
     "The special-purpose CONTROL register: without the floating-point extension it has nPRIV and SPSEL "
     "only; bits [31:2] are reserved, RAZ/WI (FPCA, bit 2, exists with that extension alone)",
     "board"},
};

const Accepted* accepted(const char* cls, const Case& c, const std::string& difference) {
    for (const Accepted& a : kAccepted) {
        if (std::string(a.cls) != cls || !difference.starts_with(a.difference)) continue;
        for (uint16_t h : c.code)
            if ((h & a.mask) == a.match) return &a;
    }
    return nullptr;
}

bool draw(const EncodingClass& k, Rng& rng, Case& c) {
    for (unsigned i = 0; i < kMaxDraws; ++i) {
        c = Case{};
        randomState(rng, c);
        if (k.generate(rng, c)) return true;
    }
    return false;
}

// From the class's name, so that a class keeps its cases when others are added.
uint32_t seedOf(size_t index) {
    uint32_t h = 2166136261U;  // FNV-1a
    for (const char* p = encodingClasses()[index].name; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619U;
    return h;
}

class EncodingClasses : public ::testing::TestWithParam<size_t> {};

std::string className(const ::testing::TestParamInfo<size_t>& info) {
    std::string s;
    for (char ch : std::string(encodingClasses()[info.param].name))
        s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return std::to_string(info.param) + "_" + s.substr(0, 40);
}

// The cases make sense without a board core to compare: registers that should address
// memory do, so cases complete on the oracle but for the faults a class means to draw.
TEST_P(EncodingClasses, CasesRunOnTheOracle) {
    const EncodingClass& k = encodingClasses()[GetParam()];
    Differential diff;
    Rng rng(seedOf(GetParam()));
    unsigned executed = 0, n = 300;
    for (unsigned i = 0; i < n; ++i) {
        Case c;
        ASSERT_TRUE(draw(k, rng, c)) << k.name << ": no valid encoding drawn";
        ASSERT_LE(c.code.size(), 16U);
        if (diff.runOracle(c).outcome == Outcome::Executed) ++executed;
    }
    EXPECT_GE(100 * executed, k.completes * n) << k.name << ": " << executed << " of " << n
                                                << " complete: the operands are not set up as the encodings need";
}

TEST_P(EncodingClasses, BoardAgreesWithTheOracle) {
    const EncodingClass& k = encodingClasses()[GetParam()];
    Differential diff;
    if (!diff.available())
        GTEST_SKIP() << "the board's core has no access observer (Cpu::setAccessObserver) and does not step one "
                        "instruction at a time, so it cannot be held against the oracle";
    Rng rng(seedOf(GetParam()));
    unsigned agree = 0, faulted = 0, spBits = 0, acceptedCount = 0, differ = 0;
    for (unsigned i = 0; i < kCasesPerClass; ++i) {
        Case c;
        ASSERT_TRUE(draw(k, rng, c));
        const CaseResult r = diff.run(c);
        switch (r.kind) {
            case CaseResult::Agree: ++agree; break;
            case CaseResult::BothFaulted: ++faulted; break;
            case CaseResult::SpLowBits: ++spBits; break;
            case CaseResult::Differ:
                if (const Accepted* a = accepted(k.name, c, r.what)) {
                    if (++acceptedCount <= 3)
                        std::printf("[ oracle   ] accepted: %s: %s (%s; right: %s)\n", k.name, r.what.c_str(), a->rule,
                                    a->right);
                } else if (++differ <= kShownDifferences) {
                    ADD_FAILURE() << k.name << ": " << r.what << "\n    " << describeInput(c);
                }
                break;
        }
    }
    std::printf("[ oracle   ] %s: %u cases, %u agree, %u fault alike, %u SP[1:0] UNPREDICTABLE, %u accepted, %u differ\n",
                k.name, kCasesPerClass, agree, faulted, spBits, acceptedCount, differ);
    EXPECT_EQ(differ, 0U) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Oracle, EncodingClasses, ::testing::Range<size_t>(0, encodingClasses().size()), className);

}  // namespace
}  // namespace vboard::oracle
