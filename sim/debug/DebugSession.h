// `vboard --gdb`: the board as a debug target behind the GDB server, halted before its
// first instruction, run through the runner (its consoles, files and pace) at every
// continue, until the server is stopped (Ctrl-C, SIGTERM).
#pragma once

#include <string>

#include "debug/BoardTarget.h"
#include "debug/GdbServer.h"

namespace vboard::debug {

struct DebugSessionOptions {
    BoardTargetSettings target;  // its runner: the session's
    GdbServerSettings gdb;
    std::string imageForGdb;  // the path to print in the attach line
};

// The files at every stop; at the end the runner's summary. Returns the run's exit
// status (Runner::finish). Throws for bad settings (an address the server cannot listen
// on, a bad image).
int runDebugSession(DebugSessionOptions options);

}  // namespace vboard::debug
