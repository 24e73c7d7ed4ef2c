/*
 * Keeps time in cycles, converts it to picoseconds and runs events when they fall due. Each
 * frequency change starts a segment, so earlier cycles still convert at the rate they ran at.
 * advanceTo() only moves the time; runDue() must follow for events to run.
 */
#include "core/Clock.h"

#include <algorithm>
#include <stdexcept>

namespace vboard {

Clock::Clock(uint32_t hclkHz) : hclkHz_(hclkHz) {
    if (hclkHz == 0) throw std::invalid_argument("HCLK of 0 Hz");
    segments_.push_back({0, 0, hclkHz});
}

void Clock::setHclkHz(uint32_t hz) {
    if (hz == 0) throw std::invalid_argument("HCLK of 0 Hz");
    if (hz == hclkHz_) return;
    Segment seg{now_, picosAt(now_), hz};
    // A second change in the same cycle replaces the first, so segment starts stay strictly
    // increasing.
    if (segments_.back().start == now_)
        segments_.back() = seg;
    else
        segments_.push_back(seg);
    hclkHz_ = hz;
}

Picos Clock::picosAt(Cycles c) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), c,
                               [](Cycles v, const Segment& s) { return v < s.start; });
    const Segment& s = *(it - 1);
    // At 10^12 picoseconds per second, a 64-bit product would overflow after some 18 million
    // cycles.
    const auto elapsed = static_cast<unsigned __int128>(c - s.start) * kPicosPerSecond / s.hz;
    return s.startPicos + static_cast<Picos>(elapsed);
}

Cycles Clock::cyclesAfter(Picos ps) const {
    const auto cycles =
        (static_cast<unsigned __int128>(ps) * hclkHz_ + kPicosPerSecond - 1) / kPicosPerSecond;
    return now_ + static_cast<Cycles>(cycles);
}

Clock::EventId Clock::schedule(Cycles when, Action action) {
    const EventId id = nextId_++;
    // After every event due at or before `when` (all of them scheduled earlier).
    auto at = events_.end();
    while (at != events_.begin() && (at - 1)->when <= when) --at;
    // With events at 30 and 20 queued, a new one at 20 goes between them and runs after the older
    // 20.
    events_.insert(at, Event{when, id, std::move(action)});
    return id;
}

void Clock::cancel(EventId id) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->id == id) {
            events_.erase(it);
            return;
        }
    }
}

void Clock::runDue() {
    while (!events_.empty() && events_.back().when <= now_) {
        // Off the queue before it runs: the action may schedule and cancel.
        Event e = std::move(events_.back());
        events_.pop_back();
        // The action gets its due time, which may be earlier than now().
        e.action(e.when);
    }
}

}  // namespace vboard
