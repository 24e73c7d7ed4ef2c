// The packets of the GDB server: what each one asks of the target and what it replies.
#include <fmt/core.h>

#include <charconv>
#include <sstream>
#include <vector>

#include "debug/GdbServer.h"

namespace vboard::debug {

namespace {

// Strict hex: the whole text, at least one digit, no sign, fits 32 bits.
bool parseHex(std::string_view text, uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parseHexBytes(std::string_view text, std::string& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint32_t b = 0;
        if (!parseHex(text.substr(i, 2), b)) return false;
        out += static_cast<char>(b);
    }
    return true;
}

// "ADDR,LEN" followed by `end` (or the end of the text); `rest` is what follows `end`.
bool parseRange(std::string_view text, uint32_t& addr, uint32_t& len, char end, std::string_view* rest = nullptr) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    size_t stop = end ? text.find(end, comma) : text.size();
    if (stop == std::string_view::npos) return false;
    if (!parseHex(text.substr(0, comma), addr) || !parseHex(text.substr(comma + 1, stop - comma - 1), len))
        return false;
    if (rest) *rest = stop < text.size() ? text.substr(stop + 1) : std::string_view{};
    return true;
}

std::string hexWord(uint32_t v) { return Rsp::hex(std::string_view(reinterpret_cast<const char*>(&v), 4)); }

bool parseWord(std::string_view text, uint32_t& v) {
    std::string bytes;
    if (text.size() != 8 || !parseHexBytes(text, bytes)) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
    return true;
}

// Error replies: E01 malformed, E02 (the connection's) packet too long, E03 no such
// memory or register, E04 the target refused.
constexpr const char* kMalformed = "E01";
constexpr const char* kNoAccess = "E03";
constexpr const char* kRefused = "E04";

const char* kHelp =
    "monitor commands:\n"
    "  reset [halt|run]     power-on reset of the whole board (default: halt)\n"
    "  time                 device time and core cycles\n"
    "  screen               what the glass shows\n"
    "  link [N]             the last N lines of the link log (default 20)\n"
    "  fault NAME           inject a fault from now on ('fault help' lists them)\n"
    "  fault-info           the last fault the core took\n"
    "  semihosting enable|disable\n"
    "  speed [realtime|max] pace continues to the wall clock, or run them as fast as the host allows\n"
    "  help                 this list\n";

// CRC-32 (IEEE 802.3 polynomial) most significant bit first, from 0xFFFFFFFF, no final
// inversion: the checksum a client compares its sections with (qCRC). `crc` carries it
// on from one piece to the next.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0xFFFFFFFFU) {
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i) crc = crc & 0x80000000U ? crc << 1 ^ 0x04C11DB7U : crc << 1;
    }
    return crc;
}

}  // namespace

void GdbServer::handle(const std::string& p) {
    if (p.empty()) {
        rsp_->send("");
        return;
    }
    if (p == "QStartNoAckMode") {
        rsp_->send("OK");
        rsp_->setNoAck(true);
        return;
    }
    std::string reply;
    const std::string_view args = std::string_view(p).substr(1);
    switch (p[0]) {
        case '?': sendStop(lastStop_); return;
        case 'g':
            for (int r = 0; r < kRegCount; ++r) {
                const auto v = target_.readRegister(r);
                reply += v ? hexWord(*v) : "xxxxxxxx";
            }
            break;
        case 'G':
            if (args.size() != static_cast<size_t>(kRegCount) * 8) {
                reply = kMalformed;
                break;
            }
            reply = "OK";
            for (int r = 0; r < kRegCount; ++r) {
                uint32_t v = 0;
                const std::string_view field = args.substr(static_cast<size_t>(r) * 8, 8);
                if (field == "xxxxxxxx") continue;
                if (!parseWord(field, v)) {
                    reply = kMalformed;
                    break;
                }
                target_.writeRegister(r, v);
            }
            break;
        case 'p': {
            uint32_t n = 0;
            if (!parseHex(args, n)) {
                reply = kMalformed;
                break;
            }
            const auto v = target_.readRegister(static_cast<int>(n));
            reply = v ? hexWord(*v) : kNoAccess;
            break;
        }
        case 'P': {
            const size_t eq = args.find('=');
            uint32_t n = 0, v = 0;
            if (eq == std::string_view::npos || !parseHex(args.substr(0, eq), n) || !parseWord(args.substr(eq + 1), v))
                reply = kMalformed;
            else
                reply = target_.writeRegister(static_cast<int>(n), v) ? "OK" : kNoAccess;
            break;
        }
        case 'm': reply = readMemory(std::string(args)); break;
        case 'M': reply = writeMemory(std::string(args), false); break;
        case 'X': reply = writeMemory(std::string(args), true); break;
        case 'Z':
        case 'z': reply = breakpoint(p); break;
        case 's':
        case 'c':
            if (args.size()) {
                uint32_t at = 0;
                if (!parseHex(args, at)) {
                    rsp_->send(kMalformed);
                    return;
                }
                target_.writeRegister(kPc, at);
            }
            replyPending_ = true;
            startRun(p[0] == 's');
            return;
        case 'D':
            target_.clearBreakpoints();
            target_.attach(false);
            rsp_->send("OK");
            startRun(false);
            dropClient("detached");
            return;
        case 'k':
            // No reply: the board is reset and waits, halted, for what comes next.
            target_.clearBreakpoints();
            target_.reset();
            lastStop_ = StopEvent{};
            return;
        case 'H': reply = "OK"; break;
        case 'T': reply = "OK"; break;
        case 'q':
        case 'Q': reply = handleQuery(p); break;
        case 'v': {
            bool resumed = false;
            reply = handleV(p, resumed);
            if (resumed) return;
            break;
        }
        default: break;  // unknown: the empty reply
    }
    rsp_->send(reply);
}

std::string GdbServer::handleQuery(const std::string& p) {
    if (p.starts_with("qSupported"))
        return fmt::format(
            "PacketSize={:x};qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;vContSupported+;"
            "QStartNoAckMode+",
            settings_.packetSize);
    if (p.starts_with("qXfer:features:read:")) {
        const std::string rest = p.substr(20);
        const size_t colon = rest.find(':');
        if (colon == std::string::npos) return kMalformed;
        if (rest.substr(0, colon) != "target.xml") return "E00";
        return xfer(targetXml(), rest.substr(colon + 1));
    }
    if (p.starts_with("qXfer:memory-map:read::")) return xfer(memoryMapXml(), p.substr(23));
    if (p.starts_with("qCRC:")) {
        uint32_t addr = 0, len = 0;
        if (!parseRange(std::string_view(p).substr(5), addr, len, 0)) return kMalformed;
        if (uint64_t{addr} + len > uint64_t{1} << 32) return kNoAccess;  // past the top: nothing there
        // In pieces: the length is the client's, up to 4 GB, and need not be memory at all.
        uint32_t crc = 0xFFFFFFFFU;
        std::vector<uint8_t> piece;
        for (uint32_t done = 0; done < len;) {
            piece.resize(std::min<uint32_t>(len - done, 4096));
            if (!target_.readMemory(addr + done, piece)) return kNoAccess;
            crc = crc32(piece, crc);
            done += static_cast<uint32_t>(piece.size());
        }
        return fmt::format("C{:08x}", crc);
    }
    if (p == "qAttached") return "1";
    if (p == "qC") return "QC1";
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (p == "qSymbol::") return "OK";
    if (p.starts_with("qRcmd,")) {
        std::string command;
        if (!parseHexBytes(std::string_view(p).substr(6), command)) return kMalformed;
        const std::string out = monitor(command);
        if (!out.empty()) rsp_->sendConsole(out.back() == '\n' ? out : out + "\n");
        return out.starts_with("error: ") ? kRefused : "OK";
    }
    return "";
}

std::string GdbServer::xfer(const std::string& document, const std::string& range) {
    uint32_t offset = 0, length = 0;
    if (!parseRange(range, offset, length, 0)) return kMalformed;
    if (offset >= document.size()) return "l";
    // Escapes may double a byte: leave room for them within the packet size.
    const size_t room = std::min<size_t>(length, settings_.packetSize / 2 - 8);
    const std::string part = document.substr(offset, room);
    return (offset + part.size() >= document.size() ? "l" : "m") + part;
}

std::string GdbServer::handleV(const std::string& p, bool& resumed) {
    if (p == "vCont?") return "vCont;c;C;s;S";
    if (p.starts_with("vCont;")) {
        // One thread: the first action is the one that applies to it.
        const char action = p.size() > 6 ? p[6] : 0;
        if (action != 'c' && action != 's' && action != 'C' && action != 'S') return kMalformed;
        replyPending_ = true;
        resumed = true;
        startRun(action == 's' || action == 'S');  // C/S: the signal is not delivered
        return "";
    }
    if (p.starts_with("vFlashErase:")) {
        uint32_t addr = 0, len = 0;
        if (!parseRange(std::string_view(p).substr(12), addr, len, 0)) return kMalformed;
        return target_.flashErase(addr, len) ? "OK" : kRefused;
    }
    if (p.starts_with("vFlashWrite:")) {
        const size_t colon = p.find(':', 12);
        uint32_t addr = 0;
        if (colon == std::string::npos || !parseHex(std::string_view(p).substr(12, colon - 12), addr)) return kMalformed;
        const std::string_view data = std::string_view(p).substr(colon + 1);
        return target_.flashWrite(addr, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}) ? "OK"
                                                                                                       : kRefused;
    }
    if (p == "vFlashDone") {
        const bool ok = target_.flashDone();
        lastStop_ = StopEvent{};
        return ok ? "OK" : kRefused;
    }
    if (p.starts_with("vRun")) {
        target_.clearBreakpoints();
        target_.reset();
        lastStop_ = StopEvent{};
        return "S05";
    }
    if (p.starts_with("vKill")) {
        target_.clearBreakpoints();
        target_.reset();
        lastStop_ = StopEvent{};
        return "OK";
    }
    return "";  // vMustReplyEmpty and the rest
}

std::string GdbServer::readMemory(const std::string& args) {
    uint32_t addr = 0, len = 0;
    if (!parseRange(args, addr, len, 0)) return kMalformed;
    // A shorter read than asked is a valid reply; keep within one packet.
    len = std::min<uint32_t>(len, static_cast<uint32_t>(settings_.packetSize / 2 - 4));
    std::string bytes(len, '\0');
    if (!target_.readMemory(addr, {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()})) return kNoAccess;
    return Rsp::hex(bytes);
}

std::string GdbServer::writeMemory(const std::string& args, bool binary) {
    uint32_t addr = 0, len = 0;
    std::string_view rest;
    if (!parseRange(args, addr, len, ':', &rest)) return kMalformed;
    std::string bytes;
    if (binary)
        bytes = std::string(rest);
    else if (!parseHexBytes(rest, bytes))
        return kMalformed;
    if (bytes.size() != len) return kMalformed;
    if (len == 0) return "OK";  // the client's probe for X
    return target_.writeMemory(addr, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}) ? "OK"
                                                                                                        : kNoAccess;
}

std::string GdbServer::breakpoint(const std::string& p) {
    // Ztype,addr,kind
    if (p.size() < 2 || p[1] < '0' || p[1] > '4') return "";  // a kind this server lacks
    if (p.size() < 3 || p[2] != ',') return kMalformed;
    const std::string_view rest = std::string_view(p).substr(3);
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return kMalformed;
    std::string_view kindText = rest.substr(comma + 1);
    if (const size_t semi = kindText.find(';'); semi != std::string_view::npos) kindText = kindText.substr(0, semi);
    uint32_t addr = 0, kind = 0;
    if (!parseHex(rest.substr(0, comma), addr) || !parseHex(kindText, kind)) return kMalformed;
    const bool add = p[0] == 'Z';
    bool ok = false;
    switch (p[1]) {
        case '0':
        case '1': {
            const BreakKind k = p[1] == '0' ? BreakKind::Software : BreakKind::Hardware;
            ok = add ? target_.addBreakpoint(k, addr) : target_.removeBreakpoint(k, addr);
            break;
        }
        default: {
            const WatchKind k = p[1] == '2' ? WatchKind::Write : p[1] == '3' ? WatchKind::Read : WatchKind::Access;
            if (kind == 0) return kMalformed;
            ok = add ? target_.addWatchpoint(k, addr, kind) : target_.removeWatchpoint(k, addr, kind);
            break;
        }
    }
    return ok ? "OK" : kRefused;
}

std::string GdbServer::monitor(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd;
    std::getline(in >> std::ws, arg);
    if (cmd.empty() || cmd == "help") return kHelp;
    if (cmd == "reset") {
        if (!arg.empty() && arg != "halt" && arg != "run") return "error: reset takes halt or run";
        target_.clearBreakpoints();
        target_.reset();
        lastStop_ = StopEvent{};
        if (arg == "run") {
            startRun(false);
            return "board reset; running (the next command halts it)";
        }
        return "board reset; halted before the first instruction";
    }
    if (cmd == "time") return target_.timeText();
    if (cmd == "screen") return target_.screenText();
    if (cmd == "link") {
        size_t n = 20;
        if (!arg.empty()) {
            uint32_t v = 0;
            const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
            if (ec != std::errc() || end != arg.data() + arg.size()) return "error: link takes a line count";
            n = v;
        }
        return target_.linkText(n);
    }
    if (cmd == "fault") return target_.injectFault(arg.empty() ? "help" : arg);
    if (cmd == "fault-info") return target_.faultInfo();
    if (cmd == "semihosting") {
        if (arg != "enable" && arg != "disable") return "error: semihosting enable|disable";
        return target_.setSemihosting(arg == "enable");
    }
    if (cmd == "speed") return arg.empty() ? target_.speedText() : target_.setSpeed(arg);
    return "error: unknown monitor command '" + cmd + "'; 'monitor help' lists them";
}

std::string GdbServer::targetXml() const {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
        "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int r = 0; r <= 12; ++r)
        xml += fmt::format("<reg name=\"r{}\" bitsize=\"32\" regnum=\"{}\" type=\"uint32\"/>\n", r, r);
    xml += "<reg name=\"sp\" bitsize=\"32\" regnum=\"13\" type=\"data_ptr\"/>\n"
           "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\" type=\"uint32\"/>\n"
           "<reg name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\"/>\n"
           "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\" type=\"uint32\"/>\n"
           "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n"
           "<reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\" group=\"system\"/>\n"
           "<reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\" group=\"system\"/>\n"
           "</feature>\n<feature name=\"org.vboard.m-profile.special\">\n";
    int n = kPrimask;
    for (const char* name : {"primask", "basepri", "faultmask", "control"})
        xml += fmt::format("<reg name=\"{}\" bitsize=\"32\" regnum=\"{}\" type=\"uint32\" group=\"system\"/>\n", name,
                           n++);
    xml += "</feature>\n</target>\n";
    return xml;
}

std::string GdbServer::memoryMapXml() const {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    for (const MemoryRegion& r : target_.memoryMap()) {
        if (r.type == MemoryRegion::Type::Flash)
            xml += fmt::format(
                "<memory type=\"flash\" start=\"0x{:x}\" length=\"0x{:x}\">"
                "<property name=\"blocksize\">0x{:x}</property></memory>\n",
                r.start, r.length, r.blockSize);
        else
            xml += fmt::format("<memory type=\"{}\" start=\"0x{:x}\" length=\"0x{:x}\"/>\n",
                               r.type == MemoryRegion::Type::Rom ? "rom" : "ram", r.start, r.length);
    }
    return xml + "</memory-map>\n";
}

}  // namespace vboard::debug
