// Speed of the virtual board, printed as medians of a few runs; not a test.
//   compute   a compute-bound image (CRC, sorting, a matrix, newlib formatting, division)
//             with fast-forward off: MIPS, and device time against wall time at 72 MHz
//             with two wait states and prefetch; cycles per instruction there and at
//             8 MHz with none; the share of instructions run translated, and the same
//             interpreted alone.
//   demo      the real image from reset to idle: in process, and as a `vboard` process
//             (its start-up included); with the shadow call stack and without, with
//             fast-forward and executing every cycle.
//   stuck     the SPI stuck-BSY scenario: the firmware polls the status for its timeout.
//   delay     the delay-loop test image, with and without fast-forward.
// `vboard-bench FIRMWARE IMAGES compute` (or `demo`) runs that once alone, for a profiler.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "core/Machine.h"
#include "debug/BoardTarget.h"

namespace {

using namespace vboard;
using Wall = std::chrono::steady_clock;

// Odd, and enough that a few runs slowed by the host's other load are not the median.
constexpr int kRuns = 9;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double device = 0, wall = 0;
    uint64_t instructions = 0;
    Cycles cycles = 0;
    uint64_t translated = 0;
};

Figures medianOf(const std::function<Figures()>& once) {
    std::vector<Figures> runs;
    runs.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) runs.push_back(once());
    std::vector<double> walls;
    walls.reserve(runs.size());
    for (const auto& f : runs) walls.push_back(f.wall);
    Figures f = runs.front();
    f.wall = median(walls);
    return f;
}

double since(Wall::time_point t0) { return std::chrono::duration<double>(Wall::now() - t0).count(); }

Figures compute(const std::string& image, uint32_t hz, uint32_t latency, bool prefetch, bool translate = true) {
    Clock clock{hz};
    Diagnostics diag{clock};
    Machine m{clock, diag};
    m.setFastForward(false);
    m.cpu().setTranslation(translate);
    m.load(ElfImage::load(image));
    m.reset();
    m.cpu().setFlashTiming(latency, prefetch);
    RunLimits l;
    l.stopOnIdle = true;
    l.maxTime = 100 * kPicosPerSecond;
    const auto t0 = Wall::now();
    const RunResult r = m.run(l);
    const double wall = since(t0);
    if (r.reason != StopReason::Idle) std::printf("compute stopped: %s\n", std::string(stopName(r.reason)).c_str());
    return {static_cast<double>(r.time) * 1e-12, wall, m.stats().executed, r.cycle, m.stats().translated};
}

// Reset to idle; executing every cycle, to `until` (the spin at the end would go on to the guard).
Figures demo(const std::string& image, uint64_t stuckFrame = 0, bool callStack = true, bool fastForward = true,
             std::optional<Picos> until = std::nullopt) {
    BoardSettings settings;
    settings.faults.spiBsyStuckFrame = stuckFrame;
    settings.callStack = callStack;
    settings.fastForward = fastForward;
    Board board{settings};
    board.load(image);
    const auto t0 = Wall::now();
    RunOptions options;
    options.until = until;
    const RunOutcome o = board.run(options);
    const double wall = since(t0);
    if (o.stop != (until ? Stop::TimeReached : Stop::Idle)) std::printf("demo stopped: %s: %s\n", toString(o.stop), o.what.c_str());
    return {static_cast<double>(o.time) * 1e-12, wall, board.machine().stats().instructions, 0};
}

Figures process(const std::string& vboard, const std::string& image, double device) {
    const std::string out = (std::filesystem::temp_directory_path() / "vboard-bench").string();
    std::filesystem::create_directories(out);
    const std::string cmd = vboard + " " + image + " --out " + out + " >/dev/null 2>&1";
    const auto t0 = Wall::now();
    const int rc = std::system(cmd.c_str());
    const double wall = since(t0);
    if (rc != 0) std::printf("vboard exited with %d\n", rc);
    return {device, wall, 0, 0};
}

Figures delayLoop(const std::string& image, bool fastForward, Picos until) {
    Clock clock{72000000U};
    Diagnostics diag{clock};
    Machine m{clock, diag};
    m.setFastForward(fastForward);
    m.load(ElfImage::load(image));
    m.reset();
    RunLimits l;
    l.stopOnIdle = true;
    l.maxTime = 20 * kPicosPerSecond;
    l.untilTime = until;
    const auto t0 = Wall::now();
    const RunResult r = m.run(l);
    return {static_cast<double>(r.time) * 1e-12, since(t0), m.stats().executed, r.cycle};
}

void line(const char* what, const Figures& f, bool mips) {
    std::printf("%-44s %9.4f s device %9.3f ms wall %10.1f x real time", what, f.device, f.wall * 1e3, f.device / f.wall);
    if (mips) std::printf(" %7.1f MIPS", static_cast<double>(f.instructions) / f.wall / 1e6);
    std::printf("\n");
}

void line(const std::string& what, const Figures& f, bool mips) { line(what.c_str(), f, mips); }

// The demo from reset to idle as a debugger runs it (unpaced), with `breakpoints` set on
// flash the image never reaches.
Figures underDebugger(const std::string& image, int breakpoints, bool fastForward) {
    debug::BoardTargetSettings s;
    s.image = image;
    s.board.fastForward = fastForward;
    s.endOnIdle = true;
    s.unlimitedBreakpoints = true;  // more than the chip's six
    debug::BoardTarget target(s);
    for (int i = 0; i < breakpoints; ++i)
        target.addBreakpoint(debug::BreakKind::Hardware, 0x0800F000U + 0x100U * static_cast<uint32_t>(i));
    std::atomic<bool> halt{false};
    const auto t0 = std::chrono::steady_clock::now();
    const debug::StopEvent e = target.resume(false, halt);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (e.kind != debug::StopEvent::Kind::Halted) std::printf("demo under the debugger stopped: %s\n", e.text.c_str());
    const CpuStats stats = target.board().machine().stats();
    return {static_cast<double>(target.board().clock().picos()) * 1e-12, wall, stats.instructions,
            target.board().machine().cpu().cycle()};
}

// Ten breakpoints that are never hit, against none: what a debugger costs a run.
void breakpointCost(const std::string& image, bool fastForward) {
    // One warm-up, then the two kinds taken in turn, so that a machine getting busier or
    // quieter weighs on both alike.
    underDebugger(image, 0, fastForward);
    std::vector<Figures> none, ten;
    none.reserve(kRuns);
    ten.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
        none.push_back(underDebugger(image, 0, fastForward));
        ten.push_back(underDebugger(image, 10, fastForward));
    }
    const auto medianRun = [](std::vector<Figures> runs) {
        std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) { return a.wall < b.wall; });
        return runs[runs.size() / 2];
    };
    const Figures noneMedian = medianRun(none), tenMedian = medianRun(ten);
    line(fastForward ? "debugger, no breakpoints" : "debugger, no breakpoints, every cycle", noneMedian, !fastForward);
    line(fastForward ? "debugger, 10 breakpoints never hit" : "debugger, 10 breakpoints, every cycle", tenMedian,
         !fastForward);
    std::printf("%-44s %.1f %% of the speed with none\n",
                fastForward ? "10 breakpoints, fast-forward" : "10 breakpoints, every cycle",
                100.0 * noneMedian.wall / tenMedian.wall);
}

// The demo with the shadow call stack against without it, runs taken in turn.
void callStackCost(const std::string& image, bool fastForward) {
    const std::optional<Picos> until = fastForward ? std::nullopt : std::optional<Picos>(kPicosPerSecond);
    const auto run = [&](bool on) { return demo(image, 0, on, fastForward, until); };
    run(true);
    std::vector<double> on, off;
    Figures f;
    for (int i = 0; i < kRuns; ++i) {
        f = run(false);
        off.push_back(f.wall);
        on.push_back(run(true).wall);
    }
    Figures withStack = f, without = f;
    withStack.wall = median(on);
    without.wall = median(off);
    // Every cycle, the first second of the demo.
    const std::string mode = fastForward ? "" : ", every cycle, 1 s";
    line("demo, no call stack" + mode, without, !fastForward);
    line("demo, call stack" + mode, withStack, !fastForward);
    std::printf("%-44s %.1f %% slower with it\n", ("call stack cost" + mode).c_str(),
                100.0 * (withStack.wall - without.wall) / without.wall);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string firmware = argc > 1 ? argv[1] : VBOARD_FIRMWARE;
    const std::string images = argc > 2 ? argv[2] : VBOARD_TEST_IMAGE_DIR;
    const std::string vboard = (std::filesystem::path(argv[0]).parent_path() / "vboard").string();
    try {
        const std::string image = images + "/compute.elf";
        // One compute run alone, for a profiler (callgrind counts host instructions).
        if (argc > 3 && std::string(argv[3]) == "compute") {
            const Figures f = compute(image, 72'000'000, 2, true);
            line("compute, 72 MHz, 2 wait states, prefetch", f, true);
            std::printf("%llu instructions, %llu cycles\n", static_cast<unsigned long long>(f.instructions),
                        static_cast<unsigned long long>(f.cycles));
            return 0;
        }
        if (argc > 3 && std::string(argv[3]) == "demo") {
            line("demo, reset to idle", demo(firmware), false);
            return 0;
        }
        std::printf("medians of %d runs\n", kRuns);
        const Figures fast = medianOf([&] { return compute(image, 72'000'000, 2, true); });
        line("compute, 72 MHz, 2 wait states, prefetch", fast, true);
        const Figures slow = medianOf([&] { return compute(image, 8'000'000, 0, true); });
        line("compute, 8 MHz, 0 wait states", slow, true);
        std::printf("%-44s %.3f at 72 MHz / 2 WS / prefetch, %.3f at 8 MHz / 0 WS (%llu instructions)\n",
                    "compute, cycles per instruction", static_cast<double>(fast.cycles) / fast.instructions,
                    static_cast<double>(slow.cycles) / slow.instructions,
                    static_cast<unsigned long long>(fast.instructions));
        std::printf("%-44s %.1f %% of the instructions\n", "compute, translated into host code",
                    100.0 * static_cast<double>(fast.translated) / static_cast<double>(fast.instructions));
        line("compute, 72 MHz, interpreted only", medianOf([&] { return compute(image, 72'000'000, 2, true, false); }),
             true);
        if (std::filesystem::exists(firmware)) {
            const Figures d = medianOf([&] { return demo(firmware); });
            line("demo, reset to idle", d, false);
            if (std::filesystem::exists(vboard))
                line("demo, reset to idle, vboard process", medianOf([&] { return process(vboard, firmware, d.device); }),
                     false);
            line("SPI BSY stuck at frame 700 (status polling)", medianOf([&] { return demo(firmware, 700); }), false);
            callStackCost(firmware, true);
            callStackCost(firmware, false);
            breakpointCost(firmware, true);
        } else {
            std::printf("no %s: demo not run\n", firmware.c_str());
        }
        const std::string loop = images + "/timer.elf";
        line("delay loop, fast-forward", medianOf([&] { return delayLoop(loop, true, 20 * kPicosPerSecond); }), false);
        line("delay loop, every cycle", medianOf([&] { return delayLoop(loop, false, kPicosPerSecond / 2); }), true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
