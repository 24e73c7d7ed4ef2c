// Translated code against the interpreter: two machines, one translating hot code and
// one interpreting every instruction, must agree on registers, flags, memory, cycles and
// instruction counts at every stop: on the test images, on the compute benchmark and on
// generated blocks that take every path of the translator.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "CoreFixture.h"
#include "core/BlockJit.h"
#include "core/Machine.h"

namespace vboard::test {
namespace {

struct Side {
    Clock clock{72000000U};
    Diagnostics diag{clock};
    Machine m{clock, diag};
};

// Two machines, the first translating.
struct Pair {
    Side t, i;
    CallStack callsT, callsI;
    Pair() {
        t.m.cpu().setTranslation(true);
        i.m.cpu().setTranslation(false);
    }
    template <typename F>
    void both(F&& f) {
        f(t.m);
        f(i.m);
    }
};

constexpr Reg kCompared[] = {Reg::R0,  Reg::R1,  Reg::R2,  Reg::R3,   Reg::R4,      Reg::R5,       Reg::R6,
                             Reg::R7,  Reg::R8,  Reg::R9,  Reg::R10,  Reg::R11,     Reg::R12,      Reg::SP,
                             Reg::LR,  Reg::PC,  Reg::XPSR, Reg::MSP, Reg::PSP,     Reg::PRIMASK,  Reg::BASEPRI,
                             Reg::FAULTMASK, Reg::CONTROL};

// The first difference between the two, or "".
std::string difference(Machine& t, Machine& i, const RunResult& rt, const RunResult& ri) {
    if (rt.reason != ri.reason)
        return fmt::format("stop {} against {}", stopName(rt.reason), stopName(ri.reason));
    if (rt.cycle != ri.cycle) return fmt::format("cycle {} against {}", rt.cycle, ri.cycle);
    if (rt.pc != ri.pc) return fmt::format("pc {:08X} against {:08X}", rt.pc, ri.pc);
    for (const Reg r : kCompared)
        if (t.reg(r) != i.reg(r))
            return fmt::format("register {} {:08X} against {:08X}", static_cast<int>(r), t.reg(r), i.reg(r));
    const CpuStats st = t.cpu().stats(), si = i.cpu().stats();
    if (st.instructions != si.instructions)
        return fmt::format("{} instructions against {}", st.instructions, si.instructions);
    if (st.blocks != si.blocks) return fmt::format("{} blocks against {}", st.blocks, si.blocks);
    if (t.readMemory(memmap::kRamBase, memmap::kRamSize) != i.readMemory(memmap::kRamBase, memmap::kRamSize))
        return "RAM";
    const CallStack *ct = t.cpu().callStack(), *ci = i.cpu().callStack();
    if (ct && ci) {
        if (ct->depth() != ci->depth()) return fmt::format("call depth {} against {}", ct->depth(), ci->depth());
        for (unsigned k = 0; k < ct->depth(); ++k) {
            const CallStack::Frame &a = ct->frame(k), &b = ci->frame(k);
            if (a.site != b.site || a.entry != b.entry || a.ret != b.ret || a.sp != b.sp)
                return fmt::format("call frame {}: from {:08X} against {:08X}", k, a.site, b.site);
        }
    }
    return "";
}

class TranslationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!BlockJit::available()) GTEST_SKIP() << "no translator on this host";
    }
};

// Every test image and the compute benchmark from reset, stopped every few thousand
// cycles (a stop due inside a block must be met as the interpreter meets it).
TEST_F(TranslationTest, TestImagesRunAsInterpreted) {
    std::vector<std::string> images;
    for (const auto& e : std::filesystem::directory_iterator(SIM_TEST_IMAGE_DIR))
        if (e.path().extension() == ".elf") images.push_back(e.path().stem().string());
    ASSERT_FALSE(images.empty());
    uint64_t translated = 0;
    for (const std::string& name : images) {
        SCOPED_TRACE(name);
        if (name == "big") continue;  // more than flash holds, by design
        Pair p;
        p.both([&](Machine& m) {
            m.load(ElfImage::load(testImagePath(name + ".elf")));
            m.reset();
        });
        const bool compute = name == "compute";
        const Cycles slice = compute ? 100'003 : 2'003, end = compute ? 30'000'000 : 3'000'000;
        for (Cycles at = slice; at < end; at += slice) {
            RunLimits l;
            l.untilCycle = at;
            l.maxInstructions = 20'000'000;
            const RunResult rt = p.t.m.run(l), ri = p.i.m.run(l);
            const std::string d = difference(p.t.m, p.i.m, rt, ri);
            ASSERT_EQ(d, "") << "at cycle " << at;
            if (rt.reason != StopReason::TimeReached) break;
        }
        // Instructions fast-forwarded over are not run translated.
        EXPECT_LE(p.t.m.cpu().stats().translated, p.t.m.cpu().stats().executed);
        translated += p.t.m.cpu().stats().translated;
        EXPECT_EQ(p.i.m.cpu().stats().translated, 0U);
    }
    EXPECT_GT(translated, 0U) << "nothing was translated";
}

// Generated blocks: random data processing (16- and 32-bit, every shift, with and
// without flags), IT blocks, multiplies and divides, bit fields, loads and stores of
// every size and indexing in RAM and flash, literals, LDRD/STRD, PUSH/POP, a call and
// its return, CBZ and conditional branches, run until hot and then translated.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}
    uint32_t bits(unsigned n) { return static_cast<uint32_t>(rng_()) & ((n >= 32 ? 0 : (1U << n)) - 1U); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    uint32_t value() {
        static constexpr uint32_t edges[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 0x10000, 31, 32};
        return chance(30) ? edges[below(std::size(edges))] : static_cast<uint32_t>(rng_());
    }

    // Data registers r0-r5; r6 points at RAM data, r7 at a table in flash, r8 holds the
    // return address.
    unsigned low() { return below(6); }
    unsigned high() { return chance(70) ? below(6) : 9 + below(4); }  // r0-r5, r9-r12

    void h(std::vector<uint16_t>& c, uint32_t v) { c.push_back(static_cast<uint16_t>(v)); }
    void w(std::vector<uint16_t>& c, uint32_t hw1, uint32_t hw2) {
        h(c, hw1);
        h(c, hw2);
    }

    // One register-only instruction at its base cost (what IT blocks may hold).
    void simple(std::vector<uint16_t>& c) {
        static constexpr unsigned dp32[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};  // AND BIC ORR ORN EOR ADD ADC SBC SUB RSB
        switch (below(12)) {
            case 0: h(c, (below(3) << 11) | (bits(5) << 6) | (low() << 3) | low()); break;  // LSL LSR ASR #imm
            case 1: h(c, (chance(50) ? 0x1800 : 0x1A00) | (low() << 6) | (low() << 3) | low()); break;
            case 2: h(c, (chance(50) ? 0x1C00 : 0x1E00) | (bits(3) << 6) | (low() << 3) | low()); break;
            case 3: h(c, (0x2000 + 0x800 * below(4)) | (low() << 8) | bits(8)); break;  // MOV CMP ADD SUB #imm8
            case 4: {
                static constexpr unsigned ops16[] = {0, 1, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15};  // no shifts by register
                h(c, 0x4000 | (ops16[below(std::size(ops16))] << 6) | (low() << 3) | low());
                break;
            }
            case 5: {  // modified immediate, the flag and test forms included
                const unsigned op = dp32[below(std::size(dp32))];
                unsigned rd = high(), rn = high(), s = bits(1);
                if (chance(15)) rn = 15;  // MOV, MVN (ORR, ORN)
                if (rn == 15 && op != 2 && op != 3) rn = high();
                if (chance(15) && (op == 0 || op == 4 || op == 8 || op == 13) && rn != 15) rd = 15, s = 1;  // TST TEQ CMN CMP
                w(c, 0xF000 | (bits(1) << 10) | (op << 5) | (s << 4) | rn, (bits(3) << 12) | (rd << 8) | bits(8));
                break;
            }
            case 6: {  // shifted register
                const unsigned op = dp32[below(std::size(dp32))];
                unsigned rd = high(), rn = chance(15) && (op == 2 || op == 3) ? 15 : high(), s = bits(1);
                if (chance(15) && (op == 0 || op == 4 || op == 8 || op == 13)) rd = 15, s = 1;
                w(c, 0xEA00 | (op << 5) | (s << 4) | rn, (bits(3) << 12) | (rd << 8) | (bits(2) << 6) | (bits(2) << 4) | high());
                break;
            }
            case 7: {  // MOVW, MOVT
                w(c, (chance(50) ? 0xF240 : 0xF2C0) | (bits(1) << 10) | bits(4), (bits(3) << 12) | (high() << 8) | bits(8));
                break;
            }
            case 8: {  // MUL, MLA, MLS; now and then reading the PC (UNPREDICTABLE, but as interpreted)
                const unsigned k = below(3);
                const uint32_t hw2 = k == 0 ? 0xF000 : (high() << 12) | (k == 2 ? 0x10 : 0);
                w(c, 0xFB00 | (chance(5) ? 15 : high()), hw2 | (high() << 8) | high());
                break;
            }
            case 9: {  // UBFX, SBFX, BFI, BFC
                const unsigned lsb = bits(5);
                const unsigned k = below(4);
                if (k < 2) {
                    const unsigned width = 1 + below(32 - lsb);
                    w(c, (k ? 0xF340 : 0xF3C0) | high(), ((lsb >> 2) << 12) | (high() << 8) | ((lsb & 3) << 6) | (width - 1));
                } else {
                    const unsigned msb = lsb + below(32 - lsb);
                    w(c, 0xF360 | (k == 3 ? 15 : high()), ((lsb >> 2) << 12) | (high() << 8) | ((lsb & 3) << 6) | msb);
                }
                break;
            }
            case 10:  // SXTH SXTB UXTH UXTB, REV
                if (chance(70))
                    h(c, 0xB200 | (bits(2) << 6) | (low() << 3) | low());
                else
                    h(c, 0xBA00 | (low() << 3) | low());
                break;
            default: {  // CLZ, or MOV between low and high registers
                if (chance(50)) {
                    const unsigned m = high();
                    w(c, 0xFAB0 | m, 0xF080 | (high() << 8) | m);
                } else {
                    const unsigned d = high(), m = high();
                    h(c, 0x4600 | ((d >> 3) << 7) | (m << 3) | (d & 7));
                }
                break;
            }
        }
    }

    // Anything the translator takes, or leaves to the interpreter.
    void any(std::vector<uint16_t>& c) {
        switch (below(11)) {
            case 0: case 1: case 2: simple(c); break;
            case 3: {  // an IT block of register-only instructions (AL, with an else of 1111, too)
                const unsigned n = 1 + below(4), first = below(15);
                unsigned mask = 1U << (4 - n);
                for (unsigned k = 1; k < n; ++k) mask |= ((first & 1) ^ bits(1)) << (4 - k);
                h(c, 0xBF00 | (first << 4) | mask);
                for (unsigned k = 0; k < n; ++k) simple(c);
                break;
            }
            case 4: {  // 16-bit loads and stores at r6 (or SP), aligned
                const unsigned k = below(4);
                if (k == 0) h(c, (chance(50) ? 0x6000 : 0x6800) | (bits(5) << 6) | (6 << 3) | low());
                if (k == 1) h(c, (chance(50) ? 0x7000 : 0x7800) | (bits(5) << 6) | (6 << 3) | low());
                if (k == 2) h(c, (chance(50) ? 0x8000 : 0x8800) | (bits(5) << 6) | (6 << 3) | low());
                if (k == 3) h(c, (chance(50) ? 0x9000 : 0x9800) | (low() << 8) | bits(6));
                break;
            }
            case 5: {  // by register at r6: an aligned index made first, then any size
                static constexpr unsigned forms[] = {0x5000, 0x5200, 0x5400, 0x5600, 0x5800, 0x5A00, 0x5C00, 0x5E00};
                const unsigned rm = low();
                w(c, 0xF000 | low(), (rm << 8) | 0xFC);  // AND rm, rn, #0xFC
                h(c, forms[below(8)] | (rm << 6) | (6 << 3) | low());
                break;
            }
            case 6: {  // 32-bit: imm12 at r6 or r7 (loads only), imm8 with writeback or post-index at r6
                static constexpr unsigned loads[] = {0xF8D0, 0xF890, 0xF8B0, 0xF990, 0xF9B0};
                static constexpr unsigned stores[] = {0xF8C0, 0xF880, 0xF8A0};
                const unsigned rt = high();
                if (chance(50)) {
                    const bool flash = chance(40);
                    const unsigned op = flash || chance(50) ? loads[below(5)] : stores[below(3)];
                    w(c, op | (flash ? 7 : 6), (rt << 12) | (bits(8) & ~3U));
                } else {
                    const bool load = chance(50);
                    const unsigned p = bits(1), u = bits(1);
                    w(c, (load ? 0xF850 : 0xF840) | 6, (rt << 12) | 0x800 | (p << 10) | (u << 9) | 0x100 | (bits(6) << 2));
                }
                break;
            }
            case 7: {  // a literal, LDRD/STRD, or PUSH and POP
                const unsigned k = below(3);
                if (k == 0) {
                    literals.push_back(c.size());  // its offset is set once the pool is placed
                    h(c, 0x4800 | (low() << 8));
                }
                if (k == 1) {
                    const unsigned l = bits(1), p = 1, u = bits(1), wb = bits(1);
                    unsigned rt = low(), rt2 = low();
                    if (rt2 == rt) rt2 = (rt + 1) % 6;
                    w(c, 0xE800 | (p << 8) | (u << 7) | 0x40 | (wb << 5) | (l << 4) | 6, (rt << 12) | (rt2 << 8) | bits(4));
                }
                if (k == 2) {
                    const uint32_t list = 1 + bits(5);
                    h(c, 0xB400 | list);
                    simple(c);
                    h(c, 0xBC00 | list);
                }
                break;
            }
            case 9: {  // LDM and STM at r6 with writeback: 16-bit increment after, 32-bit either way
                const uint32_t list = 1 + bits(6) % 63, wide = list | (bits(4) << 9);  // r0-r5, r9-r12
                const unsigned k = below(3);
                if (k == 0) h(c, (chance(50) ? 0xC800 : 0xC000) | (6 << 8) | list);
                if (k == 1) w(c, (chance(50) ? 0xE8B0 : 0xE8A0) | 6, (wide & (wide - 1)) ? wide : wide | 1U << 9);
                if (k == 2) w(c, (chance(50) ? 0xE930 : 0xE920) | 6, (wide & (wide - 1)) ? wide : wide | 1U << 9);
                break;
            }
            case 8: {  // left to the interpreter: shifts by register, divides, long multiplies, REV16
                const unsigned k = below(4);
                if (k == 0) w(c, 0xFA00 | (bits(2) << 5) | (bits(1) << 4) | high(), 0xF000 | (high() << 8) | high());
                if (k == 1) w(c, (chance(50) ? 0xFBB0 : 0xFB90) | high(), 0xF0F0 | (high() << 8) | high());
                if (k == 2) {
                    const unsigned lo = high();
                    unsigned hi = high();
                    if (hi == lo) hi = lo == 0 ? 1 : 0;
                    w(c, (chance(50) ? 0xFBA0 : 0xFB80) | high(), (lo << 12) | (hi << 8) | high());
                }
                if (k == 3) h(c, 0xBA40 | (low() << 3) | low());
                break;
            }
            default: h(c, 0x4100 | (low() << 3) | low()); break;  // ASR by register (16-bit)
        }
    }
    void any(std::vector<uint16_t>& c, unsigned n) {
        for (unsigned k = 0; k < n; ++k) any(c);
    }

    std::vector<size_t> literals;  // LDR (literal) instructions by index

private:
    std::mt19937 rng_;
};

constexpr uint32_t kCode = 0x08001000U, kTable = 0x08002000U, kData = 0x20001000U, kDataBytes = 0x3000;

// A program at kCode: straight-line code, a call and its return, a forward branch or
// CBZ/CBNZ over a stretch that runs only when it is not taken, a return through r8, and
// a literal pool.
std::vector<uint16_t> program(Generator& g) {
    std::vector<uint16_t> c;
    g.literals.clear();
    c.push_back(0x46F0);  // MOV r8, LR
    c.push_back(0xE7FF);  // B to the next instruction: the body is entered by a branch
    g.any(c, 1 + g.below(8));
    const size_t call = c.size();
    c.push_back(0);
    c.push_back(0);
    g.any(c, g.below(6));
    const size_t branch = c.size();
    c.push_back(0);
    g.any(c, g.below(6));
    const size_t over = c.size();
    g.any(c, g.below(6));
    c.push_back(0x4740);  // BX r8
    const size_t sub = c.size();
    c.push_back(0xB510);  // PUSH {r4, LR}
    g.any(c, g.below(6));
    c.push_back(0xBD10);  // POP {r4, PC}
    if (c.size() % 2) c.push_back(0xBF00);
    const size_t pool = c.size();
    for (unsigned k = 0; k < 16; ++k) c.push_back(static_cast<uint16_t>(g.value()));

    const auto at = [](size_t i) { return kCode + 2 * static_cast<uint32_t>(i); };
    const int32_t bl = static_cast<int32_t>(at(sub) - (at(call) + 4));
    const uint32_t s = (bl >> 24) & 1, i1 = (bl >> 23) & 1, i2 = (bl >> 22) & 1;
    c[call] = static_cast<uint16_t>(0xF000 | (s << 10) | ((bl >> 12) & 0x3FF));
    c[call + 1] = static_cast<uint16_t>(0xD000 | ((~(i1 ^ s) & 1) << 13) | ((~(i2 ^ s) & 1) << 11) | ((bl >> 1) & 0x7FF));
    const uint32_t skip = at(over) - (at(branch) + 4);
    if (skip <= 126 && g.chance(40))  // CBZ or CBNZ
        c[branch] = static_cast<uint16_t>(0xB100 | (g.bits(1) << 11) | ((skip >> 6) << 9) | (((skip >> 1) & 31) << 3) | g.low());
    else
        c[branch] = static_cast<uint16_t>(0xD000 | (g.below(14) << 8) | ((skip >> 1) & 0xFF));
    for (const size_t l : g.literals) {
        const uint32_t word = (at(pool) + 4 * g.below(8) - ((at(l) + 4) & ~3U)) / 4;
        c[l] = static_cast<uint16_t>(c[l] | word);
    }
    return c;
}

std::vector<uint8_t> bytesOf(const std::vector<uint16_t>& halfwords) {
    std::vector<uint8_t> b;
    for (const uint16_t v : halfwords) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    return b;
}

TEST_F(TranslationTest, GeneratedBlocksRunAsInterpreted) {
    Pair p;
    Generator g(0x7A11B10CU);
    uint64_t hotTranslated = 0, hotExecuted = 0;
    for (unsigned n = 0; n < 400; ++n) {
        const std::vector<uint16_t> code = program(g);
        std::vector<uint8_t> table(1024), data(kDataBytes);
        for (auto& b : table) b = static_cast<uint8_t>(g.bits(8));
        for (auto& b : data) b = static_cast<uint8_t>(g.bits(8));
        uint32_t regs[13];
        for (auto& r : regs) r = g.value();
        regs[6] = kData + 0x1000;
        regs[7] = kTable;
        const uint32_t flags = g.bits(4) << 28;
        const uint32_t latency = g.below(3);
        const bool prefetch = g.chance(70);
        const unsigned stopAt = BlockJit::kHot + 2 + g.below(6), stopAfter = 1 + g.below(60);
        SCOPED_TRACE(fmt::format("program {}, latency {}, prefetch {}", n, latency, prefetch));
        // Every other program with the shadow call stack watching.
        p.t.m.cpu().setCallStack(n % 2 ? &p.callsT : nullptr);
        p.i.m.cpu().setCallStack(n % 2 ? &p.callsI : nullptr);
        p.both([&](Machine& m) {
            m.writeMemory(kCode, bytesOf(code));
            m.writeMemory(kTable, table);
            m.cpu().setFlashTiming(latency, prefetch);
        });
        // Hot after kHot entries; a few more runs take the translation, one of them stopped
        // part of the way and resumed.
        // Translated at the kHot-th entry: from two runs on, everything but the first
        // block (entered by no branch) runs translated.
        CpuStats whenHot;
        for (unsigned run = 0; run < BlockJit::kHot + 8; ++run) {
            if (run == BlockJit::kHot + 2) whenHot = p.t.m.cpu().stats();
            p.both([&](Machine& m) {
                m.writeMemory(kData, data);
                for (int r = 0; r < 13; ++r) m.setReg(static_cast<Reg>(r), regs[r]);
                m.setReg(Reg::SP, 0x20004800U);
                m.setReg(Reg::LR, Cpu::kReturnAddress);
                m.setReg(Reg::XPSR, flags | (1U << 24));
                m.setReg(Reg::PC, kCode);
            });
            RunLimits l;
            l.maxInstructions = 10'000;
            if (run == stopAt) l.untilCycle = p.t.m.cpu().cycle() + stopAfter;
            for (int part = 0; part < 2; ++part) {
                const RunResult rt = p.t.m.run(l), ri = p.i.m.run(l);
                ASSERT_EQ(difference(p.t.m, p.i.m, rt, ri), "")
                    << "run " << run << " part " << part << "\n" << fmt::format("{:04X}", fmt::join(code, " "));
                if (rt.reason != StopReason::TimeReached) break;
                l.untilCycle = Clock::kNever;
            }
        }
        hotExecuted += p.t.m.cpu().stats().executed - whenHot.executed;
        hotTranslated += p.t.m.cpu().stats().translated - whenHot.translated;
    }
    EXPECT_GT(hotTranslated * 5, hotExecuted * 4) << hotTranslated << " of " << hotExecuted << " instructions translated";
}

}  // namespace
}  // namespace vboard::test
