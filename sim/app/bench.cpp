// Speed of the virtual board: device time simulated per second of wall time. Runs the
// delay-loop test image on the bare core, and the real demo from reset to idle when its
// image is there. Prints one line per run; not a test.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "Board.h"
#include "core/Machine.h"
#include "debug/BoardTarget.h"

namespace {

using namespace vboard;

struct Figures {
    double deviceSeconds;
    double wallSeconds;
    CpuStats stats;
};

void print(const char* what, const Figures& f) {
    const double factor = f.deviceSeconds / f.wallSeconds;
    std::printf("%-28s %8.3f s device  %8.2f ms wall  %9.1fx real time  "
                "(%llu instructions run, %llu blocks, %.1f%% of cycles fast-forwarded, %llu exceptions)\n",
                what, f.deviceSeconds, f.wallSeconds * 1e3, factor,
                static_cast<unsigned long long>(f.stats.executed), static_cast<unsigned long long>(f.stats.blocks),
                f.stats.instructions ? 100.0 * static_cast<double>(f.stats.fastForwarded) /
                                           static_cast<double>(f.stats.instructions)
                                     : 0.0,
                static_cast<unsigned long long>(f.stats.exceptions));
}

Figures delayLoop(const std::string& image, bool fastForward, std::optional<Picos> until = std::nullopt) {
    Clock clock{72000000U};
    Diagnostics diag{clock};
    Machine m{clock, diag};
    m.setFastForward(fastForward);
    m.load(ElfImage::load(image));
    m.reset();
    RunLimits l;
    l.stopOnIdle = true;
    l.maxTime = 20'000'000'000'000ULL;
    l.untilTime = until;
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = m.run(l);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.reason != StopReason::Idle && !until) std::printf("delay loop stopped: %s\n", std::string(stopName(r.reason)).c_str());
    return {static_cast<double>(r.time) * 1e-12, wall, m.stats()};
}

Figures demo(const std::string& image, bool fastForward) {
    BoardSettings settings;
    settings.fastForward = fastForward;
    Board board{settings};
    board.load(image);
    const auto t0 = std::chrono::steady_clock::now();
    const RunOutcome o = board.run();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (o.stop != Stop::Idle) std::printf("demo stopped: %s: %s\n", toString(o.stop), o.what.c_str());
    return {static_cast<double>(o.time) * 1e-12, wall, board.machine().stats()};
}

// The demo from reset to idle as a debugger runs it (unpaced), with `breakpoints` set on
// flash the image never reaches.
Figures underDebugger(const std::string& image, int breakpoints, bool fastForward) {
    debug::BoardTargetSettings s;
    s.image = image;
    s.board.fastForward = fastForward;
    s.realtime = false;
    s.endOnIdle = true;
    debug::BoardTarget target(s);
    for (int i = 0; i < breakpoints; ++i)
        target.addBreakpoint(debug::BreakKind::Hardware, 0x0800F000U + 0x100U * static_cast<uint32_t>(i));
    std::atomic<bool> halt{false};
    const auto t0 = std::chrono::steady_clock::now();
    const debug::StopEvent e = target.resume(false, halt);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (e.kind != debug::StopEvent::Kind::Halted) std::printf("demo under the debugger stopped: %s\n", e.text.c_str());
    return {static_cast<double>(target.board().clock().picos()) * 1e-12, wall, target.board().machine().stats()};
}

void breakpointCost(const std::string& image, bool fastForward) {
    // The best of a few runs of each (the long runs without fast-forward: two), so that
    // one slow run does not decide.
    const int runs = fastForward ? 5 : 2;
    auto best = [&](int n) {
        Figures f = underDebugger(image, n, fastForward);
        for (int i = 1; i < runs; ++i) {
            const Figures g = underDebugger(image, n, fastForward);
            if (g.wallSeconds < f.wallSeconds) f = g;
        }
        return f;
    };
    const Figures none = best(0), ten = best(10);
    const char* mode = fastForward ? "fast-forward" : "every cycle";
    print(fastForward ? "debugger, no breakpoints" : "debugger, no bkpt, no ff", none);
    print(fastForward ? "debugger, 10 breakpoints" : "debugger, 10 bkpt, no ff", ten);
    std::printf("10 breakpoints never hit (%s): %.1f %% of the speed with none\n", mode,
                100.0 * none.wallSeconds / ten.wallSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string firmware = argc > 1 ? argv[1] : VBOARD_FIRMWARE;
    const std::string images = argc > 2 ? argv[2] : VBOARD_TEST_IMAGE_DIR;
    try {
        const std::string loop = images + "/timer.elf";
        print("delay loop, fast-forward", delayLoop(loop, true));
        // Without fast-forward the core runs every iteration of every wait: a short stretch.
        print("delay loop, every cycle", delayLoop(loop, false, 500'000'000'000ULL));
        if (std::filesystem::exists(firmware)) {
            print("demo, fast-forward", demo(firmware, true));
            breakpointCost(firmware, true);
            breakpointCost(firmware, false);
        } else {
            std::printf("no %s: demo not run\n", firmware.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
