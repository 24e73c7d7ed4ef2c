// A static initialiser with a 256-byte frame, run by __libc_init_array from the reset path.
#include <cstdint>

namespace {
struct DeepFrame {
    DeepFrame() {
        volatile uint8_t scratch[256];
        for (auto& b : scratch) b = 0;
    }
} deepFrame;
}  // namespace
