#include "record/ReportWriter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "record/ItmLog.h"
#include "record/LinkLog.h"
#include "record/UartLog.h"

namespace vboard {

// The page's sources, built into the program from sim/app/web.
namespace web {
extern const char* const kPageHtml;
extern const char* const kPageCss;
extern const char* const kPageJs;
}  // namespace web

namespace {

// Base64 written as the bytes come, through a small buffer.
class Base64Out {
public:
    explicit Base64Out(std::ostream& out) : out_(out) {}
    void put(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) {
            rest_[restSize_++] = p[i];
            if (restSize_ == 3) emit(3);
        }
    }
    void finish() {
        if (restSize_) emit(restSize_);
        out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
        used_ = 0;
    }

private:
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    void emit(size_t n) {
        if (used_ + 4 > buffer_.size()) {
            out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
            used_ = 0;
        }
        const uint32_t v = (rest_[0] << 16) | (n > 1 ? rest_[1] << 8 : 0) | (n > 2 ? rest_[2] : 0);
        buffer_[used_++] = kAlphabet[v >> 18];
        buffer_[used_++] = kAlphabet[(v >> 12) & 63];
        buffer_[used_++] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        buffer_[used_++] = n > 2 ? kAlphabet[v & 63] : '=';
        restSize_ = 0;
        rest_ = {};
    }

    std::ostream& out_;
    std::array<uint8_t, 3> rest_{};
    size_t restSize_ = 0;
    std::array<char, 4096> buffer_{};
    size_t used_ = 0;
};

}  // namespace

std::string base64(const void* data, size_t size) {
    std::ostringstream out;
    Base64Out b(out);
    b.put(data, size);
    b.finish();
    return out.str();
}

// A JSON string that is also safe inside a <script> element: '<' never appears raw.
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '<': out += "\\u003c"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    return out + "\"";
}

namespace {

// Entries [from, to) of a column as a typed array of T, in base64 (the board is
// little-endian like every machine the page runs on, and so are typed arrays).
template <typename T, typename Value>
void column(std::ostream& out, size_t from, size_t to, const Value& value) {
    out << '"';
    Base64Out b(out);
    for (size_t i = from; i < to; ++i) {
        const T v = static_cast<T>(value(i));
        b.put(&v, sizeof v);
    }
    b.finish();
    out << '"';
}

template <typename T>
void column(std::ostream& out, const std::vector<T>& v) {
    column<T>(out, 0, v.size(), [&v](size_t i) { return v[i]; });
}

const char* sourceName(SysclkSource s) {
    switch (s) {
        case SysclkSource::Hsi: return "HSI";
        case SysclkSource::Hse: return "HSE";
        case SysclkSource::Pll: return "PLL";
    }
    return "?";
}

std::string pinMode(uint32_t field) {
    static const char* const kInput[] = {"analog input", "floating input", "input with pull", "reserved input"};
    static const char* const kOutput[] = {"push-pull output", "open-drain output", "alternate function push-pull",
                                          "alternate function open-drain"};
    static const char* const kSpeed[] = {"", "10 MHz", "2 MHz", "50 MHz"};
    // The low two bits are the mode and the next two the configuration: 0xB is mode 3 with
    // configuration 2, "alternate function push-pull, 50 MHz". Mode 0 returns early, so the empty
    // first speed is not used.
    const uint32_t mode = field & 3, cnf = (field >> 2) & 3;
    if (mode == 0) return kInput[cnf];
    return fmt::format("{}, {}", kOutput[cnf], kSpeed[mode]);
}

// What the board wires to each pin, and the signal AFIO puts there now where that
// signal is in use: its peripheral clocked, or the pin an alternate-function output. A
// pin whose peripheral is clocked is listed even in its reset configuration (a USART's
// RX is a floating input, as after reset).
struct PinUse {
    std::string role;
    bool listed = false;
};

std::map<std::pair<char, int>, PinUse> pinUses(Board& board) {
    std::map<std::pair<char, int>, PinUse> uses;
    static const struct {
        char port;
        int pin;
        const char* role;
    } kWired[] = {{'A', 3, "RST"},   {'A', 4, "CS"},     {'A', 5, "SCK"},   {'A', 6, "A0"},
                  {'A', 7, "MOSI"},  {'A', 13, "SWDIO"}, {'A', 14, "SWCLK"}, {'D', 0, "OSC_IN"}};
    for (const auto& w : kWired) uses[{w.port, w.pin}] = {w.role, true};
    for (const afio::Signal s : afio::kSignals) {
        const afio::Place p = board.afio().placeOf(s);
        const int usart = afio::signalUsart(s);
        const bool clocked = usart ? board.usart(usart).clocked() : board.spi1().clocked();
        if (!clocked && !board.gpio(p.port).isAlternate(p.pin)) continue;
        PinUse& use = uses[{p.port, p.pin}];
        use.role = use.role.empty() ? afio::signalName(s) : use.role + " (" + afio::signalName(s) + ")";
        use.listed = use.listed || clocked;
    }
    return uses;
}

std::string clocksJson(Rcc& rcc) {
    return fmt::format(
        R"({{"source":"{}","sysclk":{},"hclk":{},"pclk1":{},"pclk2":{},"pll":{},"hsiReady":{},"hseReady":{},)"
        R"("pllReady":{},"hsi":{},"hse":{}}})",
        sourceName(rcc.sysclkSource()), rcc.sysclkHz(), rcc.hclkHz(), rcc.pclk1Hz(), rcc.pclk2Hz(), rcc.pllHz(),
        rcc.hsiReady(), rcc.hseReady(), rcc.pllReady(), rcc.settings().hsiHz, rcc.settings().hseHz);
}

// A pin's level is what it reads back: the output latch, or for an alternate-function
// output what its peripheral drives.
std::string pinsJson(Board& board) {
    const auto uses = pinUses(board);
    std::string out = "[";
    for (const char port : {'A', 'B', 'C', 'D'}) {
        Gpio& g = board.gpio(port);
        for (int pin = 0; pin < Gpio::kPins; ++pin) {
            const uint32_t field = g.modeField(pin);
            const auto use = uses.find({port, pin});
            const bool listed = use != uses.end() && use->second.listed;
            if (field == gpio::CNF_FLOATING && !listed) continue;  // untouched since reset
            if (out.size() > 1) out += ',';
            out += fmt::format(R"({{"pin":"P{}{}","mode":{},"level":{},"role":{}}})", port, pin,
                               jsonString(pinMode(field)), g.idrBit(pin),
                               jsonString(use == uses.end() ? "" : use->second.role));
        }
    }
    return out + "]";
}

// USART frames [from, to) as columns: start (ps), duration and bit time (ps), the bits
// after the start bit, and the shape (report::kParity ...).
void framesJson(std::ostream& out, const RecordList<UartRecord>& frames, size_t from, size_t to) {
    out << fmt::format(R"({{"from":{},"n":{},"start":)", from, to - from);
    column<double>(out, from, to, [&](size_t i) { return static_cast<double>(frames[i].startPicos); });
    out << R"(,"dur":)";
    column<float>(out, from, to, [&](size_t i) { return static_cast<float>(frames[i].endPicos - frames[i].startPicos); });
    out << R"(,"bit":)";
    column<float>(out, from, to, [&](size_t i) {
        const UartFrame& f = frames[i].frame;
        return static_cast<float>(static_cast<double>(f.brr) * kPicosPerSecond / f.pclkHz);
    });
    out << R"(,"value":)";
    column<uint16_t>(out, from, to, [&](size_t i) { return frames[i].frame.value; });
    out << R"(,"shape":)";
    column<uint8_t>(out, from, to, [&](size_t i) {
        const UartFrame& f = frames[i].frame;
        return f.bits | (f.parity ? report::kParity : 0) | (f.kind == UartFrame::Kind::Break ? report::kBreak : 0) |
               (f.stopHalves - 1) << report::kStopShift;
    });
    out << '}';
}

// Console lines from the `from`-th on.
void linesJson(std::ostream& out, size_t from, const std::vector<TextLine>& lines) {
    out << fmt::format(R"({{"from":{},"list":[)", from);
    for (size_t i = 0; i < lines.size(); ++i)
        out << (i ? "," : "") << '[' << lines[i].time << ',' << jsonString(lines[i].text) << ']';
    out << "]}";
}

// One log entry as the page's columns hold it.
struct LogRow {
    double time;
    uint32_t meaning;
    uint32_t ref;
    uint8_t kind;
    uint8_t b0;
    uint8_t b1;
};

// Each console's text as the chunks carried it: the frames or writes fed so far, and
// how many lines the last chunk had (its last one may grow).
struct ConsoleText {
    TextLines text;
    size_t sent = 0;
};

}  // namespace

struct ReportData::State {
    State() : decoder([this](const LinkLogEntry& e) { rows.push_back(row(e)); }) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    LogRow row(const LinkLogEntry& e);
    uint32_t intern(const std::string& meaning);
    // The log up to what the record holds now: its final entries, then the ones that
    // may still change.
    std::vector<LogRow> feed(const LinkRecorder& link);
    void consoles(Board& board);

    const LinkRecorder* link = nullptr;  // of the board the entries came from, for their refs
    // What the chunks so far carried.
    size_t bytes = 0, lines = 0, warnings = 0, senders = 0, logFinal = 0, logSent = 0, stringsSent = 0;
    std::array<size_t, 3> uartTx{}, uartRx{};
    std::vector<uint8_t> lastScreen;
    std::vector<int32_t> lastPixels;

    // The log, decoded as the record grows.
    ReplayPosition fed;
    LinkDecoder decoder;
    RecordList<LogRow> rows;  // final
    std::map<std::string, uint32_t> strings;
    std::vector<std::string> stringList;

    std::array<ConsoleText, 3> uartText;
    std::array<size_t, 3> uartFed{};
    std::array<std::unique_ptr<ConsoleText>, itm::kPorts> itmText;
    size_t itmFed = 0;
};

uint32_t ReportData::State::intern(const std::string& meaning) {
    const auto [it, added] = strings.emplace(meaning, static_cast<uint32_t>(stringList.size()));
    if (added) stringList.push_back(meaning);
    return it->second;
}

LogRow ReportData::State::row(const LinkLogEntry& e) {
    uint8_t k = e.kind == LinkLogEntry::Kind::Line      ? report::kLine
                : e.kind == LinkLogEntry::Kind::Command ? report::kCommand
                                                        : report::kData;
    if (e.ignored) k |= report::kIgnored;
    if (e.bytes.size() > 1) k |= report::kTwoBytes;
    // The first byte at or after the entry's time: its own byte, frames never overlap.
    const auto& bytes = link->bytes();
    const auto ref = std::lower_bound(bytes.begin(), bytes.end(), e.time,
                                      [](const ByteEvent& b, Picos t) { return b.startPicos < t; }) -
                     bytes.begin();
    return {static_cast<double>(e.time), intern(e.meaning), static_cast<uint32_t>(ref), k,
            e.bytes.empty() ? uint8_t{0} : e.bytes[0], e.bytes.size() > 1 ? e.bytes[1] : uint8_t{0}};
}

std::vector<LogRow> ReportData::State::feed(const LinkRecorder& record) {
    link = &record;
    replay(record, decoder, fed);
    std::vector<LogRow> pending;
    decoder.pending([&](const LinkLogEntry& e) { pending.push_back(row(e)); });
    return pending;
}

void ReportData::State::consoles(Board& board) {
    for (int n = 1; n <= 3; ++n) {
        const auto& frames = board.uartRecord(n).frames();
        const size_t i = static_cast<size_t>(n - 1);
        for (; uartFed[i] < frames.size(); ++uartFed[i]) putFrame(uartText[i].text, frames[uartFed[i]]);
    }
    const auto& writes = board.itmRecord().writes();
    for (; itmFed < writes.size(); ++itmFed) {
        auto& text = itmText[writes[itmFed].packet.port % itm::kPorts];
        if (!text) text = std::make_unique<ConsoleText>();
        putWrite(text->text, writes[itmFed]);
    }
}

ReportData::ReportData() : s_(std::make_unique<State>()) {}
ReportData::~ReportData() = default;

void ReportData::restart() { s_ = std::make_unique<State>(); }

std::string ReportData::chunk(Board& board, const RunSummary* summary) {
    std::ostringstream out;
    write(out, board, summary);
    return out.str();
}

namespace {

// A console in a chunk: a USART's TX and RX frames [from, to) and its text lines from
// the `lineFrom`-th, or an ITM stimulus port's lines.
struct PortChunk {
    int n;
    size_t txFrom, txTo, rxFrom, rxTo, lineFrom;
    std::vector<TextLine> lines;
};
struct ItmChunk {
    int port;
    size_t lineFrom;
    std::vector<TextLine> lines;
};

// The parts of a chunk, each over a range of what the record kept.
struct ChunkWriter {
    std::ostream& out;
    Board& board;

    // The state of the board now, and the ports that talked.
    void consoles(const std::vector<PortChunk>& uarts, const std::vector<ItmChunk>& itm) {
        out << fmt::format(R"(,"time":{},"clocks":{},"pins":{},"uarts":[)", board.clock().picos(),
                           clocksJson(board.rcc()), pinsJson(board));
        for (const PortChunk& u : uarts) {
            out << (&u == &uarts.front() ? "" : ",") << fmt::format(R"({{"n":{},"tx":)", u.n);
            framesJson(out, board.uartRecord(u.n).frames(), u.txFrom, u.txTo);
            out << R"(,"rx":)";
            framesJson(out, board.uartRxRecord(u.n).frames(), u.rxFrom, u.rxTo);
            out << R"(,"lines":)";
            linesJson(out, u.lineFrom, u.lines);
            out << '}';
        }
        out << R"(],"itm":[)";
        for (const ItmChunk& p : itm) {
            out << (&p == &itm.front() ? "" : ",") << fmt::format(R"({{"port":{},"lines":)", p.port);
            linesJson(out, p.lineFrom, p.lines);
            out << '}';
        }
        out << ']';
    }

    void bytes(size_t from, size_t to) {
        const auto& b = board.link().bytes();
        out << fmt::format(R"("bytes":{{"from":{},"n":{},"start":)", from, to - from);
        column<double>(out, from, to, [&](size_t i) { return static_cast<double>(b[i].startPicos); });
        out << R"(,"dur":)";
        column<float>(out, from, to, [&](size_t i) { return static_cast<float>(b[i].endPicos - b[i].startPicos); });
        out << R"(,"value":)";
        column<uint8_t>(out, from, to, [&](size_t i) { return b[i].value; });
        out << R"(,"flags":)";
        column<uint8_t>(out, from, to, [&](size_t i) {
            return (b[i].a0 ? report::kA0 : 0) | (b[i].cs ? report::kCs : 0) | (b[i].rst ? report::kRst : 0) |
                   (b[i].cpol ? report::kCpol : 0) | (b[i].cpha ? report::kCpha : 0);
        });
        out << R"(,"sender":)";
        column<uint32_t>(out, from, to, [&](size_t i) { return b[i].sender; });
        out << '}';
    }

    // The senders the bytes name (numbered from 1), from the `from`-th on.
    void senders(size_t from) {
        const SenderTable& table = board.link().senders();
        out << fmt::format(R"(,"senders":{{"from":{},"list":[)", from + 1);
        for (size_t id = from + 1; id <= table.size(); ++id)
            out << fmt::format(R"({}{{"chain":{},"pc":{}}})", id == from + 1 ? "" : ",",
                               jsonString(board.senderText(static_cast<uint32_t>(id))),
                               table.find(static_cast<uint32_t>(id))->pc);
        out << "]}";
    }

    void lines(size_t from, size_t to) {
        const LinkRecorder& link = board.link();
        const auto& l = link.lines();
        const LinkLevels& init = link.initial();
        out << fmt::format(R"(,"initial":{{"rst":{},"a0":{},"cs":{}}})", init.rst, init.a0, init.cs);
        out << fmt::format(R"(,"lines":{{"from":{},"n":{},"time":)", from, to - from);
        column<double>(out, from, to, [&](size_t i) { return static_cast<double>(l[i].picos); });
        out << R"(,"what":)";
        column<uint8_t>(out, from, to, [&](size_t i) { return static_cast<uint8_t>(l[i].line) * 2 + l[i].level; });
        out << '}';
    }

    // Log rows from the `from`-th: those of `done` (final, numbered from 0) from there,
    // then `pending`; strings from the `stringsFrom`-th.
    void log(size_t from, const RecordList<LogRow>& done, const std::vector<LogRow>& pending,
             const std::vector<std::string>& strings, size_t stringsFrom) {
        const size_t to = done.size() + pending.size();
        const auto at = [&](size_t i) -> const LogRow& { return i < done.size() ? done[i] : pending[i - done.size()]; };
        out << fmt::format(R"(,"log":{{"from":{},"n":{},"time":)", from, to - from);
        column<double>(out, from, to, [&](size_t i) { return at(i).time; });
        out << R"(,"kind":)";
        column<uint8_t>(out, from, to, [&](size_t i) { return at(i).kind; });
        out << R"(,"b0":)";
        column<uint8_t>(out, from, to, [&](size_t i) { return at(i).b0; });
        out << R"(,"b1":)";
        column<uint8_t>(out, from, to, [&](size_t i) { return at(i).b1; });
        out << R"(,"meaning":)";
        column<uint32_t>(out, from, to, [&](size_t i) { return at(i).meaning; });
        out << R"(,"ref":)";
        column<uint32_t>(out, from, to, [&](size_t i) { return at(i).ref; });
        out << fmt::format(R"(,"stringsFrom":{},"strings":[)", stringsFrom);
        for (size_t i = stringsFrom; i < strings.size(); ++i) out << (i == stringsFrom ? "" : ",") << jsonString(strings[i]);
        out << "]}";
    }

    void warnings(size_t from) {
        const auto& all = board.diagnostics().all();
        out << fmt::format(R"(,"warnings":{{"from":{},"list":[)", from);
        for (size_t i = from; i < all.size(); ++i) {
            const Diagnostic& d = all[i];
            out << fmt::format(R"({}{{"kind":{},"message":{},"time":{},"pc":{}}})", i == from ? "" : ",",
                               jsonString(d.kind), jsonString(d.message), d.time, d.pc);
        }
        out << "]}";
    }

    void screen(const std::vector<uint8_t>& bits, const std::vector<int32_t>& pixels, const std::string& columns,
                const std::string& rows) {
        out << R"(,"screen":)";
        column(out, bits);
        out << R"(,"pixels":)";
        column(out, pixels);
        out << R"(,"columns":[)" << columns << R"(],"rows":[)" << rows << ']';
    }

    // Once the records stopped keeping: what they kept of what they saw, [kept, seen].
    void record() {
        RecordBudget& budget = board.records();
        if (!budget.full()) return;
        const LinkRecorder& link = board.link();
        out << fmt::format(R"(,"record":{{"limit":{},"used":{},"bytes":[{},{}],"lines":[{},{}],"uarts":[)",
                           budget.limit(), budget.used(), link.bytes().size(), link.totals().bytes, link.lines().size(),
                           link.totals().lines);
        for (int n = 1; n <= 3; ++n) {
            const UartRecorder &tx = board.uartRecord(n), &rx = board.uartRxRecord(n);
            out << fmt::format(R"({}{{"n":{},"tx":[{},{}],"rx":[{},{}]}})", n == 1 ? "" : ",", n, tx.frames().size(),
                               tx.totals().frames, rx.frames().size(), rx.totals().frames);
        }
        const ItmRecorder& itm = board.itmRecord();
        out << fmt::format(R"(],"itm":[{},{}]}})", itm.writes().size(), itm.totals().writes);
    }

    void summary(const RunSummary& summary) {
        const RunOutcome& o = summary.outcome;
        std::string image = "null";
        try {
            if (!board.machine().image()) throw std::runtime_error("no image");
            const uint32_t flash = board.machine().image()->flashUsed();
            const uint32_t ram = board.symbol("_ebss") - board.symbol("_sdata");
            image = fmt::format(R"({{"flash":{},"ram":{}}})", flash, ram);
        } catch (const std::exception&) {
        }
        const LinkTotals& t = board.link().totals();
        const auto time = [](const std::optional<Picos>& p) { return p ? std::to_string(*p) : std::string("null"); };
        out << fmt::format(
            R"(,"summary":{{"stop":{},"what":{},"time":{},"pc":{},"bytes":{},"commands":{},"data":{},)"
            R"("first":{},"last":{},"wall":{:.6f},"image":{}}})",
            jsonString(toString(o.stop)), jsonString(o.what), o.time, o.pc, t.bytes, t.commands, t.bytes - t.commands,
            time(t.firstByteStart), time(t.lastByteEnd), summary.wallSeconds, image);
    }
};

// The glass as bits, each pixel's writer, and the display RAM column and line of each
// column and row of the glass.
struct Glass {
    std::vector<uint8_t> bits = std::vector<uint8_t>(Bitmap::kWidth * Bitmap::kHeight / 8);
    std::vector<int32_t> pixels = std::vector<int32_t>(Bitmap::kWidth * Bitmap::kHeight);
    std::string columns, rows;

    explicit Glass(Board& board) {
        const Bitmap screen = board.screen();
        const Panel& panel = board.panel();
        for (int y = 0; y < Bitmap::kHeight; ++y) {
            const int line = panel.lineAt(y);
            rows += fmt::format("{}{}", y ? "," : "", line);
            for (int x = 0; x < Bitmap::kWidth; ++x) {
                const int i = y * Bitmap::kWidth + x;
                if (screen.get(x, y)) bits[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
                const int col = panel.ramColumnAt(x);
                pixels[i] = col >= 0 && col < St7565::kColumns
                                ? static_cast<int32_t>(board.display().writerOf(line / 8, col))
                                : static_cast<int32_t>(St7565::kPowerUp);
            }
        }
        for (int x = 0; x < Bitmap::kWidth; ++x) columns += fmt::format("{}{}", x ? "," : "", panel.ramColumnAt(x));
    }
};

}  // namespace

void ReportData::write(std::ostream& out, Board& board, const RunSummary* summary) {
    State& s = *s_;
    ChunkWriter w{out, board};
    const LinkRecorder& link = board.link();
    out << '{';
    w.bytes(s.bytes, link.bytes().size());
    s.bytes = link.bytes().size();
    w.senders(s.senders);
    s.senders = link.senders().size();
    w.lines(s.lines, link.lines().size());
    s.lines = link.lines().size();

    // The log: entries that may still change since the last chunk go again, and so does
    // the last one sent.
    const std::vector<LogRow> pending = s.feed(link);
    const size_t from = s.logSent > 0 ? std::min(s.logFinal, s.logSent - 1) : 0;
    w.log(from, s.rows, pending, s.stringList, s.stringsSent);
    s.logFinal = s.rows.size();
    s.logSent = s.rows.size() + pending.size();
    s.stringsSent = s.stringList.size();

    w.warnings(s.warnings);
    s.warnings = board.diagnostics().all().size();

    // The glass and where each of its pixels came from, when they changed.
    Glass glass(board);
    if (glass.bits != s.lastScreen || glass.pixels != s.lastPixels) {
        w.screen(glass.bits, glass.pixels, glass.columns, glass.rows);
        s.lastScreen = std::move(glass.bits);
        s.lastPixels = std::move(glass.pixels);
    }

    // The ports that talked: each USART's frames on TX and RX and its TX text, each ITM
    // stimulus port's text; the last line sent may have grown since, so it goes again.
    s.consoles(board);
    std::vector<PortChunk> uarts;
    for (int n = 1; n <= 3; ++n) {
        const size_t tx = board.uartRecord(n).frames().size(), rx = board.uartRxRecord(n).frames().size();
        if (tx == 0 && rx == 0) continue;
        const size_t i = static_cast<size_t>(n - 1);
        ConsoleText& text = s.uartText[i];
        const size_t lineFrom = text.sent > 0 ? text.sent - 1 : 0;
        uarts.push_back({n, s.uartTx[i], tx, s.uartRx[i], rx, lineFrom, text.text.lines(lineFrom)});
        s.uartTx[i] = tx;
        s.uartRx[i] = rx;
        text.sent = lineFrom + uarts.back().lines.size();
    }
    std::vector<ItmChunk> itm;
    for (int port = 0; port < itm::kPorts; ++port) {
        const auto& text = s.itmText[static_cast<size_t>(port)];
        if (!text) continue;
        const size_t lineFrom = text->sent > 0 ? text->sent - 1 : 0;
        itm.push_back({port, lineFrom, text->text.lines(lineFrom)});
        text->sent = lineFrom + itm.back().lines.size();
    }
    w.consoles(uarts, itm);
    w.record();
    if (summary) w.summary(*summary);
    out << '}';
}

namespace {
// The page template with its three parts put in by `part` at their marks, found in the
// template itself, so that nothing put in can be taken for one.
void writePage(std::ostream& out, const std::function<void(int part)>& part) {
    const std::string_view tpl = web::kPageHtml;
    static constexpr std::string_view kMarks[] = {"/*@CSS@*/", "@DATA@", "/*@JS@*/"};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t found = tpl.find(kMarks[i], at);
        if (found == std::string_view::npos) throw std::logic_error("page template lacks " + std::string(kMarks[i]));
        out.write(tpl.data() + at, static_cast<std::streamsize>(found - at));
        part(i);
        at = found + kMarks[i].size();
    }
    out.write(tpl.data() + at, static_cast<std::streamsize>(tpl.size() - at));
}
}  // namespace

std::string reportPage(std::string_view dataJson) {
    std::ostringstream out;
    writePage(out, [&](int part) { out << (part == 0 ? web::kPageCss : part == 1 ? dataJson : web::kPageJs); });
    return out.str();
}

void writeReport(Board& board, const RunSummary& summary, const std::filesystem::path& file) {
    std::vector<char> buffer(1U << 20);
    std::ofstream out;
    out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.open(file, std::ios::binary | std::ios::trunc);
    ReportData data;
    writePage(out, [&](int part) {
        if (part == 1)
            data.write(out, board, &summary);
        else
            out << (part == 0 ? web::kPageCss : web::kPageJs);
    });
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace vboard
