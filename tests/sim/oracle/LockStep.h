// The board's core and the oracle side by side, one instruction at a time. After each
// instruction r0-r15, the N Z C V Q flags and every memory write (address, size,
// value) must agree; I/O reads are given to the oracle with the values the board's
// models returned. Where the board does what the oracle does not model (exception
// entry and return, which the board does itself, sleep, a fault) the oracle is set to
// the board's state (registers and RAM) instead of compared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BoardTap.h"
#include "UnicornCore.h"
#include "core/Machine.h"

namespace vboard::oracle {

struct Difference {
    uint32_t pc;
    uint32_t encoding;  // first halfword in the top half for 32-bit ones
    bool wide;
    std::string what;   // the first differing register or write, board against oracle
    std::string describe() const;
};

struct LockStepCounts {
    uint64_t compared = 0;   // instructions compared after the step
    uint64_t resynced = 0;   // steps where the oracle was set to the board's state
    std::map<std::string, uint64_t> resyncReasons;
};

class LockStep {
public:
    // The machine with its image loaded and its registers where the run starts.
    explicit LockStep(Machine& machine);
    // False when the board's core cannot be stepped against the oracle.
    bool available() const { return tap_ != nullptr; }

    // Steps until `done` holds before an instruction, the core locks up, or `limit`
    // instructions; returns the number of steps. Differences are collected (up to
    // `maxDifferences`, the run goes on from the board's state after each).
    uint64_t run(uint64_t limit, const std::function<bool(Machine&)>& done = {});
    // Calls a function of the image (AAPCS: r0-r3, the rest on the stack) in steps, from the
    // machine's current state; registers are as before afterwards. False when it did
    // not return within `limit`.
    bool call(uint32_t entry, const std::vector<uint32_t>& args, uint64_t limit);

    // The board's state into the oracle: registers, system registers and RAM.
    void resync();

    const std::vector<Difference>& differences() const { return differences_; }
    const LockStepCounts& counts() const { return counts_; }
    size_t maxDifferences = 20;
    // RAM is compared as a whole every this many instructions (writes after each one).
    uint64_t ramCheckInterval = 1024;

private:
    void step();
    void resyncFor(const std::string& reason);
    void differ(uint32_t pc, uint32_t encoding, bool wide, std::string what);

    Machine& m_;
    UnicornCore oracle_;
    std::unique_ptr<BoardTap> tap_;
    std::vector<Difference> differences_;
    LockStepCounts counts_;
    uint64_t sinceRamCheck_ = 0;
};

// The instruction at `pc` on the board: its halfwords, and whether it is 32-bit.
bool fetch(Machine& m, uint32_t pc, uint32_t& encoding);
// I/O addresses: the oracle gets their read values from the board.
constexpr bool isIo(uint32_t addr) {
    return (addr >= UnicornCore::kIoBase && addr - UnicornCore::kIoBase < UnicornCore::kIoSize) ||
           (addr >= UnicornCore::kPpbBase && addr - UnicornCore::kPpbBase < UnicornCore::kPpbSize);
}
// The first byte where the board's RAM and the oracle's differ, as "RAM [0x...]: board
// 0x.., oracle 0x.."; "" when they agree.
std::string firstRamDifference(const uint8_t* board, const uint8_t* oracle);
// Compares the board's registers and writes after a step with the oracle's; "" when
// they agree, else the first difference.
std::string compareStep(const Registers& board, const Registers& oracle, const std::vector<Access>& boardWrites,
                        const std::vector<Access>& oracleWrites);

}  // namespace vboard::oracle
