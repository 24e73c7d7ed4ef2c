// The board as a debug target. It owns the Board: a reset builds the board afresh from
// its settings and image (a power-on reset of every part: core, peripherals, display
// module; device time and the link record start from zero), keeping what was flashed.
//
// A continue runs in slices of device time paced to the wall clock, so that time on the
// board passes as on the bench and stands still while halted; a halt request is seen
// between slices.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Board.h"
#include "debug/DebugTarget.h"
#include "debug/Semihosting.h"

namespace vboard::debug {

struct BoardTargetSettings {
    BoardSettings board;
    std::filesystem::path image;
    bool semihosting = false;
    // Any number of hardware breakpoints and watchpoints, not the chip's six and four.
    bool unlimitedBreakpoints = false;
    bool realtime = true;              // pace device time to the wall clock while running
    // Without a debugger: a continue ends (Halted) when the core idles for good or after
    // this much device time.
    bool endOnIdle = false;
    std::optional<Picos> runLimit;
    std::ostream* terminal = nullptr;  // semihosting console output
    std::istream* input = nullptr;     // and input (none: standard input)
    std::filesystem::path consoleLog;  // and its log, with device times
    // Called on every board built (at the start and at each reset), before it runs.
    std::function<void(Board&)> prepare;
};

class BoardTarget : public DebugTarget, private SemihostingHost {
public:
    // Loads the image; throws LoadError.
    explicit BoardTarget(BoardTargetSettings settings);
    ~BoardTarget() override;

    Board& board() { return *board_; }
    // The firmware's semihosting exit, once it has made one.
    const std::optional<SemihostingExit>& exit() const { return exit_; }

    std::optional<uint32_t> readRegister(int n) override;
    bool writeRegister(int n, uint32_t value) override;
    bool readMemory(uint32_t addr, std::span<uint8_t> out) override;
    bool writeMemory(uint32_t addr, std::span<const uint8_t> data) override;
    std::vector<MemoryRegion> memoryMap() const override;
    bool flashErase(uint32_t addr, uint32_t length) override;
    bool flashWrite(uint32_t addr, std::span<const uint8_t> data) override;
    bool flashDone() override;
    Insertion addBreakpoint(BreakKind kind, uint32_t addr) override;
    bool removeBreakpoint(BreakKind kind, uint32_t addr) override;
    Insertion addWatchpoint(WatchKind kind, uint32_t addr, uint32_t length) override;
    bool removeWatchpoint(WatchKind kind, uint32_t addr, uint32_t length) override;
    void clearBreakpoints() override;
    StopEvent resume(bool step, const std::atomic<bool>& halt) override;
    void attach(bool attached) override;
    void reset() override;
    std::string timeText() override;
    std::string screenText() override;
    std::string linkText(size_t lines) override;
    std::string injectFault(const std::string& what) override;
    std::string faultInfo() override;
    std::string setSemihosting(bool on) override;

private:
    struct Watch {
        WatchKind kind;
        uint32_t addr, length;
        bool operator==(const Watch&) const = default;
    };

    void build(const std::vector<uint8_t>* flash);
    StopEvent step();
    StopEvent run(const std::atomic<bool>& halt);
    // One run with the breakpoints, watchpoints and halt request armed.
    RunResult runArmed(RunLimits limits);
    // The stop a run's end is for the debugger; nullopt when the run may go on.
    std::optional<StopEvent> stopFor(const RunResult& r);
    bool semihostCall();

    // SemihostingHost
    void consoleOut(std::string_view text) override;
    std::optional<uint8_t> consoleIn() override;
    Picos deviceTime() override;

    BoardTargetSettings settings_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<Semihosting> semihosting_;
    std::unique_ptr<ConsoleLog> console_;
    std::optional<SemihostingExit> exit_;
    std::set<uint32_t> software_, hardware_;
    std::vector<Watch> watches_;
    std::atomic<bool> coreHalt_{false};  // the core's halt request: the server's, or an exit
    bool flashing_ = false;
    bool attached_ = false;
};

}  // namespace vboard::debug
