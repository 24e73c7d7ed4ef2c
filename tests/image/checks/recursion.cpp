// A static initialiser that recurses: the stack check cannot bound how deep it goes.
#include <cstdint>

namespace {
volatile uint32_t depth = 3;

[[gnu::noinline]] uint32_t pong(uint32_t n);
[[gnu::noinline]] uint32_t ping(uint32_t n) { return n == 0 ? depth : pong(n - 1) * 3; }
[[gnu::noinline]] uint32_t pong(uint32_t n) { return n == 0 ? depth : ping(n - 1) * 5; }

struct Recurses {
    Recurses() { depth = ping(depth); }
} recurses;
}  // namespace
