#include "record/ReportWriter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <fstream>
#include <stdexcept>

#include "record/LinkLog.h"
#include "record/UartLog.h"

namespace vboard {

// The page's sources, built into the program from sim/app/web.
namespace web {
extern const char* const kPageHtml;
extern const char* const kPageCss;
extern const char* const kPageJs;
}  // namespace web

std::string base64(const void* data, size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < size) {
        const uint32_t v = (p[i] << 16) | (i + 1 < size ? p[i + 1] << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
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

// The board is little-endian like every machine the page runs on, and so are typed arrays.
template <typename T>
std::string column(const std::vector<T>& v) {
    return jsonString(base64(v.data(), v.size() * sizeof(T)));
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

// USART frames since `from` as columns: start (ps), duration and bit time (ps), the bits
// after the start bit, and the shape (report::kParity ...).
std::string framesJson(const std::vector<UartRecord>& frames, size_t& from) {
    std::vector<double> start;
    std::vector<float> dur, bit;
    std::vector<uint16_t> value;
    std::vector<uint8_t> shape;
    for (size_t i = from; i < frames.size(); ++i) {
        const UartRecord& r = frames[i];
        const UartFrame& f = r.frame;
        start.push_back(static_cast<double>(r.startPicos));
        dur.push_back(static_cast<float>(r.endPicos - r.startPicos));
        bit.push_back(static_cast<float>(static_cast<double>(f.brr) * kPicosPerSecond / f.pclkHz));
        value.push_back(f.value);
        shape.push_back(static_cast<uint8_t>(f.bits | (f.parity ? report::kParity : 0) |
                                             (f.kind == UartFrame::Kind::Break ? report::kBreak : 0) |
                                             (f.stopHalves - 1) << report::kStopShift));
    }
    std::string out =
        fmt::format(R"({{"from":{},"n":{},"start":{},"dur":{},"bit":{},"value":{},"shape":{}}})", from, value.size(),
                    column(start), column(dur), column(bit), column(value), column(shape));
    from = frames.size();
    return out;
}

// Console lines from the last one sent before, which may have grown since.
std::string linesJson(const std::vector<TextLine>& lines, size_t& sent) {
    const size_t from = sent > 0 ? sent - 1 : 0;
    std::string out = fmt::format(R"({{"from":{},"list":[)", from);
    for (size_t i = from; i < lines.size(); ++i)
        out += fmt::format("{}[{},{}]", i == from ? "" : ",", lines[i].time, jsonString(lines[i].text));
    sent = lines.size();
    return out + "]}";
}

}  // namespace

// The ports that talked: each USART's frames on TX and RX and its TX text, each ITM
// stimulus port's text.
std::string ReportData::consoles(Board& board) {
    std::string out = R"("uarts":[)";
    for (int n = 1; n <= 3; ++n) {
        const UartRecorder &tx = board.uartRecord(n), &rx = board.uartRxRecord(n);
        if (tx.frames().empty() && rx.frames().empty()) continue;
        const size_t i = static_cast<size_t>(n - 1);
        out += fmt::format(R"({}{{"n":{},"tx":{},"rx":{},"lines":{}}})", out.back() == '[' ? "" : ",", n,
                           framesJson(tx.frames(), uartTx_[i]), framesJson(rx.frames(), uartRx_[i]),
                           linesJson(decodeUart(tx), uartLines_[i]));
    }
    out += R"(],"itm":[)";
    const ItmRecorder& itm = board.itmRecord();
    for (int port : itm.ports())
        out += fmt::format(R"({}{{"port":{},"lines":{}}})", out.back() == '[' ? "" : ",", port,
                           linesJson(decodeItm(itm, port), itmLines_[static_cast<size_t>(port)]));
    return out + "]";
}

std::string ReportData::chunk(Board& board, const RunSummary* summary) {
    const LinkRecorder& link = board.link();
    std::string out = "{";

    // Bytes since the last chunk.
    const auto& bytes = link.bytes();
    {
        std::vector<double> start;
        std::vector<float> dur;
        std::vector<uint8_t> value, flags;
        std::vector<uint32_t> sender;
        for (size_t i = bytes_; i < bytes.size(); ++i) {
            const ByteEvent& b = bytes[i];
            sender.push_back(b.sender);
            start.push_back(static_cast<double>(b.startPicos));
            dur.push_back(static_cast<float>(b.endPicos - b.startPicos));
            value.push_back(b.value);
            flags.push_back(static_cast<uint8_t>((b.a0 ? report::kA0 : 0) | (b.cs ? report::kCs : 0) |
                                                 (b.rst ? report::kRst : 0) | (b.cpol ? report::kCpol : 0) |
                                                 (b.cpha ? report::kCpha : 0)));
        }
        out += fmt::format(R"("bytes":{{"from":{},"n":{},"start":{},"dur":{},"value":{},"flags":{},"sender":{}}})",
                           bytes_, value.size(), column(start), column(dur), column(value), column(flags),
                           column(sender));
        bytes_ = bytes.size();
        // The senders they name (numbered from 1), those new since the last chunk.
        const SenderTable& table = link.senders();
        out += fmt::format(R"(,"senders":{{"from":{},"list":[)", senders_ + 1);
        for (size_t id = senders_ + 1; id <= table.size(); ++id)
            out += fmt::format(R"({}{{"chain":{},"pc":{}}})", id == senders_ + 1 ? "" : ",",
                               jsonString(board.senderText(static_cast<uint32_t>(id))),
                               table.find(static_cast<uint32_t>(id))->pc);
        out += "]}";
        senders_ = table.size();
    }

    // Control-line changes.
    const auto& lines = link.lines();
    {
        std::vector<double> time;
        std::vector<uint8_t> what;
        for (size_t i = lines_; i < lines.size(); ++i) {
            time.push_back(static_cast<double>(lines[i].picos));
            what.push_back(static_cast<uint8_t>(static_cast<uint8_t>(lines[i].line) * 2 + lines[i].level));
        }
        const LinkLevels& init = link.initial();
        out += fmt::format(R"(,"initial":{{"rst":{},"a0":{},"cs":{}}})", init.rst, init.a0, init.cs);
        out += fmt::format(R"(,"lines":{{"from":{},"n":{},"time":{},"what":{}}})", lines_, what.size(), column(time),
                           column(what));
        lines_ = lines.size();
    }

    // The log: the last entry sent may have gained a command's value since, so it goes again.
    {
        const std::vector<LinkLogEntry> entries = decodeLink(link);
        const size_t from = log_ > 0 ? log_ - 1 : 0;
        std::vector<double> time;
        std::vector<uint8_t> kind, b0, b1;
        std::vector<uint32_t> meaning, ref;
        std::string newStrings;
        const uint32_t stringsFrom = static_cast<uint32_t>(strings_.size());
        for (size_t i = from; i < entries.size(); ++i) {
            const LinkLogEntry& e = entries[i];
            auto [it, added] = strings_.emplace(e.meaning, static_cast<uint32_t>(strings_.size()));
            if (added) newStrings += (newStrings.empty() ? "" : ",") + jsonString(e.meaning);
            uint8_t k = e.kind == LinkLogEntry::Kind::Line      ? report::kLine
                        : e.kind == LinkLogEntry::Kind::Command ? report::kCommand
                                                                : report::kData;
            if (e.ignored) k |= report::kIgnored;
            if (e.bytes.size() > 1) k |= report::kTwoBytes;
            time.push_back(static_cast<double>(e.time));
            kind.push_back(k);
            b0.push_back(e.bytes.empty() ? 0 : e.bytes[0]);
            b1.push_back(e.bytes.size() > 1 ? e.bytes[1] : 0);
            meaning.push_back(it->second);
            // The first byte at or after the entry's time: its own byte, frames never overlap.
            const auto at = std::lower_bound(bytes.begin(), bytes.end(), e.time,
                                             [](const ByteEvent& b, Picos t) { return b.startPicos < t; });
            ref.push_back(static_cast<uint32_t>(at - bytes.begin()));
        }
        out += fmt::format(
            R"(,"log":{{"from":{},"n":{},"time":{},"kind":{},"b0":{},"b1":{},"meaning":{},"ref":{},)"
            R"("stringsFrom":{},"strings":[{}]}})",
            from, kind.size(), column(time), column(kind), column(b0), column(b1), column(meaning), column(ref),
            stringsFrom, newStrings);
        log_ = entries.size();
    }

    // Warnings.
    {
        const auto& all = board.diagnostics().all();
        out += fmt::format(R"(,"warnings":{{"from":{},"list":[)", warnings_);
        for (size_t i = warnings_; i < all.size(); ++i) {
            const Diagnostic& d = all[i];
            out += fmt::format(R"({}{{"kind":{},"message":{},"time":{},"pc":{}}})", i == warnings_ ? "" : ",",
                               jsonString(d.kind), jsonString(d.message), d.time, d.pc);
        }
        out += "]}";
        warnings_ = all.size();
    }

    // The glass and where each of its pixels came from, when they changed.
    {
        const Bitmap screen = board.screen();
        const Panel& panel = board.panel();
        std::vector<uint8_t> bits(Bitmap::kWidth * Bitmap::kHeight / 8);
        std::vector<int32_t> pixels(Bitmap::kWidth * Bitmap::kHeight);
        std::string columns, rows;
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
        if (bits != lastScreen_ || pixels != lastPixels_) {
            out += fmt::format(R"(,"screen":{},"pixels":{},"columns":[{}],"rows":[{}])", column(bits), column(pixels),
                               columns, rows);
            lastScreen_ = std::move(bits);
            lastPixels_ = std::move(pixels);
        }
    }

    out += fmt::format(R"(,"time":{},"clocks":{},"pins":{},{})", board.clock().picos(), clocksJson(board.rcc()),
                       pinsJson(board), consoles(board));

    if (summary) {
        const RunOutcome& o = summary->outcome;
        std::string image = "null";
        try {
            if (!board.machine().image()) throw std::runtime_error("no image");
            const uint32_t flash = board.machine().image()->flashUsed();
            const uint32_t ram = board.symbol("_ebss") - board.symbol("_sdata");
            image = fmt::format(R"({{"flash":{},"ram":{}}})", flash, ram);
        } catch (const std::exception&) {
        }
        const auto first = link.firstByteTime(), last = link.lastByteTime();
        out += fmt::format(
            R"(,"summary":{{"stop":{},"what":{},"time":{},"pc":{},"bytes":{},"commands":{},"data":{},)"
            R"("first":{},"last":{},"wall":{:.6f},"image":{}}})",
            jsonString(toString(o.stop)), jsonString(o.what), o.time, o.pc, bytes.size(), link.commandCount(),
            link.dataCount(), first ? std::to_string(*first) : "null", last ? std::to_string(*last) : "null",
            summary->wallSeconds, image);
    }
    return out + "}";
}

std::string reportPage(std::string_view dataJson) {
    // Marks found in the template itself, so that nothing put in can be taken for one.
    const std::string_view tpl = web::kPageHtml;
    const std::pair<std::string_view, std::string_view> parts[] = {
        {"/*@CSS@*/", web::kPageCss}, {"@DATA@", dataJson}, {"/*@JS@*/", web::kPageJs}};
    std::string page;
    size_t at = 0;
    for (const auto& [mark, text] : parts) {
        const size_t found = tpl.find(mark, at);
        if (found == std::string_view::npos) throw std::logic_error("page template lacks " + std::string(mark));
        page.append(tpl.substr(at, found - at));
        page.append(text);
        at = found + mark.size();
    }
    page.append(tpl.substr(at));
    return page;
}

void writeReport(Board& board, const RunSummary& summary, const std::filesystem::path& file) {
    ReportData data;
    const std::string page = reportPage(data.chunk(board, &summary));
    std::ofstream out(file, std::ios::binary);
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace vboard
