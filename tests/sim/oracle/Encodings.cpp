// Operands, the input state of a case, and the table of classes.
#include "Encodings.h"

#include <cstdio>

#include "EncodingRules.h"

namespace vboard::oracle {

using namespace gen;

// Favours operands at the edges of arithmetic: six of the eight choices give zero, values near -1,
// near the signed minimum or maximum, a small number or a single set bit. Only the last two are
// uniform, since plain random words would seldom reach a carry or overflow limit.
uint32_t Rng::value() {
    switch (below(8)) {
        case 0: return 0;
        case 1: return 0xFFFFFFFFU - bits(2);
        case 2: return 0x80000000U + bits(2);
        case 3: return 0x7FFFFFFFU - bits(2);
        case 4: return bits(8);
        case 5: return 1U << below(32);
        default: return u32();
    }
}

void randomState(Rng& rng, Case& c) {
    for (int i = 0; i < 13; ++i) c.regs[static_cast<size_t>(i)] = rng.value();
    // Between 0x20003000 and 0x20003FF8, aligned to 8 bytes, so pushes and pops have RAM on both
    // sides.
    c.regs[SP] = (0x20003000U + rng.below(0x1000U)) & ~7U;
    c.regs[LR] = rng.value();
    c.regs[PC] = kCaseCode;
    // Random N, Z, C, V and Q. The Thumb bit must be set or the first instruction would fault, and
    // the IT bits are zero, so a case starts outside an IT block.
    c.regs[kXpsr] = (rng.u32() & 0xF8000000U) | kThumbBit;
    // Drawn separately from SP, so that using the wrong stack pointer is likely to show.
    c.psp = (0x20003000U + rng.below(0x1000U)) & ~7U;
}

// Halfwords in the order they execute, with single spaces between: 0xBF08 and 0x4408 give "BF08
// 4408".
std::string Case::hex() const {
    std::string s;
    // Room for the space, four digits and the terminator.
    char buf[8];
    for (uint16_t h : code) {
        std::snprintf(buf, sizeof buf, "%s%04X", s.empty() ? "" : " ", h);
        s += buf;
    }
    return s;
}

const std::vector<EncodingClass>& encodingClasses() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The generators stand in the order of their declarations in EncodingRules.h, 16-bit
    // classes before 32-bit ones.
    static const std::vector<EncodingClass> classes = {
        {"shift, add, sub, mov, cmp (16-bit)", shiftAddSubMovCmp, 95},
        {"data processing (16-bit)", dataProcessing, 95},
        {"special data and branch exchange", specialDataBranchExchange, 95},
        {"load literal (16-bit)", loadLiteral, 95},
        {"loads and stores (16-bit)", loadStore16, 95},
        {"RAM bit-band alias loads and stores", bitBand, 95},
        {"ADR and ADD SP (16-bit)", adrAddSp, 95},
        {"misc: SP adjust, CBZ, extends, PUSH/POP, REV, hints, BKPT", misc16, 80},
        {"IT blocks", itBlocks, 95},
        {"LDM/STM (16-bit)", loadStoreMultiple16, 95},
        {"branches, SVC, UDF (16-bit)", branch16, 40},
        {"data processing, modified immediate", modifiedImmediate, 95},
        {"data processing, plain immediate, saturate, bit-field", plainImmediate, 95},
        {"data processing, shifted register", shiftedRegister, 95},
        {"register-controlled shifts", registerShift, 95},
        {"extends (32-bit)", extend, 95},
        {"CLZ, RBIT, REV (32-bit)", miscOperations, 95},
        {"MUL, MLA, MLS", multiply, 95},
        {"long multiply and divide", longMultiplyDivide, 95},
        {"loads and stores (32-bit), unprivileged ones included", loadStore32, 95},
        {"LDRD/STRD", loadStoreDual, 95},
        {"exclusives and CLREX", exclusive, 95},
        {"table branch", tableBranch, 95},
        {"LDM/STM (32-bit)", loadStoreMultiple32, 95},
        {"branches (32-bit)", branch32, 95},
        {"misc control: MRS, MSR, barriers, hints, CPS, PLD, UDF", miscControl, 75},
    };
    return classes;
}

}  // namespace vboard::oracle
