// A sender in words: the chain in call order with the image's names, tail calls,
// exceptions, frames beyond the depth, and addresses without a symbol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreFixture.h"
#include "record/Senders.h"

namespace vboard::test {
namespace {

// The cases take each address from the loaded ELF file by symbol name, so the expected texts hold
// wherever the linker places the functions.
class SenderText : public ::testing::Test {
protected:
    ElfImage image = ElfImage::load(testImagePath("calls.elf"));
    uint32_t at(const std::string& name, uint32_t offset = 0) const { return image.require(name).address + offset; }
    // The default offset of 2 puts the call site past the first address of `from`, so naming it
    // takes a lookup by range. The last 0 marks an ordinary call; an exception frame carries its
    // number there.
    Sender::Frame call(const std::string& from, const std::string& to, uint32_t offset = 2) const {
        return {at(from, offset), at(to), 0};
    }
};

TEST_F(SenderText, NamesEachLevelInCallOrder) {
    struct Case {
        const char* what;
        Sender sender;
        std::string text;
    };
    // ⇢ appears where the next address lies outside the function entered last: tailer was entered
    // but the store is in tail_target, and 0x20000100 has no symbol, so it cannot belong to forms.
    const Case cases[] = {
        {"no frames: the store's function", Sender{at("ret_pop", 2), {}, 0}, "ret_pop"},
        {"calls", Sender{at("ret_pop", 2), {call("start", "forms"), call("forms", "ret_pop")}, 0},
         "start → forms → ret_pop"},
        // tailer was called and jumped on to tail_target, where the store is.
        {"a tail call", Sender{at("tail_target"), {call("tail_caller", "tailer")}, 0},
         "tail_caller → tailer ⇢ tail_target"},
        {"an exception", Sender{at("svc_work", 4), {call("exc_caller", "exc_fn"), {at("exc_fn", 4), at("SVC_Handler"), 11},
                                                    call("SVC_Handler", "svc_work")}, 0},
         "exc_caller → exc_fn ↯ 11 SVC_Handler → svc_work"},
        {"frames beyond the depth", Sender{at("recurse", 4), {call("start", "recurse"), call("recurse", "recurse")}, 62},
         "start → recurse → recurse → …62 more… → recurse"},
        {"no symbol", Sender{0x20000100, {call("start", "forms", 8)}, 0}, "start → forms ⇢ 0x20000100"},
    };
    for (const Case& c : cases) EXPECT_EQ(describeSender(c.sender, &image), c.text) << c.what;
}

TEST_F(SenderText, WithoutAnImageAddressesAreHex) {
    // Bit 0 of the target 0x08000081 is the Thumb bit and is left out of the text. With no symbols
    // to give function bounds, the store at 0x080000F2 shows as a jump from 0x08000080.
    const Sender s{0x080000F2, {{0x08000010, 0x08000081, 0}}, 0};
    EXPECT_EQ(describeSender(s, nullptr), "0x08000010 → 0x08000080 ⇢ 0x080000F2");
}

TEST(SenderTable, KeepsEachDistinctSenderOnce) {
    SenderTable table;
    // Each of b to e differs from a in one part: an extra frame, the exception number, the store's
    // address, the count of frames left out. Ids start at 1, so with five entries neither 0 nor 6
    // finds one.
    const Sender a{0x100, {{0x10, 0x20, 0}}, 0}, b{0x100, {{0x10, 0x20, 0}, {0x24, 0x40, 0}}, 0},
        c{0x100, {{0x10, 0x20, 15}}, 0}, d{0x104, {{0x10, 0x20, 0}}, 0}, e{0x100, {{0x10, 0x20, 0}}, 1};
    const uint32_t ia = table.add(a);
    EXPECT_EQ(ia, 1U);
    EXPECT_EQ(table.add(a), ia);
    for (const Sender& other : {b, c, d, e}) EXPECT_NE(table.add(other), ia);
    EXPECT_EQ(table.size(), 5U);
    EXPECT_EQ(*table.find(table.add(c)), c);
    EXPECT_EQ(table.find(0), nullptr);
    EXPECT_EQ(table.find(6), nullptr);
}

TEST(SenderTable, ACaptureFromTheCallStackIsTheSameSenderAsOneMadeFromIt) {
    CallStack calls;
    SenderTable direct, made;
    std::vector<uint32_t> ids;
    // The stacks a run passes through: empty, calls, an exception on top, past the depth.
    const auto both = [&](uint32_t pc, const CallStack* stack) {
        const uint32_t id = direct.add(pc, stack);
        EXPECT_EQ(made.add(Sender::capture(pc, stack)), id) << "pc " << pc;
        ASSERT_NE(direct.find(id), nullptr);
        EXPECT_EQ(*direct.find(id), Sender::capture(pc, stack)) << "pc " << pc;
        ids.push_back(id);
    };
    both(0x100, nullptr);
    both(0x100, &calls);  // an empty stack: the same as none
    calls.call(0x10, 0x41, 0x14, 0x2000);
    both(0x100, &calls);
    both(0x102, &calls);
    calls.exceptionEntry(15, 0x44, 0x201, 0x1FE0);
    both(0x100, &calls);
    calls.exceptionReturn();
    both(0x100, &calls);  // back to the chain before
    for (uint32_t i = 0; i < CallStack::kDepth + 3; ++i) calls.call(0x50 + 4 * i, 0x81, 0x54 + 4 * i, 0x1F00 - 8 * i);
    both(0x100, &calls);
    // Id 2 comes back after the exception return because the chain equals the earlier one. Id 3
    // differs from it only in the pc, 0x102, and id 4 only in the exception on top.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 1, 2, 3, 4, 2, 5}));
    EXPECT_EQ(direct.size(), 5U);
}

}  // namespace
}  // namespace vboard::test
