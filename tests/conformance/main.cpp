// conformance [BUILD_DIR]: runs BUILD_DIR/firmware.elf on the virtual board (the demo and
// the fault scenarios its figures need) and prints, one row per promise of the system,
// what was measured on the device clock, what is promised, and whether it holds. What
// depends on the demo's text is promised by the demo's reference (make golden).
// Exit status 0 when every row holds, 1 otherwise.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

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

// One printed line of the table. The texts are finished when the row is built and the verdict is
// stored beside them, so changing a text later never changes pass. Rows are filled by position, so
// the order of the fields matters; a row given four values is judged.
struct Row {
    std::string promise;
    std::string measured;
    std::string promised;
    bool pass;
    bool judged = true;  // a row only shown is neither pass nor FAIL
};

std::string count(size_t n) { return fmt::format("{}", n); }

// Judges one duration against its span. Without a measurement the row reads "not measured" and
// fails, so a run that broke off early cannot count as a promise kept. The about text only goes in
// front of the printed span and has no part in the verdict.
Row spanRow(std::string promise, std::optional<Picos> measured, std::string about, Span want) {
    const std::string promised = about.empty() ? show(want) : about + " " + show(want);
    if (!measured) return {std::move(promise), "not measured", promised, false};
    return {std::move(promise), show(*measured), promised, want.holds(*measured)};
}

constexpr int kPromiseWidth = 35, kMeasuredWidth = 16, kPromisedWidth = 38;

void print(const std::vector<Row>& rows) {
    // Each nested brace takes its width from the argument after its text, so texts and widths must
    // alternate in this order. A text longer than its column is not cut; it pushes the rest of its
    // line to the right.
    const auto line = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        std::printf("%s\n", fmt::format("{:<{}} {:<{}} {:<{}} {}", a, kPromiseWidth, b, kMeasuredWidth, c,
                                        kPromisedWidth, d)
                                .c_str());
    };
    line("Promise", "Measured", "Promised", "Result");
    line(std::string(kPromiseWidth, '-'), std::string(kMeasuredWidth, '-'), std::string(kPromisedWidth, '-'), "------");
    // judged is asked first, so a row that is only shown never reads FAIL, whatever its pass
    // holds.
    for (const auto& r : rows) line(r.promise, r.measured, r.promised, !r.judged ? "shown" : r.pass ? "pass" : "FAIL");
}

// "about 1.4 s": `delays` back to back, each close to two ticks.
std::string about(size_t delays) {
    // Uses the upper limit of a delay, so the figure leans high. With a limit of 2 ms, 700 delays
    // give 1.4 s.
    const Picos typical = delays * measure::kDelayAtMost;
    return fmt::format("about {:.1f} s", double(typical) / double(measure::kSecond));
}

// Runs the demo, then the probed and faulted boards, and turns their figures into rows. The
// reference sets the expected byte and delay counts, so bounds that depend on the text's length
// follow it. Returns 0 only when every judged row passes.
int report(const std::string& dir, const std::string& referenceDir, bool speed) {
    const std::string elf = dir + "/firmware.elf";
    const reference::Demo ref = reference::load(referenceDir);
    // Everything after the first kTextStart bytes counts as text, so the reference must be at
    // least that long: the difference is unsigned.
    const size_t streamBytes = ref.figures.bytes, textBytes = streamBytes - measure::kTextStart;

    // The demo alone first, so that its wall time is its own.
    auto demo = measure::boot({}, elf);
    // Started once boot has returned, so only run() is timed. The steady clock cannot be set back
    // in between.
    const auto wallStart = std::chrono::steady_clock::now();
    const auto outcome = demo->run();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

    // The probed and faulted runs side by side: the time-outs make some of them long.
    vboard::BoardSettings noOsc, noSwitch;
    noOsc.faults.noOscIn = true;
    noSwitch.faults.switchNeverConfirmed = true;
    // launch::async gives each run its own thread at once instead of deferring it to get(). The
    // lambdas refer to elf and the settings above; those outlive the threads even when something
    // throws, because a future from std::async waits for its thread when destroyed.
    auto traceRun = std::async(std::launch::async, [&elf] { return measure::traceStartUp(elf); });
    auto noOscRun = std::async(std::launch::async, [&] { return measure::timeFirstCall(elf, noOsc, "SystemClock_Config"); });
    auto noSwitchRun =
        std::async(std::launch::async, [&] { return measure::timeFirstCall(elf, noSwitch, "HAL_RCC_ClockConfig"); });
    // Being constexpr, it can be used in the lambda below without a capture.
    constexpr uint64_t kStuckFrame = measure::kClearStart + measure::kPositionCommands + 1;
    auto stuckRun = std::async(std::launch::async,
                               [&elf, streamBytes] { return measure::runStuckFrame(elf, kStuckFrame, streamBytes); });
    std::string codeProblem;
    // Measured on this thread while the four others work. If it yields nothing, codeProblem is
    // printed below the table.
    const auto code = measure::measureDelayCode(elf, codeProblem);
    // get() rethrows what its thread threw, so an exception in any of these runs ends the report
    // before a table is printed, and main returns 1.
    const auto trace = traceRun.get();
    const auto noOscCall = noOscRun.get();
    const auto noSwitchCall = noSwitchRun.get();
    const auto stuck = stuckRun.get();

    std::vector<Row> rows;
    const auto& link = demo->link();
    // A demo that stopped for another reason than idling fails the byte row even if its bytes
    // match so far.
    const bool idle = outcome.stop == vboard::Stop::Idle;
    const auto stream = reference::bytesOf(link.bytes());
    // The whole stream is compared, not its length: one changed byte fails the row although both
    // printed counts are equal.
    rows.push_back({"Bytes on the link, reset to idle", count(stream.size()), count(streamBytes) + ", the reference's",
                    idle && stream == ref.link});
    rows.push_back({"Commands / data bytes", fmt::format("{} / {}", link.commandCount(), link.dataCount()),
                    fmt::format("{} / {}", ref.figures.commands, ref.figures.data),
                    link.commandCount() == ref.figures.commands && link.dataCount() == ref.figures.data});

    // Figures over every delay hold only if every delay was timed.
    const size_t delayCalls = measure::delayCalls(streamBytes);
    // end is tested before it is dereferenced. The start-up trace must have no problem, reach idle
    // and hold exactly the expected number of delays.
    const bool traced = trace.problem.empty() && trace.end && trace.end->stop == vboard::Stop::Idle &&
                        trace.delays.size() == delayCalls;
    std::optional<Picos> shortest, longest;
    if (!trace.delays.empty()) {
        const auto [lo, hi] = std::minmax_element(trace.delays.begin(), trace.delays.end(),
                                                  [](const auto& a, const auto& b) { return a.duration() < b.duration(); });
        shortest = lo->duration();
        longest = hi->duration();
    }
    // Two ticks at most, and HAL_Delay's own code on top: see DelayCode.
    const Span delayBound = code ? measure::delayOneBound(*code) : measure::delays(1);
    // Without a measured code time the bound above falls back to the bare ticks, for show only:
    // the delay rows below then fail whatever their value.
    const std::string codeTime =
        code ? fmt::format("+ its {} cycles", measure::cycles(code->total()))
             : "+ its code: not measured";
    // spanRow supplies the verdict, then both texts are replaced: four decimals, since the excess
    // over whole ticks is small, and a promise split into ticks and cycles. An extreme from an
    // incomplete trace may not be the true one, so traced must hold as well.
    for (auto [name, value] : {std::pair{"HAL_Delay(1), shortest", shortest}, std::pair{"HAL_Delay(1), longest", longest}}) {
        Row r = spanRow(name, value, "", delayBound);
        if (value) r.measured = fmt::format("{:.4f} ms", double(*value) / double(measure::kMs));
        r.promised = measure::show(measure::delays(1)) + " " + codeTime;
        r.pass = r.pass && traced && code.has_value();
        rows.push_back(r);
    }
    // Passes on traced, not on the count alone: equal numbers still fail if the trace met a
    // problem or did not end idle.
    rows.push_back({"HAL_Delay calls, SPI set-up to idle", count(trace.delays.size()), count(delayCalls), traced});
    // The span starts at zero, so only its upper end matters, and the text is replaced to say so.
    Row between = spanRow("Code between two delays, longest", measure::longestBetweenDelays(trace), "",
                          {0, measure::kCodeSlack});
    between.promised = "at most " + show(measure::kCodeSlack);
    rows.push_back(between);

    // Testing the smallest and the largest gap covers all those between them.
    const auto gaps = measure::clearDataGaps(stream);
    const Span framed = measure::framedByteTime();
    if (gaps)
        rows.push_back({"Framed byte (clear data)",
                        fmt::format("{:.4f}-{:.4f} ms", double(gaps->min) / double(measure::kMs),
                                    double(gaps->max) / double(measure::kMs)),
                        "about 4 ms " + show(framed), framed.holds(gaps->min) && framed.holds(gaps->max)});
    else
        rows.push_back({"Framed byte (clear data)", "not measured", "about 4 ms " + show(framed), false});

    // Timed on the start-up trace, as is the complete screen below; the clear and the text are
    // timed on the demo's own byte stream.
    rows.push_back(spanRow("Init sequence after the reset pulse", measure::initSequenceDuration(trace), "about 24 ms",
                           measure::initSequenceTime()));
    rows.push_back(spanRow("lcdClr, 1,080 framed bytes", measure::clearDuration(stream), "about 4.3 s",
                           measure::clearTime()));
    rows.push_back(spanRow(fmt::format("Text, {} framed bytes", textBytes), measure::textDuration(stream),
                           about(measure::kDelaysPerFramedByte * textBytes), measure::textTime(textBytes)));
    rows.push_back(spanRow("Screen complete after clock set-up", measure::screenCompleteDuration(trace),
                           about(delayCalls - 1), measure::screenCompleteTime(streamBytes)));

    rows.push_back({"SystemCoreClock after clock set-up", fmt::format("{} Hz", trace.coreClockHz),
                    fmt::format("{} Hz", measure::kCoreClockHz), trace.coreClockHz == measure::kCoreClockHz});
    rows.push_back({"SysTick LOAD after clock set-up", count(trace.sysTickLoad), count(measure::kSysTickLoad),
                    trace.sysTickLoad == measure::kSysTickLoad});

    // Adds the return value to the time. A call that lasted as promised but returned something
    // else fails, and its value is appended, such as " ret 0". Pass nullopt for a function that
    // returns nothing. A call that was never timed keeps its "not measured" row and its result is
    // not read.
    const auto callRow = [](std::string promise, const measure::FirstCall& f, std::string about, Span want,
                            std::optional<uint32_t> result) {
        Row r = spanRow(std::move(promise), f.call ? std::optional(f.call->duration()) : std::nullopt, about, want);
        if (!f.call) return r;
        if (result && f.call->result != *result) {
            r.pass = false;
            r.measured += fmt::format(" ret {}", f.call->result);
        }
        return r;
    };
    // SystemClock_Config returns nothing; the platform still believes in its 16 MHz.
    Row noOscRow = callRow("No OSC_IN: SystemClock_Config", noOscCall, "about 200 ms", measure::noOscInClockConfig(),
                           std::nullopt);
    // The time alone does not show what the firmware believes afterwards, so its variable is read
    // from the board too, and only if the call was timed.
    if (noOscCall.call && noOscCall.board->read32("SystemCoreClock") != measure::kResetCoreClockHz) {
        noOscRow.pass = false;
        noOscRow.measured += " clock?";
    }
    rows.push_back(noOscRow);
    rows.push_back(callRow("Clock switch never confirmed", noSwitchCall, "HAL_TIMEOUT, ~10 s",
                           measure::switchTimeout(), measure::kHalTimeout));

    Row stuckRow = spanRow("SPI BSY stuck: doSPI", stuck.stuck ? std::optional(stuck.stuck->duration()) : std::nullopt,
                           "5 s + a delay", measure::stuckTransfer());
    // The right duration is not enough: the handle must also report the error, be ready and be
    // unlocked, since the HAL refuses a transfer on a handle left busy or locked.
    stuckRow.pass = stuckRow.pass && stuck.problem.empty() && stuck.errorCode == measure::kSpiErrorFlag &&
                    stuck.state == measure::kSpiStateReady && stuck.lock == measure::kUnlocked;
    rows.push_back(stuckRow);

    // A speed figure, judged only when asked: under make test the wall clock is the host's.
    const double factor = wall > 0 ? double(outcome.time) / double(measure::kSecond) / wall : 0;
    rows.push_back({"Real-time factor of the demo run", fmt::format("{:.1f}x", factor), "at least 100x",
                    idle && factor >= 100.0, speed});

    print(rows);
    std::printf("\nWhere the code's own time stretches a bound beyond the ticks:\n");
    if (code)
        std::printf("  HAL_Delay(1): two ticks and its own code, measured on the image: %s without a wait, %s a round "
                    "of its poll loop, %s the tick interrupt that ends the wait\n",
                    measure::showCode(code->noWait).c_str(), measure::showCode(code->pollRound).c_str(),
                    measure::showCode(code->tickInterrupt).c_str());
    std::printf("  delays back to back (framed byte, init sequence, clear, text, screen): two ticks each, give or take "
                "%s for the code between two delays (its longest is the row above)\n",
                measure::showCode(measure::kCodeSlack).c_str());
    std::printf("  no OSC_IN, clock switch never confirmed: the time-out's ticks and up to %s for the set-up's code on "
                "the 8 MHz HSI\n",
                show(measure::kSlowCodeSlack).c_str());
    // Why a run ended before its figures could be taken.
    for (const auto& [run, problem] :
         {std::pair{"start-up trace", trace.problem}, std::pair{"HAL_Delay's own code", codeProblem},
          std::pair{"no OSC_IN", noOscCall.problem}, std::pair{"clock switch", noSwitchCall.problem},
          std::pair{"SPI BSY stuck", stuck.problem}})
        if (!problem.empty()) std::printf("%s: %s\n", run, problem.c_str());
    // Information only: departures change neither the rows nor the exit status.
    const auto departures = measure::departuresFromShippedDemo(ref, *demo);
    if (!departures.empty())
        std::printf("\nThe reference is of a changed demo; of the shipped demo's figures it no longer has:\n  %s\n",
                    fmt::format("{}", fmt::join(departures, "\n  ")).c_str());

    // A row only shown is left out of both counts, so with --no-speed the total drops by one and a
    // slow host cannot cause exit status 1.
    const auto judged = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.judged; });
    const auto passed = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.judged && r.pass; });
    std::printf("\n%zu of %zu promises hold; demo: %s of device time in %.3f s of wall time\n", size_t(passed),
                size_t(judged), show(outcome.time).c_str(), wall);
    return passed == judged ? 0 : 1;
}

}  // namespace

// The folders default to paths fixed at build time. CLI11_PARSE returns from main itself on a bad
// argument or on --help, before any board runs.
int main(int argc, char** argv) {
    CLI::App app{"The system's promises against what the virtual board measures"};
    std::string dir = IMAGE_DIR, referenceDir = REFERENCE_DIR;
    bool noSpeed = false;
    app.add_option("build", dir, "the folder with firmware.elf")->check(CLI::ExistingDirectory);
    app.add_option("--reference", referenceDir, "the demo's reference (make golden writes it)")
        ->check(CLI::ExistingDirectory);
    app.add_flag("--no-speed", noSpeed, "show the real-time factor without judging it");
    CLI11_PARSE(app, argc, argv);
    try {
        return report(dir, referenceDir, !noSpeed);
    } catch (const std::exception& e) {
        // Goes to stderr, apart from the table on stdout. The status is the same as for a promise
        // that fails.
        std::fprintf(stderr, "conformance: %s\n", e.what());
        return 1;
    }
}
