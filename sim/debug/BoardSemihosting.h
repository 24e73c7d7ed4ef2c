// Semihosting on the board's core: a BKPT 0xAB runs the call against the board's RAM and
// clock, the console (the terminal, console.log with device times, input from a stream)
// and the image's heap and stack. An exit stops the core right after its BKPT, before
// anything else runs, so the first exit is the one kept. Off, a BKPT 0xAB is a BKPT like
// any other.
#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>

#include "Board.h"
#include "debug/Semihosting.h"

namespace vboard::debug {

class BoardSemihosting : private SemihostingHost {
public:
    // `terminal` may be null; an empty `log` keeps no console.log. Input comes from
    // `input`, or from standard input without one.
    BoardSemihosting(bool enabled, std::ostream* terminal, std::istream* input, std::filesystem::path log);
    ~BoardSemihosting() override;
    BoardSemihosting(const BoardSemihosting&) = delete;
    BoardSemihosting& operator=(const BoardSemihosting&) = delete;

    // This board's core takes the calls from now on: a board at power-on, without an exit.
    void attach(Board& board);
    void setEnabled(bool on);
    // console.log once semihosting has been on (it is written from then on); empty before.
    std::filesystem::path log() const { return console_ ? logPath_ : std::filesystem::path(); }
    // The firmware's exit, once it has made one.
    const std::optional<SemihostingExit>& exit() const { return exit_; }

private:
    bool call();

    bool readMemory(uint32_t addr, std::span<uint8_t> out) override;
    bool writeMemory(uint32_t addr, std::span<const uint8_t> data) override;
    void consoleOut(std::string_view text) override;
    std::optional<uint8_t> consoleIn() override;
    Picos deviceTime() override;
    HeapInfo heapInfo() override;

    bool enabled_;
    std::ostream* terminal_;
    std::istream* input_;
    std::filesystem::path logPath_;
    std::unique_ptr<ConsoleLog> console_;
    Board* board_ = nullptr;
    Semihosting semihosting_{*this};
    std::optional<SemihostingExit> exit_;
};

}  // namespace vboard::debug
