// The board as a debug target. It owns the Board: a reset builds the board afresh from
// its settings and image (a power-on reset of every part: core, peripherals, display
// module; device time and the link record start from zero), keeping what was flashed
// and RAM as it was, as the chip's SRAM survives a reset: what GDB's `load` wrote into
// RAM sections is there for the image that runs after it.
//
// A continue goes through the runner as every run does, with the breakpoints,
// watchpoints and the halt request armed: as fast as the host allows, or paced to the
// wall clock (`monitor speed`); device time stands still while halted.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Board.h"
#include "app/Runner.h"
#include "debug/DebugTarget.h"
#include "debug/Semihosting.h"

namespace vboard::debug {

struct BoardTargetSettings {
    BoardSettings board;
    std::filesystem::path image;
    // Any number of hardware breakpoints and watchpoints, not the chip's six and four.
    bool unlimitedBreakpoints = false;
    // The run's consoles, files and pace; none: a runner of its own, with none of them.
    Runner* runner = nullptr;
    // A continue ends (Halted) at idle too, as a run without a debugger (a benchmark's).
    bool endOnIdle = false;
};

class BoardTarget : public DebugTarget {
public:
    // Loads the image; throws LoadError.
    explicit BoardTarget(BoardTargetSettings settings);
    ~BoardTarget() override;

    Board& board() { return *board_; }
    Runner& runner() { return *runner_; }
    // The firmware's semihosting exit, once it has made one.
    const std::optional<SemihostingExit>& exit() const { return runner_->semihosting().exit(); }
    // How the last continue or step ended (halted at power-on before any).
    const RunOutcome& lastOutcome() const { return last_; }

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
    std::string setSpeed(const std::string& speed) override;
    std::string speedText() override;

private:
    struct Watch {
        WatchKind kind;
        uint32_t addr, length;
        bool operator==(const Watch&) const = default;
    };

    // What a reset keeps.
    struct Memory {
        std::vector<uint8_t> flash, ram;
    };
    // The board afresh from the image, then flash and RAM as kept (none: as loaded).
    void build(const Memory* kept);
    StopEvent step();
    StopEvent run(const std::atomic<bool>& halt);
    // One run with the breakpoints and watchpoints armed.
    RunResult runArmed(RunLimits limits);
    // The stop a run's end is for the debugger; nullopt when the run may go on.
    std::optional<StopEvent> stopFor(const RunResult& r);

    BoardTargetSettings settings_;
    std::unique_ptr<Runner> ownRunner_;
    Runner* runner_;
    std::unique_ptr<Board> board_;
    RunOutcome last_{};
    std::set<uint32_t> software_, hardware_;
    std::vector<Watch> watches_;
    bool flashing_ = false;
    bool attached_ = false;
};

}  // namespace vboard::debug
