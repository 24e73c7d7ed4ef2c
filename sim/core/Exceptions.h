// The Cortex-M3 exception state: pending, active and enabled bits and the priorities of
// the system exceptions and the 43 device interrupts. NVIC, SCB and SysTick are register
// views of this state; the core takes and returns exceptions through it.
//
// Priorities: four implemented bits (7:4 of each priority byte). AIRCR PRIGROUP splits a
// byte into group priority (pre-emption) and sub-priority; only a strictly lower group
// value pre-empts. Reset -3, NMI -2 and HardFault -1 are fixed.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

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

    bool pending(int n) const { return valid(n) && pending_[n]; }
    void setPending(int n, bool on = true);
    bool anyPending() const { return pendingCount_ > 0; }
    // A device's level-sensitive interrupt line. While it is high the interrupt is
    // pending whenever its handler is not active: a rise pends it, a return from the
    // handler or a clear of the pending bit with the line still high pends it again.
    void setLine(int n, bool high);
    bool line(int n) const { return valid(n) && line_[n]; }

    bool active(int n) const { return valid(n) && active_[n]; }
    // Nesting order: the last one activated is what IPSR shows.
    void activate(int n);
    void deactivate(int n);
    int current() const { return nesting_.empty() ? 0 : nesting_.back(); }
    int activeCount() const { return static_cast<int>(nesting_.size()); }

    // Device interrupts: the NVIC enable; MemManage, BusFault, UsageFault: the SHCSR
    // enables; every other exception is always enabled.
    bool enabled(int n) const;
    void setEnabled(int n, bool on);

    // The byte as software reads it back (implemented bits only).
    uint8_t priorityByte(int n) const { return valid(n) ? priority_[n] : 0; }
    void setPriorityByte(int n, uint8_t value);
    // -3, -2, -1, or 0..255.
    int priority(int n) const;
    int groupPriority(int n) const;
    unsigned priorityGrouping() const { return prigroup_; }
    void setPriorityGrouping(unsigned prigroup) { prigroup_ = prigroup & 7U; }
    // Group priority of a raw priority value, for BASEPRI.
    int groupOf(int priority) const;

    // The priority the core runs at: the highest active group priority, boosted by
    // PRIMASK (to 0), FAULTMASK (to -1) and BASEPRI.
    int executionPriority(bool primask, bool faultmask, uint8_t basepri) const;
    // The enabled pending exception with the highest priority (lowest group, then
    // sub-priority, then number), or 0.
    int highestPending() const { return pendingCount_ ? highestPendingScan() : 0; }
    // What pre-empts at `executionPriority`, or 0.
    int toTake(int executionPriority) const;

private:
    int highestPendingScan() const;
    static bool valid(int n) { return n > 0 && n < exc::kCount; }

    std::array<bool, exc::kCount> pending_{};
    std::array<bool, exc::kCount> line_{};
    std::array<bool, exc::kCount> active_{};
    std::array<bool, exc::kCount> enabled_{};
    std::array<uint8_t, exc::kCount> priority_{};
    std::vector<int> nesting_;
    int pendingCount_ = 0;
    unsigned prigroup_ = 0;
};

}  // namespace vboard
