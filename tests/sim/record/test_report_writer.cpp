// The report's data: chunks that append, the log entry that may grow, the writer of each
// pixel, and the page that carries them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Board.h"
#include "record/ReportWriter.h"

namespace vboard {
namespace {

// Each character adds six bits at the bottom, and a byte is taken from the top as soon as eight
// are waiting. "Zg" gives 25 and 32, so 1632 with twelve bits; shifted right by four that is 102,
// the letter f. The four bits left over are dropped. Expects only characters of the alphabet and
// padding.
std::vector<uint8_t> unbase64(const std::string& s) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        acc = (acc << 6) | static_cast<uint32_t>(kAlphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

// The value of `"key":` after `"section":` in a chunk (strings unquoted). Plain searches:
// std::regex recurses per character and overflows on the long base64 columns.
std::string field(const std::string& chunk, const std::string& section, const std::string& key) {
    size_t at = chunk.find("\"" + section + "\":");
    // A missing name comes back as readable text, so the failed comparison says what was not
    // found.
    if (at == std::string::npos) return "<no " + section + ">";
    if (!key.empty()) {
        // The search starts at the section but does not stop at its end, so ask only for keys the
        // section has.
        at = chunk.find("\"" + key + "\":", at);
        if (at == std::string::npos) return "<no " + key + ">";
        // The 3 covers two quotes and the colon, which leaves the position on the value's first
        // character.
        at += key.size() + 3;
    } else {
        at += section.size() + 3;
    }
    // A string ends at the next quote. Escapes are not handled, which is enough for base64
    // columns.
    if (chunk[at] == '"') return chunk.substr(at + 1, chunk.find('"', at + 1) - at - 1);
    return chunk.substr(at, chunk.find_first_of(",}]", at) - at);
}

template <typename T>
std::vector<T> typed(const std::string& b64) {
    const auto bytes = unbase64(b64);
    // Whole elements only; bytes that do not fill one at the end are left out.
    std::vector<T> out(bytes.size() / sizeof(T));
    // Copied instead of cast, because the byte buffer need not be aligned for T. The values are
    // read in the byte order of the machine running the test.
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

TEST(ReportEncoding, Base64AsTheStandardHasIt) {
    // Lengths of 0, 1 and 2 beyond a multiple of three, which give no, two and one padding
    // characters.
    const std::pair<std::string, std::string> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(base64(in.data(), in.size()), out) << in;
    // Bytes above 0x7F would spoil the neighbouring groups if they were sign-extended. Here the
    // groups are 63, 63, 56 and 0.
    const uint8_t high[] = {0xFF, 0xFE, 0x00};
    EXPECT_EQ(base64(high, 3), "//4A");
}

TEST(ReportEncoding, JsonStringsAreSafeInsideAScriptElement) {
    EXPECT_EQ(jsonString("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
    // The length is passed so that exactly three characters are taken, the control character among
    // them.
    EXPECT_EQ(jsonString(std::string("x\x01y", 3)), "\"x\\u0001y\"");
    // The page carries this text inside a script element, where a literal closing tag would end
    // the element early even within a JSON string.
    EXPECT_EQ(jsonString("</script>"), "\"\\u003c/script>\"");
}

// A board whose wires are driven by hand: display and recorder see the same frames.
class Wires {
public:
    Wires() {
        BoardSettings s;
        s.display.powerUpRam = St7565Settings::PowerUpRam::Zeros;
        board = std::make_unique<Board>(s);
        line(Line::RST, true);  // no image: the board's lines float until driven here
        line(Line::CS, false);
    }
    void line(Line l, bool level) {
        // Each step moves time on before the edge, so edges and frames never overlap here.
        at += 72000;
        board->clock().advanceTo(at);
        // Display and recorder get the same call with the same times. The frame number the display
        // stores behind a pixel is only usable as an index into the record while both see the same
        // frames.
        board->display().lineChanged(l, level, at);
        board->link().lineChanged(l, level, at);
    }
    void send(uint8_t v) {
        at += 72000;
        board->clock().advanceTo(at + 16);
        board->display().byteSent(v, at, at + 16, 36000000, false, false);
        board->link().byteSent(v, at, at + 16, 36000000, false, false);
        // Time goes on from the frame's end, so the next step leaves its full gap after it.
        at += 16;
    }
    void cmd(std::initializer_list<uint8_t> v) {
        // Driven on each call even if already low. The recorder ignores the repeat, so it adds no
        // line event.
        line(Line::A0, false);
        for (uint8_t b : v) send(b);
    }
    void data(std::initializer_list<uint8_t> v) {
        line(Line::A0, true);
        for (uint8_t b : v) send(b);
    }
    std::unique_ptr<Board> board;
    Cycles at = 0;
};

TEST(ReportData, ChunksCarryOnlyWhatIsNew) {
    Wires w;
    ReportData data;
    w.cmd({0xB1, 0x10});
    w.data({0x7C});
    // The writer remembers how far it has sent, so the number and order of chunk() calls matter
    // throughout these tests.
    const std::string first = data.chunk(*w.board);
    EXPECT_EQ(field(first, "bytes", "from"), "0");
    EXPECT_EQ(field(first, "bytes", "n"), "3");
    EXPECT_EQ(unbase64(field(first, "bytes", "value")), (std::vector<uint8_t>{0xB1, 0x10, 0x7C}));
    // The CS flag is absent because the line is low, and A0 appears only on the data byte.
    EXPECT_EQ(unbase64(field(first, "bytes", "flags")),
              (std::vector<uint8_t>{report::kRst, report::kRst, report::kRst | report::kA0}));
    const auto starts = typed<double>(field(first, "bytes", "start"));
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[2], static_cast<double>(w.board->link().bytes()[2].startPicos));

    w.data({0x01, 0x02});
    const std::string second = data.chunk(*w.board);
    EXPECT_EQ(field(second, "bytes", "from"), "3");
    EXPECT_EQ(unbase64(field(second, "bytes", "value")), (std::vector<uint8_t>{0x01, 0x02}));
    // The log: RST high, CS low, three entries, then two more; the last sent goes again.
    EXPECT_EQ(field(first, "log", "n"), "5");
    // The first chunk ended with entry 4. That one is repeated in case it has grown, and two new
    // ones follow, so three start at 4.
    EXPECT_EQ(field(second, "log", "from"), "4");
    EXPECT_EQ(field(second, "log", "n"), "3");
    // Each byte entry points at its byte.
    EXPECT_EQ(typed<uint32_t>(field(second, "log", "ref")), (std::vector<uint32_t>{2, 3, 4}));
    // Nothing new has happened, so the byte column is empty while the call still returns a chunk.
    EXPECT_EQ(field(data.chunk(*w.board), "bytes", "n"), "0");
}

TEST(ReportData, ACommandThatGainsItsValueIsSentAgain) {
    Wires w;
    ReportData data;
    w.cmd({0x81});
    const std::string first = data.chunk(*w.board);
    EXPECT_NE(first.find("electronic volume (value missing)"), std::string::npos);
    w.cmd({0x20});
    const std::string second = data.chunk(*w.board);
    // Entries 0 and 1 are the two line changes made by the constructor, and entry 2 is the 0x81.
    // Its value joins that entry, so the second chunk replaces it and adds none.
    EXPECT_EQ(field(second, "log", "from"), "2");
    EXPECT_EQ(field(second, "log", "n"), "1");
    EXPECT_EQ(unbase64(field(second, "log", "kind")), std::vector<uint8_t>{report::kCommand | report::kTwoBytes});
    EXPECT_EQ(unbase64(field(second, "log", "b1")), std::vector<uint8_t>{0x20});
    EXPECT_NE(second.find("\"electronic volume 32\""), std::string::npos);
    // Strings already sent are not sent again.
    w.cmd({0x81, 0x20});
    const std::string third = data.chunk(*w.board);
    EXPECT_EQ(third.find("\"electronic volume 32\""), std::string::npos);
}

TEST(ReportData, EachPixelNamesTheFrameBehindIt) {
    Wires w;
    ReportData data;
    // The panel decides which RAM column lies behind a glass column, so the test asks it and
    // splits the answer into the two column commands.
    const int col = w.board->panel().ramColumnAt(3);
    w.cmd({0xB0, static_cast<uint8_t>(0x10 | (col >> 4)), static_cast<uint8_t>(col & 0x0F)});  // frames #0-#2
    w.data({0x81});                                                                           // #3
    const std::string c = data.chunk(*w.board);
    // This section is itself the string and has no keys, hence the empty key. It holds one frame
    // number per pixel, row by row, 128 to a row.
    const auto writers = typed<int32_t>(field(c, "pixels", ""));
    ASSERT_EQ(writers.size(), 128u * 64u);
    const int y0 = [&] {
        for (int y = 0; y < 64; ++y)
            if (w.board->panel().lineAt(y) == 0) return y;
        return -1;
    }();
    ASSERT_GE(y0, 0);
    // The display was never switched on, and the frame behind the pixel is reported all the same.
    EXPECT_EQ(writers[y0 * 128 + 3], 3);
    EXPECT_EQ(writers[y0 * 128 + 4], St7565::kPowerUp);
    // A chunk with the glass unchanged leaves the glass out.
    EXPECT_EQ(data.chunk(*w.board).find("\"pixels\""), std::string::npos);
    // This byte lands in the next RAM column and gives its pixels a new writer, so the section
    // comes back.
    w.data({0x01});
    EXPECT_NE(data.chunk(*w.board).find("\"pixels\""), std::string::npos);
}

// The chunk's part from `"section":` on, for searches within it.
std::string after(const std::string& chunk, const std::string& section) {
    const size_t at = chunk.find("\"" + section + "\":");
    return at == std::string::npos ? "" : chunk.substr(at);
}

// The usart test image greets on USART1; what it got on RX it echoes.
TEST(ReportData, EachPortThatTalkedHasItsFramesAndItsText) {
    Board board;
    board.load(std::string(SIM_TEST_IMAGE_DIR) + "/usart.elf");
    RunOptions o;
    o.until = 5 * kPicosPerMillisecond;
    board.run(o);
    ReportData data;
    const std::string first = data.chunk(board);
    const std::string uart = after(first, "uarts");
    EXPECT_EQ(field(uart, "uarts", "n"), "1") << "USART1 only";
    EXPECT_EQ(field(uart, "tx", "from"), "0");
    EXPECT_EQ(field(uart, "tx", "n"), "7");
    EXPECT_EQ(typed<uint16_t>(field(uart, "tx", "value")), (std::vector<uint16_t>{'h', 'e', 'l', 'l', 'o', '\r', '\n'}));
    EXPECT_EQ(unbase64(field(uart, "tx", "shape"))[0], 8 | 1 << report::kStopShift) << "8N1";
    const auto bit = typed<float>(field(uart, "tx", "bit"));
    EXPECT_NEAR(bit[0], 69 * 1e12 / 8e6, 1.0);
    EXPECT_EQ(field(uart, "rx", "n"), "0");
    EXPECT_NE(uart.find(R"("lines":{"from":0,"list":[[)"), std::string::npos);
    EXPECT_NE(uart.find(R"(,"hello"]]})"), std::string::npos) << uart.substr(0, 400);
    EXPECT_EQ(after(first, "itm").rfind(R"("itm":[])", 0), 0U) << "no stimulus port talked";

    board.uartReceive(1, {'o', 'k'});
    o.until = 10 * kPicosPerMillisecond;
    board.run(o);
    const std::string second = after(data.chunk(board), "uarts");
    EXPECT_EQ(field(second, "tx", "from"), "7");
    EXPECT_EQ(typed<uint16_t>(field(second, "tx", "value")), (std::vector<uint16_t>{'o', 'k'}));
    EXPECT_EQ(field(second, "rx", "from"), "0");
    EXPECT_EQ(typed<uint16_t>(field(second, "rx", "value")), (std::vector<uint16_t>{'o', 'k'}));
    EXPECT_NE(second.find(R"("lines":{"from":0,"list":[[)"), std::string::npos) << "the last line goes again";
    EXPECT_NE(second.find(R"(,"hello"],[)"), std::string::npos);
    EXPECT_NE(second.find(R"(,"ok"]]})"), std::string::npos) << second.substr(0, 600);
}

TEST(ReportData, ItmPortsThatSentAnythingHaveTheirText) {
    Board board;
    Machine& m = board.machine();
    m.write32(coredebug::kBase + coredebug::DEMCR, coredebug::TRCENA);
    m.write32(itm::kBase + itm::LAR, itm::kUnlockKey);
    m.write32(itm::kBase + itm::TCR, itm::ITMENA);
    m.write32(itm::kBase + itm::TER, 0x9);
    m.write8(itm::kBase + 12, 'x');
    m.write8(itm::kBase, 'y');
    ReportData data;
    const std::string itm = after(data.chunk(board), "itm");
    EXPECT_EQ(itm.rfind(R"("itm":[{"port":0,"lines":{"from":0,"list":[[0,"y"]]}},{"port":3,)", 0), 0U)
        << itm.substr(0, 200);
}

// What each pin is wired to follows the remap; a pin whose peripheral is clocked is
// listed even in its reset configuration.
TEST(ReportData, PinsNameTheSignalsTheRemapPutsThere) {
    Board board;
    board.load(std::string(SIM_TEST_IMAGE_DIR) + "/usart.elf");
    RunOptions o;
    o.until = 5 * kPicosPerMillisecond;
    board.run(o);
    auto pin = [&board](const std::string& name) {
        const std::string pins = after(ReportData{}.chunk(board), "pins");
        const size_t at = pins.find("{\"pin\":\"" + name + "\"");
        return at == std::string::npos ? std::string("<not listed>") : pins.substr(at, pins.find('}', at) - at + 1);
    };
    EXPECT_EQ(pin("PA9"),
              R"({"pin":"PA9","mode":"alternate function push-pull, 50 MHz","level":true,"role":"USART1 TX"})");
    EXPECT_EQ(pin("PA10"), R"({"pin":"PA10","mode":"floating input","level":false,"role":"USART1 RX"})");
    EXPECT_EQ(pin("PA2"), "<not listed>") << "USART2's clock is off";
    EXPECT_EQ(pin("PA3"), R"({"pin":"PA3","mode":"floating input","level":false,"role":"RST"})")
        << "USART2's RX is not in use there";
    EXPECT_EQ(pin("PA6"), R"({"pin":"PA6","mode":"floating input","level":false,"role":"A0"})");
    board.write32(0x40021018, board.read32(0x40021018) | rcc::AFIOEN | rcc::SPI1EN);
    EXPECT_EQ(pin("PA6"), R"x({"pin":"PA6","mode":"floating input","level":false,"role":"A0 (SPI1 MISO)"})x")
        << "SPI1 clocked takes its MISO from there";
    board.write32(0x40010004, afio::USART1_REMAP);
    EXPECT_EQ(pin("PB6"), R"({"pin":"PB6","mode":"floating input","level":false,"role":"USART1 TX"})");
    EXPECT_EQ(pin("PA9"),
              R"({"pin":"PA9","mode":"alternate function push-pull, 50 MHz","level":true,"role":""})");
}

// A column as a page puts chunks together: each chunk's part from its "from" on.
template <typename T>
void put(std::vector<T>& column, const std::string& chunk, const std::string& section, const std::string& key) {
    column.resize(std::stoul(field(chunk, section, "from")));
    const std::vector<T> part = typed<T>(field(chunk, section, key));
    column.insert(column.end(), part.begin(), part.end());
}

// The log decoded as the record grows, chunk by chunk, comes to what one chunk of the
// whole record carries: commands waiting for their value and line changes not yet placed
// go again once they are final.
TEST(ReportData, ChunksTakenInStepsComeToOneChunkOfTheWhole) {
    Wires w;
    ReportData steps;
    std::vector<uint8_t> kind, b0, b1;
    std::vector<uint32_t> ref;
    std::vector<double> time;
    const auto take = [&] {
        const std::string c = steps.chunk(*w.board);
        put(kind, c, "log", "kind");
        put(b0, c, "log", "b0");
        put(b1, c, "log", "b1");
        put(ref, c, "log", "ref");
        put(time, c, "log", "time");
    };
    w.cmd({0xB2});
    take();
    w.cmd({0x81});  // electronic volume: its value comes in the next step
    take();
    w.cmd({0x15, 0x10});
    w.line(Line::CS, true);
    take();
    w.line(Line::CS, false);
    w.data({0x01, 0x02, 0x03});
    w.cmd({0xF8});  // booster ratio, with its value after an RST pulse that ends the wait
    take();
    w.line(Line::RST, false);
    w.line(Line::RST, true);
    w.cmd({0x00});
    take();
    take();

    const std::string whole = ReportData{}.chunk(*w.board);
    EXPECT_EQ(kind, unbase64(field(whole, "log", "kind")));
    EXPECT_EQ(b0, unbase64(field(whole, "log", "b0")));
    EXPECT_EQ(b1, unbase64(field(whole, "log", "b1")));
    EXPECT_EQ(ref, typed<uint32_t>(field(whole, "log", "ref")));
    EXPECT_EQ(time, typed<double>(field(whole, "log", "time")));
    EXPECT_EQ(kind.size(), 14U) << "RST, CS, page, volume 0x15, column 0x10, CS high, CS low, 3 data, booster "
                                   "without its value, RST low, RST high, 0x00";
}

// Once the records stop keeping, a chunk says what they kept of what they saw, and the
// summary counts everything the link carried.
TEST(ReportData, ACappedRecordSaysWhatItKept) {
    Wires w;
    ReportData data;
    EXPECT_EQ(data.chunk(*w.board).find("\"record\""), std::string::npos) << "nothing left out yet";
    // Room for the A0 change and two bytes.
    w.board->records().setLimit(w.board->records().used() + sizeof(LineEvent) + 2 * sizeof(ByteEvent));
    w.data({1, 2, 3, 4, 5});
    const RunSummary summary{RunOutcome{Stop::Idle, w.board->clock().picos(), 0, ""}, 0.5};
    const std::string c = data.chunk(*w.board, &summary);
    EXPECT_NE(c.find(R"("bytes":[2,5],"lines":[3,3])"), std::string::npos) << after(c, "record").substr(0, 200);
    EXPECT_NE(c.find(R"("uarts":[{"n":1,"tx":[0,0],"rx":[0,0]},)"), std::string::npos);
    EXPECT_EQ(field(c, "bytes", "n"), "2");
    EXPECT_EQ(field(c, "summary", "bytes"), "5");
    EXPECT_EQ(field(c, "summary", "data"), "5");
}

// A report written to its file in pieces is the page of the one chunk of the run.
TEST(ReportData, AReportWrittenInPiecesIsThePageOfItsChunk) {
    Wires w;
    w.cmd({0xB0, 0x10, 0x00});
    w.data({0x7C, 0x00, 0x12});
    const RunSummary summary{RunOutcome{Stop::Idle, w.board->clock().picos(), 0x08000100, "done"}, 0.25};
    const auto file = std::filesystem::temp_directory_path() / ("vboard-report-" + std::to_string(getpid()) + ".html");
    writeReport(*w.board, summary, file);
    std::ifstream in(file, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    EXPECT_TRUE(written == reportPage(ReportData{}.chunk(*w.board, &summary)));
    EXPECT_THROW(writeReport(*w.board, summary, "/nonexistent/dir/report.html"), std::runtime_error);
}

TEST(ReportPage, DataGoesWhereTheTemplateSaysAndNowhereElse) {
    // The data contains the template's own markers on purpose. They must come out unchanged, so
    // inserted text must not be searched for markers again.
    const std::string page = reportPage(R"({"x":"/*@JS@*/ @DATA@"})");
    EXPECT_NE(page.find(R"(<script id="vb-data" type="application/json">{"x":"/*@JS@*/ @DATA@"}</script>)"),
              std::string::npos);
    EXPECT_EQ(page.find("/*@CSS@*/"), std::string::npos);
    EXPECT_NE(page.find("window.vboard"), std::string::npos);  // the script is in
    EXPECT_EQ(page.find("http://"), std::string::npos);        // and nothing is fetched from elsewhere
    EXPECT_EQ(page.find("https://"), std::string::npos);
}

}  // namespace
}  // namespace vboard
