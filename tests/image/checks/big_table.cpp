// Constant data larger than the chip's flash, read by a static initialiser so that the
// link keeps it.
#include <cstdint>

extern const uint8_t bigTable[70 * 1024] = {1};

namespace {
struct ReadsIt {
    ReadsIt() { (void)*static_cast<const volatile uint8_t*>(&bigTable[sizeof bigTable - 1]); }
} readsIt;
}  // namespace
