// The Cortex-M3 exception state: pending, active and enabled bits and the priorities of
// the system exceptions and the 43 device interrupts. NVIC, SCB and SysTick are register
// views of this state; the core takes and returns exceptions through it.
//
// Priorities: four implemented bits (7:4 of each priority byte). AIRCR PRIGROUP splits a
// byte into group priority (pre-emption) and sub-priority; only a strictly lower group
// value pre-empts. Reset -3, NMI -2 and HardFault -1 are fixed.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace vboard {

namespace exc {
constexpr int Reset = 1, NMI = 2, HardFault = 3, MemManage = 4, BusFault = 5, UsageFault = 6, SVCall = 11,
              DebugMonitor = 12, PendSV = 14, SysTick = 15;
constexpr int kFirstIrq = 16;
constexpr int kIrqCount = 43;
constexpr int kCount = kFirstIrq + kIrqCount;  // exception numbers 0..58
constexpr int kThreadPriority = 256;            // execution priority with nothing active
constexpr uint8_t kImplementedBits = 0xF0;
}  // namespace exc

class Exceptions {
public:
    Exceptions() { reset(); }
    void reset();

    // Numbers that exist on this core: 1-6, 11, 12, 14, 15, 16-58.
    static bool implemented(int n);

    bool pending(int n) const { return valid(n) && (pending_ >> n & 1); }
    void setPending(int n, bool on = true);
    bool anyPending() const { return pending_ != 0; }
    // A device's level-sensitive interrupt line. While it is high the interrupt is
    // pending whenever its handler is not active: a rise pends it, a return from the
    // handler or a clear of the pending bit with the line still high pends it again.
    void setLine(int n, bool high);
    bool line(int n) const { return valid(n) && line_[n]; }

    bool active(int n) const { return valid(n) && active_[n]; }
    // Nesting order: the last one activated is what IPSR shows.
    void activate(int n);
    void deactivate(int n);
    int current() const { return depth_ ? nesting_[depth_ - 1] : 0; }
    int activeCount() const { return static_cast<int>(depth_); }

    // Device interrupts: the NVIC enable; MemManage, BusFault, UsageFault: the SHCSR
    // enables; every other exception is always enabled.
    bool enabled(int n) const { return valid(n) && (enabled_ >> n & 1); }
    void setEnabled(int n, bool on);

    // The byte as software reads it back (implemented bits only).
    uint8_t priorityByte(int n) const { return valid(n) ? priority_[n] : 0; }
    void setPriorityByte(int n, uint8_t value);
    // -3, -2, -1, or 0..255.
    int priority(int n) const { return n >= exc::Reset && n <= exc::HardFault ? n - 4 : priority_[n]; }
    int groupPriority(int n) const { return groupOf(priority(n)); }
    unsigned priorityGrouping() const { return prigroup_; }
    void setPriorityGrouping(unsigned prigroup) { prigroup_ = prigroup & 7U; }
    // Group priority of a raw priority value, for BASEPRI: the bits above the
    // sub-priority field of PRIGROUP + 1 bits.
    int groupOf(int priority) const { return priority < 0 ? priority : priority & ~((2 << prigroup_) - 1); }

    // The priority the core runs at: the highest active group priority, boosted by
    // PRIMASK (to 0), FAULTMASK (to -1) and BASEPRI.
    int executionPriority(bool primask, bool faultmask, uint8_t basepri) const;
    // The enabled pending exception with the highest priority (lowest group, then
    // sub-priority, then number), or 0.
    int highestPending() const {
        if (!pending_) return 0;
        const uint64_t ready = pending_ & enabled_;
        if (!(ready & (ready - 1))) return ready ? std::countr_zero(ready) : 0;  // none or one
        return highestPendingScan(ready);
    }
    // What pre-empts at `executionPriority`, or 0.
    int toTake(int executionPriority) const;

private:
    int highestPendingScan(uint64_t ready) const;
    static bool valid(int n) { return n > 0 && n < exc::kCount; }

    // One bit per exception number. enabled_ holds the exceptions that are always
    // enabled as well, so that pending_ & enabled_ is what may be taken.
    static_assert(exc::kCount <= 64);
    uint64_t pending_ = 0;
    uint64_t enabled_ = 0;
    std::array<bool, exc::kCount> line_{};
    std::array<bool, exc::kCount> active_{};
    std::array<uint8_t, exc::kCount> priority_{};
    // Each exception is active at most once.
    std::array<int, exc::kCount> nesting_{};
    unsigned depth_ = 0;
    unsigned prigroup_ = 0;
};

}  // namespace vboard
