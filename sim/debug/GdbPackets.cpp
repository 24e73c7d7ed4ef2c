// The packets of the GDB server: what each one asks of the target and what it replies.
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/Diagnostics.h"
#include "debug/GdbServer.h"

namespace vboard::debug {

namespace {

// Strict hex: the whole text, at least one digit, no sign, fits 32 bits.
bool parseHex(std::string_view text, uint32_t& value) {
    // Eight digits at most means the value can't overflow 32 bits. It also refuses a longer number
    // that is merely padded with zeros.
    if (text.empty() || text.size() > 8) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // test of `end` is what refuses "12g".
    return ec == std::errc() && end == text.data() + text.size();
}

// Decodes pairs of hex digits into `out`. Empty text is valid and gives no bytes; on failure `out`
// may hold the bytes decoded before the bad pair.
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
    // With "20000000,4:deadbeef" and `end` ':' the comma is at 8 and `stop` at 10, which gives the
    // address 0x20000000, the length 4 and the rest "deadbeef". `rest` points into `text`, so the
    // caller must keep that alive.
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    // An `end` of 0 means that the length runs to the end of the text. Otherwise a missing
    // terminator makes the whole range malformed.
    size_t stop = end ? text.find(end, comma) : text.size();
    if (stop == std::string_view::npos) return false;
    if (!parseHex(text.substr(0, comma), addr) || !parseHex(text.substr(comma + 1, stop - comma - 1), len))
        return false;
    if (rest) *rest = stop < text.size() ? text.substr(stop + 1) : std::string_view{};
    return true;
}

// A thread or process id as GDB sends one: hex, or -1 for all.
bool parseId(std::string_view text) {
    uint32_t v = 0;
    // parseHex takes no sign, so "-1" has to be compared as text before it.
    return text == "-1" || parseHex(text, v);
}

// A thread id, `TID` or `pPID.TID` (or `pPID`, all of its threads).
bool parseThreadId(std::string_view text) {
    if (!text.starts_with('p')) return parseId(text);
    const size_t dot = text.find('.');
    // "p1.2" has its dot at 2, so the process part is the one character "1" and the thread part is
    // "2". Without a dot everything after the 'p' is the process.
    return parseId(text.substr(1, dot == std::string_view::npos ? text.npos : dot - 1)) &&
           (dot == std::string_view::npos || parseId(text.substr(dot + 1)));
}

// `;PID` after a packet (D, vKill), or nothing.
bool parseOptionalPid(std::string_view text) { return text.empty() || (text[0] == ';' && parseId(text.substr(1))); }

// vCont's actions, `;c`, `;s`, `;Csig` or `;Ssig` (two hex digits), each with an optional
// `:thread`: the first one, the one for the only thread, or 0 when any is malformed.
char vContAction(std::string_view list) {
    // For ";s:1;c" the first pass cuts out "s:1", checks the thread and keeps 's'. The second pass
    // checks "c" but leaves `first` alone, so the result is 's'. The loop goes on after the first
    // action because a malformed later one must refuse the whole packet before anything runs. An
    // empty list gives 0 as well.
    char first = 0;
    while (!list.empty()) {
        if (list[0] != ';' || list.size() < 2) return 0;
        // find gives npos for the last action; the minimum turns that into the end of the list.
        const size_t end = std::min(list.find(';', 1), list.size());
        std::string_view action = list.substr(1, end - 1);
        list.remove_prefix(end);
        const size_t colon = action.find(':');
        if (colon != std::string_view::npos) {
            if (!parseThreadId(action.substr(colon + 1))) return 0;
            action = action.substr(0, colon);
        }
        uint32_t signal = 0;
        const bool plain = action == "c" || action == "s";
        // Three characters are the letter and its two digits. The signal is parsed only to check
        // those digits; its value goes no further.
        const bool withSignal = (action.starts_with('C') || action.starts_with('S')) && action.size() == 3 &&
                                parseHex(action.substr(1), signal);
        if (!plain && !withSignal) return 0;
        // Lower case folds 'C' into 'c' and 'S' into 's', so the caller has only continue and step
        // to tell apart.
        if (!first) first = static_cast<char>(std::tolower(action[0]));
    }
    return first;
}

// vRun's `;file;arg...`, each hex-encoded bytes (the file may be empty).
bool parseRunArguments(std::string_view text) {
    // A scratch buffer: the arguments are decoded to check them, and the result is thrown away.
    std::string bytes;
    while (!text.empty()) {
        if (text[0] != ';') return false;
        const size_t end = std::min(text.find(';', 1), text.size());
        if (!parseHexBytes(text.substr(1, end - 1), bytes)) return false;
        text.remove_prefix(end);
    }
    return true;
}

// Registers travel as their bytes in target order, lowest first. This copies the word as it lies
// in the host's memory, so on a little-endian host 0x08000100 becomes "00010008".
std::string hexWord(uint32_t v) { return Rsp::hex(std::string_view(reinterpret_cast<const char*>(&v), 4)); }

// The way back from hexWord, exactly eight digits. It builds the word from byte 3 down to byte 0,
// whatever the host's byte order: "00010008" gives 0x08000100.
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

// The monitor commands, for `monitor help` and each one's usage: names (a command may
// go by several), arguments, what it does.
struct MonitorCommand {
    // Separated by '|', with no spaces, because monitorCommand searches for a name between two
    // bars.
    const char* names;
    // Text for the help and usage lines only. The arguments themselves are checked in runMonitor
    // and the functions it calls, so a change here needs one there too.
    const char* args;
    const char* what;
};
constexpr MonitorCommand kMonitor[] = {
    {"reset", "[halt|run]", "power-on reset of the whole board (default: halt)"},
    {"halt", "", "halt the core and show where (it is halted while GDB talks to it)"},
    {"resume", "[ADDR]", "the core runs on (from ADDR); the next GDB command halts it"},
    {"reg", "[NAME [VALUE]]", "every register, one, or one set to VALUE"},
    {"mdw|mdh|mdb", "ADDR [COUNT]", "COUNT words, halfwords or bytes from ADDR (default 1)"},
    {"mww|mwh|mwb", "ADDR VALUE [COUNT]", "VALUE written to COUNT words, halfwords or bytes at ADDR"},
    {"time", "", "device time and core cycles"},
    {"screen", "", "what the glass shows"},
    {"link", "[N]", "the last N lines of the link log (default 20)"},
    {"fault", "NAME", "inject a fault from now on ('fault help' lists them)"},
    {"fault-info", "", "the last fault the core took"},
    {"semihosting", "enable|disable", "BKPT 0xAB as a semihosting call, or as a breakpoint"},
    {"speed", "[realtime|max]", "continues paced to the wall clock, or as fast as the host allows; alone: which"},
    {"help", "", "this list"},
};

// Puts bars around both the list and the name so that only a whole name matches: "mdw" is found in
// "|mdw|mdh|mdb|", while "md" is not. Returns null for an unknown name.
const MonitorCommand* monitorCommand(const std::string& name) {
    for (const MonitorCommand& c : kMonitor)
        if (("|" + std::string(c.names) + "|").find("|" + name + "|") != std::string::npos) return &c;
    return nullptr;
}

// One line serves both the list in monitorHelp and the usage text in monitor. Names and arguments
// are padded to 32 columns so that the descriptions line up.
std::string monitorLine(const MonitorCommand& c) {
    return fmt::format("{:<32} {}", fmt::format("{} {}", c.names, c.args), c.what);
}

std::string monitorHelp() {
    std::string out = "monitor commands:\n";
    for (const MonitorCommand& c : kMonitor) out += "  " + monitorLine(c) + "\n";
    return out;
}

// The registers by GDB number, with the width OpenOCD shows for each.
struct RegisterName {
    const char* name;
    // Used for display by registersText. On the wire every register is a full 32-bit word,
    // whatever this says.
    int bits;
};
// The position in this table is the register's GDB number. The target's register calls, the
// `regnum` in targetXml and the `g` and `G` packets all count by it, so the order must not change
// on its own.
constexpr RegisterName kRegisters[kRegCount] = {
    {"r0", 32},   {"r1", 32},  {"r2", 32},      {"r3", 32},     {"r4", 32},       {"r5", 32},
    {"r6", 32},   {"r7", 32},  {"r8", 32},      {"r9", 32},     {"r10", 32},      {"r11", 32},
    {"r12", 32},  {"sp", 32},  {"lr", 32},      {"pc", 32},     {"xpsr", 32},     {"msp", 32},
    {"psp", 32},  {"primask", 1}, {"basepri", 8}, {"faultmask", 1}, {"control", 2},
};

// A number as OpenOCD takes one: 0x... in hex, or decimal.
bool parseNumber(std::string_view text, uint32_t& value) {
    int base = 10;
    // More than two characters are needed for the prefix to count. A bare "0x" is therefore read
    // as decimal, stops at the 'x' and is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // A decimal number above 4294967295 is refused through `ec`, and trailing characters through
    // `end`.
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The name OpenOCD gives an exception in its halt message.
std::string exceptionName(uint32_t n) {
    static const char* const names[16] = {"",       "Reset",        "NMI",      "HardFault", "MemManage", "BusFault",
                                          "UsageFault", "RESERVED", "RESERVED", "RESERVED",  "RESERVED",  "SVCall",
                                          "DebugMonitor", "RESERVED", "PendSV", "SysTick"};
    // The first 16 numbers are the core's own exceptions, so 3 is HardFault. Interrupts count from
    // 0 after them: 20 is External Interrupt(4).
    return n < 16 ? names[n] : fmt::format("External Interrupt({})", n - 16);
}

// CRC-32 (IEEE 802.3 polynomial) most significant bit first, from 0xFFFFFFFF, no final
// inversion: the checksum a client compares its sections with (qCRC). `crc` carries it
// on from one piece to the next.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0xFFFFFFFFU) {
    for (uint8_t b : bytes) {
        // The most significant bit goes first, so each byte enters at the top of the register. The
        // loop then shifts it out bit by bit, applying the polynomial whenever a 1 leaves.
        crc ^= static_cast<uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i) crc = crc & 0x80000000U ? crc << 1 ^ 0x04C11DB7U : crc << 1;
    }
    return crc;
}

}  // namespace

// Carries out one packet. The caller has already halted a running target, so the target may be
// used freely here. Most cases fill `reply` and fall out of the switch to the send at the end.
// Those that return early have sent their reply themselves, owe none, or leave it to the stop that
// ends the run they started.
void GdbServer::handle(const std::string& p) {
    // Must come first: the code below takes p[0] and the text after it, and substr(1) throws on an
    // empty string.
    if (p.empty()) {
        rsp_->send("");
        return;
    }
    if (p == "QStartNoAckMode") {
        // The OK goes out before the switch, since this exchange still follows the acknowledging
        // form of the protocol.
        rsp_->send("OK");
        rsp_->setNoAck(true);
        return;
    }
    // Left empty, this tells the client that the packet is not supported. A case that breaks
    // without setting it relies on that.
    std::string reply;
    const std::string_view args = std::string_view(p).substr(1);
    switch (p[0]) {
        case '?': {
            if (!args.empty()) break;  // a packet of another kind
            // Only the client that saw a watchpoint hit steps over it: a new one sees a
            // plain stop.
            StopEvent stop = lastStop_;
            // As a plain halt the stop carries no watch address, and sendStop then clears
            // watchStepDone_. The new client's first step therefore really runs the core.
            if (stop.kind == StopEvent::Kind::Watchpoint) stop.kind = StopEvent::Kind::Halted;
            sendStop(stop);
            return;
        }
        case 'g':
            if (!args.empty()) {
                reply = kMalformed;
                break;
            }
            for (int r = 0; r < kRegCount; ++r) {
                const auto v = target_.readRegister(r);
                // Eight x's are the protocol's mark for a register whose value is unavailable.
                // They keep the later registers at their places in the block.
                reply += v ? hexWord(*v) : "xxxxxxxx";
            }
            break;
        case 'G':
            // The block must hold all registers, eight digits each, because a field is found by
            // its position alone.
            if (args.size() != static_cast<size_t>(kRegCount) * 8) {
                reply = kMalformed;
                break;
            }
            reply = "OK";
            // With changed registers the next step has to execute for real, so the step that
            // resume would answer without running is given up. The same goes for `P`, an address
            // on `s` or `c`, and `monitor reg`.
            watchStepDone_ = false;
            for (int r = 0; r < kRegCount; ++r) {
                uint32_t v = 0;
                const std::string_view field = args.substr(static_cast<size_t>(r) * 8, 8);
                // The counterpart of what `g` sends for an unavailable register: the register
                // stays as it is.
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
            // The register number is hex, so "pf" asks for number 15, the PC.
            if (!parseHex(args, n)) {
                reply = kMalformed;
                break;
            }
            const auto v = target_.readRegister(static_cast<int>(n));
            reply = v ? hexWord(*v) : kNoAccess;
            break;
        }
        case 'P': {
            // "Pf=00010008" sets register 15 to 0x08000100: the number is plain hex, the value is
            // in target byte order.
            const size_t eq = args.find('=');
            uint32_t n = 0, v = 0;
            if (eq == std::string_view::npos || !parseHex(args.substr(0, eq), n) || !parseWord(args.substr(eq + 1), v))
                reply = kMalformed;
            else
                reply = target_.writeRegister(static_cast<int>(n), v) ? "OK" : kNoAccess;
            watchStepDone_ = false;
            break;
        }
        case 'm': reply = readMemory(std::string(args)); break;
        case 'M': reply = writeMemory(std::string(args), false); break;
        case 'X': reply = writeMemory(std::string(args), true); break;
        case 'Z':
        // Gets the whole packet, because breakpoint needs the letter to tell inserting from
        // removing.
        case 'z': reply = breakpoint(p); break;
        case 's':
        case 'c':
            if (args.size()) {
                uint32_t at = 0;
                if (!parseHex(args, at)) {
                    rsp_->send(kMalformed);
                    return;
                }
                // The PC is set and the shortcut cleared before resume, which looks at
                // watchStepDone_ first and might otherwise answer without moving the core.
                target_.writeRegister(kPc, at);
                watchStepDone_ = false;
            }
            // No reply yet: the client gets one from sendStop, either at once or when the run
            // ends.
            resume(p[0] == 's');
            return;
        case 'D':
            if (!parseOptionalPid(args)) {
                rsp_->send(kMalformed);
                return;
            }
            // Breakpoints go while the core is still halted. Left in place, they would stop the
            // board with no debugger there to continue it.
            target_.clearBreakpoints();
            target_.attach(false);
            // Sent before dropClient, which closes the connection and frees `rsp_`.
            rsp_->send("OK");
            // dropClient leaves the board in the state it finds it in, running or halted. It is
            // started first so that it runs on after the detach.
            startRun(false);
            dropClient("detached");
            return;
        case 'k':
            // No reply: the board is reset and waits, halted, for what comes next.
            resetTarget();
            return;
        // One thread: any valid id is it.
        case 'H':
            // "Hg0" and "Hc-1" both pass. With a single thread there is nothing to select, so the
            // id is checked for its form only.
            reply = !args.empty() && (args[0] == 'g' || args[0] == 'c') && parseThreadId(args.substr(1)) ? "OK"
                                                                                                        : kMalformed;
            break;
        case 'T': reply = parseThreadId(args) ? "OK" : kMalformed; break;
        case 'q':
        case 'Q': reply = handleQuery(p); break;
        case 'v': {
            bool resumed = false;
            reply = handleV(p, resumed);
            // The run has started, or sendStop has answered. An empty reply sent now would reach
            // the client as the answer to its vCont.
            if (resumed) return;
            break;
        }
        default: break;  // unknown: the empty reply
    }
    rsp_->send(reply);
}

std::string GdbServer::handleQuery(const std::string& p) {
    // Each feature named here needs its other half: the two qXfer documents below, swbreak and
    // hwbreak in sendStop, and vCont in handleV. PacketSize is in hex, so 4096 bytes are announced
    // as 1000.
    if (p.starts_with("qSupported"))
        return fmt::format(
            "PacketSize={:x};qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;vContSupported+;"
            "QStartNoAckMode+",
            settings_.packetSize);
    if (p.starts_with("qXfer:features:read:")) {
        // What follows the 20 characters of the prefix is the document's name and the range, as in
        // "target.xml:0,ffb".
        const std::string rest = p.substr(20);
        const size_t colon = rest.find(':');
        if (colon == std::string::npos) return kMalformed;
        if (rest.substr(0, colon) != "target.xml") return "E00";
        return xfer(targetXml(), rest.substr(colon + 1));
    }
    // The two colons enclose an empty name: there is only one memory map.
    if (p.starts_with("qXfer:memory-map:read::")) return xfer(memoryMapXml(), p.substr(23));
    if (p.starts_with("qCRC:")) {
        uint32_t addr = 0, len = 0;
        if (!parseRange(std::string_view(p).substr(5), addr, len, 0)) return kMalformed;
        // Summed in 64 bits, because in 32 the end would wrap round and look small. 0xFFFFF000
        // with length 0x1000 ends exactly at 2^32 and passes; one byte more is refused. The
        // address in the loop below therefore can't wrap either.
        if (uint64_t{addr} + len > uint64_t{1} << 32) return kNoAccess;  // past the top: nothing there
        // In pieces: the length is the client's, up to 4 GB, and need not be memory at all.
        uint32_t crc = 0xFFFFFFFFU;
        std::vector<uint8_t> piece;
        for (uint32_t done = 0; done < len;) {
            // 5000 bytes are read as 4096 and then 904, with `crc` carried across. A length of 0
            // skips the loop and gives "Cffffffff".
            piece.resize(std::min<uint32_t>(len - done, 4096));
            if (!target_.readMemory(addr + done, piece)) return kNoAccess;
            crc = crc32(piece, crc);
            done += static_cast<uint32_t>(piece.size());
        }
        return fmt::format("C{:08x}", crc);
    }
    // 1 means that the server was attached to something already there, so GDB detaches when it
    // quits rather than killing it.
    if (p == "qAttached") return "1";
    if (p == "qC") return "QC1";
    // The list of threads comes in two steps: "m1" names thread 1, the only one, and "l" says that
    // there are no more.
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    // Tells the client that no symbol needs looking up.
    if (p == "qSymbol::") return "OK";
    if (p.starts_with("qRcmd,")) {
        std::string command;
        if (!parseHexBytes(std::string_view(p).substr(6), command)) return kMalformed;
        const std::string out = monitor(command);
        // Console output has to precede the final reply, which ends the command for the client. A
        // command without text, such as a successful `mww`, sends only the OK.
        if (!out.empty()) rsp_->sendConsole(out.back() == '\n' ? out : out + "\n");
        // The prefix "error: " is how a command reports that the target failed it. registersText
        // and memoryText use it, and a new command must do the same to get an error reply.
        return out.starts_with("error: ") ? kRefused : "OK";
    }
    return "";
}

std::string GdbServer::xfer(const std::string& document, const std::string& range) {
    uint32_t offset = 0, length = 0;
    if (!parseRange(range, offset, length, 0)) return kMalformed;
    // At or past the end there is nothing more to send. This also keeps substr from throwing on an
    // offset beyond the document.
    if (offset >= document.size()) return "l";
    // Escapes may double a byte: leave room for them within the packet size.
    const size_t room = std::min<size_t>(length, settings_.packetSize / 2 - 8);
    const std::string part = document.substr(offset, room);
    return (offset + part.size() >= document.size() ? "l" : "m") + part;
}

// Answers the `v` packets. `resumed` is set only for a vCont that was carried out; its reply comes
// from sendStop, and the caller must not send the returned text.
std::string GdbServer::handleV(const std::string& p, bool& resumed) {
    if (p == "vCont?") return "vCont;c;C;s;S";
    if (p.starts_with("vCont;")) {
        // The five characters dropped are "vCont", so the list keeps the leading ';' that
        // vContAction expects before each action.
        const char action = vContAction(std::string_view(p).substr(5));
        if (!action) return kMalformed;
        resumed = true;
        resume(action == 's');  // C/S: the signal is not delivered
        return "";
    }
    if (p.starts_with("vFlashErase:")) {
        uint32_t addr = 0, len = 0;
        if (!parseRange(std::string_view(p).substr(12), addr, len, 0)) return kMalformed;
        return target_.flashErase(addr, len) ? "OK" : kRefused;
    }
    if (p.starts_with("vFlashWrite:")) {
        // Only the first colon after the address separates. The data is binary and may contain
        // colons, or zero bytes, of its own.
        const size_t colon = p.find(':', 12);
        uint32_t addr = 0;
        if (colon == std::string::npos || !parseHex(std::string_view(p).substr(12, colon - 12), addr)) return kMalformed;
        const std::string_view data = std::string_view(p).substr(colon + 1);
        return target_.flashWrite(addr, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}) ? "OK"
                                                                                                       : kRefused;
    }
    if (p == "vFlashDone") {
        const bool ok = target_.flashDone();
        // The old stop is forgotten whether or not the flash was accepted, so a later `?` no
        // longer reports a breakpoint or watchpoint from before the download.
        lastStop_ = StopEvent{};
        watchStepDone_ = false;
        return ok ? "OK" : kRefused;
    }
    if (p == "vRun" || p.starts_with("vRun;")) {
        // The file and arguments are checked for form and then ignored: what runs is the program
        // in the board's memory. For a bare "vRun" the list is empty and valid.
        if (!parseRunArguments(std::string_view(p).substr(4))) return kMalformed;
        resetTarget();
        // The reset board waits, halted, which the client is told as a stop with signal 5,
        // SIGTRAP.
        return "S05";
    }
    if (p == "vKill" || p.starts_with("vKill;")) {
        if (!parseOptionalPid(std::string_view(p).substr(5))) return kMalformed;
        resetTarget();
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
    // `X` carries the bytes themselves, `M` two hex digits for each. Both must then come to
    // exactly the announced length, or nothing is written.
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
    // The kind may be followed by a semicolon and further fields. They are cut off, so "2;X3" is
    // kind 2.
    if (const size_t semi = kindText.find(';'); semi != std::string_view::npos) kindText = kindText.substr(0, semi);
    uint32_t addr = 0, kind = 0;
    if (!parseHex(rest.substr(0, comma), addr) || !parseHex(kindText, kind)) return kMalformed;
    const bool add = p[0] == 'Z';
    // Types 0 and 1 are software and hardware breakpoints; 2, 3 and 4 watch writes, reads and
    // both. For a watchpoint the kind is its length in bytes.
    const bool watch = p[1] >= '2';
    // An empty range, or one past the top of the address space, watches nothing.
    if (watch && (kind == 0 || uint64_t{addr} + kind > uint64_t{1} << 32)) return kMalformed;
    const BreakKind bk = p[1] == '0' ? BreakKind::Software : BreakKind::Hardware;
    const WatchKind wk = p[1] == '2' ? WatchKind::Write : p[1] == '3' ? WatchKind::Read : WatchKind::Access;
    if (!add) {
        const bool removed = watch ? target_.removeWatchpoint(wk, addr, kind) : target_.removeBreakpoint(bk, addr);
        return removed ? "OK" : kRefused;
    }
    switch (watch ? target_.addWatchpoint(wk, addr, kind) : target_.addBreakpoint(bk, addr)) {
        case Insertion::Done: return "OK";
        // GDB prints the text after the second '.' for a breakpoint, and its "You may have
        // requested too many hardware breakpoints/watchpoints" for a watchpoint.
        case Insertion::NoComparator:
            // The form "E." followed by text lets the client show the reason, where a number would
            // say only that it failed.
            return fmt::format("E.{0}.no {1} comparator left: all of the chip's are in use (vboard "
                               "--gdb-unlimited-breakpoints lifts the limit)",
                               watch ? "DWT" : "FPB", watch ? "watchpoint" : "hardware breakpoint");
        case Insertion::Refused: break;
    }
    return kRefused;
}

std::string GdbServer::monitor(const std::string& line) {
    std::istringstream in(line);
    // Splits at white space, with no quoting. A line of nothing but blanks gives no words and gets
    // the help.
    std::vector<std::string> words{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    if (words.empty()) return monitorHelp();
    const MonitorCommand* command = monitorCommand(words[0]);
    // The word is whatever bytes the client sent, so it goes through printable before it is
    // echoed.
    if (!command) return "unknown monitor command '" + printable(words[0]) + "'; 'monitor help' lists them";
    const std::optional<std::string> out = runMonitor(words[0], {words.begin() + 1, words.end()});
    return out ? *out : "usage: monitor " + monitorLine(*command);
}

// A command's text; nullopt when its arguments are not what it takes.
std::optional<std::string> GdbServer::runMonitor(const std::string& cmd, const std::vector<std::string>& args) {
    const auto joined = [&args] {
        std::string all;
        for (const std::string& a : args) all += (all.empty() ? "" : " ") + a;
        return all;
    };
    // The only command that gets its arguments as one line, joined again with single spaces.
    // Without any it asks for the list of faults.
    if (cmd == "fault") return target_.injectFault(args.empty() ? "help" : joined());
    if (cmd == "reg") return registersText(args);
    // The second letter chooses reading or writing, the third the size: "mwh" writes halfwords, so
    // size 2.
    if (cmd.size() == 3 && (cmd.starts_with("md") || cmd.starts_with("mw")))
        return memoryText(cmd[1] == 'w', cmd[2] == 'w' ? 4 : cmd[2] == 'h' ? 2 : 1, args);
    if (cmd == "resume") {
        uint32_t at = 0;
        if (args.size() > 1 || (args.size() == 1 && !parseNumber(args[0], at))) return std::nullopt;
        if (!args.empty()) target_.writeRegister(kPc, at);
        // startRun rather than resume, because the client isn't waiting for a stop: this text and
        // the OK after it are its answer. replyPending_ stays clear, and the end of the run is
        // recorded without being sent.
        startRun(false);
        return "running; the next GDB command halts it (then `maintenance flush register-cache`)";
    }
    if (cmd == "reset") {
        if (args.size() > 1 || (args.size() == 1 && args[0] != "halt" && args[0] != "run")) return std::nullopt;
        // Comes after the check of the arguments, so a mistyped word gives the usage and leaves
        // the board as it was.
        resetTarget();
        if (!args.empty() && args[0] == "run") {
            startRun(false);
            return "board reset; running (the next command halts it)";
        }
        return "board reset; halted before the first instruction "
               "(`maintenance flush register-cache` for GDB to read the registers again)";
    }
    if (cmd == "link") {
        uint32_t n = 20;
        if (args.size() > 1 || (args.size() == 1 && !parseNumber(args[0], n))) return std::nullopt;
        return target_.linkText(n);
    }
    if (cmd == "semihosting") {
        if (args.size() != 1 || (args[0] != "enable" && args[0] != "disable")) return std::nullopt;
        return target_.setSemihosting(args[0] == "enable");
    }
    if (cmd == "speed") {
        if (args.size() > 1 || (args.size() == 1 && args[0] != "realtime" && args[0] != "max")) return std::nullopt;
        return args.empty() ? target_.speedText() : target_.setSpeed(args[0]);
    }
    // The rest take no arguments.
    if (!args.empty()) return std::nullopt;
    if (cmd == "halt") return haltedText();
    if (cmd == "time") return target_.timeText();
    if (cmd == "screen") return target_.screenText();
    if (cmd == "fault-info") return target_.faultInfo();
    return monitorHelp();  // help
}

// Where the core is, as OpenOCD says it when it halts.
std::string GdbServer::haltedText() {
    const auto reg = [this](int n) { return target_.readRegister(n).value_or(0); };
    // The low nine bits of xPSR are the number of the active exception. 0 is Thread mode, 3 the
    // HardFault handler.
    const uint32_t xpsr = reg(kXpsr), exception = xpsr & 0x1FF;
    // Any kind not listed, a plain halt among them, reads as a debug request.
    const char* why = lastStop_.kind == StopEvent::Kind::Breakpoint   ? "breakpoint"
                      : lastStop_.kind == StopEvent::Kind::Watchpoint ? "watchpoint"
                      : lastStop_.kind == StopEvent::Kind::Step       ? "single-step"
                      : lastStop_.kind == StopEvent::Kind::Exited     ? "program-exit"
                                                                      : "debug-request";
    // Bit 1 of CONTROL selects the process stack, but only in Thread mode; a handler runs on the
    // main stack.
    const bool psp = exception == 0 && (reg(kControl) & 2);
    return fmt::format("target halted due to {}, current mode: {}\nxPSR: {:#010x} pc: {:#010x} {}sp: {:#010x}", why,
                       exception == 0 ? std::string("Thread ") : "Handler " + exceptionName(exception), xpsr, reg(kPc),
                       psp ? 'p' : 'm', reg(kSp));
}

// `reg`: all of them, one by name (or GDB number), or one set, as OpenOCD prints them.
std::optional<std::string> GdbServer::registersText(const std::vector<std::string>& args) {
    const auto line = [this](int n) {
        const RegisterName& r = kRegisters[n];
        const auto v = target_.readRegister(n);
        // Bits rounded up to whole bytes, two digits for each: 32 bits give 8 digits, while 8 bits
        // and 1 bit both give 2, so PRIMASK shows as 0x01.
        const int digits = (r.bits + 7) / 8 * 2;
        return fmt::format("{} (/{}): {}", r.name, r.bits, v ? fmt::format("0x{:0{}x}", *v, digits) : "unavailable");
    };
    if (args.empty()) {
        std::string out = "===== arm v7m registers\n";
        for (int n = 0; n < kRegCount; ++n) out += fmt::format("({}) {}\n", n, line(n));
        return out;
    }
    if (args.size() > 2) return std::nullopt;
    int n = 0;
    uint32_t number = 0;
    // Only the typed name is lowered, as the table is in lower case: "PC" finds "pc". Both ends
    // are given to std::equal so that lengths count, and "r1" doesn't match "r10".
    while (n < kRegCount && !std::equal(args[0].begin(), args[0].end(), kRegisters[n].name,
                                        kRegisters[n].name + std::strlen(kRegisters[n].name),
                                        [](char a, char b) { return std::tolower(a) == b; }))
        ++n;
    // A number is tried only when no name matched; "15" and "0xf" are both the PC.
    if (n == kRegCount && parseNumber(args[0], number) && number < kRegCount) n = static_cast<int>(number);
    if (n == kRegCount) return "no register '" + printable(args[0]) + "'; `monitor reg` lists them";
    if (args.size() == 2) {
        uint32_t value = 0;
        if (!parseNumber(args[1], value)) return std::nullopt;
        if (!target_.writeRegister(n, value)) return "error: " + std::string(kRegisters[n].name) + " cannot be written";
        watchStepDone_ = false;
    }
    // After a write this reads the register again, so the line shows what the target now holds
    // rather than what was asked for.
    return line(n);
}

// `mdw`/`mdh`/`mdb` ADDR [COUNT] and `mww`/`mwh`/`mwb` ADDR VALUE [COUNT], little-endian;
// a display in OpenOCD's lines of 32 bytes.
std::optional<std::string> GdbServer::memoryText(bool write, unsigned size, const std::vector<std::string>& args) {
    // Bounds the buffer below: 65536 words are 256 KiB.
    constexpr uint32_t kMaxCount = 0x10000;
    const size_t need = write ? 2 : 1;
    uint32_t addr = 0, value = 0, count = 1;
    // A value too wide for its unit is refused rather than cut: `mwb` takes 0xff but not 0x100.
    // The test for `size < 4` comes first because shifting a 32-bit value by 32 is undefined.
    if (args.size() < need || args.size() > need + 1 || !parseNumber(args[0], addr) ||
        (write && !parseNumber(args[1], value)) || (args.size() > need && !parseNumber(args[need], count)) ||
        count == 0 || count > kMaxCount || (size < 4 && value >> (8 * size)))
        return std::nullopt;
    std::vector<uint8_t> bytes(size_t{count} * size);
    if (write) {
        // Lays out the low byte first and starts again with each unit: 0x1234 written to two
        // halfwords gives 34 12 34 12.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (i % size)));
        if (!target_.writeMemory(addr, bytes))
            return fmt::format("error: {} bytes at {:#010x} cannot be written (flash changes only through `load`)",
                               bytes.size(), addr);
        // Success is silent: with no text, handleQuery sends just the OK.
        return "";
    }
    if (!target_.readMemory(addr, bytes)) return fmt::format("error: no memory at {:#010x}, {} bytes", addr, bytes.size());
    std::string out;
    // 8 words, 16 halfwords or 32 bytes to a line. The ninth word from 0x20000000 thus opens a
    // line at 0x20000020.
    const uint32_t perLine = 32 / size;
    for (uint32_t i = 0; i < count; ++i) {
        if (i % perLine == 0) out += fmt::format("{:#010x}: ", addr + i * size);
        uint32_t v = 0;
        for (unsigned b = 0; b < size; ++b) v |= uint32_t{bytes[size_t{i} * size + b]} << (8 * b);
        out += fmt::format("{:0{}x} ", v, 2 * size);
        // The last unit ends its line even when that isn't full.
        if (i % perLine == perLine - 1 || i == count - 1) out += "\n";
    }
    return out;
}

// Describes the registers to GDB in the order of their numbers. Features are opened and closed in
// passing, at kMsp and kPrimask, so the registers of one feature must stay next to each other in
// kRegisters.
std::string GdbServer::targetXml() const {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
        "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int n = 0; n < kRegCount; ++n) {
        if (n == kMsp) xml += "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n";
        if (n == kPrimask) xml += "</feature>\n<feature name=\"org.vboard.m-profile.special\">\n";
        const char* type = n == kSp || n == kMsp || n == kPsp ? "data_ptr" : n == kPc ? "code_ptr" : "uint32";
        // Every register is declared 32 bits wide, even PRIMASK with its one bit, because `g` and
        // `p` send eight digits for each. A narrower size here would make GDB misread the block.
        xml += fmt::format("<reg name=\"{}\" bitsize=\"32\" regnum=\"{}\" type=\"{}\"{}/>\n", kRegisters[n].name, n, type,
                           n >= kMsp ? " group=\"system\"" : "");
    }
    xml += "</feature>\n</target>\n";
    return xml;
}

std::string GdbServer::memoryMapXml() const {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    // The map decides how GDB loads a program: it sends the vFlash packets for regions marked as
    // flash and plain memory writes for RAM. The block size is the unit it rounds its erases to.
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
