// The demo's reference itself: its files as make golden writes and the tests read them,
// its figures against its own stream, and whether it is still the shipped demo's. A
// reference a user took from a changed demo is told apart from the shipped one by its
// shipped_demo figure: for it the shipped demo's figures it no longer has are named, and
// the check is skipped.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Measurements.h"
#include "Reference.h"
#include "SystemFixture.h"
#include "TestFolder.h"

namespace {

namespace fs = std::filesystem;

// Every entry goes on a line of its own, indented by two spaces. The text opens with a line break,
// so it can be streamed straight after a message.
std::string listed(const std::vector<std::string>& lines) { return fmt::format("\n  {}", fmt::join(lines, "\n  ")); }

// Ties the stored figures to the stored stream, so a figure edited by hand or a stream replaced
// alone shows up here without running the demo.
TEST(Reference, FiguresAreThoseOfItsStream) {
    const reference::Demo& ref = reference::committed();
    EXPECT_EQ(ref.figures, reference::figuresOf(ref.link, ref.figures));
    EXPECT_GE(ref.figures.logEntries, ref.figures.bytes);
    EXPECT_GT(ref.figures.idle, ref.figures.lastByte);
    EXPECT_GT(ref.screen.litCount(), 0U);
}

// Flag and departures give four outcomes. Flag no with departures skips, and GTEST_SKIP leaves the
// test there. Flag yes with departures fails the first expectation, flag no without departures
// fails the second, and flag yes without departures passes.
TEST(Reference, IsTheShippedDemo) {
    const reference::Demo& ref = reference::committed();
    const auto departures = measure::departuresFromShippedDemo(ref, systest::demo());
    if (!ref.figures.shippedDemo && !departures.empty())
        GTEST_SKIP() << "the reference is of a changed demo (make golden took it); of the shipped demo's figures it "
                        "no longer has:"
                     << listed(departures);
    EXPECT_TRUE(departures.empty()) << "the reference is the shipped demo's, but has" << listed(departures);
    EXPECT_TRUE(ref.figures.shippedDemo) << "every figure of the shipped demo, but shipped_demo no";
}

// The shipped demo's stream as its description makes it, each frame 4 ms (two delays)
// after the one before.
reference::Demo describedDemo(vboard::Board& board) {
    // The time is advanced before each push, so the first frame starts at 4 ms and the spacing is
    // from start to start. Each frame lasts 222'000 ps, that is 222 ns.
    reference::Demo d;
    vboard::Picos t = 0;
    for (const auto& b : measure::expectedStream(board)) {
        t += 4 * systest::kMs;
        d.link.push_back({t, t + 222'000, b.a0, b.value});
    }
    d.figures = reference::figuresOf(d.link);
    return d;
}

// What departuresFromShippedDemo() names, on the described demo with one thing changed
// each.
TEST(Reference, DeparturesNameWhatDiffers) {
    // The unchanged description must give no departures at all. Otherwise a line found in a case
    // below could not be put down to that case's change.
    vboard::Board& board = systest::demo();
    const reference::Demo described = describedDemo(board);
    ASSERT_TRUE(measure::departuresFromShippedDemo(described, board).empty())
        << listed(measure::departuresFromShippedDemo(described, board));

    using Glyph = std::function<uint8_t(char, size_t)>;
    const uint32_t font = board.symbol("font6x8");
    // Column k of a character, read from the font in the running image: glyphs lie one after
    // another, kGlyphWidth bytes each, starting with kFontFirst.
    const Glyph glyph = [&](char c, size_t k) {
        return board.read8(font + static_cast<uint32_t>((c - measure::kFontFirst) * measure::kGlyphWidth + k));
    };
    // The change is a plain function pointer, so its lambdas cannot capture anything. That is why
    // the glyph reader is handed in as an argument.
    struct Case {
        const char* what;
        void (*change)(reference::Demo&, const Glyph&);
        std::vector<std::string> named;  // a part of each line it names
    };
    const Case cases[] = {
        {"the first letter of line 4 an X",
         [](reference::Demo& d, const Glyph& g) {
             size_t first = measure::kTextStart + measure::kPositionCommands;  // line 4's own
             for (size_t line = 0; line < 3; ++line)
                 first += measure::kPositionCommands + measure::kDemoLines[line].size() * measure::kGlyphWidth;
             for (size_t k = 0; k < measure::kGlyphWidth; ++k) d.link[first + k].value = g('X', k);
         },
         {"text line 4 at page 3, column 0: \"XUBE MX\", where the shipped demo writes page 3, column 0: \"CUBE MX\""}},
        {"a line more",
         [](reference::Demo& d, const Glyph& g) {
             // Three commands and one six-column glyph make 9 bytes: 47 + 3 = 50 commands, 1386 +
             // 6 = 1392 data bytes, 1433 + 9 = 1442 in all. Each added frame starts and ends at
             // the end of the last one, so time never runs backwards.
             for (uint8_t v : {0xB5, 0x10, 0x02}) d.link.push_back({d.link.back().end, d.link.back().end, false, v});
             for (size_t k = 0; k < measure::kGlyphWidth; ++k)
                 d.link.push_back({d.link.back().end, d.link.back().end, true, g('!', k)});
         },
         {"text line 6 at page 5, column 2: \"!\", where the shipped demo has no more",
          "50 commands and 1392 data bytes, where the shipped demo sends 47 and 1386",
          "1442 bytes on the link, where the shipped demo sends 1433"}},
        {"the last line gone",
         [](reference::Demo& d, const Glyph&) {
             // Cuts the position commands and the eight glyphs of "HAL SPI1", 3 + 8 * 6 = 51
             // bytes. Of the 345 text bytes 294 remain, and at 4 ms each they take 1.176 s.
             d.link.resize(d.link.size() - measure::kPositionCommands - 8 * measure::kGlyphWidth);
         },
         {"no text line 5, where the shipped demo writes page 4, column 0: \"HAL SPI1\"", "the text takes 1.176 s"}},
        {"the clear a column short",
         [](reference::Demo& d, const Glyph&) { d.link.erase(d.link.begin() + measure::kTextStart - 1); },
         {"byte 1087 is 0xB0 cmd, where the shipped demo sends 0x00 data"}},
    };
    // Every case starts from a fresh copy, and the figures are taken again after the change so
    // that they match the altered stream. Further departures are allowed: each named part only has
    // to occur somewhere in the list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reference::Demo changed = described;
        c.change(changed, glyph);
        changed.figures = reference::figuresOf(changed.link, changed.figures);
        const auto departures = measure::departuresFromShippedDemo(changed, board);
        for (const auto& part : c.named) {
            const bool found = std::any_of(departures.begin(), departures.end(),
                                           [&](const std::string& d) { return d.find(part) != std::string::npos; });
            EXPECT_TRUE(found) << "nothing says \"" << part << "\" in" << listed(departures);
        }
    }
}

class ReferenceFiles : public vboard::test::TestFolder {
protected:
    std::string read(const char* file) const { return vboard::test::fileText(dir / file); }
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so a
    // load that follows reads the complete text.
    void write(const char* file, const std::string& text) const { std::ofstream(dir / file) << text; }
};

TEST_F(ReferenceFiles, WhatIsSavedLoadsTheSame) {
    // Flag, corner pixel and last byte are all inverted, so each differs from the committed
    // reference whatever that holds. The figures are recomputed last because the stream has
    // changed by then.
    reference::Demo d = reference::committed();
    d.figures.shippedDemo = !d.figures.shippedDemo;
    d.screen.set(127, 63, !d.screen.get(127, 63));
    d.link.back().value ^= 0xFF;
    d.figures = reference::figuresOf(d.link, d.figures);
    reference::save(d, dir.string());
    const reference::Demo back = reference::load(dir.string());
    EXPECT_EQ(back.screen, d.screen);
    EXPECT_EQ(back.link, d.link);
    EXPECT_EQ(back.figures, d.figures);
}

// Each file spoilt in one way: the load names the file, the line and what is wrong.
TEST_F(ReferenceFiles, ASpoiltFileIsNamedWithItsLine) {
    struct Case {
        const char* file;
        std::string from, to;  // the first `from` in the saved file becomes `to`
        std::string says;
    };
    // The link cases cover a wrong keyword, a missing digit, a non-hex digit and trailing text.
    // Putting "# " before the data figure turns it into a comment, so the error can name only the
    // file, not a line. Renaming commands to bytes makes a duplicate.
    const Case cases[] = {
        {reference::kLinkFile, " cmd 0xA2", " command 0xA2", "demo_link.txt:3: want START_PS END_PS cmd|data 0xVV"},
        {reference::kLinkFile, " cmd 0xA2", " cmd 0xA", "demo_link.txt:3: want"},
        {reference::kLinkFile, " cmd 0xA2", " cmd 0xG2", "demo_link.txt:3: want"},
        {reference::kLinkFile, " cmd 0xA2", " cmd 0xA2 more", "demo_link.txt:3: want"},
        {reference::kFiguresFile, "bytes ", "bites ", "demo_figures.txt:3: no figure bites"},
        {reference::kFiguresFile, "idle_ps ", "idle_ps x", "idle_ps wants a whole number"},
        {reference::kFiguresFile, "shipped_demo yes", "shipped_demo maybe", "shipped_demo wants yes or no"},
        {reference::kFiguresFile, "data ", "# data ", "demo_figures.txt: no data"},
        {reference::kFiguresFile, "commands ", "bytes ", "bytes given twice"},
        {reference::kScreenFile, "\n", "", "demo_screen.txt: "},
    };
    reference::Demo shipped = reference::committed();
    // One case looks for "shipped_demo yes", which a reference taken from a changed demo would not
    // contain.
    shipped.figures.shippedDemo = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        // Saving again undoes the damage of the case before, so each load meets a single fault.
        reference::save(shipped, dir.string());
        std::string text = read(c.file);
        const size_t at = text.find(c.from);
        // A pattern that is absent ends the test here, since replace() at npos would throw
        // std::out_of_range instead.
        ASSERT_NE(at, std::string::npos) << c.from;
        write(c.file, text.replace(at, c.from.size(), c.to));
        try {
            reference::load(dir.string());
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    fs::remove(dir / reference::kLinkFile);
    EXPECT_THROW(reference::load(dir.string()), std::runtime_error);
}

}  // namespace
