// conformance BUILD_DIR: runs BUILD_DIR/firmware.elf on the virtual board (the demo and
// the fault scenarios its figures need) and prints, one row per promise of the system,
// what was measured on the device clock, what is promised, and whether it holds.
// Exit status 0 when every row holds, 1 otherwise.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Measurements.h"

namespace {

using measure::Picos;
using measure::Span;
using measure::show;

// The three texts are formatted by the time a row is built and the verdict is stored beside them,
// so printing compares nothing and a row may show a figure inside its span and still fail for
// another reason.
struct Row {
    std::string promise;
    std::string measured;
    std::string promised;
    bool pass;
};

std::string count(size_t n) { return fmt::format("{}", n); }

// Turns one optional measurement into a row. An empty optional gives a failing "not measured" row,
// so a run that stopped early cannot drop a promise from the table unnoticed. With an empty
// `about`, the promised column shows the span alone.
Row spanRow(std::string promise, std::optional<Picos> measured, std::string about, Span want) {
    const std::string promised = about.empty() ? show(want) : about + " " + show(want);
    if (!measured) return {std::move(promise), "not measured", promised, false};
    return {std::move(promise), show(*measured), promised, want.holds(*measured)};
}

constexpr int kPromiseWidth = 35, kMeasuredWidth = 16, kPromisedWidth = 38;

void print(const std::vector<Row>& rows) {
    // Each `{:<{}}` takes two arguments, the text and then its width, so their order in the call
    // matters. The widths are minimums: a longer text pushes the later columns right and is not
    // cut.
    const auto line = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        std::printf("%s\n", fmt::format("{:<{}} {:<{}} {:<{}} {}", a, kPromiseWidth, b, kMeasuredWidth, c,
                                        kPromisedWidth, d)
                                .c_str());
    };
    line("Promise", "Measured", "Promised", "Result");
    line(std::string(kPromiseWidth, '-'), std::string(kMeasuredWidth, '-'), std::string(kPromisedWidth, '-'), "------");
    for (const auto& r : rows) line(r.promise, r.measured, r.promised, r.pass ? "pass" : "FAIL");
}

int report(const std::string& dir) {
    const std::string elf = dir + "/firmware.elf";

    // The demo alone first, so that its wall time is its own.
    auto demo = measure::boot({}, elf);
    // The clock starts after the boot, so only `run()` is timed. The real-time factor at the end
    // rests on this figure, so no other run may be started before the demo has finished.
    const auto wallStart = std::chrono::steady_clock::now();
    const auto outcome = demo->run();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

    // The probed and faulted runs side by side: the time-outs make some of them long.
    vboard::BoardSettings noOsc, noSwitch;
    // The fault flags must be set before the threads start, because the lambdas below read both
    // settings objects through references.
    noOsc.faults.noOscIn = true;
    noSwitch.faults.switchNeverConfirmed = true;
    // `std::launch::async` forces a thread for each run; the default policy could put the work off
    // until `get()` and run one after another. The captured references stay valid even when an
    // exception leaves this function, since the destructor of such a future waits for its thread
    // and the futures are destroyed before the settings and the path.
    auto traceRun = std::async(std::launch::async, [&elf] { return measure::traceStartUp(elf); });
    auto noOscRun = std::async(std::launch::async, [&] { return measure::timeFirstCall(elf, noOsc, "SystemClock_Config"); });
    auto noSwitchRun =
        std::async(std::launch::async, [&] { return measure::timeFirstCall(elf, noSwitch, "HAL_RCC_ClockConfig"); });
    // Being `constexpr` and passed by value, this can be used in the lambda below without being
    // captured.
    constexpr uint64_t kStuckFrame = measure::kClearStart + measure::kPositionCommands + 1;
    auto stuckRun = std::async(std::launch::async, [&elf] { return measure::runStuckFrame(elf, kStuckFrame); });
    // `get()` also rethrows whatever its worker threw, which then reaches the handler in `main`
    // and ends the program without a table.
    const auto trace = traceRun.get();
    const auto noOscCall = noOscRun.get();
    const auto noSwitchCall = noSwitchRun.get();
    const auto stuck = stuckRun.get();

    std::vector<Row> rows;
    const auto& link = demo->link();
    const bool idle = outcome.stop == vboard::Stop::Idle;
    // The count alone would pass a stream of the right length with wrong contents, so the bytes
    // are also compared with the expected stream, and the run must have ended idle and not for
    // some other reason.
    rows.push_back({"Bytes on the link, reset to idle", count(link.bytes().size()), count(measure::kStreamBytes),
                    idle && link.bytes().size() == measure::kStreamBytes &&
                        measure::streamOf(link.bytes()) == measure::expectedStream(*demo)});
    rows.push_back({"Commands / data bytes", fmt::format("{} / {}", link.commandCount(), link.dataCount()),
                    fmt::format("{} / {}", measure::kStreamCommands, measure::kStreamData),
                    link.commandCount() == measure::kStreamCommands && link.dataCount() == measure::kStreamData});

    // Figures over every delay hold only if every delay was timed.
    const bool traced = trace.problem.empty() && trace.end && trace.end->stop == vboard::Stop::Idle &&
                        trace.delays.size() == measure::kDelayCalls;
    std::optional<Picos> shortest, longest;
    if (!trace.delays.empty()) {
        // The result is dereferenced at once, which is valid only because the list is known to be
        // non-empty here. With no delays both optionals stay empty and their rows read "not
        // measured".
        const auto [lo, hi] = std::minmax_element(trace.delays.begin(), trace.delays.end(),
                                                  [](const auto& a, const auto& b) { return a.duration() < b.duration(); });
        shortest = lo->duration();
        longest = hi->duration();
    }
    // Both extremes are held against the span of a one-tick delay. If the shortest and the longest
    // lie inside it, so do all the delays between them.
    for (auto [name, value] : {std::pair{"HAL_Delay(1), shortest", shortest}, std::pair{"HAL_Delay(1), longest", longest}}) {
        Row r = spanRow(name, value, "", measure::delays(1));
        // An incomplete trace keeps its measured figure in the table but fails the row.
        r.pass = r.pass && traced;
        rows.push_back(r);
    }
    rows.push_back({"HAL_Delay calls, SPI set-up to idle", count(trace.delays.size()), count(measure::kDelayCalls), traced});

    const auto gaps = measure::clearDataGaps(link);
    const Span framed = measure::framedByteTime();
    // As with the delays, testing the smallest and largest gap covers every gap between them. The
    // figures are converted to double before the division, so the fraction of a millisecond is
    // kept.
    if (gaps)
        rows.push_back({"Framed byte (clear data)",
                        fmt::format("{:.4f}-{:.4f} ms", double(gaps->min) / double(measure::kMs),
                                    double(gaps->max) / double(measure::kMs)),
                        "about 4 ms " + show(framed), framed.holds(gaps->min) && framed.holds(gaps->max)});
    else
        rows.push_back({"Framed byte (clear data)", "not measured", "about 4 ms " + show(framed), false});

    rows.push_back(spanRow("Init sequence after the reset pulse", measure::initSequenceDuration(trace), "about 24 ms",
                           measure::initSequenceTime()));
    rows.push_back(spanRow("lcdClr, 1,080 framed bytes", measure::clearDuration(link), "about 4.3 s",
                           measure::clearTime()));
    rows.push_back(spanRow("Text, 345 framed bytes", measure::textDuration(link), "about 1.4 s", measure::textTime()));
    rows.push_back(spanRow("Screen complete after clock set-up", measure::screenCompleteDuration(trace),
                           "about 5.7 s", measure::screenCompleteTime()));

    rows.push_back({"SystemCoreClock after clock set-up", fmt::format("{} Hz", trace.coreClockHz),
                    fmt::format("{} Hz", measure::kCoreClockHz), trace.coreClockHz == measure::kCoreClockHz});
    rows.push_back({"SysTick LOAD after clock set-up", count(trace.sysTickLoad), count(measure::kSysTickLoad),
                    trace.sysTickLoad == measure::kSysTickLoad});

    // Builds the row for a run that times one call. `result` is the return value the call must
    // have; `nullopt` means that the return value is not looked at.
    const auto callRow = [](std::string promise, const measure::FirstCall& f, std::string about, Span want,
                            std::optional<uint32_t> result) {
        Row r = spanRow(std::move(promise), f.call ? std::optional(f.call->duration()) : std::nullopt, about, want);
        // Without a recorded call there is no result to read, and the row has already failed.
        if (!f.call) return r;
        // A call that took the right time but returned the wrong status fails, and the status is
        // appended to the measured text to show why.
        if (result && f.call->result != *result) {
            r.pass = false;
            r.measured += fmt::format(" ret {}", f.call->result);
        }
        return r;
    };
    // SystemClock_Config returns nothing; the platform still believes in its 16 MHz.
    Row noOscRow = callRow("No OSC_IN: SystemClock_Config", noOscCall, "about 200 ms", measure::noOscInClockConfig(),
                           std::nullopt);
    // The variable is read from the board by its symbol name after the run. The test on `call`
    // comes first, so the board is consulted only when the call was recorded.
    if (noOscCall.call && noOscCall.board->read32("SystemCoreClock") != measure::kResetCoreClockHz) {
        noOscRow.pass = false;
        noOscRow.measured += " clock?";
    }
    rows.push_back(noOscRow);
    rows.push_back(callRow("Clock switch never confirmed", noSwitchCall, "HAL_TIMEOUT, ~10 s",
                           measure::switchTimeout(), measure::kHalTimeout));

    Row stuckRow = spanRow("SPI BSY stuck: doSPI", stuck.stuck ? std::optional(stuck.stuck->duration()) : std::nullopt,
                           "5 s + a delay", measure::stuckTransfer());
    // The right duration is not enough here: the handle must also carry the expected error flag,
    // be back in the ready state and be unlocked.
    stuckRow.pass = stuckRow.pass && stuck.problem.empty() && stuck.errorCode == measure::kSpiErrorFlag &&
                    stuck.state == measure::kSpiStateReady && stuck.lock == measure::kUnlocked;
    rows.push_back(stuckRow);

    // Device seconds divided by wall seconds: 6 s of device time in 0.05 s gives 120x, which
    // passes. A wall time of zero gives a factor of 0 and so a failed row, not a division by zero.
    const double factor = wall > 0 ? double(outcome.time) / double(measure::kSecond) / wall : 0;
    rows.push_back({"Real-time factor of the demo run", fmt::format("{:.1f}x", factor), "at least 100x",
                    idle && factor >= 100.0});

    print(rows);
    // Why a run ended before its figures could be taken.
    for (const auto& [run, problem] : {std::pair{"start-up trace", trace.problem}, std::pair{"no OSC_IN", noOscCall.problem},
                                       std::pair{"clock switch", noSwitchCall.problem}, std::pair{"SPI BSY stuck", stuck.problem}})
        if (!problem.empty()) std::printf("%s: %s\n", run, problem.c_str());
    const bool all = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.pass; });
    const auto passed = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.pass; });
    // `count_if` returns a signed difference type, so it is cast to match `%zu`.
    std::printf("\n%zu of %zu promises hold; demo: %s of device time in %.3f s of wall time\n", size_t(passed),
                rows.size(), show(outcome.time).c_str(), wall);
    return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument the directory comes from the `IMAGE_DIR` macro, which the build has to
    // define.
    const std::string dir = argc > 1 ? argv[1] : IMAGE_DIR;
    try {
        return report(dir);
    } catch (const std::exception& e) {
        // An exception gives the same exit status as a failed row; the message on stderr tells the
        // two apart.
        std::fprintf(stderr, "conformance: %s\n", e.what());
        return 1;
    }
}
