// vboard: runs a firmware image on the virtual board and shows what the panel shows and
// what crossed the wires.
//
// Exit status: 0 the run idled (or reached --time, or was stopped with Ctrl-C in a run
// that goes in slices), 1 the firmware faulted, locked up or never idled, 2 bad usage or
// a bad image, 3 the firmware exited with a failure through semihosting.
#include <fmt/core.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "Board.h"
#include "app/LiveServer.h"
#include "app/Options.h"
#include "app/Runner.h"
#include "debug/DebugSession.h"
#include "debug/Svd.h"

using namespace vboard;

namespace {

Runner* activeRunner = nullptr;
LiveServer* liveServer = nullptr;

RunnerSettings runnerSettingsOf(const Options& o) {
    RunnerSettings r;
    r.out = o.out;
    r.quiet = o.quiet;
    r.terminal = o.terminal;
    r.redraw = o.realtime;
    // A console's input comes on the wall clock, and so does the run with it; under a
    // debugger the pace is the debugger's (as fast as the host allows unless asked).
    bool console = false;
    for (const auto& c : o.uart) console = console || c.has_value();
    r.speed = o.realtime || (o.gdb ? o.gdbRealtime : console) ? 1 : 0;
    r.consoles = o.uart;
    r.semihosting = o.semihosting;
    r.recordLimit = o.recordLimit;
    return r;
}

// `--gdb`: the board halted before its first instruction, behind the GDB server.
int debugSession(const Options& o, Runner& runner) {
    debug::DebugSessionOptions d;
    d.target.board = settingsOf(o);
    d.target.image = o.elf;
    d.target.runner = &runner;
    d.target.unlimitedBreakpoints = o.gdbUnlimitedBreakpoints;
    d.gdb.address = o.gdbAddress;
    d.gdb.port = o.gdbPort;
    d.imageForGdb = o.elf;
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

// `--serve`: the live view until interrupted; what it shows at the end is the run's.
int serveLive(const Options& o, Runner& runner) {
    if (o.host != "127.0.0.1" && o.host != "localhost" && o.host != "::1")
        std::cerr << "warning: the live view listens on " << o.host
                  << ": anyone who can reach it by that address can control the board\n";
    const BoardSettings settings = settingsOf(o);
    Board(settings).load(o.elf);  // a bad image fails here, before anything listens
    auto factory = [settings, &o, &runner](const BoardFaults& faults) {
        BoardSettings s = settings;
        s.faults = faults;
        auto board = std::make_unique<Board>(s);
        runner.prepare(*board);
        board->load(o.elf);
        runner.attach(*board);
        return board;
    };
    LiveSettings live;
    if (settings.faults.spiBsyStuckFrame) live.spiStuckFrame = settings.faults.spiBsyStuckFrame;
    live.runner = &runner;
    LiveServer server(factory, settings.faults, live);
    server.listen(o.host, *o.serve);
    fmt::print("live view        {}  (Ctrl-C stops)\n", server.url());
    std::fflush(stdout);
    liveServer = &server;
    std::signal(SIGINT, [](int) { liveServer->requestStop(); });
    std::signal(SIGTERM, [](int) { liveServer->requestStop(); });
    server.run();
    liveServer = nullptr;
    Board& board = server.board();
    return runner.finish(board, RunOutcome{Stop::Halted, board.clock().picos(), board.pc(), "stopped with Ctrl-C"});
}

int runOnce(const Options& o, Runner& runner) {
    Board board(settingsOf(o));
    // The runner leaves the board before it goes, however the run ends.
    struct Leave {
        Runner& runner;
        ~Leave() { runner.detach(); }
    } leave{runner};
    runner.prepare(board);
    board.load(o.elf);
    runner.attach(board);
    // Ctrl-C ends a run in slices with its outputs; a plain run it just ends.
    activeRunner = &runner;
    if (runner.sliced()) std::signal(SIGINT, [](int) { activeRunner->stop(); });
    RunOptions limits;
    limits.guard = o.guard;
    limits.until = o.time;
    // An asked-for time is run to, whether or not the firmware idles before it.
    limits.runToUntil = true;
    const RunOutcome outcome = runner.run(board, limits);
    return runner.finish(board, outcome);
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
        Runner runner(runnerSettingsOf(o), &std::cout, &std::cerr);
        status = o.serve ? serveLive(o, runner) : o.gdb ? debugSession(o, runner) : runOnce(o, runner);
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
