// The shadow call stack on the core: calls, returns of every form, tail calls, a jump
// back to an outer frame, a return that skips frames, nested exceptions, and recursion
// deeper than the stack keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreFixture.h"
#include "core/CallStack.h"

namespace vboard::test {
namespace {

enum Scenario : uint32_t { Forms, Tail, Longjmp, Skip, Exceptions, Recursion };

class CallStackTest : public CoreFixture {
protected:
    CallStack calls;

    void SetUp() override {
        load("calls");
        calls.clear();
        m.cpu().setCallStack(&calls);
        calls.setSameFunction([this](uint32_t site, uint32_t target) {
            const auto a = m.image()->symbolAt(site), b = m.image()->symbolAt(target);
            return a && b && a->address == b->address;
        });
    }
    void start(Scenario s) { enter("start", {s}); }
    void runTo(const std::string& label) {
        const RunResult r = runToSymbol(label);
        ASSERT_EQ(r.reason, StopReason::Breakpoint) << "to " << label << ": " << stopName(r.reason);
    }
    // The entries of the frames, outermost first, by name; an exception frame as "!n".
    std::vector<std::string> chain() const {
        std::vector<std::string> out;
        for (unsigned i = 0; i < calls.depth(); ++i) {
            const CallStack::Frame& f = calls.frame(i);
            const auto s = m.image()->symbolAt(f.entry);
            std::string name = s ? s->name : "?";
            if (f.exception) name = "!" + std::to_string(f.exception) + " " + name;
            out.push_back(name);
        }
        return out;
    }
    using Chain = std::vector<std::string>;
};

TEST_F(CallStackTest, EveryReturnFormPopsItsFrame) {
    struct Case {
        const char* inside;  // a label in the callee
        const char* callee;
        const char* after;   // where it returns to
    };
    const Case cases[] = {
        {"in_bx", "ret_bx", "after_bx"},       {"in_pop", "ret_pop", "after_pop"},
        {"in_ldr", "ret_ldr", "after_ldr"},    {"in_mov", "ret_mov", "after_mov"},
        {"in_popw", "ret_popw", "after_popw"}, {"in_reg", "ret_reg", "after_reg"},
        {"in_bx", "ret_bx", "after_blx"},  // called by BLX this time
    };
    start(Forms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        runTo(c.inside);
        EXPECT_EQ(chain(), (Chain{"forms", c.callee}));
        const CallStack::Frame top = calls.frame(calls.depth() - 1);
        EXPECT_EQ(top.ret, addr(c.after));
        runTo(c.after);
        EXPECT_EQ(chain(), (Chain{"forms"}));
        EXPECT_EQ(m.reg(Reg::SP), top.sp) << "the SP the call was made at";
    }
    runTo("start_done");
    EXPECT_EQ(chain(), (Chain{}));
    EXPECT_EQ(m.run(guard()).reason, StopReason::Returned);
    EXPECT_EQ(calls.depth(), 0U);
}

TEST_F(CallStackTest, ATailCallKeepsTheFrameItWasCalledBy) {
    start(Tail);
    runTo("in_tail");
    // tail_target runs in the frame of tailer: the site of the call is in tail_caller.
    EXPECT_EQ(chain(), (Chain{"tail_caller", "tailer"}));
    runTo("after_tail");
    EXPECT_EQ(chain(), (Chain{"tail_caller"}));
}

TEST_F(CallStackTest, AJumpBackToAnOuterFrameUnwindsWhatItSkips) {
    for (const bool oracle : {true, false}) {
        SCOPED_TRACE(oracle ? "with symbols" : "without symbols");
        SetUp();
        if (!oracle) calls.setSameFunction({});
        start(Longjmp);
        runTo("in_jmp");
        EXPECT_EQ(chain(), (Chain{"jmp_outer", "jmp_mid", "jmp_inner"}));
        runTo("landing");
        // jmp_inner ran below the SP now: gone whatever. jmp_mid was called at this very
        // SP: only the symbols tell that the jump left it.
        EXPECT_EQ(chain(), oracle ? (Chain{"jmp_outer"}) : (Chain{"jmp_outer", "jmp_mid"}));
        runTo("start_done");
        EXPECT_EQ(chain(), (Chain{}));
    }
}

TEST_F(CallStackTest, APopOfAnOuterReturnAddressReturnsFromBothFrames) {
    start(Skip);
    runTo("in_skip");
    EXPECT_EQ(chain(), (Chain{"skip_outer", "skip_mid", "skip_inner"}));
    runTo("after_skip");
    EXPECT_EQ(chain(), (Chain{"skip_outer"}));
}

TEST_F(CallStackTest, ExceptionsNestAndReturnToWhereTheyCameIn) {
    start(Exceptions);
    runTo("in_nmi");
    EXPECT_EQ(chain(), (Chain{"exc_caller", "exc_fn", "!11 SVC_Handler", "svc_work", "!2 NMI_Handler"}));
    EXPECT_EQ(calls.frame(2).site, addr("after_svc"));  // what SVCall interrupted
    EXPECT_EQ(calls.frame(4).site, addr("in_svc_work"));
    runTo("in_svc_work");
    EXPECT_EQ(chain(), (Chain{"exc_caller", "exc_fn", "!11 SVC_Handler", "svc_work"}));
    runTo("after_work");
    EXPECT_EQ(chain(), (Chain{"exc_caller", "exc_fn", "!11 SVC_Handler"}));
    runTo("after_svc");
    EXPECT_EQ(chain(), (Chain{"exc_caller", "exc_fn"}));
    runTo("after_exc");
    EXPECT_EQ(chain(), (Chain{"exc_caller"}));
}

TEST_F(CallStackTest, CallsBeyondTheDepthAreCountedAndComeBack) {
    start(Recursion);
    // rec_back is reached at the bottom, 101 calls deep, then once after each return.
    for (uint32_t frames = 101; frames >= 1; --frames) {
        SCOPED_TRACE(frames);
        runTo("rec_back");
        ASSERT_EQ(calls.depth() + calls.deeper(), frames);
        EXPECT_EQ(calls.depth(), std::min(frames, CallStack::kDepth));
        EXPECT_EQ(calls.frame(calls.depth() - 1).entry, addr("recurse"));
        EXPECT_EQ(calls.frame(0).ret, addr("start_done"));
    }
    runTo("start_done");
    EXPECT_EQ(chain(), (Chain{}));
    EXPECT_EQ(calls.deeper(), 0U);
}

TEST_F(CallStackTest, AStopRequestedByAnEventEndsTheRunThere) {
    // A spin the core fast-forwards through, and a sleep with a later event to wake for.
    for (const char* where : {"Reset_Handler", "sleeper"}) {
        SCOPED_TRACE(where);
        SetUp();
        m.setReg(Reg::PC, addr(where));
        const Cycles when = clock.now() + 12345;
        clock.schedule(when, [this](Cycles) { m.cpu().requestStop(); });
        clock.schedule(when + 50000, [](Cycles) {});
        const RunResult r = m.run(guard());
        EXPECT_EQ(r.reason, StopReason::Requested);
        EXPECT_GE(r.cycle, when);
        EXPECT_LT(r.cycle, when + 8);  // at the boundary the event came at, one loop turn at most
        EXPECT_NE(m.run(guard(1000)).reason, StopReason::Requested) << "the request is not left over";
    }
}

}  // namespace
}  // namespace vboard::test
