/*
 * Charges kept events against a limit; one refusal blocks all further charges until `give()`.
 */
#include "record/RecordBudget.h"

#include <algorithm>

namespace vboard {

void RecordBudget::setLimit(uint64_t bytes, std::function<void()> onFull) {
    limit_ = bytes;
    onFull_ = std::move(onFull);
}

bool RecordBudget::take(size_t size) {
    if (full_) return false;
    // Checking `size` first keeps the unsigned subtraction from wrapping. With 90 of 100 used, 20
    // is refused: 90 > 80.
    if (size <= limit_ && used_ <= limit_ - size) {
        used_ += size;
        return true;
    }
    full_ = true;
    if (onFull_) onFull_();
    return false;
}

void RecordBudget::give(size_t size) {
    used_ -= std::min<uint64_t>(used_, size);
    full_ = false;
}

}  // namespace vboard
