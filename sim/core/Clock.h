// The board's one clock: device time counted in HCLK cycles, with the event queue that
// every model schedules on. Tests drive it directly to control time exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vboard {

using Cycles = uint64_t;
using Picos = uint64_t;  // device time in picoseconds

constexpr Picos kPicosPerMicrosecond = 1'000'000ULL;
constexpr Picos kPicosPerMillisecond = 1'000ULL * kPicosPerMicrosecond;
constexpr Picos kPicosPerSecond = 1'000ULL * kPicosPerMillisecond;

class Clock {
public:
    static constexpr Cycles kNever = UINT64_MAX;
    using EventId = uint64_t;
    using Action = std::function<void(Cycles when)>;

    explicit Clock(uint32_t hclkHz = 8000000U);

    Cycles now() const { return now_; }
    // Moves time forward; never back. Does not run events: call runDue() for that.
    void advanceTo(Cycles c) { now_ = c > now_ ? c : now_; }

    uint32_t hclkHz() const { return hclkHz_; }
    // The core clock changes at now(); cycle counts after it convert at the new rate.
    void setHclkHz(uint32_t hz);

    Picos picos() const { return picosAt(now_); }
    Picos picosAt(Cycles c) const;
    // The cycle count at which `ps` of device time will have passed from now, at the
    // current HCLK, rounded up.
    Cycles cyclesAfter(Picos ps) const;

    EventId schedule(Cycles when, Action action);
    void cancel(EventId id);
    Cycles nextEvent() const { return events_.empty() ? kNever : events_.back().when; }
    // Runs, in time order, every event due at or before now(); events may schedule more.
    void runDue();

private:
    struct Segment {
        Cycles start;
        Picos startPicos;
        uint32_t hz;
    };
    Cycles now_ = 0;
    uint32_t hclkHz_;
    std::vector<Segment> segments_;
    struct Event {
        Cycles when;
        EventId id;
        Action action;
    };
    // Latest first, so that the next one is at the back: a model keeps one or two
    // events pending, and a vector of them allocates nothing once grown. Ids grow, so
    // (when, id) orders same-cycle events as they were scheduled.
    std::vector<Event> events_;
    EventId nextId_ = 1;
};

}  // namespace vboard
