#include "core/CallStack.h"

namespace vboard {

void CallStack::unwind(uint32_t target, uint32_t sp) {
    for (unsigned i = depth_; i-- > base_;) {
        const Frame& f = frames_[i];
        if (f.ret == target && sp >= f.sp) {
            // A stored frame returned: whatever was deeper has returned before it.
            depth_ = i;
            deeper_ = 0;
            return;
        }
    }
    if (deeper_ > 0) {
        // The frames beyond the depth are the innermost ones: an SP above the top stored
        // frame's proves them gone; otherwise this is taken as one of them returning.
        if (depth_ <= base_ || sp <= frames_[depth_ - 1].sp) {
            --deeper_;
            return;
        }
        deeper_ = 0;
    }
    while (depth_ > base_ && frames_[depth_ - 1].sp < sp) --depth_;
    while (depth_ > base_ && frames_[depth_ - 1].sp == sp && sameFunction_ &&
           sameFunction_(frames_[depth_ - 1].site, target))
        --depth_;
}

void CallStack::exceptionEntry(int n, uint32_t interrupted, uint32_t handler, uint32_t sp) {
    if (depth_ < kDepth && deeper_ == 0 && lostExceptions_ == 0) {
        outerBase_[depth_] = static_cast<uint8_t>(base_);
        frames_[depth_++] = Frame{interrupted & ~1U, handler & ~1U, interrupted & ~1U, sp, n};
        base_ = depth_;
        return;
    }
    if (lostExceptions_ < kLostExceptions) lostDeeper_[lostExceptions_] = deeper_;
    ++lostExceptions_;
    deeper_ = 0;
}

void CallStack::exceptionReturn() {
    if (lostExceptions_ > 0) {
        --lostExceptions_;
        deeper_ = lostExceptions_ < kLostExceptions ? lostDeeper_[lostExceptions_] : 0;
        return;
    }
    deeper_ = 0;
    if (base_ == 0) return;  // entered before the stack was kept
    depth_ = base_ - 1;
    // Nothing below an exception frame changes while it is there.
    base_ = outerBase_[depth_];
}

void CallStack::clear() {
    depth_ = base_ = 0;
    deeper_ = lostExceptions_ = 0;
}

}  // namespace vboard
