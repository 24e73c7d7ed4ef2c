// vboard: runs a firmware image on the virtual board and shows what the panel shows and
// what crossed the wires.
//
// Exit status: 0 the run idled (or reached --time, or was stopped with Ctrl-C while a
// console was attached), 1 the firmware faulted, locked up or never idled, 2 bad usage
// or a bad image, 3 the firmware exited with a failure through semihosting.
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "Board.h"
#include "app/Console.h"
#include "app/LiveServer.h"
#include "app/Options.h"
#include "debug/DebugSession.h"
#include "debug/Svd.h"
#include "record/LinkLog.h"
#include "record/PngWriter.h"
#include "record/ItmLog.h"
#include "record/ReportWriter.h"
#include "record/TerminalView.h"
#include "record/UartLog.h"
#include "record/VcdWriter.h"

using namespace vboard;

namespace {

volatile std::sig_atomic_t interrupted = 0;

std::string seconds(Picos t) { return fmt::format("{:.6f} s", static_cast<double>(t) / kPicosPerSecond); }

// The USARTs that sent anything: their TX wires go into link.vcd.
std::vector<const UartRecorder*> talkedPorts(Board& board) {
    std::vector<const UartRecorder*> ports;
    ports.reserve(3);
    for (int n = 1; n <= 3; ++n)
        if (!board.uartRecord(n).frames().empty()) ports.push_back(&board.uartRecord(n));
    return ports;
}

// One output file, opened before the run and written through a large buffer.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path path) : path_(std::move(path)), buffer_(1U << 20) {
        stream_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        stream_.open(path_, std::ios::binary | std::ios::trunc);
        if (!stream_) throw UsageError(fmt::format("--out: cannot write {}: {}", path_.string(), std::strerror(errno)));
    }
    std::ostream& stream() { return stream_; }
    // Throws with the path and the reason when anything written did not reach the file.
    void close() {
        stream_.flush();
        const int flushError = errno;
        const bool ok = static_cast<bool>(stream_);
        stream_.close();
        if (!ok || !stream_)
            throw std::runtime_error(
                fmt::format("cannot write {}: {}", path_.string(), std::strerror(ok ? errno : flushError)));
    }

private:
    std::filesystem::path path_;
    std::vector<char> buffer_;
    std::ofstream stream_;
};

// The files of a run: the log and the waveform take the events as they come; the picture
// is drawn at the end. All are opened first, so that a bad --out fails before the run.
class Outputs {
public:
    Outputs(const std::filesystem::path& dir, Board& board)
        : dir_(checked(dir)),
          logFile_(dir_ / "link.log"),
          vcdFile_(dir_ / "link.vcd"),
          pngProbe_(dir_ / "screen.png"),
          reportProbe_(dir_ / "report.html"),
          log_(logFile_.stream(), senderNames(board.link(), board.machine().image())),
          vcd_(vcdFile_.stream(), board.link().initial()),
          link_(board.link()) {
        link_.addSink(log_);
        link_.addSink(vcd_);
    }
    ~Outputs() {
        link_.removeSink(log_);
        link_.removeSink(vcd_);
    }
    // Returns the console logs it wrote: uartN.log of the ports that sent anything or
    // have a console, itm.log when a stimulus port sent anything; stale ones go.
    std::vector<std::filesystem::path> finish(Board& board, const Console& console, const RunSummary& summary) {
        link_.removeSink(log_);
        link_.removeSink(vcd_);
        log_.finish();
        vcd_.finish();
        logFile_.close();
        vcdFile_.close();
        pngProbe_.close();
        reportProbe_.close();
        writePng(board.screen(), dir_ / "screen.png");
        writeReport(board, summary, dir_ / "report.html");

        const std::vector<const UartRecorder*> traces = talkedPorts(board);
        std::vector<std::filesystem::path> logs;
        auto consoleLog = [&](const std::string& name, bool wanted, const auto& write) {
            const auto path = dir_ / name;
            if (!wanted) {
                std::filesystem::remove(path);
                return;
            }
            OutputFile log(path);
            write(log.stream());
            log.close();
            logs.push_back(path);
        };
        for (int n = 1; n <= 3; ++n) {
            const UartRecorder& r = board.uartRecord(n);
            consoleLog(fmt::format("uart{}.log", n), !r.frames().empty() || console.attached(n),
                       [&r](std::ostream& out) { writeUartLog(r, out); });
        }
        const ItmRecorder& itm = board.itmRecord();
        consoleLog("itm.log", !itm.writes().empty(), [&itm](std::ostream& out) { writeItmLog(itm, out); });
        // A dump declares its wires first, and which ports talk is known only now: with
        // TX wires, the waveform is written again from the record, when it holds it all.
        if (!traces.empty()) {
            if (board.link().full()) {
                board.diagnostics().warn("record-full", "the link record was cut at --record-limit: link.vcd has "
                                                        "no USART TX wires");
            } else {
                OutputFile vcd(dir_ / "link.vcd");
                writeVcd(board.link(), traces, vcd.stream());
                vcd.close();
            }
        }
        return logs;
    }

private:
    static std::filesystem::path checked(const std::filesystem::path& dir) {
        std::error_code ec;
        const auto status = std::filesystem::status(dir, ec);
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
            throw UsageError(fmt::format("--out '{}': not a folder", dir.string()));
        std::filesystem::create_directories(dir, ec);
        if (ec) throw UsageError(fmt::format("--out '{}': cannot make the folder: {}", dir.string(), ec.message()));
        return dir;
    }

    std::filesystem::path dir_;
    OutputFile logFile_, vcdFile_, pngProbe_, reportProbe_;
    LinkLogStream log_;
    VcdStream vcd_;
    LinkRecorder& link_;
};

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
    const LinkTotals& link = board.link().totals();
    const Picos device = outcome.time;
    fmt::print("stop             {} at {} (pc 0x{:08X}){}\n", toString(outcome.stop), seconds(device), outcome.pc,
               outcome.what.empty() ? "" : ": " + outcome.what);
    fmt::print("link bytes       {} ({} commands, {} data)\n", link.bytes, link.commands, link.bytes - link.commands);
    if (link.firstByteStart) fmt::print("first byte       {}\n", seconds(*link.firstByteStart));
    if (link.lastByteEnd) fmt::print("last byte        {}\n", seconds(*link.lastByteEnd));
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
    if (const auto& writes = board.itmRecord().writes(); !writes.empty()) {
        std::string ports;
        for (int p : board.itmRecord().ports()) ports += fmt::format("{}{}", ports.empty() ? "" : ", ", p);
        fmt::print("itm              {} writes to port{} {}, last with SWO at {:.0f} bit/s\n", writes.size(),
                   ports.find(',') == std::string::npos ? "" : "s", ports, writes.back().packet.swoBitRate);
    }
    const size_t warnings = board.diagnostics().all().size();
    fmt::print("warnings         {}\n", warnings);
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
        // As for the paced run: only an asked-for time carries a slice past idle.
        step.runToUntil = limits.until.has_value();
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
        // Slices end at their own times: only an asked-for time carries a slice past idle.
        step.runToUntil = limits.until.has_value();
        at += slice;
        if (limits.until && at > *limits.until) at = *limits.until;
        step.until = at;
        RunOutcome o = board.run(step);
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
    d.target.unlimitedBreakpoints = o.gdbUnlimitedBreakpoints;
    d.target.terminal = &std::cout;
    std::filesystem::create_directories(o.out);
    d.target.consoleLog = std::filesystem::path(o.out) / "console.log";
    d.target.prepare = [quiet = o.quiet](Board& board) {
        if (!quiet) printWarnings(board);
    };
    d.guard = limits.guard;
    d.imageForGdb = o.elf;
    d.writeOutputs = [out = std::filesystem::path(o.out)](Board& board) {
        writePng(board.screen(), out / "screen.png");
        OutputFile vcd(out / "link.vcd"), log(out / "link.log");
        writeVcd(board.link(), talkedPorts(board), vcd.stream());
        writeLinkLog(board.link(), log.stream(), senderNames(board.link(), board.machine().image()));
        vcd.close();
        log.close();
    };
    if (o.gdb) {
        debug::GdbServerSettings s;
        s.address = o.gdbAddress;
        s.port = o.gdbPort;
        d.gdb = s;
    }
    return debug::runDebugSession(std::move(d));
}

// `--write-svd FILE`: the peripherals of a board as built, whatever image it would run.
void writeSvdFile(const std::string& path) {
    Board board{BoardSettings{}};
    std::ofstream file(path, std::ios::trunc);
    if (file) debug::writeSvd(board.machine().bus().peripherals(), file);
    file.close();
    if (!file) throw UsageError(fmt::format("--write-svd: cannot write {}: {}", path, std::strerror(errno)));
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
    std::optional<Options> parsed;
    try {
        parsed = parseOptions(argc, argv, std::cout);
    } catch (const UsageError& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 2;
    }
    if (!parsed) return 0;
    const Options& o = *parsed;

    int status = 1;
    try {
        if (o.writeSvd) {
            writeSvdFile(*o.writeSvd);
            return 0;
        }
        if (o.serve) return serveLive(o, settingsOf(o));
        if (o.gdb || o.semihosting) {
            RunOptions limits;
            limits.guard = o.guard;
            limits.until = o.time;
            return runDebug(o, settingsOf(o), limits);
        }
        Board board(settingsOf(o));
        Console console(std::cout, std::cout, o.quiet);
        for (const auto& setting : o.uart)
            if (setting) console.attach(*setting);
        board.setUartObserver([&console](int n, const UartFrame& f) { console.frameSent(n, f); });
        board.setItmObserver([&console](const ItmPacket& p) { console.itmSent(p); });
        if (console.anyAttached()) std::signal(SIGINT, [](int) { interrupted = 1; });
        if (!o.quiet) printWarnings(board);
        board.load(o.elf);
        board.link().setLimit(o.recordLimit, [&board, limit = o.recordLimit] {
            board.diagnostics().warn("record-full",
                                     fmt::format("the link record reached --record-limit ({} B); the files and the "
                                                 "summary still get every event, the record keeps no more",
                                                 limit));
        });
        Outputs outputs(o.out, board);

        RunOptions limits;
        limits.guard = o.guard;
        limits.until = o.time;
        // An asked-for time is run to, whether or not the firmware idles before it.
        limits.runToUntil = true;

        const auto wallStart = std::chrono::steady_clock::now();
        const TerminalStyle style = o.terminal.value_or(TerminalStyle::Braille);
        TerminalView view(std::cout, style);
        const RunOutcome outcome = console.anyAttached() ? runConsoles(board, limits, console)
                                   : o.realtime           ? runRealtime(board, limits, view)
                                                          : board.run(limits);
        console.finish();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

        if (!o.quiet && o.terminal && !o.realtime) std::cout << renderTerminal(board.screen(), style);
        view.detach();
        if (!o.quiet && o.spiStuck > board.spi1().framesStarted())
            std::cerr << fmt::format("warning: --spi-stuck {}: the firmware sent only {} frames; BSY never stuck\n",
                                     o.spiStuck, board.spi1().framesStarted());
        const auto logs = outputs.finish(board, console, RunSummary{outcome, wall});
        printSummary(board, outcome, wall);
        std::string consoleLogs;
        for (const auto& log : logs) consoleLogs += fmt::format(" {}/{}", o.out, log.filename().string());
        fmt::print("outputs          {0}/screen.png {0}/link.vcd {0}/link.log {0}/report.html{1}\n", o.out,
                   consoleLogs);

        switch (outcome.stop) {
            case Stop::Idle:
            case Stop::TimeReached:
            case Stop::Breakpoint: status = 0; break;
            default: status = 1; break;
        }
    } catch (const LoadError& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 2;
    } catch (const UsageError& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 1;
    }
    // A summary that did not reach its reader is a failed run too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::cerr << "vboard: cannot write to standard output: " << std::strerror(errno) << "\n";
        return 2;
    }
    return status;
}
