// A static initialiser that calls through a pointer the stack check cannot follow.
#include <cstdint>

namespace {
void (*volatile hook)() = [] {};

struct CallsHook {
    CallsHook() { hook(); }
} callsHook;
}  // namespace
