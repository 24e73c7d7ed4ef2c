/*
 * Models the counter as a value, val_, that is exact at cycle ref_, and moves both forward on
 * demand. Register accesses call sync() first, so that elapsed cycles are counted under the old
 * settings, and writes that change anything then call reschedule() to replace the pending event.
 * When that event fires, underflow() pends the exception and arms the next one.
 */
#include "core/SysTick.h"

#include <algorithm>

namespace vboard {

SysTick::SysTick(Clock& clock, Diagnostics& diag, Exceptions& exceptions)
    : Peripheral("SysTick", systick::kBase, systick::kSize),
      clock_(clock),
      diag_(diag),
      exc_(exceptions),
      table_("SysTick", {{"CTRL", systick::CTRL, 0},
                         {"LOAD", systick::LOAD, 0},
                         {"VAL", systick::VAL, 0},
                         {"CALIB", systick::CALIB, systick::kCalib}}) {}

SysTick::~SysTick() {
    // The scheduled callback captures this, so it must not outlive the object.
    if (event_) clock_.cancel(event_);
}

void SysTick::reset() {
    ctrl_ = load_ = val_ = 0;
    countflag_ = false;
    ref_ = clock_.now();
    reschedule();
}

// Counts the edges after `from` up to and including `to`. At HCLK / 8, from 7 to 17 gives 17/8 -
// 7/8 = 2, the edges at 8 and 16.
uint64_t SysTick::edges(Cycles from, Cycles to) const {
    if (to <= from) return 0;
    if (ctrl_ & systick::CLKSOURCE) return to - from;
    return to / systick::kExternalDivider - from / systick::kExternalDivider;
}

// The inverse of edges(): the cycle of the k-th edge strictly after `after`. At HCLK / 8, k = 1
// gives 8 after cycle 7, but 16 after cycle 8.
Cycles SysTick::edgeAt(Cycles after, uint64_t k) const {
    if (ctrl_ & systick::CLKSOURCE) return after + k;
    return (after / systick::kExternalDivider + k) * systick::kExternalDivider;
}

void SysTick::sync(Cycles now) {
    if (now <= ref_) return;
    const uint64_t e = (ctrl_ & systick::ENABLE) ? edges(ref_, now) : 0;
    // Moves on even while the counter is disabled, so that idle time is not counted once ENABLE is
    // set.
    ref_ = now;
    if (e == 0) return;
    uint64_t rest = e;  // edges left after the counter first reaches 0
    if (val_ > 0) {
        if (e < val_) {
            val_ -= static_cast<uint32_t>(e);
            return;
        }
        countflag_ = true;
        rest = e - val_;
    }
    const uint64_t period = uint64_t{load_} + 1;
    if (load_ == 0) {
        val_ = 0;  // reloads with 0 never step from 1 to 0
        return;
    }
    if (rest >= period) countflag_ = true;
    // From 0, the first edge reloads and the rest count down. With LOAD = 9 the period is 10; 13
    // remaining edges pass one more underflow, leave phase 3 and put the counter at 7.
    const uint64_t phase = rest % period;
    val_ = phase == 0 ? 0 : static_cast<uint32_t>(period - phase);
}

Cycles SysTick::nextUnderflow() const {
    if (!(ctrl_ & systick::ENABLE)) return Clock::kNever;
    if (val_ > 0) return edgeAt(ref_, val_);
    if (load_ == 0) return Clock::kNever;
    // From 0 it takes one edge to reload and LOAD more to count down.
    return edgeAt(ref_, uint64_t{load_} + 1);
}

void SysTick::reschedule() {
    if (event_) {
        clock_.cancel(event_);
        event_ = 0;
    }
    if ((ctrl_ & (systick::ENABLE | systick::TICKINT)) != (systick::ENABLE | systick::TICKINT)) return;
    const Cycles when = nextUnderflow();
    if (when != Clock::kNever) event_ = clock_.schedule(when, [this](Cycles at) { underflow(at); });
}

void SysTick::underflow(Cycles when) {
    // This event has already fired; clearing the id first keeps reschedule() from cancelling it.
    event_ = 0;
    sync(std::max(when, ref_));
    exc_.setPending(exc::SysTick, true);
    reschedule();
}

uint32_t SysTick::value() {
    sync(clock_.now());
    return val_;
}

uint32_t SysTick::readWord(uint32_t offset) {
    sync(clock_.now());
    switch (offset) {
        case systick::CTRL: {
            const uint32_t v = ctrl_ | (countflag_ ? systick::COUNTFLAG : 0);
            countflag_ = false;
            return v;
        }
        case systick::LOAD: return load_;
        case systick::VAL: return val_;
        case systick::CALIB: return systick::kCalib;
        default: table_.reportUnmodelled(diag_, offset, false); return 0;
    }
}

void SysTick::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    sync(clock_.now());
    switch (offset) {
        case systick::CTRL:
            ctrl_ = merge(ctrl_, value, mask) & (systick::ENABLE | systick::TICKINT | systick::CLKSOURCE);
            break;
        case systick::LOAD: load_ = merge(load_, value, mask) & systick::kCounterMask; break;
        case systick::VAL:
            // Any write clears the counter, whatever its value or mask.
            val_ = 0;
            countflag_ = false;
            break;
        case systick::CALIB: return;
        default: table_.reportUnmodelled(diag_, offset, true); return;
    }
    reschedule();
}

}  // namespace vboard
