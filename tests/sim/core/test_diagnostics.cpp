// Warnings: kept and echoed up to a bound, every one counted, so that a firmware repeating
// a misuse in a loop cannot fill memory or the terminal.
#include <gtest/gtest.h>

#include <string>

#include "core/Clock.h"
#include "core/Diagnostics.h"

namespace vboard::test {
namespace {

TEST(Diagnostics, KeepsAndEchoesTheFirstOnesAndCountsEveryOne) {
    Clock clock;
    Diagnostics diag(clock);
    diag.setPcSource([] { return 0x08000100U; });
    size_t echoed = 0;
    std::string last;
    diag.setSink([&](const Diagnostic& d) {
        ++echoed;
        last = d.kind;
    });
    const size_t made = Diagnostics::kKept * 3;
    for (size_t i = 0; i < made; ++i) diag.warn(i % 2 ? "unmodelled" : "clock-off", "again " + std::to_string(i));

    EXPECT_EQ(diag.total(), made);
    EXPECT_EQ(diag.count("unmodelled"), made / 2);
    EXPECT_EQ(diag.count("clock-off"), made / 2);
    EXPECT_EQ(diag.count("diagnostics-full"), 0U) << "the note is no warning of the firmware's";
    // The first ones as they came, then one note that says the rest are only counted.
    ASSERT_EQ(diag.all().size(), Diagnostics::kKept + 1);
    EXPECT_EQ(diag.all()[Diagnostics::kKept - 1].message, "again " + std::to_string(Diagnostics::kKept - 1));
    EXPECT_EQ(diag.all().back().kind, "diagnostics-full");
    EXPECT_NE(diag.all().back().message.find("counted"), std::string::npos);
    EXPECT_EQ(echoed, Diagnostics::kKept + 1);
    EXPECT_EQ(last, "diagnostics-full");

    diag.clear();
    EXPECT_EQ(diag.total(), 0U);
    diag.warn("clock-off", "after a clear");
    EXPECT_EQ(diag.all().size(), 1U);
    EXPECT_EQ(diag.count("clock-off"), 1U);
}

}  // namespace
}  // namespace vboard::test
