// A static initialiser that allocates: malloc, free and the heap behind them get linked in.
#include <cstdlib>

namespace {
struct Allocates {
    Allocates() {
        void* volatile block = std::malloc(16);
        std::free(block);
    }
} allocates;
}  // namespace
