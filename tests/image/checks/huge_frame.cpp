// A static initialiser whose frame alone is larger than the chip's RAM.
#include <cstdint>

namespace {
struct HugeFrame {
    HugeFrame() {
        volatile uint8_t scratch[20 * 1024];
        for (auto& b : scratch) b = 0;
    }
} hugeFrame;
}  // namespace
