// A run of the board with a debugger's view of it: the GDB server on the board target,
// or (semihosting without a debugger) a plain run whose end the firmware may choose with
// SYS_EXIT. What `vboard --gdb` and `vboard --semihosting` do.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "debug/BoardTarget.h"
#include "debug/GdbServer.h"

namespace vboard::debug {

struct DebugSessionOptions {
    BoardTargetSettings target;
    std::optional<GdbServerSettings> gdb;  // none: run without a debugger
    Picos guard = 120 * kPicosPerSecond;   // without a debugger: give up after this
    std::string imageForGdb;               // the path to print in the attach line
    // Called at every stop and at the end: write screen.png, link.vcd and link.log.
    std::function<void(Board&)> writeOutputs;
};

// Exit status: 0 the firmware exited successfully (or the session ended without an
// exit), 3 the firmware exited with a failure, 1 it locked up (without a debugger).
// Throws for bad settings (an address the server cannot listen on, a bad image).
int runDebugSession(DebugSessionOptions options);

}  // namespace vboard::debug
