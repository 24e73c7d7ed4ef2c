// The board's core against the oracle over whole programs: every small test image of
// the core tests from reset and through each of its functions, the demo from reset, and
// the firmware's test image through its display and drawing operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Board.h"
#include "LockStep.h"
#include "core/Machine.h"

namespace vboard::oracle {
namespace {

constexpr const char* kNoObserver =
    "the board's core has no access observer (Cpu::setAccessObserver) and does not step "
    "one instruction at a time, so it cannot be held against the oracle";

std::string report(const std::string& what, const LockStep& ls) {
    std::string s = what + ": " + std::to_string(ls.counts().compared) + " instructions compared, " +
                    std::to_string(ls.counts().resynced) + " resynchronised (";
    bool first = true;
    for (const auto& [reason, n] : ls.counts().resyncReasons) {
        s += (first ? "" : ", ") + reason + " " + std::to_string(n);
        first = false;
    }
    return s + ")";
}

void expectAgreement(const std::string& what, const LockStep& ls) {
    std::printf("[ oracle   ] %s\n", report(what, ls).c_str());
    EXPECT_GT(ls.counts().compared, 0U) << what;
    for (const Difference& d : ls.differences()) ADD_FAILURE() << what << ": " << d.describe();
}

// Arguments a function of a test image is called with; every other function is called
// once with zeros.
struct Calls {
    std::vector<std::vector<uint32_t>> args;
    uint64_t limit = 20'000;
    // When set, r0 is this symbol's address plus `offset` instead of args' first word.
    const char* addressOf = nullptr;
    uint32_t offset = 0;
};

struct ImageCase {
    const char* image;
    uint64_t fromReset;  // instructions from the reset vector
    std::map<std::string, Calls> calls;
    // Set up before the calls (for example interrupts enabled).
    void (*prepare)(Machine&) = nullptr;
};

// CTest's list shows the image, not the bytes of the case.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.image; }

constexpr uint32_t kNvicIser = 0xE000E100U;

const ImageCase kImages[] = {
    {"frame", 1'000, {{"frame_test", {{{0, 0}, {4, 0}, {0, 1}, {4, 1}}}}}, [](Machine& m) {
         // With `nest` set the SVC handler pends an NMI.
         m.write32(m.symbol("nest").address, 1);
     }},
    {"priority",
     1'000,
     {{"pend_irqs", {{{0x1}, {0x3}, {0xF}}}}, {"pend_masked", {{{0x1}, {0x6}}}}},
     [](Machine& m) {
         m.write32(kNvicIser, 0xF);
         // IRQ0 pends IRQ1 and IRQ2 from its handler; IRQ2 pends IRQ3.
         m.write32(m.symbol("actions").address, 0x6);
         m.write32(m.symbol("actions").address + 8, 0x8);
     }},
    {"itblock", 1'000, {{"it_straddle", {{{0, 1, 2, 3}}}}, {"plain_straddle", {{{0, 1, 2, 3}}}}}},
    {"faults", 1'000, {}},
    {"traps",
     1'000,
     {{"unaligned_ldrd", {{{0}}, 2'000, "ram_buffer", 1}},
      {"unaligned_strd", {{{0}}, 2'000, "ram_buffer", 1}},
      {"unaligned_ldm", {{{0}}, 2'000, "ram_buffer", 1}},
      {"unaligned_stm", {{{0}}, 2'000, "ram_buffer", 1}},
      {"unaligned_ldrex", {{{0}}, 2'000, "ram_buffer", 1}},
      {"unaligned_ldr", {{{0}}, 2'000, "ram_buffer", 1}},
      {"unaligned_strh", {{{0}}, 2'000, "ram_buffer", 1}},
      {"divide", {{{100, 7}, {0x80000000U, 0xFFFFFFFFU}, {5, 0}, {0xFFFFFFF0U, 3}}}},
      {"unprivileged_store", {{{0xE000ED04U, 0}}, 2'000}},
      {"privileged_store", {{{0xE000ED04U, 0}}, 2'000}}}},
    {"timer",
     400'000,
     {{"sum4", {{{1, 2, 3, 4}, {0xFFFFFFFF, 1, 0x80000000, 0x7FFFFFFF}}}},
      {"sum_twice", {{{5, 6, 7, 8}}}},
      {"pc_operands", {{{}}}},
      {"touch_io", {{{0x40010800U}}}},  // GPIOA CRL
      {"delay", {{{1}}, 400'000}},
      {"wait_forever", {{{}}, 2'000}},
      {"sleep_once", {{{}}, 200'000}}}},
};

bool isHandler(const std::string& name) {
    return name.ends_with("_Handler") || name.ends_with("_spin") || name == "vectors";
}

class LockStepImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(LockStepImages, AgreeFromResetAndInEachFunction) {
    const ImageCase& c = GetParam();
    Clock clock{72000000U};
    Diagnostics diag{clock};
    Machine m{clock, diag};
    m.load(ElfImage::load(std::string(SIM_TEST_IMAGE_DIR) + "/" + c.image + ".elf"));
    m.reset();
    m.setFastForward(false);
    LockStep ls(m);
    if (!ls.available()) GTEST_SKIP() << kNoObserver;
    ls.run(c.fromReset);
    if (c.prepare) c.prepare(m);
    // Every function of the image, the fault scenarios into their handlers included.
    for (const Symbol& s : m.image()->symbols()) {
        if (!s.function || s.binding == Symbol::Binding::Local || isHandler(s.name)) continue;
        if (s.name == "Reset_Handler" || s.name == "Default_Handler") continue;
        const auto it = c.calls.find(s.name);
        const Calls calls = it != c.calls.end() ? it->second : Calls{{{}}, 2'000};
        for (const auto& args : calls.args) {
            // A scenario that faults ends spinning in its handler: start each afresh.
            if (m.inHandler() || m.lockedUp()) {
                m.reset();
                if (c.prepare) c.prepare(m);
                ls.resync();
            }
            std::vector<uint32_t> a = args;
            if (calls.addressOf) a.at(0) = m.symbol(calls.addressOf).address + calls.offset;
            ls.call(s.address, a, calls.limit);
        }
    }
    expectAgreement(c.image, ls);
}

INSTANTIATE_TEST_SUITE_P(Oracle, LockStepImages, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.image); });

// Compiled code: what the compiler and newlib make of a CRC, sorting, a matrix,
// division, 64-bit arithmetic, a switch, bit-fields and snprintf, from reset to done().
TEST(LockStepCompiled, ComputeImageAgrees) {
    Clock clock{72000000U};
    Diagnostics diag{clock};
    Machine m{clock, diag};
    m.load(ElfImage::load(std::string(ORACLE_IMAGE_DIR) + "/compute.elf"));
    m.reset();
    m.setFastForward(false);
    LockStep ls(m);
    if (!ls.available()) GTEST_SKIP() << kNoObserver;
    const uint32_t done = m.symbol("done").address;
    ls.run(5'000'000, [done](Machine& mm) { return mm.reg(Reg::PC) == done; });
    EXPECT_EQ(m.reg(Reg::PC), done) << "the image did not finish";
    EXPECT_TRUE(m.faults().empty()) << m.faults().front().describe();
    expectAgreement("compute.elf", ls);
}

std::string firmwarePath(const char* name) { return std::string(IMAGE_DIR) + "/" + name; }

TEST(LockStepFirmware, DemoFromResetAgrees) {
    BoardSettings settings;
    settings.fastForward = false;
    Board board(settings);
    board.load(firmwarePath("firmware.elf"));
    LockStep ls(board.machine());
    if (!ls.available()) GTEST_SKIP() << kNoObserver;
    // The clock set-up, the controller's reset and the start of its initialisation; the
    // rest is more of the same delay loops.
    ls.run(3'000'000);
    expectAgreement("firmware.elf from reset to " + std::to_string(board.clock().picos() / kPicosPerMicrosecond) +
                        " us of device time, " + std::to_string(board.link().bytes().size()) + " link bytes",
                    ls);
}

TEST(LockStepFirmware, TestImageOperationsAgree) {
    Board board;
    board.load(firmwarePath("firmware-test.elf"));
    ASSERT_EQ(board.run().stop, Stop::Idle);
    board.machine().setFastForward(false);
    LockStep ls(board.machine());
    if (!ls.available()) GTEST_SKIP() << kNoObserver;
    const uint32_t buffer = (board.symbol("_ebss") + 0x400U + 0xFFU) & ~0xFFU;
    struct Op {
        const char* name;
        std::vector<uint32_t> args;
    };
    const Op ops[] = {
        {"lcd_dc", {1}},
        {"doSPI", {0xA5}},
        {"gotoXy", {3, 10}},
        {"printc", {'A'}},
        {"clearBuffer", {buffer}},
        {"setpixel", {buffer, 10, 20}},
        {"setpixel", {buffer, 127, 63}},
        {"clearpixel", {buffer, 10, 20}},
        {"fillrect", {buffer, 3, 5, 40, 17}},
        {"drawrect", {buffer, 100, 50, 40, 30}},
    };
    for (const Op& op : ops)
        EXPECT_TRUE(ls.call(board.symbol(op.name), op.args, 10'000'000)) << op.name << " did not return";
    expectAgreement("firmware-test.elf operations", ls);
}

}  // namespace
}  // namespace vboard::oracle
