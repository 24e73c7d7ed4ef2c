/*
 * Drives a board from power-on to its exit status, either in one call or as a chain of short
 * slices of device time. The loop in runSlices() asks for a stop or halt, runs a slice, then
 * sleeps to keep pace or waits on an idle board. Each slice first hands console input to the
 * USARTs and may end by redrawing the screen. Observers set in attach() echo USART and ITM output
 * while the board runs, and the flag they raise tells the next redraw to start below that text. At
 * the end finish() writes the files, prints the summary and turns the stop reason into the exit
 * status.
 */
#include "app/Runner.h"

#include <fmt/core.h>

#include <thread>

#include "record/ItmLog.h"
#include "record/UartLog.h"

namespace vboard {

namespace {
using Wall = std::chrono::steady_clock;

constexpr double kBehind = 0.25;  // wall seconds a paced run may fall behind before it lets go
// Wall time, so at most about 50 pictures a second however fast the slices go by.
constexpr auto kRedrawEvery = std::chrono::milliseconds(20);
// How long an idle board waits for a console's input, or for a debugger's halt request,
// before it looks again.
constexpr auto kInputWait = std::chrono::milliseconds(20);
constexpr auto kHaltWait = std::chrono::milliseconds(5);

double since(Wall::time_point start) { return std::chrono::duration<double>(Wall::now() - start).count(); }
}  // namespace

// Anchoring with the change makes the new speed count from here. Without it the time already
// elapsed would be rescaled too: 10 s run at 1x would put the target at 20 s on a switch to 2x.
void Pacer::setSpeed(double speed, Picos now) {
    speed_ = speed;
    anchor(now);
}

// The two fields are one point shared by both clocks and must change together; due() and wait()
// measure from it.
void Pacer::anchor(Picos now) {
    wall_ = Wall::now();
    device_ = now;
}

// Scales the wall time since the anchor by the speed, then caps the result at a quarter of a wall
// second's worth beyond `now`. At speed 1, anchored at 0, with 1 s of wall time gone and the
// device at 0.5 s, the target is 0.75 s instead of 1 s.
Picos Pacer::due(Picos now) {
    Picos target = device_ + static_cast<Picos>(since(wall_) * speed_ * kPicosPerSecond);
    const auto most = static_cast<Picos>(kBehind * speed_ * kPicosPerSecond);
    if (target > now + most) {
        // The anchor moves to the capped target, so the lost time is dropped for good and not
        // asked for again at the next call.
        target = now + most;
        wall_ = Wall::now();
        device_ = target;
    }
    return target;
}

void Pacer::wait(Picos now) {
    // Speed 0 means unpaced, and it would also be a divisor below.
    if (speed_ <= 0) return;
    // Taken as signed because due() can leave the anchor ahead of `now`. At speed 2 a device time
    // 20 ms past the anchor falls 10 ms of wall time after it.
    const double ahead = static_cast<double>(static_cast<int64_t>(now - device_)) / kPicosPerSecond / speed_;
    const auto at = wall_ + std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(ahead));
    if (Wall::now() - at > std::chrono::duration<double>(kBehind)) return anchor(now);
    std::this_thread::sleep_until(at);
}

Runner::Runner(RunnerSettings settings, std::ostream* out, std::ostream* err)
    : settings_(std::move(settings)),
      out_(out ? *out : nowhere_),
      err_(err ? *err : nowhere_),
      console_(out_, out_, settings_.quiet),
      view_(out_, settings_.terminal.value_or(TerminalStyle::Braille)),
      pacer_(settings_.speed) {
    // The folder is opened before the consoles, so one that cannot be used throws before any
    // console is attached.
    if (!settings_.out.empty()) outputs_.emplace(settings_.out);
    for (const auto& c : settings_.consoles)
        if (c) console_.attach(*c);
    semihosting_ = std::make_unique<debug::BoardSemihosting>(
        settings_.semihosting, &out_, settings_.semihostingInput,
        settings_.out.empty() ? std::filesystem::path() : settings_.out / "console.log");
}

Runner::~Runner() = default;

void Runner::prepare(Board& board) {
    if (settings_.quiet) return;
    // The sink holds `this`, so the board must not report a warning once the runner is gone.
    board.diagnostics().setSink([this](const Diagnostic& d) {
        err_ << fmt::format("warning: {} [{}] at {} pc 0x{:08X}\n", d.message, d.kind, formatTime(d.time), d.pc);
    });
}

void Runner::attach(Board& board) {
    if (settings_.recordLimit)
        board.records().setLimit(settings_.recordLimit, [&board, limit = settings_.recordLimit] {
            board.diagnostics().warn("record-full",
                                     fmt::format("the record (link, USARTs, ITM) reached --record-limit ({} B); the "
                                                 "files and the summary still get every event, the record and the "
                                                 "report keep no more",
                                                 limit));
        });
    // Both observers point back at this runner, which has to outlive the board's running.
    board.setUartObserver([this](int n, const UartFrame& f) { frameSent(n, f); });
    board.setItmObserver([this](const ItmPacket& p) {
        console_.itmSent(p);
        echoed_ = echoed_ || !settings_.quiet;
    });
    semihosting_->attach(board);
    if (outputs_) outputs_->attach(board);
    // The run's wall time counts from power-on, paused or halted stretches included.
    started_ = Wall::now();
}

void Runner::detach() {
    if (outputs_) outputs_->detach();
}

void Runner::frameSent(int port, const UartFrame& frame) {
    console_.frameSent(port, frame);
    echoed_ = echoed_ || !settings_.quiet;
}

bool Runner::sliced() const { return pacer_.speed() > 0 || console_.anyAttached() || settings_.redraw; }

RunOutcome Runner::run(Board& board, const RunOptions& limits, const Step& step, const std::atomic<bool>* halt) {
    // A halt flag forces slices even for an unpaced run, since the flag is read between them.
    RunOutcome o = halt || sliced() ? runSlices(board, limits, step, halt) : slice(board, limits, step);
    // The last redraw in slice() may have been skipped as too soon, so the final screen is drawn
    // here regardless.
    if (settings_.redraw) view_.show(board.screen());
    return o;
}

RunOutcome Runner::slice(Board& board, const RunOptions& options, const Step& step) {
    if (console_.anyAttached()) {
        // Only what each line takes until the next slice: the rest stays with the sender.
        const Picos now = board.clock().picos();
        // Cycles from now to the end of this slice, or a console slice's worth if that end is
        // absent or already past. For 2 ms at 72 MHz that is 144,000 cycles.
        const Cycles ahead = board.clock().cyclesAfter(options.until && *options.until > now ? *options.until - now
                                                                                               : kConsoleSlice) -
                             board.clock().now();
        const auto room = [&board, ahead](int n) {
            const Usart& u = board.usart(n);
            // With the receiver off the room is 0.
            return u.receiverOn() ? u.rxRoom(ahead) : 0;
        };
        for (auto& [port, bytes] : console_.poll(room)) board.uartReceive(port, bytes);
    }
    RunOutcome o = step ? step(board, options) : board.run(options);
    // A semihosting exit replaces whatever reason the step gave. As it is neither a time nor an
    // idle stop, runSlices() returns it at once.
    if (const auto& exit = semihosting_->exit()) {
        o.stop = Stop::Exit;
        o.what = exit->text;
    }
    if (settings_.redraw && Wall::now() - lastDraw_ >= kRedrawEvery) {
        if (echoed_) view_.detach();  // the picture goes below the text, not over it
        echoed_ = false;
        view_.show(board.screen());
        lastDraw_ = Wall::now();
    }
    return o;
}

RunOutcome Runner::runSlices(Board& board, const RunOptions& limits, const Step& step,
                             const std::atomic<bool>* halt) {
    // The guard covers the whole run, so it is fixed as an end time here and each slice gets what
    // remains. With a guard of 50 ms and slices of 20 ms, the third slice gets 10 ms.
    const Picos guardEnd = board.clock().picos() + limits.guard;
    const Picos length = console_.anyAttached() ? kConsoleSlice : kSlice;
    // Host time spent before this run, such as at a debugger's prompt, must not count as time to
    // catch up.
    pacer_.anchor(board.clock().picos());
    for (;;) {
        const Picos now = board.clock().picos();
        // Tested before each slice, so a request already pending on entry returns without running
        // the board.
        if (stopping_ || (halt && *halt))
            return RunOutcome{Stop::Halted, now, board.pc(), stopping_ ? "stopped with Ctrl-C" : ""};
        RunOptions o = limits;
        // The last slice is cut to the caller's limit: from 0 with a limit of 50 ms, slices of 20
        // ms end at 20, 40 and 50 ms.
        o.until = limits.until ? std::min(now + length, *limits.until) : now + length;
        // Slices end at their own times: only an asked-for time carries one past idle.
        o.runToUntil = limits.runToUntil && limits.until;
        o.guard = guardEnd > now ? guardEnd - now : 0;
        RunOutcome r = slice(board, o, step);
        if (r.stop == Stop::TimeReached) {
            // Reaching the caller's own limit ends the run; a mere slice end is paced and followed
            // by the next slice.
            if (limits.until && r.time >= *limits.until) return r;
            pacer_.wait(r.time);
            continue;
        }
        if (!waitOnIdle(board, r, limits)) return r;
    }
}

// An idle board waits where something can still come: input on a console whose
// receiver is on, or in a run that does not end at idle (a debugger's), the halt request.
bool Runner::waitOnIdle(Board& board, const RunOutcome& o, const RunOptions& limits) {
    // A fault is treated like idle when the run does not end at idle, so that run keeps looking
    // for a halt request. Other stops go back to the caller.
    if (o.stop != Stop::Idle && !(o.stop == Stop::Fault && !limits.stopOnIdle)) return false;
    const auto takes = [&board](int n) { return board.usart(n).receiverOn(); };
    bool input = false;
    // An open console counts if its USART's receiver is on; otherwise its input could not wake the
    // firmware.
    for (int n = 1; n <= 3; ++n) input = input || (console_.open(n) && takes(n));
    if (!input && limits.stopOnIdle) return false;
    console_.wait(input ? kInputWait : kHaltWait, takes);
    // Device time stood still while the firmware idled: pace from here.
    pacer_.anchor(board.clock().picos());
    return true;
}

void Runner::checkpoint(Board& board) {
    if (outputs_) outputs_->checkpoint(board);
}

int Runner::finish(Board& board, const RunOutcome& outcome) {
    console_.finish();
    // With redraw on, run() has already shown the final screen, so it is not printed a second
    // time.
    if (!settings_.quiet && settings_.terminal && !settings_.redraw)
        out_ << renderTerminal(board.screen(), *settings_.terminal);
    view_.detach();
    const uint64_t stuck = board.settings().faults.spiBsyStuckFrame;
    // Frame 700 asked for but 650 started gives the warning. With no stuck frame set the value is
    // 0 and the test fails.
    if (!settings_.quiet && stuck > board.spi1().framesStarted())
        err_ << fmt::format("warning: --spi-stuck {}: the firmware sent only {} frames; BSY never stuck\n", stuck,
                            board.spi1().framesStarted());
    // The wall time is taken before the files are written, which keeps that work out of the
    // real-time factor.
    const RunSummary summary{outcome, since(started_)};
    std::vector<std::string> files;
    if (outputs_) {
        // Each log of what the board said beside the link, kept when it said anything.
        std::vector<RunOutputs::Log> logs;
        // A console that was attached keeps its USART's log even when the firmware sent nothing.
        for (int n = 1; n <= 3; ++n)
            logs.push_back({fmt::format("uart{}.log", n), board.uartRecord(n).totals().frames > 0 || console_.attached(n)});
        logs.push_back({"itm.log", board.itmRecord().totals().writes > 0});
        logs.push_back({"console.log", !semihosting_->log().empty()});
        files = outputs_->finish(board, summary, logs);
    }
    printSummary(board, summary);
    if (outputs_) {
        std::string line = "outputs         ";
        for (const std::string& f : files) line += fmt::format(" {}/{}", settings_.out.string(), f);
        out_ << line << "\n";
    }
    out_.flush();
    switch (outcome.stop) {
        case Stop::Idle:
        case Stop::TimeReached:
        case Stop::Breakpoint:
        case Stop::Byte:
        case Stop::Halted: return 0;
        // A failed semihosting exit gives 3, which a script can tell from the 1 of a fault or
        // guard stop.
        case Stop::Exit: return semihosting_->exit() && semihosting_->exit()->success ? 0 : 3;
        default: return 1;
    }
}

void Runner::printSummary(Board& board, const RunSummary& summary) {
    const RunOutcome& outcome = summary.outcome;
    const double wall = summary.wallSeconds;
    const LinkTotals& link = board.link().totals();
    const Picos device = outcome.time;
    std::string s = fmt::format("stop             {} at {} (pc 0x{:08X}){}\n", toString(outcome.stop),
                                formatSeconds(device), outcome.pc, outcome.what.empty() ? "" : ": " + outcome.what);
    s += fmt::format("link bytes       {} ({} commands, {} data)\n", link.bytes, link.commands,
                     link.bytes - link.commands);
    if (link.firstByteStart) s += fmt::format("first byte       {}\n", formatSeconds(*link.firstByteStart));
    if (link.lastByteEnd) s += fmt::format("last byte        {}\n", formatSeconds(*link.lastByteEnd));
    s += fmt::format("device time      {}\n", formatSeconds(device));
    s += fmt::format("wall time        {:.3f} s\n", wall);
    // Device seconds per wall second: 2 s simulated in 0.5 s prints 4.0 x. The test avoids
    // dividing by zero.
    if (wall > 0) s += fmt::format("real-time factor {:.1f} x\n", static_cast<double>(device) / kPicosPerSecond / wall);
    // The flash the image programs, and the static RAM its link map gives .data and .bss.
    try {
        // Both figures are worked out before anything is appended, so a lookup that throws leaves
        // no half-written line, just the replacement below.
        const uint32_t flash = board.machine().image()->flashUsed();
        const uint32_t ram = board.symbol("_ebss") - board.symbol("_sdata");
        s += fmt::format("image            flash {} B of 65536, static RAM {} B of 20480\n", flash, ram);
    } catch (const std::exception&) {
        s += "image            (no link-map symbols to measure it by)\n";
    }
    for (int n = 1; n <= 3; ++n) {
        const UartTotals& sent = board.uartRecord(n).totals();
        // A USART that sent nothing gets no line.
        if (!sent.last) continue;
        const UartFrame& last = sent.last->frame;
        s += fmt::format("uart{}            {} frames sent, last at {:.0f} baud {}\n", n, sent.frames, last.baud(),
                         formatName(last));
    }
    if (const ItmTotals& itm = board.itmRecord().totals(); itm.writes > 0) {
        std::string ports;
        // The comma put between ports also decides the plural below: "0" prints as port 0, "0, 1"
        // as ports 0, 1.
        for (int p : board.itmRecord().ports()) ports += fmt::format("{}{}", ports.empty() ? "" : ", ", p);
        s += fmt::format("itm              {} writes to port{} {}, last with SWO at {:.0f} bit/s\n", itm.writes,
                         ports.find(',') == std::string::npos ? "" : "s", ports, itm.lastSwoBitRate);
    }
    s += fmt::format("warnings         {}\n", board.diagnostics().total());
    out_ << s;
}

}  // namespace vboard
