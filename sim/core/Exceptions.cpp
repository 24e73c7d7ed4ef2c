#include "core/Exceptions.h"

#include <algorithm>

namespace vboard {

void Exceptions::reset() {
    pending_.fill(false);
    line_.fill(false);
    active_.fill(false);
    enabled_.fill(false);
    priority_.fill(0);
    nesting_.clear();
    pendingCount_ = 0;
    prigroup_ = 0;
}

bool Exceptions::implemented(int n) {
    if (n >= exc::kFirstIrq) return n < exc::kCount;
    switch (n) {
        case exc::Reset:
        case exc::NMI:
        case exc::HardFault:
        case exc::MemManage:
        case exc::BusFault:
        case exc::UsageFault:
        case exc::SVCall:
        case exc::DebugMonitor:
        case exc::PendSV:
        case exc::SysTick: return true;
        default: return false;
    }
}

void Exceptions::setPending(int n, bool on) {
    if (!implemented(n)) return;
    if (!on && line_[n] && !active_[n]) on = true;
    if (pending_[n] == on) return;
    pending_[n] = on;
    pendingCount_ += on ? 1 : -1;
}

void Exceptions::activate(int n) {
    if (!implemented(n)) return;
    const bool wasActive = active_[n];
    active_[n] = true;
    setPending(n, false);
    if (wasActive) return;
    nesting_.push_back(n);
}

void Exceptions::deactivate(int n) {
    if (!valid(n) || !active_[n]) return;
    active_[n] = false;
    nesting_.erase(std::find(nesting_.begin(), nesting_.end(), n));
    if (line_[n]) setPending(n, true);
}

void Exceptions::setLine(int n, bool high) {
    if (!implemented(n) || line_[n] == high) return;
    line_[n] = high;
    if (high) setPending(n, true);
}

bool Exceptions::enabled(int n) const {
    if (!implemented(n)) return false;
    if (n >= exc::kFirstIrq || (n >= exc::MemManage && n <= exc::UsageFault)) return enabled_[n];
    return true;
}

void Exceptions::setEnabled(int n, bool on) {
    if (implemented(n)) enabled_[n] = on;
}

void Exceptions::setPriorityByte(int n, uint8_t value) {
    if (implemented(n) && n > exc::HardFault) priority_[n] = value & exc::kImplementedBits;
}

int Exceptions::priority(int n) const {
    switch (n) {
        case exc::Reset: return -3;
        case exc::NMI: return -2;
        case exc::HardFault: return -1;
        default: return priority_[n];
    }
}

int Exceptions::groupOf(int p) const {
    if (p < 0) return p;
    const int subgroup = 2 << prigroup_;
    return p - p % subgroup;
}

int Exceptions::groupPriority(int n) const { return groupOf(priority(n)); }

int Exceptions::executionPriority(bool primask, bool faultmask, uint8_t basepri) const {
    int highest = exc::kThreadPriority;
    for (int n : nesting_) highest = std::min(highest, groupPriority(n));
    int boosted = exc::kThreadPriority;
    const uint8_t bp = basepri & exc::kImplementedBits;
    if (bp != 0) boosted = groupOf(bp);
    if (primask) boosted = 0;
    if (faultmask) boosted = -1;
    return std::min(boosted, highest);
}

int Exceptions::highestPendingScan() const {
    int best = 0;
    for (int n = 1; n < exc::kCount; ++n) {
        if (!pending_[n] || !enabled(n)) continue;
        if (best == 0 || priority(n) < priority(best)) best = n;
    }
    return best;
}

int Exceptions::toTake(int executionPriority) const {
    const int n = highestPending();
    return n != 0 && groupPriority(n) < executionPriority ? n : 0;
}

}  // namespace vboard
