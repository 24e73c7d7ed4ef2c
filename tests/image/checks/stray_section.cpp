// Data in a section the linker script does not name, read by a static initialiser so that
// the link keeps it.
#include <cstdint>

__attribute__((section(".stray_data"))) uint32_t strayWord = 1;

namespace {
struct ReadsIt {
    ReadsIt() { (void)*static_cast<volatile uint32_t*>(&strayWord); }
} readsIt;
}  // namespace
