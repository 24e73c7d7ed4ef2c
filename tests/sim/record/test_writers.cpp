// The outputs: link log, waveform dump, PNG and terminal picture.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "record/LinkLog.h"
#include "record/PngWriter.h"
#include "record/TerminalView.h"
#include "record/VcdWriter.h"

namespace vboard {
namespace {

// Cycles in a millisecond at 72 MHz.
constexpr Cycles kMs = 72000;

// A newline at the end of the text adds no empty last element, so the line counts below are those
// of the printed lines.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A recorder fed at whole milliseconds of a 72 MHz clock.
class Recording {
public:
    // Events have to be given in time order, since each one moves the shared clock forward. Two at
    // the same millisecond are fine.
    void line(int ms, Line l, bool level) {
        clock.advanceTo(ms * kMs);
        rec.lineChanged(l, level, ms * kMs);
    }
    void frame(int ms, uint8_t v, uint32_t sckHz = 36000000, bool cpol = false, bool cpha = false) {
        frameAt(ms * kMs, v, sckHz, cpol, cpha);
    }
    // Eight SCK periods in bus cycles: 16 at 36 MHz, 144 at 4 MHz. The rates used here divide
    // evenly, so no fraction is lost. The clock reaches the end before the byte is reported, as a
    // frame is known only once it is complete.
    void frameAt(Cycles start, uint8_t v, uint32_t sckHz, bool cpol, bool cpha) {
        const Cycles end = start + 8 * 72000000ULL / sckHz;
        clock.advanceTo(end);
        rec.byteSent(v, start, end, sckHz, cpol, cpha);
    }
    Clock clock{72000000};
    LinkRecorder rec{clock};
};

// ---- link log ----

TEST(LinkLog, DecodesARecordedSequence) {
    Recording r;
    r.line(1, Line::RST, false);
    r.line(2, Line::RST, true);
    r.line(3, Line::CS, false);
    r.frame(4, 0xA1);
    r.frame(5, 0xB3);
    // This command takes a value, so the next byte joins it in a single log line that carries the
    // time of the first byte, 6 ms.
    r.frame(6, 0x81);
    r.frame(7, 0x20);
    // The column is built from two nibbles: 3 in the upper half gives 48, then 2 in the lower half
    // gives 50.
    r.frame(8, 0x13);
    r.frame(9, 0x02);
    // A0 decides whether a byte is a command or data. Its own changes get no line in the log,
    // unlike those of CS and RST.
    r.line(10, Line::A0, true);
    r.frame(11, 0x7C);
    r.frame(12, 0x00);
    r.line(13, Line::CS, true);
    // With CS high the byte is logged but does not advance the column, so the data byte at 19 ms
    // lands on column 52, right after 51.
    r.frame(14, 0xFF);
    r.line(15, Line::CS, false);
    r.line(15, Line::A0, false);
    r.frame(16, 0xB9);
    // This command still waits for its value when A0 goes high, so the data byte that follows must
    // not be taken as that value.
    r.frame(17, 0xF8);
    r.line(18, Line::A0, true);
    r.frame(19, 0x10);
    std::ostringstream out;
    writeLinkLog(r.rec, out);
    const std::vector<std::string> expected = {
        "    1.000000 ms  RST   low",
        "    2.000000 ms  RST   high",
        "    3.000000 ms  CS    low",
        "    4.000000 ms  cmd   0xA1       segment direction reverse (ADC)",
        "    5.000000 ms  cmd   0xB3       page address 3",
        "    6.000000 ms  cmd   0x81 0x20  electronic volume 32",
        "    8.000000 ms  cmd   0x13       column address upper nibble 3 (column 48)",
        "    9.000000 ms  cmd   0x02       column address lower nibble 2 (column 50)",
        "   11.000000 ms  data  0x7C       page 3, column 50",
        "   12.000000 ms  data  0x00       page 3, column 51",
        "   13.000000 ms  CS    high",
        "   14.000000 ms  data  0xFF       ignored: CS high",
        "   15.000000 ms  CS    low",
        "   16.000000 ms  cmd   0xB9       unknown command",
        "   17.000000 ms  cmd   0xF8       booster ratio (value missing)",
        "   19.000000 ms  data  0x10       page 3, column 52",
    };
    EXPECT_EQ(splitLines(out.str()), expected);
}

TEST(LinkLog, ResetEndsPositionAndPendingCommand) {
    Recording r;
    r.line(1, Line::CS, false);
    r.frame(2, 0xB5);
    r.frame(3, 0x81);
    // RST falling closes the open 0x81 without a value, so 0x20 becomes an entry of its own,
    // ignored while RST is low. The page 5 set by 0xB5 is lost too: the data byte after the reset
    // goes to page 0.
    r.line(4, Line::RST, false);
    r.frame(5, 0x20);
    r.line(6, Line::RST, true);
    r.line(7, Line::A0, true);
    r.frame(8, 0x42);
    const auto entries = decodeLink(r.rec);
    ASSERT_EQ(entries.size(), 7u);  // CS, 0xB5, 0x81, RST, 0x20, RST, 0x42
    EXPECT_EQ(entries[2].meaning, "electronic volume (value missing)");
    EXPECT_EQ(entries[2].bytes.size(), 1u);
    EXPECT_TRUE(entries[4].ignored);
    EXPECT_EQ(entries[4].meaning, "ignored: RST low");
    EXPECT_EQ(entries[6].kind, LinkLogEntry::Kind::Data);
    EXPECT_EQ(entries[6].meaning, "page 0, column 0");
}

TEST(LinkLog, DataColumnsSaturateLikeTheController) {
    Recording r;
    // The upper nibble 8 gives column 128 and the lower nibble 2 makes it 130. Three data bytes
    // then go to 130, 131 and 131 again: the column stops at the last one instead of wrapping to
    // 0.
    r.line(1, Line::CS, false);
    r.frame(2, 0x18);
    r.frame(3, 0x02);  // column 130
    r.line(4, Line::A0, true);
    for (int ms = 5; ms < 8; ++ms) r.frame(ms, 0x11);
    const auto entries = decodeLink(r.rec);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[3].meaning, "page 0, column 130");
    EXPECT_EQ(entries[4].meaning, "page 0, column 131");
    EXPECT_EQ(entries[5].meaning, "page 0, column 131");
}

TEST(LinkLog, CommandMeanings) {
    const struct {
        uint8_t opcode;
        std::optional<uint8_t> value;
        const char* meaning;
    } cases[] = {
        {0xAF, {}, "display on"},
        {0xAE, {}, "display off"},
        {0x47, {}, "display start line 7"},
        {0xB8, {}, "page address 8"},
        {0xA0, {}, "segment direction normal (ADC)"},
        {0xA6, {}, "display normal (not inverted)"},
        {0xA7, {}, "display reverse (inverted)"},
        {0xA4, {}, "all points normal (show RAM)"},
        {0xA5, {}, "all points on"},
        {0xA2, {}, "bias 1/9"},
        {0xA3, {}, "bias 1/7"},
        {0xC0, {}, "common output normal"},
        {0xC8, {}, "common output reverse"},
        {0x2C, {}, "power control: booster on, regulator off, follower off"},
        {0x2F, {}, "power control: booster on, regulator on, follower on"},
        {0x25, {}, "regulator resistor ratio 5"},
        {0x81, 0x3F, "electronic volume 63"},
        {0xAD, 0x01, "static indicator on, mode 1"},
        {0xAC, 0x00, "static indicator off, mode 0"},
        {0xF8, 0x03, "booster ratio 6x"},
        {0xF8, 0x00, "booster ratio 2x/3x/4x"},
        {0xE0, {}, "read-modify-write start"},
        {0xEE, {}, "read-modify-write end"},
        {0xE2, {}, "software reset"},
        {0xE3, {}, "no operation"},
        {0xFF, {}, "unknown command"},
    };
    // The opcode is converted to int because a uint8_t would be printed as a character.
    for (const auto& c : cases) EXPECT_EQ(describeCommand(c.opcode, c.value), c.meaning) << int(c.opcode);
}

// ---- value change dump ----

struct Vcd {
    // A small reader for value change dumps, enough to test the writer by meaning instead of by
    // exact text. Changes are kept per wire in file order, which valueAt() relies on.
    std::map<std::string, std::string> names;                                      // id -> name
    std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> changes;  // name -> (time, value)
    std::string timescale;
    bool definitionsEnded = false;

    // Works token by token. Time markers set `t`, and each value change is stored with the latest
    // one. A change for an id that was never declared throws from names.at().
    static Vcd parse(const std::string& text) {
        Vcd v;
        std::istringstream in(text);
        uint64_t t = 0;
        for (std::string tok; in >> tok;) {
            if (tok == "$var") {
                std::string type, width, id, name, end;
                in >> type >> width >> id >> name;
                // The byte's declaration has a range, [7:0], between the name and $end; this loop
                // drops such extra tokens.
                while (in >> end && end != "$end") {
                }
                v.names[id] = name;
            } else if (tok == "$timescale") {
                for (std::string w; in >> w && w != "$end";) v.timescale += (v.timescale.empty() ? "" : " ") + w;
            } else if (tok == "$enddefinitions") {
                v.definitionsEnded = true;
            } else if (tok[0] == '$') {
                // The values between $dumpvars and its $end are real initial values, so only the
                // two keywords are skipped. Other sections are thrown away through their $end.
                if (tok == "$dumpvars" || tok == "$end") continue;
                for (std::string w; in >> w && w != "$end";) {
                }
            } else if (tok[0] == '#') {
                t = std::stoull(tok.substr(1));
            } else if (tok[0] == 'b') {
                // A vector change has its id in a separate token, while a one-bit change has it
                // attached to the value, as in 1 followed by the id.
                std::string id;
                in >> id;
                v.changes[v.names.at(id)].push_back({t, tok.substr(1)});
            } else {
                v.changes[v.names.at(tok.substr(1))].push_back({t, tok.substr(0, 1)});
            }
        }
        return v;
    }
    // Takes the last change at or before `t`, so of several at one time the later in the file
    // wins. Gives "?" ahead of the first change and throws for a name without changes.
    std::string valueAt(const std::string& name, uint64_t t) const {
        std::string val = "?";
        for (const auto& [when, value] : changes.at(name))
            if (when <= t) val = value;
        return val;
    }
};

TEST(Vcd, HeaderDeclaresTheWiresAndTheByte) {
    Recording r;
    r.line(1, Line::CS, false);
    r.frame(2, 0x42);
    std::ostringstream out;
    writeVcd(r.rec, out);
    const Vcd v = Vcd::parse(out.str());
    EXPECT_EQ(v.timescale, "1 ps");
    EXPECT_TRUE(v.definitionsEnded);
    std::vector<std::string> names;
    for (const auto& [id, name] : v.names) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A0", "CS", "MOSI", "RST", "SCK", "byte"}));
    EXPECT_NE(out.str().find("$var wire 8 & byte [7:0] $end"), std::string::npos);
    EXPECT_NE(out.str().find("$scope module link $end"), std::string::npos);
    EXPECT_NE(out.str().find("$upscope $end"), std::string::npos);
    // Initial values from the recorder's power-on levels.
    EXPECT_EQ(v.valueAt("RST", 0), "1");
    EXPECT_EQ(v.valueAt("CS", 0), "1");
    EXPECT_EQ(v.valueAt("A0", 0), "0");
    EXPECT_EQ(v.valueAt("byte", 0), "xxxxxxxx");
    // 1,000,000,000 ps is 1 ms, the moment CS was pulled low, so a change counts from its own time
    // stamp on.
    EXPECT_EQ(v.valueAt("CS", 1000000000), "0");
}

TEST(Vcd, EdgesRebuildEachFrame) {
    // One case for each combination of clock polarity and phase, at four different rates.
    const struct {
        uint8_t value;
        uint32_t sckHz;
        bool cpol, cpha;
    } cases[] = {
        {0xA6, 36000000, false, false},
        {0x1C, 18000000, true, true},
        {0xC1, 4000000, false, true},
        {0x35, 9000000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.value));
        Recording r;
        r.line(1, Line::CS, false);
        r.frame(2, c.value, c.sckHz, c.cpol, c.cpha);
        // Sending the complement as the second frame tests each bit position at both levels, so a
        // MOSI wire stuck at one level cannot pass.
        r.frame(3, static_cast<uint8_t>(~c.value), c.sckHz, c.cpol, c.cpha);
        std::ostringstream out;
        writeVcd(r.rec, out);
        const Vcd v = Vcd::parse(out.str());

        // Sample MOSI on the edges on which the mode samples.
        const std::string sampleLevel = (c.cpol != c.cpha) ? "0" : "1";
        std::vector<uint64_t> edges;
        // Starting from the idle level keeps an initial value equal to it from counting as an
        // edge.
        std::string prev = c.cpol ? "1" : "0";
        for (const auto& [t, val] : v.changes.at("SCK")) {
            if (val != prev && val == sampleLevel) edges.push_back(t);
            prev = val;
        }
        // Eight sampling edges per frame; a stray clock pulse between the frames would add to the
        // count.
        ASSERT_EQ(edges.size(), 16u);
        EXPECT_EQ(v.valueAt("SCK", 10 * 1000000000ULL), c.cpol ? "1" : "0");  // idle after the frames
        for (int f = 0; f < 2; ++f) {
            const ByteEvent& b = r.rec.bytes()[f];
            unsigned got = 0;
            for (int k = 0; k < 8; ++k) {
                const uint64_t edge = edges[8 * f + k];
                // The most significant bit comes first, so each new bit shifts the earlier ones
                // up.
                got = got << 1 | (v.valueAt("MOSI", edge) == "1");
                // The level one picosecond before the edge must already be the sampled one: MOSI
                // may not change together with the sampling edge.
                EXPECT_EQ(v.valueAt("MOSI", edge - 1), v.valueAt("MOSI", edge)) << "bit not set up before edge " << k;
            }
            EXPECT_EQ(got, b.value);
            // Whole picoseconds cut the fraction: 36 MHz gives 27,777 instead of 27,777.8. The
            // tolerance of 1 ps in the checks below covers this.
            const uint64_t period = 1000000000000ULL / c.sckHz;
            const uint64_t firstSample = b.startPicos + period / 2;  // mid-period in every mode
            EXPECT_NEAR(static_cast<double>(edges[8 * f]), static_cast<double>(firstSample), 1.0);
            EXPECT_NEAR(static_cast<double>(edges[8 * f + 7] - edges[8 * f]), 7.0 * 1e12 / c.sckHz, 1.0);
            EXPECT_LE(edges[8 * f + 7], b.endPicos);
            // The byte vector takes the frame's value at its start.
            std::string bits;
            for (int i = 7; i >= 0; --i) bits += (b.value >> i) & 1 ? '1' : '0';
            EXPECT_EQ(v.valueAt("byte", b.startPicos), bits);
            // Just before the start the vector still has its older value: unknown for the first
            // frame, the complement for the second. A change written too early would show here.
            EXPECT_NE(v.valueAt("byte", b.startPicos - 1), bits);
        }
    }
}

// Two equal bytes in a row must still give two changes on the byte vector, or a reader of the dump
// could not tell them from one.
TEST(Vcd, RepeatedBytesStayApart) {
    Recording r;
    r.line(1, Line::CS, false);
    r.frame(2, 0x00);
    r.frame(3, 0x00);
    std::ostringstream out;
    writeVcd(r.rec, out);
    const auto vcd = Vcd::parse(out.str());
    const auto& byteChanges = vcd.changes.at("byte");
    ASSERT_EQ(byteChanges.size(), 3u);  // x at #0, then one per frame
    EXPECT_EQ(byteChanges[1].first, r.rec.bytes()[0].startPicos);
    EXPECT_EQ(byteChanges[2].first, r.rec.bytes()[1].startPicos);
}

// ---- PNG ----

class PngTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel out of each other's
        // directory, which TearDown() deletes with everything in it.
        dir =
            std::filesystem::temp_directory_path() / ("vboard_png_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static RgbImage read(const std::filesystem::path& path) {
        png_image img;
        // libpng's simplified API needs the structure zeroed and its version set before the first
        // call. The format must be chosen before PNG_IMAGE_SIZE, which depends on it. A row stride
        // of 0 asks for tightly packed rows.
        std::memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&img, path.c_str())) throw std::runtime_error(img.message);
        img.format = PNG_FORMAT_RGB;
        RgbImage out;
        out.width = static_cast<int>(img.width);
        out.height = static_cast<int>(img.height);
        out.pixels.resize(PNG_IMAGE_SIZE(img));
        if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) throw std::runtime_error(img.message);
        return out;
    }

    std::filesystem::path dir;
};

TEST_F(PngTest, WrittenFileReadsBack) {
    Bitmap b;
    b.set(10, 20);
    // The last dot of the 128 by 64 display, to catch a size or border that is off by one.
    b.set(127, 63);
    const struct {
        int scale;
        bool gaps;
    } cases[] = {{4, true}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        const auto path = dir / ("screen" + std::to_string(c.scale) + ".png");
        writePng(b, path, c.scale);
        const RgbImage img = read(path);
        const int s = c.scale, border = kPngBorder;
        EXPECT_EQ(img.width, (128 + 2 * border) * s);
        EXPECT_EQ(img.height, (64 + 2 * border) * s);
        // Reads the top left pixel of a dot, which has the dot's colour whether or not gaps are
        // drawn.
        auto at = [&](int x, int y) { return img.at((x + border) * s, (y + border) * s); };
        EXPECT_EQ(at(10, 20), kPngInk);
        EXPECT_EQ(at(127, 63), kPngInk);
        EXPECT_EQ(at(11, 20), kPngGlass);
        EXPECT_EQ(at(10, 21), kPngGlass);
        EXPECT_EQ(img.at(0, 0), kPngBezel);
        EXPECT_EQ(img.at(img.width - 1, img.height - 1), kPngBezel);
        // The border dot next to the display is still glass; only further out does the bezel
        // begin.
        EXPECT_EQ(img.at(s * (border - 1), s * (border - 1)), kPngGlass);
        // The last pixel in the top row of a lit dot. At scale 4 it belongs to the gap and shows
        // glass; at scale 1 it is the dot's only pixel and has to be ink.
        const Rgb lastOfDot = img.at((10 + border) * s + s - 1, (20 + border) * s);
        EXPECT_EQ(lastOfDot, c.gaps ? kPngGlass : kPngInk);
        // The file holds what renderLcd draws, pixel for pixel.
        EXPECT_EQ(img.pixels, renderLcd(b, s).pixels);
    }
}

TEST_F(PngTest, UnwritablePathIsAClearError) {
    // The directory "missing" is never created, so opening the file fails. The error must name the
    // path, and nothing may be left there.
    const auto path = dir / "missing" / "screen.png";
    try {
        writePng(Bitmap{}, path);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // A scale of 0 is a caller's mistake and has its own exception type, apart from the
    // runtime_error for file trouble.
    EXPECT_THROW(writePng(Bitmap{}, dir / "a.png", 0), std::invalid_argument);
}

// ---- terminal ----

TEST(Terminal, BrailleCellsAndFrame) {
    // A Braille cell covers 2 by 4 dots, so 128 by 64 dots make 64 columns and 16 rows, 18 lines
    // with the frame. Dots 1, 2, 3 and 7 run down the left side and 4, 5, 6 and 8 down the right.
    // Dots 1 and 8 set bits 0x01 and 0x80, which gives U+2881, the first cell expected below.
    Bitmap b;
    b.set(0, 0);
    b.set(1, 3);  // first cell: dots 1 and 8
    b.set(2, 1);
    b.set(3, 2);     // second cell: dots 2 and 6
    b.set(127, 3);   // last cell of the top row: dot 8
    b.set(126, 63);  // bottom right cell: dot 7
    const auto lines = splitLines(renderTerminal(b));
    ASSERT_EQ(lines.size(), 18u);
    std::string rule;
    for (int i = 0; i < 64; ++i) rule += "─";
    EXPECT_EQ(lines[0], "┌" + rule + "┐");
    EXPECT_EQ(lines[17], "└" + rule + "┘");
    // Lengths are in bytes, hence strlen. Empty cells are the blank Braille character and not a
    // space, so they take three bytes as well.
    EXPECT_EQ(lines[1].substr(0, std::strlen("│⢁⠢⠀")), "│⢁⠢⠀");
    EXPECT_EQ(lines[1].substr(lines[1].size() - std::strlen("⢀│")), "⢀│");
    EXPECT_EQ(lines[16].substr(lines[16].size() - std::strlen("⡀│")), "⡀│");
    // Every row is 66 characters of three UTF-8 bytes each.
    for (const auto& l : lines) EXPECT_EQ(l.size(), 66u * 3u);
}

TEST(Terminal, QuadrantAndAsciiCells) {
    // Both styles use cells of 2 by 2 dots, so there are 32 rows and 34 lines with the frame.
    Bitmap b;
    b.set(0, 0);
    b.set(1, 1);  // first cell: top left and bottom right
    for (int x = 2; x < 4; ++x)
        for (int y = 0; y < 2; ++y) b.set(x, y);  // second cell: full
    b.set(4, 1);
    b.set(5, 1);  // third cell: bottom half
    const auto quad = splitLines(renderTerminal(b, TerminalStyle::Quadrants));
    ASSERT_EQ(quad.size(), 34u);
    EXPECT_EQ(quad[1].substr(0, std::strlen("│▚█▄ ")), "│▚█▄ ");
    const auto ascii = splitLines(renderTerminal(b, TerminalStyle::Ascii));
    ASSERT_EQ(ascii.size(), 34u);
    EXPECT_EQ(ascii[0], "+" + std::string(64, '-') + "+");
    // Three drawn cells and 61 blanks fill the 64 columns.
    EXPECT_EQ(ascii[1], "|\\#_" + std::string(61, ' ') + "|");
    EXPECT_EQ(ascii[2], "|" + std::string(64, ' ') + "|");
}

TEST(Terminal, RedrawsInPlaceOnlyWhenChanged) {
    Bitmap a, b;
    b.set(5, 5);
    std::ostringstream out;
    TerminalView view(out);
    view.show(a);
    EXPECT_EQ(out.str(), renderTerminal(a));
    view.show(a);
    EXPECT_EQ(out.str(), renderTerminal(a));
    view.show(b);
    // The escape sequence moves the cursor up 18 lines, the height of the framed picture, so the
    // new one covers the old. This count has to follow any change in the number of lines.
    EXPECT_EQ(out.str(), renderTerminal(a) + "\x1b[18A\r" + renderTerminal(b));
    // After detach() the next picture is printed in full even though it is unchanged, and without
    // moving the cursor up, so output written in between is not overwritten.
    view.detach();
    view.show(b);
    EXPECT_EQ(out.str(), renderTerminal(a) + "\x1b[18A\r" + renderTerminal(b) + renderTerminal(b));
}

}  // namespace
}  // namespace vboard
