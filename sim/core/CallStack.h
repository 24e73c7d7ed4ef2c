// The board's shadow call stack: the calls and returns the core executes, kept beside
// the real stack so that any moment of a run can say which function chain it is in.
//
// A call (BL, BLX) pushes a frame: the call site, the callee's entry, the return address
// and the SP at the call. A return is recognised by where it goes, not by its form: any
// indirect PC write (BX, POP or LDM with the PC, LDR into the PC, MOV or ADD into the PC)
// whose target is a frame's return address, with the SP back at or above that frame's
// SP at the call, returns from that frame and from every frame above it. So a POP {pc}
// of an outer frame, a BX of any register holding the return address, and recursion
// (the same return address many times, told apart by the SP) all unwind correctly.
// An indirect jump that is no such return still drops the frames whose callee ran
// below the SP it leaves (longjmp); a frame called at exactly that SP goes too when the
// jump lands in the function that made its call (asked of `sameFunction`).
//
// Exception entry pushes a frame marked with the exception number; exception return
// pops back to below it. Returns never unwind past an exception frame: the handler's
// stack is not comparable with the code it interrupted (MSP and PSP).
//
// The depth is fixed; calls deeper than that are counted, not stored, and the count
// comes back down with their returns. A tail call (a plain B) is not seen: the frame
// keeps the entry it was called at, and the site of its next call shows where it went.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace vboard {

class CallStack {
public:
    static constexpr unsigned kDepth = 64;

    struct Frame {
        uint32_t site;    // the call instruction, or the instruction an exception interrupted
        uint32_t entry;   // the callee's first instruction (the handler for an exception)
        uint32_t ret;     // where the callee returns to
        uint32_t sp;      // the SP at the call (before stacking, for an exception)
        int exception;    // 0 for a call, else the exception number
    };

    // BL/BLX at `site` to `entry`, returning to `ret`, with `sp` the SP at the call.
    void call(uint32_t site, uint32_t entry, uint32_t ret, uint32_t sp) {
        if (depth_ < kDepth && deeper_ == 0) [[likely]]
            frames_[depth_++] = Frame{site, entry & ~1U, ret & ~1U, sp, 0};
        else
            ++deeper_;
    }
    // An indirect write of `target` into the PC, `sp` the SP after the instruction.
    void jump(uint32_t target, uint32_t sp) {
        target &= ~1U;
        if (depth_ > base_ && deeper_ == 0) [[likely]] {
            const Frame& top = frames_[depth_ - 1];
            if (top.ret == target && sp >= top.sp) {
                --depth_;
                return;
            }
        }
        unwind(target, sp);
    }
    // Exception `n` taken at `interrupted`, its handler at `handler`, `sp` before stacking.
    void exceptionEntry(int n, uint32_t interrupted, uint32_t handler, uint32_t sp);
    // The return from the innermost exception.
    void exceptionReturn();
    void clear();

    // For an indirect jump to `target` leaving the SP at a frame's SP: true when
    // `target` is in the function that holds `site`.
    void setSameFunction(std::function<bool(uint32_t site, uint32_t target)> f) { sameFunction_ = std::move(f); }

    unsigned depth() const { return depth_; }
    const Frame& frame(unsigned i) const { return frames_[i]; }  // 0 is the outermost
    // Frames beyond the depth, not stored.
    uint32_t deeper() const { return deeper_ + lostExceptions_; }

private:
    void unwind(uint32_t target, uint32_t sp);

    std::array<Frame, kDepth> frames_{};
    unsigned depth_ = 0;
    unsigned base_ = 0;  // the first frame above the innermost exception frame
    // By exception frame: base_ when it was pushed, for its return.
    std::array<uint8_t, kDepth> outerBase_{};
    uint32_t deeper_ = 0;
    // Exceptions taken while the stack was full, each with the count of calls beyond the
    // depth when it came.
    static constexpr unsigned kLostExceptions = 32;
    std::array<uint32_t, kLostExceptions> lostDeeper_{};
    uint32_t lostExceptions_ = 0;
    std::function<bool(uint32_t, uint32_t)> sameFunction_;
};

}  // namespace vboard
