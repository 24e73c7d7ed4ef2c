/*
 * Runs the board either to its own end or under a GDB server, and turns the outcome into an exit
 * status. Without GDB settings, one unpaced resume runs until an exit, a fault, idling for good or
 * the guard time. With them, the server drives the target while SIGINT and SIGTERM ask it to stop.
 * Both paths call writeOutputs before returning, while the board still exists.
 */
#include "debug/DebugSession.h"

#include <fmt/core.h>

#include <csignal>
#include <iostream>

namespace vboard::debug {

namespace {
GdbServer* activeServer = nullptr;
std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) {
    interrupted = true;
    if (activeServer) activeServer->stop();  // a pipe write: safe in a handler
}

int exitStatus(const std::optional<SemihostingExit>& exit) {
    if (!exit) return 0;
    std::cout << "vboard: " << exit->text << "\n";
    return exit->success ? 0 : 3;
}

int withoutDebugger(DebugSessionOptions& o) {
    o.target.realtime = false;
    o.target.endOnIdle = true;
    o.target.runLimit = o.guard;
    BoardTarget target(o.target);
    std::atomic<bool> halt{false};
    const StopEvent stop = target.resume(false, halt);
    // Comes before the fault check, so that a run that locked up leaves its outputs too.
    if (o.writeOutputs) o.writeOutputs(target.board());
    if (stop.kind == StopEvent::Kind::Fault) {
        std::cout << "vboard: " << stop.text << "\n";
        return 1;
    }
    // An Exited stop is left to exitStatus(), which prints the exit's own text.
    if (!stop.text.empty() && stop.kind != StopEvent::Kind::Exited) std::cout << "vboard: " << stop.text << "\n";
    return exitStatus(target.exit());
}
}  // namespace

int runDebugSession(DebugSessionOptions o) {
    if (!o.gdb) return withoutDebugger(o);

    BoardTarget target(o.target);
    GdbServerSettings s = *o.gdb;
    if (!s.log) s.log = [](const std::string& line) { std::cerr << line << "\n"; };
    GdbServer server(target, s);
    server.listen();
    server.setStopObserver([&](const StopEvent&) {
        if (o.writeOutputs) o.writeOutputs(target.board());
    });
    std::cout << fmt::format("gdb: the board is halted before its first instruction; attach with:  "
                             "gdb-multiarch {} -ex 'target extended-remote {}:{}'\n",
                             o.imageForGdb, s.address == "127.0.0.1" ? "" : s.address, server.port())
              << std::flush;

    // Set before the handlers go in and cleared after the old ones are back, so that onSignal()
    // finds either null or a server that still exists.
    activeServer = &server;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    struct sigaction oldInt{}, oldTerm{};
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    server.serve();
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    activeServer = nullptr;

    if (o.writeOutputs) o.writeOutputs(target.board());
    std::cout << "gdb: server stopped at device time " << fmt::format("{:.6f} s", static_cast<double>(target.board().clock().picos()) / kPicosPerSecond) << "\n";
    return exitStatus(target.exit());
}

}  // namespace vboard::debug
