// The demo translated into host code against the demo interpreted: the same link record
// (every byte's value, lines, times and sender, every control-line change), the same
// screen and the same core state, with fast-forward and executing every cycle.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "SystemFixture.h"
#include "core/BlockJit.h"
#include "record/Senders.h"

namespace {

using vboard::Board;
using vboard::BoardSettings;

// What the record and the core say, one line per event.
std::vector<std::string> record(Board& b) {
    std::vector<std::string> out;
    const auto& link = b.link();
    for (const auto& e : link.lines())
        out.push_back(fmt::format("line {} {} at {}", static_cast<int>(e.line), e.level, e.cycles));
    for (const auto& e : link.bytes()) {
        const vboard::Sender* s = link.senders().find(e.sender);
        out.push_back(fmt::format("byte {:02X} a0 {} cs {} rst {} {}..{} at {} Hz from {}", e.value, e.a0, e.cs, e.rst,
                                  e.start, e.end, e.sckHz,
                                  s ? vboard::describeSender(*s, b.machine().image()) : "?"));
    }
    const auto& cpu = b.machine().cpu();
    out.push_back(fmt::format("cycle {} instructions {} pc {:08X}", cpu.cycle(), cpu.stats().instructions,
                              b.machine().reg(vboard::Reg::PC)));
    return out;
}

void expectSameRun(bool fastForward, std::optional<vboard::Picos> until) {
    std::vector<std::string> records[2];
    vboard::Bitmap screens[2];
    uint64_t translated[2] = {};
    for (int translate = 0; translate < 2; ++translate) {
        BoardSettings s;
        s.fastForward = fastForward;
        s.translation = translate == 1;
        auto board = systest::boot(s);
        vboard::RunOptions o;
        o.until = until;
        board->run(o);
        records[translate] = record(*board);
        screens[translate] = board->screen();
        translated[translate] = board->machine().cpu().stats().translated;
    }
    EXPECT_EQ(translated[0], 0U);
    EXPECT_GT(translated[1], 0U);
    ASSERT_EQ(records[1].size(), records[0].size());
    for (size_t i = 0; i < records[0].size(); ++i) ASSERT_EQ(records[1][i], records[0][i]) << "event " << i;
    EXPECT_TRUE(screens[1] == screens[0]);
}

TEST(Translation, TheDemoTranslatedIsTheDemoInterpreted) {
    if (!vboard::BlockJit::available()) GTEST_SKIP() << "no translator on this host";
    expectSameRun(true, std::nullopt);
}

TEST(Translation, EveryCycleOfTheDemoTranslatedIsAsInterpreted) {
    if (!vboard::BlockJit::available()) GTEST_SKIP() << "no translator on this host";
    expectSameRun(false, systest::kSecond);
}

}  // namespace
