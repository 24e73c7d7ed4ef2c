/*
 * Keeps the pending, enabled and active state of the exceptions and picks the next one to run.
 * Devices raise lines or pend numbers; toTake() compares the best enabled candidate with the level
 * from executionPriority(), and activate() and deactivate() then move it on and off the nesting
 * list. Lower priority values are more urgent throughout.
 */
#include "core/Exceptions.h"

#include <algorithm>

namespace vboard {

namespace {
// Reset, NMI, HardFault, SVCall, DebugMonitor, PendSV and SysTick have no enable.
constexpr uint64_t kAlwaysEnabled = 1ULL << exc::Reset | 1ULL << exc::NMI | 1ULL << exc::HardFault |
                                    1ULL << exc::SVCall | 1ULL << exc::DebugMonitor | 1ULL << exc::PendSV |
                                    1ULL << exc::SysTick;
// 1-6, 11, 12, 14, 15 and the device interrupts.
constexpr uint64_t kImplemented = kAlwaysEnabled | 1ULL << exc::MemManage | 1ULL << exc::BusFault |
                                  1ULL << exc::UsageFault |
                                  (((1ULL << exc::kIrqCount) - 1) << exc::kFirstIrq);
}  // namespace

void Exceptions::reset() {
    pending_ = 0;
    enabled_ = kAlwaysEnabled;
    line_.fill(false);
    active_.fill(false);
    priority_.fill(0);
    depth_ = 0;
    prigroup_ = 0;
}

// The unsigned cast turns a negative number into a huge one, so the bound keeps the shift within
// 0..63.
bool Exceptions::implemented(int n) { return static_cast<unsigned>(n) < 64 && (kImplemented >> n & 1); }

void Exceptions::setPending(int n, bool on) {
    if (!implemented(n)) return;
    // A clear has no effect on a line still held high, except while the handler is active;
    // deactivate() pends it again then.
    if (!on && line_[n] && !active_[n]) on = true;
    const uint64_t bit = 1ULL << n;
    pending_ = on ? pending_ | bit : pending_ & ~bit;
}

void Exceptions::activate(int n) {
    if (!implemented(n)) return;
    // No longer pending, unless its line is held high: not while it is active.
    pending_ &= ~(1ULL << n);
    if (active_[n]) return;
    active_[n] = true;
    nesting_[depth_++] = n;
}

void Exceptions::deactivate(int n) {
    if (!valid(n) || !active_[n]) return;
    active_[n] = false;
    const auto end = nesting_.begin() + depth_;
    // The entry may sit anywhere in the list, not just on top; those above it move down one place,
    // which keeps their order.
    const auto at = std::find(nesting_.begin(), end, n);
    std::copy(at + 1, end, at);
    --depth_;
    if (line_[n]) setPending(n, true);
}

void Exceptions::setLine(int n, bool high) {
    if (!implemented(n) || line_[n] == high) return;
    line_[n] = high;
    if (high) setPending(n, true);
}

void Exceptions::setEnabled(int n, bool on) {
    if (!implemented(n) || (kAlwaysEnabled >> n & 1)) return;
    const uint64_t bit = 1ULL << n;
    enabled_ = on ? enabled_ | bit : enabled_ & ~bit;
}

void Exceptions::setPriorityByte(int n, uint8_t value) {
    if (implemented(n) && n > exc::HardFault) priority_[n] = value & exc::kImplementedBits;
}

int Exceptions::executionPriority(bool primask, bool faultmask, uint8_t basepri) const {
    int highest = exc::kThreadPriority;
    for (unsigned i = 0; i < depth_; ++i) highest = std::min(highest, groupPriority(nesting_[i]));
    int boosted = exc::kThreadPriority;
    const uint8_t bp = basepri & exc::kImplementedBits;
    // Zero BASEPRI masks nothing. Otherwise it is cut to its group: with prigroup_ 5, 0x50 & ~0x3F
    // gives 0x40.
    if (bp != 0) boosted = groupOf(bp);
    if (primask) boosted = 0;
    if (faultmask) boosted = -1;
    return std::min(boosted, highest);
}

int Exceptions::highestPendingScan(uint64_t ready) const {
    int best = 0;
    // Each pass drops the lowest set bit, so numbers rise and the strict comparison lets the lower
    // number win a tie.
    for (; ready; ready &= ready - 1) {
        const int n = std::countr_zero(ready);
        if (best == 0 || priority(n) < priority(best)) best = n;
    }
    return best;
}

int Exceptions::toTake(int executionPriority) const {
    const int n = highestPending();
    return n != 0 && groupPriority(n) < executionPriority ? n : 0;
}

}  // namespace vboard
