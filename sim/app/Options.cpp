/*
 * Turns argv into a checked Options, and that into the board's settings. parseOptions has CLI11
 * collect values as plain strings, so that the parsers here judge them and word the refusals;
 * on/off flags land in Options directly. Its checks run in sequence because later ones read what
 * earlier ones stored: --irq needs the parsed --irq-at, --host needs --serve, and the guard needs
 * the three requested times. A bad value ends in a thrown UsageError, so parsing stops at the
 * first problem. settingsOf then copies the part of the result that the board itself takes.
 */
#include "app/Options.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/Diagnostics.h"

namespace vboard {

namespace {

// Being [[noreturn]], it can end a function such as oneOf without a return value after it. The
// text passes through printable before it is quoted, as it comes straight from the command line.
[[noreturn]] void refuse(const std::string& option, const std::string& text, const std::string& problem) {
    throw UsageError(fmt::format("{} '{}': {}", option, printable(text), problem));
}

// parseWhole and parseSize call this before text.front() or text.back(), which are undefined on an
// empty string.
void requireValue(const std::string& option, const std::string& text) {
    if (text.empty()) refuse(option, text, "empty value");
}

// The range in words: an upper end that is only the type's maximum is no limit to name.
std::string range(uint64_t lo, uint64_t hi) {
    // The 32-bit and 64-bit maxima both count as no limit: (1, UINT32_MAX) reads "1 or more",
    // while (0, 4) reads "from 0 to 4".
    return hi >= UINT32_MAX ? fmt::format("{} or more", lo) : fmt::format("from {} to {}", lo, hi);
}

// A whole number in [lo, hi], digits only.
uint64_t parseWhole(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi) {
    requireValue(option, text);
    // from_chars takes no minus sign for an unsigned type and would report -5 as no number at all;
    // testing the sign first gives the message that fits.
    if (text.front() == '-') refuse(option, text, "negative; it must be " + range(lo, hi));
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Digits past 64 bits leave v at 0, so the error code has to catch them before any range is
    // compared.
    if (ec == std::errc::result_out_of_range) refuse(option, text, fmt::format("too large; at most {}", hi));
    // end must reach the end of the text: "12x" parses as 12 and stops at the x, which is refused
    // rather than dropped.
    if (ec != std::errc() || end != text.data() + text.size())
        refuse(option, text, "not a whole number " + std::string(hi >= UINT32_MAX ? "of " : "") + range(lo, hi));
    // A value that fits 64 bits but passes a limit that range leaves out, such as 5000000000 for
    // --sck-max, is told the maximum; the next check would only say "1 or more".
    if (v > hi && hi >= UINT32_MAX) refuse(option, text, fmt::format("too large; at most {}", hi));
    if (v < lo || v > hi) refuse(option, text, "out of range; it must be " + range(lo, hi));
    return v;
}

// Edits (insertions, deletions, changes) that turn a into b.
size_t distance(const std::string& a, const std::string& b) {
    // One row of the edit-distance table is enough. After pass i, row[j] is the cost of turning
    // the first i characters of a into the first j of b; it starts as 0, 1, 2 and so on, the
    // insertions needed from nothing.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Here row[j] still belongs to the previous pass, row[j - 1] already to this one, and
            // diagonal is the previous pass's value at j - 1. The old row[j] is saved before it is
            // overwritten, because it is the next column's diagonal.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The first option on the command line that the program does not know, with the known
// one it is most likely a slip for; nothing when every option is known.
std::optional<std::string> unknownOption(const CLI::App& app, int argc, const char* const* argv) {
    // CLI11 returns the names without their dashes, so they are put back to compare with argv. The
    // positional image has neither kind of name and adds nothing.
    std::vector<std::string> known;
    for (const CLI::Option* opt : app.get_options()) {
        for (const auto& n : opt->get_lnames()) known.push_back("--" + n);
        for (const auto& n : opt->get_snames()) known.push_back("-" + n);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Passes over what is no option name: the image, a lone "-", the "--" separator, and
        // values that are negative numbers, such as -5.
        if (arg.size() < 2 || arg[0] != '-' || arg == "--" || std::isdigit(static_cast<unsigned char>(arg[1])))
            continue;
        // Cuts off an attached value, so --tiem=6s is looked up and reported as --tiem. Without an
        // equals sign, find gives npos and the whole argument is kept.
        const std::string name = arg.substr(0, arg.find('='));
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        std::string best;
        // Starting at SIZE_MAX lets the first known name in; the strict comparison then keeps the
        // earlier registered of two equally close ones.
        size_t bestDistance = SIZE_MAX;
        for (const auto& k : known)
            if (const size_t d = distance(name, k); d < bestDistance) bestDistance = d, best = k;
        // Longer names may hold more slips. "--relatime" has 10 characters, so up to 3 edits count
        // as near, and its 2 from --realtime bring the suggestion; short names are still allowed
        // 2.
        const bool near = bestDistance <= std::max<size_t>(2, name.size() / 3);
        return fmt::format("unknown option '{}'{}", printable(name),
                           near ? fmt::format("; did you mean {}?", best) : std::string("; --help lists the options"));
    }
    return std::nullopt;
}

// Returns the caller's own text by reference, so the result lives only as long as that string. The
// names are gathered during the search so that a failed one can list them.
const std::string& oneOf(const std::string& option, const std::string& text, std::initializer_list<const char*> names) {
    requireValue(option, text);
    std::string list;
    for (const char* n : names) {
        if (text == n) return text;
        list += list.empty() ? n : std::string(", ") + n;
    }
    refuse(option, text, "not one of " + list);
}

}  // namespace

// The number is scaled to whole picoseconds by its unit, and a bare number means seconds: "250ms"
// gives 250 * 1e9 = 250,000,000,000.
Picos parseTime(const std::string& option, const std::string& text) {
    requireValue(option, text);
    double value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) refuse(option, text, "too long; at most 1000000 s");
    if (ec != std::errc()) refuse(option, text, "not a time (e.g. 6s, 250ms, 40us)");
    // Whatever from_chars did not consume has to be the unit exactly: "6 s" leaves " s", with its
    // space, and is refused.
    const std::string unit(end, last);
    double scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1e12;
    else if (unit == "ms")
        scale = 1e9;
    else if (unit == "us")
        scale = 1e6;
    else if (unit == "ns")
        scale = 1e3;
    else
        refuse(option, text, "unknown unit '" + printable(unit) + "' (s, ms, us or ns)");
    // from_chars accepts "inf" and "nan" as numbers. A NaN would slip through both comparisons
    // below, since each is false for it.
    if (!std::isfinite(value)) refuse(option, text, "not a finite time");
    if (value < 0) refuse(option, text, "negative time");
    // Rounds to the nearest picosecond; the cast alone would cut off a product that floating point
    // left just under a whole number.
    const double picos = std::round(value * scale);
    // Checked in floating point, before any conversion to an integer.
    if (picos > static_cast<double>(kMaxDeviceTime)) refuse(option, text, "too long; at most 1000000 s");
    return static_cast<Picos>(picos);
}

// The suffix becomes a binary shift: "64M" reads 64 and shifts it by 20 to 67,108,864. Only
// capitals count, so "64m" stops at the m and is refused.
uint64_t parseSize(const std::string& option, const std::string& text) {
    requireValue(option, text);
    unsigned shift = 0;
    switch (text.back()) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        default: break;
    }
    const char* first = text.data();
    // Keeps the suffix out of the digits. A bare "K" then has no digits left and is refused as not
    // a size.
    const char* last = first + text.size() - (shift ? 1 : 0);
    if (text.front() == '-') refuse(option, text, "negative size");
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(first, last, v);
    // Compares v with the largest value that survives the shift, which would otherwise drop the
    // high bits silently. With G that is 17179869183, so 17179869184G is refused.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > (UINT64_MAX >> shift)))
        refuse(option, text, "too large");
    if (ec != std::errc() || end != last) refuse(option, text, "not a size in bytes (e.g. 1048576, 64M)");
    return v << shift;
}

std::optional<Options> parseOptions(int argc, const char* const* argv, std::ostream& help) {
    CLI::App app{"Runs a firmware image on the virtual STM32F103C8T6 board with its ST7565 display"};
    Options o;
    // CLI11 keeps references to these strings and fills them during parse, so they have to stay in
    // scope until then.
    std::string elf, out, time, guard, terminal, firstColumn, ram, sckMax, spiStuck, nmiAt, irqAt, irq, recordLimit;
    std::array<std::string, 3> uart, uartBaud;
    std::string gdbPort, gdbListen, servePort, host, svd;
    app.add_option("elf", elf, "firmware image: ELF, or the build's .bin or .hex (no symbols)");
    app.add_option("--out", out, "folder for the screen, link, console logs and report (default build)");
    app.add_option("--time", time, "run to this device time (e.g. 6s, 250ms), past any idle");
    app.add_option("--guard", guard, "give up after this much device time (default 120s, or past --time)");
    app.add_flag("--realtime", o.realtime, "pace the run to the wall clock and redraw as the panel fills");
    app.add_flag("--no-fast-forward", o.noFastForward, "execute every spin of the core");
    app.add_flag("--no-translation", o.noTranslation,
                 "interpret every instruction: no hot code translated into host code");
    app.add_flag("--no-call-stack", o.noCallStack,
                 "keep no shadow call stack: link bytes name only the PC that sent them");
    app.add_flag("--quiet", o.quiet, "print no screen and no warnings, only the summary");
    app.add_option("--terminal", terminal, "screen style: braille (default), quadrants, ascii or none");
    app.add_option("--glass-first-column", firstColumn, "display RAM column at the glass's left edge, 0-4 (default 0)");
    app.add_option("--ram", ram, "display RAM at power-up: random (default) or zeros");
    app.add_option("--sck-max", sckMax, "the controller's SCK rating in Hz (default 20000000)");
    app.add_flag("--no-osc-in", o.noOscIn, "fault: no clock signal on OSC_IN");
    app.add_flag("--pll-never-locks", o.pllNeverLocks, "fault: the PLL never locks");
    app.add_flag("--switch-never-confirmed", o.switchNeverConfirmed, "fault: SWS never shows the PLL");
    app.add_option("--spi-stuck", spiStuck, "fault: SPI BSY sticks after this frame (1-based)");
    app.add_option("--nmi-at", nmiAt, "fault: an NMI at this device time");
    app.add_option("--irq-at", irqAt, "fault: a stray device interrupt at this device time");
    app.add_option("--irq", irq, "its IRQ number, 0-42 (default 0); needs --irq-at");
    app.add_option("--record-limit", recordLimit,
                   "memory the link record keeps for the summary, in bytes, K, M or G (default 64M); the "
                   "files get everything");
    for (size_t i = 0; i < 3; ++i) {
        app.add_option(fmt::format("--uart{}", i + 1), uart[i],
                       fmt::format("USART{}'s RX from: stdio, pty (its path is printed) or tcp:PORT on 127.0.0.1", i + 1));
        app.add_option(fmt::format("--uart{}-baud", i + 1), uartBaud[i],
                       fmt::format("the baud rate the terminal on USART{} expects (default 115200, 0: no check)", i + 1));
    }
    // The value is optional. With none, the option still counts as given and gdbPort stays empty,
    // which leaves the default port in place; --serve works the same way.
    app.add_option("--gdb", gdbPort,
                   "halt before the first instruction and serve GDB on 127.0.0.1:PORT (default 3333; 0: any free "
                   "port, printed)")
        ->expected(0, 1);
    app.add_option("--gdb-listen", gdbListen, "serve GDB on ADDR:PORT instead (anyone reaching it can run code)");
    app.add_flag("--gdb-unlimited-breakpoints", o.gdbUnlimitedBreakpoints,
                 "any number of hardware breakpoints and watchpoints, not the chip's 6 and 4");
    app.add_flag("--gdb-realtime", o.gdbRealtime,
                 "serve GDB with continues paced to the wall clock (default: as fast as the host allows)");
    app.add_flag("--semihosting", o.semihosting, "BKPT 0xAB runs semihosting calls (console, clock, exit)");
    app.add_option("--serve", servePort, "serve the live view on this port (default 8080) instead of one run")
        ->expected(0, 1);
    app.add_option("--host", host, "address the live view listens on (default 127.0.0.1)");
    app.add_option("--write-svd", svd,
                   "write the board's peripherals and their registers as an SVD file for IDEs to this path, "
                   "and run nothing (no image needed)");

    // CallForHelp is itself a ParseError, so its handler has to come first, or --help would be
    // reported as bad usage.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        help << app.help();
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        // Whatever CLI11 complained of, an unknown option on the line is named first, with its
        // likely spelling; CLI11's own message serves when the names are all known.
        if (auto unknown = unknownOption(app, argc, argv)) throw UsageError(*unknown);
        throw UsageError(printable(e.what()));
    }
    const auto given = [&](const char* name) { return app.count(name) > 0; };

    // Nothing runs in this mode, so it returns before an image is demanded, and the values of
    // other options on the line stay unchecked.
    if (given("--write-svd")) {
        requireValue("--write-svd", svd);
        o.writeSvd = svd;
        return o;
    }
    if (!given("elf")) throw UsageError("no firmware image given (vboard IMAGE [options]; --help for the options)");
    requireValue("image", elf);
    o.elf = elf;
    if (given("--out")) {
        requireValue("--out", out);
        o.out = out;
    }
    if (given("--time")) o.time = parseTime("--time", time);
    if (given("--terminal")) {
        const std::string& t = oneOf("--terminal", terminal, {"braille", "quadrants", "ascii", "none"});
        // "none" becomes an empty optional, which the --realtime check below reads as no picture
        // to redraw.
        o.terminal = t == "quadrants" ? std::optional(TerminalStyle::Quadrants)
                     : t == "ascii"   ? std::optional(TerminalStyle::Ascii)
                     : t == "none"    ? std::nullopt
                                      : std::optional(TerminalStyle::Braille);
    }
    if (o.realtime && (!o.terminal || o.quiet))
        throw UsageError(fmt::format("--realtime redraws the screen as it fills, and {} shows none",
                                     o.quiet ? "--quiet" : "--terminal none"));
    if (given("--glass-first-column"))
        o.firstColumn = static_cast<int>(parseWhole("--glass-first-column", firstColumn, 0, 4));
    if (given("--ram")) o.ramZeros = oneOf("--ram", ram, {"random", "zeros"}) == "zeros";
    // The upper bound makes the cast lossless: a larger value is refused by parseWhole instead of
    // wrapping.
    if (given("--sck-max")) o.sckMax = static_cast<uint32_t>(parseWhole("--sck-max", sckMax, 1, UINT32_MAX));
    // Starts at 1 because 0 in Options means no fault.
    if (given("--spi-stuck")) o.spiStuck = parseWhole("--spi-stuck", spiStuck, 1, UINT64_MAX);
    if (given("--nmi-at")) o.nmiAt = parseTime("--nmi-at", nmiAt);
    if (given("--irq-at")) o.irqAt = parseTime("--irq-at", irqAt);
    if (given("--irq")) {
        o.irq = static_cast<int>(parseWhole("--irq", irq, 0, 42));
        if (!o.irqAt) refuse("--irq", irq, "needs --irq-at to say when it comes");
    }
    if (given("--record-limit")) o.recordLimit = parseSize("--record-limit", recordLimit);
    for (size_t i = 0; i < 3; ++i) {
        const std::string option = fmt::format("--uart{}", i + 1);
        if (given(option.c_str())) {
            requireValue(option, uart[i]);
            // parseConsole's std::invalid_argument is turned into a UsageError here, so a bad
            // console is refused in the same form as other values.
            try {
                o.uart[i] = parseConsole(static_cast<int>(i + 1), uart[i]);
            } catch (const std::invalid_argument&) {
                refuse(option, uart[i], "not one of stdio, pty, tcp:PORT (a port of 0-65535)");
            }
        }
        const std::string baud = option + "-baud";
        if (given(baud.c_str())) o.uartBaud[i] = static_cast<uint32_t>(parseWhole(baud, uartBaud[i], 0, 4'500'000));
    }
    if (given("--gdb")) {
        o.gdb = true;
        if (!gdbPort.empty()) o.gdbPort = static_cast<uint16_t>(parseWhole("--gdb", gdbPort, 0, 65535));
    }
    if (o.gdbRealtime) o.gdb = true;
    if (given("--gdb-listen")) {
        requireValue("--gdb-listen", gdbListen);
        const size_t colon = gdbListen.rfind(':');
        if (colon == std::string::npos || colon == 0) refuse("--gdb-listen", gdbListen, "not ADDR:PORT");
        o.gdb = true;
        o.gdbAddress = gdbListen.substr(0, colon);
        // Handled after --gdb, so this port wins when both are given. Port 0 is refused here,
        // though --gdb takes it.
        o.gdbPort = static_cast<uint16_t>(parseWhole("--gdb-listen", gdbListen.substr(colon + 1), 1, 65535));
    }
    // Has to follow the three options that can turn the server on: --gdb, --gdb-realtime and
    // --gdb-listen.
    if (o.gdbUnlimitedBreakpoints && !o.gdb)
        throw UsageError("--gdb-unlimited-breakpoints is for the GDB server; give --gdb too");
    if (given("--serve"))
        o.serve = servePort.empty() ? 8080 : static_cast<uint16_t>(parseWhole("--serve", servePort, 0, 65535));
    if (given("--host")) {
        requireValue("--host", host);
        if (!o.serve) refuse("--host", host, "is where --serve listens; give --serve too");
        o.host = host;
    }
    if (o.serve && (o.gdb || o.semihosting))
        throw UsageError("--serve runs the board in the browser; it does not go with --gdb or --semihosting");

    // The guard only stops runs that go on by themselves: an asked-for time or fault
    // raises it, unless it was given, and then it must reach them.
    struct Wanted {
        const char* option;
        // The text as typed, so that a refusal quotes "300s" and not a count of picoseconds.
        const std::string& text;
        std::optional<Picos> at;
    };
    const Wanted wanted[] = {{"--time", time, o.time}, {"--nmi-at", nmiAt, o.nmiAt}, {"--irq-at", irqAt, o.irqAt}};
    if (given("--guard")) {
        o.guard = parseTime("--guard", guard);
        if (o.guard == 0) refuse("--guard", guard, "a run needs some device time; give more than 0");
        // A time equal to the guard is accepted; only one beyond it is refused.
        for (const auto& w : wanted)
            if (w.at && *w.at > o.guard)
                refuse(w.option, w.text, fmt::format("past --guard {}; raise the guard or leave it out", guard));
    } else {
        // A time at or past the guard moves it to one second after that time. --time 300s raises
        // the default 120 s to 301 s, and --nmi-at 400s then raises it to 401 s, so the guard ends
        // beyond the latest of them.
        for (const auto& w : wanted)
            if (w.at && *w.at >= o.guard) o.guard = *w.at + kPicosPerSecond;
    }
    return o;
}

// The "no" switches are inverted into positive settings here. Guard, record limit, consoles and
// GDB choices are not carried over and have to be read from Options.
BoardSettings settingsOf(const Options& o) {
    BoardSettings s;
    s.fastForward = !o.noFastForward;
    s.translation = !o.noTranslation;
    s.callStack = !o.noCallStack;
    s.panel.firstColumn = o.firstColumn;
    s.display.powerUpRam = o.ramZeros ? St7565Settings::PowerUpRam::Zeros : St7565Settings::PowerUpRam::Random;
    s.display.maxSckHz = o.sckMax;
    s.uartBaud = o.uartBaud;
    s.faults.noOscIn = o.noOscIn;
    s.faults.pllNeverLocks = o.pllNeverLocks;
    s.faults.switchNeverConfirmed = o.switchNeverConfirmed;
    s.faults.spiBsyStuckFrame = o.spiStuck;
    s.faults.nmiAt = o.nmiAt;
    s.faults.strayIrqAt = o.irqAt;
    s.faults.strayIrq = o.irq;
    return s;
}

}  // namespace vboard
