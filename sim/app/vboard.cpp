// vboard: runs a firmware image on the virtual board and shows what the panel shows and
// what crossed the wires.
//
// Exit status: 0 the run idled (or reached --time), 1 the firmware faulted, locked up or
// never idled, 2 bad usage or a bad image.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "Board.h"
#include "app/LiveServer.h"
#include "record/LinkLog.h"
#include "record/PngWriter.h"
#include "record/ReportWriter.h"
#include "record/TerminalView.h"
#include "record/VcdWriter.h"

using namespace vboard;

namespace {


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
    std::optional<int> serve;
    std::string host = "127.0.0.1";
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
    const size_t warnings = board.diagnostics().all().size();
    fmt::print("warnings         {}\n", warnings);
}

void writeOutputs(Board& board, const std::filesystem::path& out, const RunSummary& summary) {
    std::filesystem::create_directories(out);
    writeReport(board, summary, out / "report.html");
    writePng(board.screen(), out / "screen.png");
    std::ofstream vcd(out / "link.vcd");
    writeVcd(board.link(), vcd);
    std::ofstream log(out / "link.log");
    writeLinkLog(board.link(), log);
    if (!vcd || !log) throw std::runtime_error("cannot write the outputs in " + out.string());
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

LiveServer* liveServer = nullptr;

// `--serve`: the live view until interrupted.
int serveLive(const Options& o, const BoardSettings& settings) {
    if (o.host != "127.0.0.1" && o.host != "localhost")
        std::cerr << "warning: the live view listens on " << o.host
                  << ": anyone who can reach it can control the board\n";
    const std::string elf = o.elf;
    auto factory = [settings, elf](const BoardFaults& faults) {
        BoardSettings s = settings;
        s.faults = faults;
        auto board = std::make_unique<Board>(s);
        board->load(elf);
        return board;
    };
    factory(settings.faults);  // a bad image fails here, before anything listens
    LiveSettings live;
    if (settings.faults.spiBsyStuckFrame) live.spiStuckFrame = settings.faults.spiBsyStuckFrame;
    LiveServer server(factory, settings.faults, live);
    const int port = server.listen(o.host, *o.serve);
    fmt::print("live view        http://{}:{}/  (Ctrl-C stops)\n", o.host, port);
    std::fflush(stdout);
    liveServer = &server;
    std::signal(SIGINT, [](int) { liveServer->requestStop(); });
    std::signal(SIGTERM, [](int) { liveServer->requestStop(); });
    server.run();
    liveServer = nullptr;
    return 0;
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
    app.add_option("--serve", o.serve, "serve the live view on this port (default 8080) instead of one run")
        ->expected(0, 1)
        ->default_str("8080");
    app.add_option("--host", o.host, "address the live view listens on")->capture_default_str();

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

        if (o.serve) return serveLive(o, settings);

        Board board(settings);
        if (!o.quiet)
            board.diagnostics().setSink([](const Diagnostic& d) {
                std::cerr << fmt::format("warning: {} [{}] at {} pc 0x{:08X}\n", d.message, d.kind,
                                         formatTime(d.time), d.pc);
            });
        board.load(o.elf);

        const auto wallStart = std::chrono::steady_clock::now();
        TerminalView view(std::cout, styleOf(o.terminal));
        const RunOutcome outcome =
            o.realtime && o.terminal != "none" ? runRealtime(board, limits, view) : board.run(limits);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

        if (!o.quiet && o.terminal != "none" && !o.realtime) std::cout << renderTerminal(board.screen(), styleOf(o.terminal));
        view.detach();
        writeOutputs(board, o.out, RunSummary{outcome, wall});
        printSummary(board, outcome, wall);
        fmt::print("outputs          {0}/screen.png {0}/link.vcd {0}/link.log {0}/report.html\n", o.out);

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
