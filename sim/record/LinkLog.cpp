/*
 * Turns recorded SPI frames and RST and CS changes into readable log entries for the display
 * controller. LinkDecoder keeps two queues: line changes wait in lines_ until a frame shows that
 * they came first, and entries wait in held_ behind a two-byte command whose value is still due.
 * It also follows the page and column, so that a data byte can be shown with its place in display
 * RAM. finish() empties both queues, and input after it is ignored. The stream and the list
 * functions wrap this decoder and differ in where the entries go.
 */
#include "record/LinkLog.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>

#include "core/Diagnostics.h"
#include "parts/St7565.h"

namespace vboard {

namespace {

using Op = St7565::Op;

const char* onOff(bool on) { return on ? "on" : "off"; }

std::string powerText(uint8_t bits) {
    return fmt::format("power control: booster {}, regulator {}, follower {}", onOff(bits & 4), onOff(bits & 2),
                       onOff(bits & 1));
}

std::string boosterText(uint8_t v) {
    switch (v) {
        case 0x00: return "2x/3x/4x";
        case 0x01: return "5x";
        case 0x03: return "6x";
        default: return fmt::format("0x{:02X} (undefined)", v);
    }
}

// Past this many held entries or lines the oldest go out as they are: a two-byte command
// then shows without its value. Only endless traffic of ignored bytes or line changes
// gets there.
constexpr size_t kMaxHeld = 1U << 16;

// The controller's address registers, followed along so that data lines can say where
// each byte lands.
void apply(LinkDecoder::Position& p, const St7565::Command& c) {
    switch (c.op) {
        case Op::PageAddress: p.page = c.arg; break;
        // Each nibble command replaces its half and keeps the other, so they may come in either
        // order: from column 0, an upper nibble of 8 gives 0x80 and a lower nibble of 3 then gives
        // 0x83, which is 131.
        case Op::ColumnHigh: p.column = static_cast<uint8_t>((p.column & 0x0F) | (c.arg << 4)); break;
        case Op::ColumnLow: p.column = static_cast<uint8_t>((p.column & 0xF0) | c.arg); break;
        case Op::ReadModifyWrite:
            p.rmw = true;
            p.rmwColumn = p.column;
            break;
        case Op::End:
            if (p.rmw) p.column = p.rmwColumn;
            p.rmw = false;
            break;
        case Op::Reset: p = LinkDecoder::Position{}; break;
        default: break;
    }
}

const char* lineName(Line line) {
    switch (line) {
        case Line::RST: return "RST";
        case Line::A0: return "A0";
        case Line::CS: return "CS";
        case Line::SCK: return "SCK";
        default: return "MOSI";
    }
}

}  // namespace

std::string describeCommand(uint8_t opcode, std::optional<uint8_t> value) {
    const St7565::Command c = St7565::decode(opcode);
    switch (c.op) {
        case Op::DisplayOnOff: return fmt::format("display {}", onOff(c.arg));
        case Op::StartLine: return fmt::format("display start line {}", c.arg);
        case Op::PageAddress: return fmt::format("page address {}", c.arg);
        case Op::ColumnHigh: return fmt::format("column address upper nibble {}", c.arg);
        case Op::ColumnLow: return fmt::format("column address lower nibble {}", c.arg);
        case Op::Adc: return fmt::format("segment direction {} (ADC)", c.arg ? "reverse" : "normal");
        case Op::Reverse: return c.arg ? "display reverse (inverted)" : "display normal (not inverted)";
        case Op::AllPoints: return c.arg ? "all points on" : "all points normal (show RAM)";
        case Op::Bias: return c.arg ? "bias 1/7" : "bias 1/9";
        case Op::ReadModifyWrite: return "read-modify-write start";
        case Op::End: return "read-modify-write end";
        case Op::Reset: return "software reset";
        case Op::ComDirection: return fmt::format("common output {}", c.arg ? "reverse" : "normal");
        case Op::PowerControl: return powerText(c.arg);
        case Op::ResistorRatio: return fmt::format("regulator resistor ratio {}", c.arg);
        case Op::Volume:
            return value ? fmt::format("electronic volume {}", *value & 0x3F) : "electronic volume (value missing)";
        case Op::StaticIndicator:
            return value ? fmt::format("static indicator {}, mode {}", onOff(c.arg), *value & 0x03)
                         : fmt::format("static indicator {} (mode missing)", onOff(c.arg));
        case Op::BoosterRatio:
            return value ? fmt::format("booster ratio {}", boosterText(*value)) : "booster ratio (value missing)";
        case Op::Nop: return "no operation";
        default: return "unknown command";
    }
}

void LinkDecoder::put(LinkLogEntry entry) {
    // What comes while a command waits queues behind it, which keeps the output in order.
    if (waiting_ || !held_.empty()) {
        held_.push_back(std::move(entry));
        if (held_.size() > kMaxHeld) {
            waiting_ = false;
            release();
        }
    } else {
        entry_(entry);
    }
}

void LinkDecoder::release() {
    for (const auto& e : held_) entry_(e);
    held_.clear();
}

void LinkDecoder::line(const LineEvent& e) {
    if (finished_ || (e.line != Line::RST && e.line != Line::CS)) return;
    // A change may fall inside a frame that has not been reported yet, and a frame is logged at
    // its start. So the change waits until byte() or finish() can place it.
    lines_.push_back(e);
    if (lines_.size() > kMaxHeld) {
        takeLine(lines_.front());
        lines_.pop_front();
    }
}

void LinkDecoder::takeLine(const LineEvent& e) {
    // Queued before the reset below, so that on RST low the release puts out a waiting command
    // first, without its value, and this line after it.
    put({LinkLogEntry::Kind::Line, e.picos, {}, fmt::format("{} {}", lineName(e.line), e.level ? "high" : "low")});
    if (e.line == Line::RST && !e.level) {
        pos_ = Position{};
        waiting_ = false;
        release();
    }
}

void LinkDecoder::byte(const ByteEvent& b) {
    if (finished_) return;
    // A line change at or before the frame's start comes first.
    while (!lines_.empty() && lines_.front().cycles <= b.start) {
        takeLine(lines_.front());
        lines_.pop_front();
    }
    LinkLogEntry entry{b.a0 ? LinkLogEntry::Kind::Data : LinkLogEntry::Kind::Command, b.startPicos, {b.value}, {}};
    entry.sender = b.sender;
    // Clock polarity and phase are equal in modes 0 and 3, so a difference means mode 1 or 2. An
    // ignored byte changes neither the address nor a waiting command, which can still get its
    // value from a later frame.
    if (!b.rst || b.cs || b.cpol != b.cpha) {
        entry.ignored = true;
        entry.meaning = !b.rst ? "ignored: RST low"
                        : b.cs ? "ignored: CS high"
                               : fmt::format("ignored: SPI mode {}", (b.cpol ? 2 : 0) + (b.cpha ? 1 : 0));
        put(std::move(entry));
        return;
    }
    if (!b.a0 && waiting_) {
        // The front entry is the waiting command itself, since it was queued when held_ was empty.
        // The value joins it there, so the pair shows as one line with the time of the opcode.
        LinkLogEntry& first = held_.front();
        first.bytes.push_back(b.value);
        first.meaning = describeCommand(first.bytes.front(), b.value);
        waiting_ = false;
        release();
        return;
    }
    if (b.a0) {
        waiting_ = false;
        release();
        entry.meaning = pos_.column > St7565::kLastColumn
                            ? fmt::format("page {}, column {} (beyond the RAM, dropped)", pos_.page, pos_.column)
                            : fmt::format("page {}, column {}", pos_.page, pos_.column);
        // The entry shows the column before this step. From 130 the counter goes to 131 and then
        // stays; a column set beyond 131 does not move either.
        if (pos_.column < St7565::kLastColumn) ++pos_.column;
        put(std::move(entry));
        return;
    }
    const St7565::Command c = St7565::decode(b.value);
    // Applied before the text is made, so the column shown includes this command.
    apply(pos_, c);
    entry.meaning = describeCommand(b.value);
    if (c.op == Op::ColumnLow || c.op == Op::ColumnHigh) entry.meaning += fmt::format(" (column {})", pos_.column);
    if (c.twoByte()) {
        // Nothing is held here: a command waiting for its value took this byte above.
        waiting_ = true;
        held_.push_back(std::move(entry));
        return;
    }
    put(std::move(entry));
}

void LinkDecoder::finish() {
    if (finished_) return;
    // What is left here came after the start of the last frame, if there was one. It queues behind
    // a command that still waits, so waiting_ is cleared only afterwards.
    for (const auto& e : lines_) takeLine(e);
    lines_.clear();
    waiting_ = false;
    release();
    finished_ = true;
}

void LinkDecoder::pending(const std::function<void(const LinkLogEntry&)>& out) const {
    // Finishing a copy shows the held entries while this decoder keeps its queues and can take
    // more input.
    LinkDecoder copy = *this;
    copy.entry_ = out;
    copy.finish();
}

LinkLogStream::LinkLogStream(std::ostream& out, SenderNamer names)
    : decoder_([&out, names = std::move(names)](const LinkLogEntry& e) {
          // The lambda holds out by reference, so it must outlive the stream. Line changes are
          // written without a sender, and an empty names function leaves it out of the other
          // entries too.
          out << formatLogEntry(e, names && e.kind != LinkLogEntry::Kind::Line ? names(e.sender) : std::string())
              << '\n';
      }) {}

std::vector<LinkLogEntry> decodeLink(const LinkRecorder& record) {
    std::vector<LinkLogEntry> out;
    LinkDecoder decoder([&out](const LinkLogEntry& e) { out.push_back(e); });
    replay(record, decoder);
    decoder.finish();
    return out;
}

std::string formatLogEntry(const LinkLogEntry& e, const std::string& from) {
    std::string s;
    if (e.kind == LinkLogEntry::Kind::Line) {
        const auto space = e.meaning.find(' ');
        s = fmt::format("{:>15}  {:<4}  {}", formatTime(e.time), e.meaning.substr(0, space),
                        space == std::string::npos ? "" : e.meaning.substr(space + 1));
    } else {
        std::string hex;
        for (uint8_t v : e.bytes) hex += fmt::format("{}0x{:02X}", hex.empty() ? "" : " ", v);
        // Nine characters hold two bytes in hex, as in 0x81 0x20.
        s = fmt::format("{:>15}  {:<4}  {:<9}  {}", formatTime(e.time),
                        e.kind == LinkLogEntry::Kind::Command ? "cmd" : "data", hex, e.meaning);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (!from.empty()) s += "  from " + from;
    return s;
}

SenderNamer senderNames(const LinkRecorder& record, const ElfImage* image) {
    // The cache is shared by copies of the returned function. Neither record nor image is owned,
    // and both must outlive those copies.
    auto cache = std::make_shared<std::vector<std::string>>();
    return [&record, image, cache](uint32_t id) -> std::string {
        const Sender* s = record.senders().find(id);
        if (!s) return "";
        // Sender ids count from 1 here: id 3 grows the cache to three entries and uses slot 2.
        if (cache->size() < id) cache->resize(id);
        std::string& text = (*cache)[id - 1];
        if (text.empty()) text = describeSender(*s, image);
        return text;
    };
}

void writeLinkLog(const LinkRecorder& record, std::ostream& out, SenderNamer names) {
    LinkLogStream log(out, std::move(names));
    replay(record, log);
    log.finish();
}

}  // namespace vboard
