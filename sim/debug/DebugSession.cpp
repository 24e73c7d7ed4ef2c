/*
 * Runs one debugging session from start to exit status. It puts a GDB server in front of a board
 * target, prints how to attach, and blocks in serve() until the server is stopped. SIGINT and
 * SIGTERM reach the server through activeServer.
 */
#include "debug/DebugSession.h"

#include <fmt/core.h>

#include <csignal>
#include <iostream>

namespace vboard::debug {

namespace {
GdbServer* activeServer = nullptr;

extern "C" void onSignal(int) {
    if (activeServer) activeServer->stop();  // a pipe write: safe in a handler
}
}  // namespace

int runDebugSession(DebugSessionOptions o) {
    BoardTarget target(o.target);
    GdbServerSettings s = o.gdb;
    if (!s.log) s.log = [](const std::string& line) { std::cerr << line << "\n"; };
    GdbServer server(target, s);
    // Comes before the attach line, which prints the server's port.
    server.listen();
    server.setStopObserver([&target](const StopEvent&) { target.runner().checkpoint(target.board()); });
    std::cout << fmt::format("gdb: the board is halted before its first instruction; attach with:  "
                             "gdb-multiarch {} -ex 'target extended-remote {}:{}'\n",
                             o.imageForGdb, s.address == "127.0.0.1" ? "" : s.address, server.port())
              << std::flush;

    // Set before the handlers are installed, so that they find the server.
    activeServer = &server;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    struct sigaction oldInt{}, oldTerm{};
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    server.serve();
    // The old handlers return before the pointer is cleared.
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    activeServer = nullptr;

    return target.runner().finish(target.board(), target.lastOutcome());
}

}  // namespace vboard::debug
