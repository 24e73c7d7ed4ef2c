// One way of running the board for every kind of run: plain, paced to the wall clock,
// with USART consoles, with semihosting, under a debugger and in the live view. The
// runner owns what each of them has: the consoles, the semihosting console, the files,
// the terminal's screen and summary, and the pace. It runs the board in slices of device
// time where something must be looked at while it runs (the wall clock, a console's
// input, a debugger's halt request, the screen redrawn); a plain run goes in one piece.
// Between slices nothing changes on the board: a sleep or a spin cut by a slice's end
// goes on in the next as it was.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>

#include "Board.h"
#include "app/Console.h"
#include "app/Outputs.h"
#include "debug/BoardSemihosting.h"
#include "record/TerminalView.h"

namespace vboard {

// Device time against the wall clock: `speed` device seconds to the wall second; 0 is
// as fast as the host allows.
class Pacer {
public:
    explicit Pacer(double speed = 0) : speed_(speed) {}
    double speed() const { return speed_; }
    void setSpeed(double speed, Picos now);
    // Device time `now` is now on the wall clock.
    void anchor(Picos now);
    // The device time the wall clock has reached. A run fallen behind by more than a
    // quarter of a wall second goes on from where it is, rather than race to catch up.
    Picos due(Picos now);
    // Sleeps until the wall clock reaches device time `now` (the same catching up).
    void wait(Picos now);

private:
    using Wall = std::chrono::steady_clock;
    double speed_;
    Wall::time_point wall_ = Wall::now();
    Picos device_ = 0;
};

struct RunnerSettings {
    std::filesystem::path out;  // the folder for the files; empty: none
    bool quiet = false;         // no picture, no warnings, no USART text on the terminal
    std::optional<TerminalStyle> terminal = TerminalStyle::Braille;  // none: no picture
    bool redraw = false;        // the picture drawn again as the panel fills
    double speed = 0;           // the pace (see Pacer)
    std::array<std::optional<ConsoleSetting>, 3> consoles;  // on USARTn's RX
    bool semihosting = false;
    std::istream* semihostingInput = nullptr;  // none: standard input
    uint64_t recordLimit = 0;                  // memory the link record may take; 0: no limit
};

class Runner {
public:
    // One slice of a run: `board` run under `options`. Board::run unless a target arms
    // the run with more (a debugger's breakpoints).
    using Step = std::function<RunOutcome(Board&, const RunOptions&)>;
    // Device time of one slice; shorter with a console, whose input goes in between.
    static constexpr Picos kSlice = 20 * kPicosPerMillisecond;
    static constexpr Picos kConsoleSlice = 2 * kPicosPerMillisecond;

    // `out` gets the picture, the summary and the consoles' text, `err` the warnings;
    // none: nowhere. Opens the consoles (a pty or port is named on `out`) and checks the
    // folder; throws UsageError or std::runtime_error.
    explicit Runner(RunnerSettings settings = {}, std::ostream* out = nullptr, std::ostream* err = nullptr);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Each board the run goes on: prepare() before its image is loaded, attach() after
    // (and after anything else that starts it from power-on), detach() before it goes.
    void prepare(Board& board);
    void attach(Board& board);
    void detach();

    // Until a stop that is not a slice's end: `limits` as for Board::run (a run that
    // does not stop on idle, as under a debugger, waits for the halt request, a console's
    // input or stop()). Ends with Stop::Halted at a halt or stop(), Stop::Exit at the
    // firmware's semihosting exit.
    RunOutcome run(Board& board, const RunOptions& limits, const Step& step = {},
                   const std::atomic<bool>* halt = nullptr);
    // One slice: the consoles' input in, the board run, the picture drawn again.
    RunOutcome slice(Board& board, const RunOptions& options, const Step& step = {});
    // Whether run() goes in slices without a halt request (paced, a console, redrawn).
    bool sliced() const;
    // From a signal handler too: a run in slices ends within one.
    void stop() { stopping_ = true; }

    // At a debugger's stop: the files so far, for a look.
    void checkpoint(Board& board);
    // The end: the picture, the files, the summary; returns the exit status of the run
    // (0 idle, time reached, halted or a successful exit; 1 a fault, a lockup or the
    // guard; 3 a failed exit).
    int finish(Board& board, const RunOutcome& outcome);

    // From the next run on, which sets the pace going where it starts.
    void setSpeed(double speed) { pacer_ = Pacer(speed); }
    double speed() const { return pacer_.speed(); }
    debug::BoardSemihosting& semihosting() { return *semihosting_; }

private:
    RunOutcome runSlices(Board& board, const RunOptions& limits, const Step& step, const std::atomic<bool>* halt);
    bool waitOnIdle(Board& board, const RunOutcome& o, const RunOptions& limits);
    void frameSent(int port, const UartFrame& frame);
    void printSummary(Board& board, const RunSummary& summary);

    RunnerSettings settings_;
    std::ostream nowhere_{nullptr};
    std::ostream& out_;
    std::ostream& err_;
    std::optional<RunOutputs> outputs_;
    Console console_;
    std::unique_ptr<debug::BoardSemihosting> semihosting_;
    TerminalView view_;
    std::chrono::steady_clock::time_point lastDraw_{};
    bool echoed_ = false;  // USART text went to the terminal since the picture was drawn
    Pacer pacer_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();  // the board's power-on
    std::atomic<bool> stopping_{false};
};

}  // namespace vboard
