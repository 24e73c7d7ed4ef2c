// vboard: runs a firmware image on the virtual board and shows what the panel shows and
// what crossed the wires.
//
// Exit status: 0 the run idled (or reached --time, or was stopped with Ctrl-C while a
// console was attached), 1 the firmware faulted, locked up or never idled, 2 bad usage
// or a bad image, 3 the firmware exited with a failure through semihosting.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "Board.h"
#include "app/Console.h"
#include "debug/DebugSession.h"
#include "record/LinkLog.h"
#include "record/PngWriter.h"
#include "record/TerminalView.h"
#include "record/UartLog.h"
#include "record/VcdWriter.h"

using namespace vboard;

namespace {

volatile std::sig_atomic_t interrupted = 0;

// "6", "6s", "250ms", "40us", "1.5s": device time.
Picos parseTime(const std::string& text) {
    size_t used = 0;
    const double value = std::stod(text, &used);
    const std::string unit = text.substr(used);
    double scale = 1e12;
    if (unit == "ms")
        scale = 1e9;
    else if (unit == "us")
        scale = 1e6;
    else if (unit == "ns")
        scale = 1e3;
    else if (!unit.empty() && unit != "s")
        throw std::invalid_argument("unknown unit '" + unit + "'");
    if (value < 0) throw std::invalid_argument("negative time");
    return static_cast<Picos>(value * scale);
}

std::string seconds(Picos t) { return fmt::format("{:.6f} s", static_cast<double>(t) / kPicosPerSecond); }

struct Options {
    std::string elf;
    std::string out = "build";
    std::string time;
    std::string guard = "120s";
    bool realtime = false;
    bool noFastForward = false;
    bool quiet = false;
    std::string terminal = "braille";
    int firstColumn = 0;
    std::string ram = "random";
    uint32_t sckMax = 20000000;
    bool noOscIn = false;
    bool pllNeverLocks = false;
    bool switchNeverConfirmed = false;
    uint64_t spiStuck = 0;
    std::string nmiAt;
    std::string irqAt;
    int irq = 0;
    std::array<std::string, 3> uart;
    std::array<uint32_t, 3> uartBaud{115200, 115200, 115200};
    std::vector<uint16_t> gdb;  // --gdb [PORT]
    std::string gdbListen;
    bool gdbOn = false;
    bool semihosting = false;
};

TerminalStyle styleOf(const std::string& name) {
    if (name == "quadrants") return TerminalStyle::Quadrants;
    if (name == "ascii") return TerminalStyle::Ascii;
    return TerminalStyle::Braille;
}

BoardSettings settingsOf(const Options& o) {
    BoardSettings s;
    s.fastForward = !o.noFastForward;
    s.panel.firstColumn = o.firstColumn;
    s.display.powerUpRam = o.ram == "zeros" ? St7565Settings::PowerUpRam::Zeros : St7565Settings::PowerUpRam::Random;
    s.display.maxSckHz = o.sckMax;
    s.faults.noOscIn = o.noOscIn;
    s.faults.pllNeverLocks = o.pllNeverLocks;
    s.faults.switchNeverConfirmed = o.switchNeverConfirmed;
    s.faults.spiBsyStuckFrame = o.spiStuck;
    s.uartBaud = o.uartBaud;
    if (!o.nmiAt.empty()) s.faults.nmiAt = parseTime(o.nmiAt);
    if (!o.irqAt.empty()) {
        s.faults.strayIrqAt = parseTime(o.irqAt);
        s.faults.strayIrq = o.irq;
    }
    return s;
}

// Flash the image programs, and the static RAM its link map gives .data and .bss.
void printImageUse(Board& board) {
    try {
        const uint32_t flash = board.machine().image()->flashUsed();
        const uint32_t ram = board.symbol("_ebss") - board.symbol("_sdata");
        fmt::print("image            flash {} B of 65536, static RAM {} B of 20480\n", flash, ram);
    } catch (const std::exception&) {
        fmt::print("image            (no link-map symbols to measure it by)\n");
    }
}

void printSummary(Board& board, const RunOutcome& outcome, double wallSeconds) {
    const LinkRecorder& link = board.link();
    const Picos device = outcome.time;
    fmt::print("stop             {} at {} (pc 0x{:08X}){}\n", toString(outcome.stop), seconds(device), outcome.pc,
               outcome.what.empty() ? "" : ": " + outcome.what);
    fmt::print("link bytes       {} ({} commands, {} data)\n", link.bytes().size(), link.commandCount(),
               link.dataCount());
    if (const auto first = link.firstByteTime()) fmt::print("first byte       {}\n", seconds(*first));
    if (const auto last = link.lastByteTime()) fmt::print("last byte        {}\n", seconds(*last));
    fmt::print("device time      {}\n", seconds(device));
    fmt::print("wall time        {:.3f} s\n", wallSeconds);
    if (wallSeconds > 0)
        fmt::print("real-time factor {:.1f} x\n", static_cast<double>(device) / kPicosPerSecond / wallSeconds);
    printImageUse(board);
    for (int n = 1; n <= 3; ++n) {
        const auto& frames = board.uartRecord(n).frames();
        if (frames.empty()) continue;
        const UartFrame& last = frames.back().frame;
        fmt::print("uart{}            {} frames sent, last at {:.0f} baud {}\n", n, frames.size(), last.baud(),
                   formatName(last));
    }
    const size_t warnings = board.diagnostics().all().size();
    fmt::print("warnings         {}\n", warnings);
}

// A port that sent anything, or has a console, gets its uartN.log; a stale one goes.
// A port with a console gets its log even when it sent nothing.
std::vector<int> writeOutputs(Board& board, const std::filesystem::path& out, const Console* console = nullptr) {
    std::filesystem::create_directories(out);
    writePng(board.screen(), out / "screen.png");
    std::vector<const UartRecorder*> traces;
    std::vector<int> logs;
    for (int n = 1; n <= 3; ++n) {
        const UartRecorder& r = board.uartRecord(n);
        if (!r.frames().empty()) traces.push_back(&r);
        const auto path = out / fmt::format("uart{}.log", n);
        if (r.frames().empty() && !(console && console->attached(n))) {
            std::filesystem::remove(path);
            continue;
        }
        std::ofstream log(path);
        writeUartLog(r, log);
        if (!log) throw std::runtime_error("cannot write " + path.string());
        logs.push_back(n);
    }
    std::ofstream vcd(out / "link.vcd");
    writeVcd(board.link(), traces, vcd);
    std::ofstream log(out / "link.log");
    writeLinkLog(board.link(), log);
    if (!vcd || !log) throw std::runtime_error("cannot write the outputs in " + out.string());
    return logs;
}

// With a console attached: slices of device time paced to the wall clock, input taken
// between them at the device time it arrives. An idle firmware waits for input while a
// receiver with a console is on; it ends the run when none is.
RunOutcome runConsoles(Board& board, const RunOptions& limits, Console& console) {
    const Picos slice = 2 * kPicosPerMillisecond;
    auto wallStart = std::chrono::steady_clock::now();
    Picos deviceStart = board.clock().picos();
    auto receiverOn = [&board](int n) { return board.usart(n).receiverOn(); };
    for (;;) {
        for (auto& [port, bytes] : console.poll(receiverOn)) board.uartReceive(port, bytes);
        RunOptions step = limits;
        Picos at = board.clock().picos() + slice;
        if (limits.until && at > *limits.until) at = *limits.until;
        step.until = at;
        RunOutcome o = board.run(step);
        if (interrupted) {
            o.what = "stopped with Ctrl-C";
            return o;
        }
        if (o.stop == Stop::TimeReached) {
            if (limits.until && at >= *limits.until) return o;
            std::this_thread::sleep_until(wallStart + std::chrono::nanoseconds((board.clock().picos() - deviceStart) / 1000));
            continue;
        }
        if (o.stop != Stop::Idle) return o;
        bool waiting = false;
        for (int n = 1; n <= 3; ++n) waiting = waiting || (console.open(n) && receiverOn(n));
        if (!waiting) return o;
        console.wait(std::chrono::milliseconds(20));
        // Device time stood still while the firmware idled: pace from here.
        wallStart = std::chrono::steady_clock::now();
        deviceStart = board.clock().picos();
    }
}

// Runs in slices of device time paced to the wall clock, redrawing as the panel fills.
RunOutcome runRealtime(Board& board, const RunOptions& limits, TerminalView& view) {
    const auto start = std::chrono::steady_clock::now();
    const Picos slice = 20 * kPicosPerMillisecond;
    Picos at = board.clock().picos();
    for (;;) {
        RunOptions step = limits;
        at += slice;
        if (limits.until && at > *limits.until) at = *limits.until;
        step.until = at;
        const RunOutcome o = board.run(step);
        view.show(board.screen());
        if (o.stop != Stop::TimeReached || (limits.until && at >= *limits.until)) return o;
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(at / 1000));
    }
}

void printWarnings(Board& board) {
    board.diagnostics().setSink([](const Diagnostic& d) {
        std::cerr << fmt::format("warning: {} [{}] at {} pc 0x{:08X}\n", d.message, d.kind, formatTime(d.time), d.pc);
    });
}

// Under a debugger, or with semihosting: the board as a debug target.
int runDebug(const Options& o, const BoardSettings& settings, const RunOptions& limits) {
    debug::DebugSessionOptions d;
    d.target.board = settings;
    d.target.image = o.elf;
    d.target.semihosting = o.semihosting;
    d.target.terminal = &std::cout;
    std::filesystem::create_directories(o.out);
    d.target.consoleLog = std::filesystem::path(o.out) / "console.log";
    d.target.prepare = [quiet = o.quiet](Board& board) {
        if (!quiet) printWarnings(board);
    };
    d.guard = limits.guard;
    d.imageForGdb = o.elf;
    d.writeOutputs = [out = o.out](Board& board) { writeOutputs(board, out); };
    if (o.gdbOn) {
        debug::GdbServerSettings s;
        if (!o.gdb.empty()) s.port = o.gdb.front();
        if (!o.gdbListen.empty()) {
            const size_t colon = o.gdbListen.rfind(':');
            if (colon == std::string::npos) throw std::invalid_argument("--gdb-listen takes ADDR:PORT");
            s.address = o.gdbListen.substr(0, colon);
            s.port = static_cast<uint16_t>(std::stoul(o.gdbListen.substr(colon + 1)));
        }
        d.gdb = s;
    }
    return debug::runDebugSession(std::move(d));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs a firmware image on the virtual STM32F103C8T6 board with its ST7565 display"};
    Options o;
    app.add_option("elf", o.elf, "firmware image (ELF)")->required();
    app.add_option("--out", o.out, "folder for screen.png, link.vcd and link.log")->capture_default_str();
    app.add_option("--time", o.time, "stop at this device time (e.g. 6s, 250ms)");
    app.add_option("--guard", o.guard, "give up after this much device time")->capture_default_str();
    app.add_flag("--realtime", o.realtime, "pace the run to the wall clock and redraw as the panel fills");
    app.add_flag("--no-fast-forward", o.noFastForward, "execute every spin of the core");
    app.add_flag("--quiet", o.quiet, "print no screen and no warnings, only the summary");
    app.add_option("--terminal", o.terminal, "screen style")
        ->check(CLI::IsMember({"braille", "quadrants", "ascii", "none"}))
        ->capture_default_str();
    app.add_option("--glass-first-column", o.firstColumn, "display RAM column at the glass's left edge")
        ->check(CLI::Range(0, 4))
        ->capture_default_str();
    app.add_option("--ram", o.ram, "display RAM at power-up")->check(CLI::IsMember({"random", "zeros"}));
    app.add_option("--sck-max", o.sckMax, "the controller's SCK rating in Hz")->capture_default_str();
    app.add_flag("--no-osc-in", o.noOscIn, "fault: no clock signal on OSC_IN");
    app.add_flag("--pll-never-locks", o.pllNeverLocks, "fault: the PLL never locks");
    app.add_flag("--switch-never-confirmed", o.switchNeverConfirmed, "fault: SWS never shows the PLL");
    app.add_option("--spi-stuck", o.spiStuck, "fault: SPI BSY sticks after this frame (1-based)");
    app.add_option("--nmi-at", o.nmiAt, "fault: an NMI at this device time");
    app.add_option("--irq-at", o.irqAt, "fault: a stray device interrupt at this device time");
    app.add_option("--irq", o.irq, "its IRQ number")->check(CLI::Range(0, 42))->capture_default_str();
    for (int n = 1; n <= 3; ++n) {
        const size_t i = static_cast<size_t>(n - 1);
        app.add_option(fmt::format("--uart{}", n), o.uart[i],
                       fmt::format("USART{}'s RX from: stdio, pty (its path is printed) or tcp:PORT on 127.0.0.1", n));
        app.add_option(fmt::format("--uart{}-baud", n), o.uartBaud[i],
                       fmt::format("the baud rate the terminal on USART{} expects (0: no check)", n))
            ->capture_default_str();
    }

    app.add_option("--gdb", o.gdb, "halt before the first instruction and serve GDB on 127.0.0.1:PORT (3333)")
        ->expected(0, 1);
    app.add_option("--gdb-listen", o.gdbListen, "serve GDB on ADDR:PORT instead (anyone reaching it can run code)");
    app.add_flag("--semihosting", o.semihosting, "BKPT 0xAB runs semihosting calls (console, clock, exit)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    try {
        BoardSettings settings = settingsOf(o);
        RunOptions limits;
        limits.guard = parseTime(o.guard);
        if (!o.time.empty()) limits.until = parseTime(o.time);

        o.gdbOn = app.count("--gdb") > 0 || !o.gdbListen.empty();
        if (o.gdbOn || o.semihosting) return runDebug(o, settings, limits);

        Board board(settings);
        Console console(std::cout, std::cout, o.quiet);
        for (int n = 1; n <= 3; ++n)
            if (!o.uart[static_cast<size_t>(n - 1)].empty())
                console.attach(parseConsole(n, o.uart[static_cast<size_t>(n - 1)]));
        board.setUartObserver([&console](int n, const UartFrame& f) { console.frameSent(n, f); });
        if (console.anyAttached()) std::signal(SIGINT, [](int) { interrupted = 1; });
        if (!o.quiet) printWarnings(board);
        board.load(o.elf);

        const auto wallStart = std::chrono::steady_clock::now();
        TerminalView view(std::cout, styleOf(o.terminal));
        const RunOutcome outcome = console.anyAttached()                    ? runConsoles(board, limits, console)
                                   : o.realtime && o.terminal != "none" ? runRealtime(board, limits, view)
                                                                        : board.run(limits);
        console.finish();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

        if (!o.quiet && o.terminal != "none" && !o.realtime) std::cout << renderTerminal(board.screen(), styleOf(o.terminal));
        view.detach();
        const std::vector<int> logs = writeOutputs(board, o.out, &console);
        printSummary(board, outcome, wall);
        std::string uartLogs;
        for (int n : logs) uartLogs += fmt::format(" {}/uart{}.log", o.out, n);
        fmt::print("outputs          {0}/screen.png {0}/link.vcd {0}/link.log{1}\n", o.out, uartLogs);

        switch (outcome.stop) {
            case Stop::Idle:
            case Stop::TimeReached:
            case Stop::Breakpoint: return 0;
            default: return 1;
        }
    } catch (const LoadError& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 2;
    } catch (const std::invalid_argument& e) {
        std::cerr << "vboard: bad option value: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 1;
    }
}
