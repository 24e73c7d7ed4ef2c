// Hot straight-line code in flash translated into host code (x86-64), run by the
// core's run loop in place of its handlers: the same registers, flags, memory and
// cycles, instruction for instruction.
//
// A block is translated from a head the run loop has entered kHot times, up to its
// branch or the first instruction it does not translate. Its time is the interpreter's:
// the base costs and the pipelining of single loads and stores summed at translation,
// the flash line waits, literal and table reads computed where they fall from the flash
// interface's state at run time. The run loop enters a block only when no limit, event
// or breakpoint can fall inside it (see bound and waits), and only outside IT blocks,
// with no load or store to pair with before it. Anything unusual (an address outside
// RAM and flash, an unaligned one, code in RAM, an exception return, a Thumb bit
// cleared, a divide by zero) leaves the block before that instruction, which the
// interpreter then runs. The shadow call stack is told of calls and returns as the
// interpreter tells it; a head entered again goes through the run loop's spin check.
#pragma once

#include <cstdint>
#include <memory>

#include "core/ElfImage.h"

namespace vboard {

class Cpu;

class BlockJit {
public:
    // How a block left; the low 32 bits of its result are the address.
    enum Exit : uint32_t {
        Resume = 0,       // before the instruction at the address: the interpreter runs it
        Taken = 1,        // a taken branch to the address, counted
        Straight = 2,     // a branch not taken, counted; the next instruction is in the same line
        NextLine = 3,     // ... in the next flash line
        SpinTaken = 4,    // at a head after a taken branch (or SpinStraight: not taken), a
        SpinStraight = 5, // spin check that moved time or found the core idle: settle it
    };
    struct Slot {
        const void* code;  // the translation; nullptr: none
        uint32_t bound;    // the block's cycles at most, beside its waits
        uint16_t waits;    // flash waits of at most LATENCY each
        uint16_t visits;
    };
    static constexpr uint16_t kHot = 16, kNever = 0xFFFF;

    // Whether this host has a translator.
    static bool available();

    explicit BlockJit(Cpu& cpu);
    ~BlockJit();
    BlockJit(const BlockJit&) = delete;
    BlockJit& operator=(const BlockJit&) = delete;

    // The head at `pc` in flash at its own address.
    Slot& slot(uint32_t pc) { return slots_.get()[(pc - memmap::kFlashBase) >> 1]; }
    // Translates the block at `pc` into slot(pc), or marks it kNever.
    void translate(uint32_t pc);
    // Runs translations from `code` on, with the core's registers at `regs`; how the last
    // one left (Exit in the high half).
    uint64_t run(uint32_t* regs, const void* code) const { return enter_(regs, code); }
    // Every translation goes (flash was written, or the code buffer is full).
    void clear();

private:
    struct Emitter;
    // The helpers translated code calls; no exception may cross it.
    // A register-only op the interpreter executes for a block, outside an IT block: the
    // cycles it adds to its base cost.
    static uint32_t interpret(Cpu* cpu, const void* op, uint32_t pc) noexcept;
    // A head in flash entered again in the epoch, at `cycle`, as the run loop's repeat
    // visit takes it: true, with the visit written down, unless the spin check moved
    // time or found the core idle (Cpu::jitSpinNow_, jitSpinIdle_), which the run loop
    // then settles.
    static bool revisit(Cpu* cpu, uint32_t pc, uint64_t cycle) noexcept;
    // The shadow call stack told of a call (BL), a jump (BX, a POP of the PC) or both
    // (BLX) by the instruction at `pc`, to `target`.
    enum class Tell : uint32_t { Call, Jump, JumpAndCall };
    static void tell(Cpu* cpu, Tell how, uint32_t pc, uint32_t target) noexcept;
    void emitEntry();

    Cpu& cpu_;
    // Zeroed pages from the system: only those of code that runs are ever touched.
    std::unique_ptr<Slot, void (*)(void*)> slots_;
    std::unique_ptr<Emitter> emit_;
    uint64_t (*enter_)(uint32_t* regs, const void* code) = nullptr;
};

}  // namespace vboard
