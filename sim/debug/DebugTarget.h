// What a debug front end (the GDB server) needs from the thing it debugs: registers by
// GDB number, memory with error results, the flash programming sequence, breakpoints and
// watchpoints, resume/step with a halt request from another thread, reset, and the
// board's own monitor commands. The board implements it in BoardTarget; tests use a fake.
//
// Threads: resume() runs on a thread of the server's own while the server thread watches
// the connection; the server sets `halt` and waits for resume() to return. No other call
// is made while resume() runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vboard::debug {

// GDB register numbers, in the order of the target description: the core registers
// r0-r12, sp, lr, pc, xpsr, then the system registers.
enum GdbReg : int {
    kR0 = 0, kSp = 13, kLr = 14, kPc = 15, kXpsr = 16,
    kMsp = 17, kPsp = 18, kPrimask = 19, kBasepri = 20, kFaultmask = 21, kControl = 22,
    kRegCount = 23,
};

enum class WatchKind { Write, Read, Access };
enum class BreakKind { Software, Hardware };
// What a breakpoint or watchpoint asked for came to: set, refused because every
// comparator of its kind is taken, or refused because the address cannot take one.
enum class Insertion { Done, NoComparator, Refused };

// GDB signal numbers used in stop replies.
enum Signal : int { kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigBus = 7, kSigSegv = 11 };

struct StopEvent {
    enum class Kind {
        Halted,      // a halt request (Ctrl-C), or a halt after reset
        Step,        // a single step completed
        Breakpoint,  // a breakpoint, or a BKPT instruction in the image
        Watchpoint,  // after an access that overlapped a watched range completed
        Fault,       // the core locked up; `text` says why
        Exited,      // the firmware ended the run (semihosting exit); `exitCode`
    };
    Kind kind = Kind::Halted;
    int signal = kSigTrap;
    bool hardware = false;              // Breakpoint: a hardware (Z1) breakpoint
    // Watchpoint: the start address and kind of the watchpoint hit, as it was set.
    std::optional<uint32_t> watchAddress;
    WatchKind watchKind = WatchKind::Write;
    int exitCode = 0;
    std::string text;                   // one line for the user's console, may be empty
};

struct MemoryRegion {
    enum class Type { Ram, Rom, Flash };  // Ram: also the I/O ranges
    Type type;
    uint32_t start;
    uint32_t length;
    uint32_t blockSize;  // Flash: its erase page
};

class DebugTarget {
public:
    virtual ~DebugTarget() = default;

    // A register by GDB number (see GdbReg); nullopt for numbers the target lacks.
    virtual std::optional<uint32_t> readRegister(int n) = 0;
    virtual bool writeRegister(int n, uint32_t value) = 0;

    // False when any byte of the range is outside every region; nothing is changed then.
    // writeMemory() refuses flash: flash changes only through flashErase/Write/Done.
    virtual bool readMemory(uint32_t addr, std::span<uint8_t> out) = 0;
    virtual bool writeMemory(uint32_t addr, std::span<const uint8_t> data) = 0;
    virtual std::vector<MemoryRegion> memoryMap() const = 0;

    // The flash programming sequence: erase whole pages, write into erased flash, then
    // done (the board resets, halted, to run the new image; RAM is kept as the debugger
    // wrote it).
    virtual bool flashErase(uint32_t addr, uint32_t length) = 0;
    virtual bool flashWrite(uint32_t addr, std::span<const uint8_t> data) = 0;
    virtual bool flashDone() = 0;

    // As many as the target's comparators allow (a software breakpoint in RAM takes
    // none); setting one that is set already is Done.
    virtual Insertion addBreakpoint(BreakKind kind, uint32_t addr) = 0;
    virtual bool removeBreakpoint(BreakKind kind, uint32_t addr) = 0;
    virtual Insertion addWatchpoint(WatchKind kind, uint32_t addr, uint32_t length) = 0;
    virtual bool removeWatchpoint(WatchKind kind, uint32_t addr, uint32_t length) = 0;
    virtual void clearBreakpoints() = 0;  // breakpoints and watchpoints

    // One instruction (step) or until a stop; returns promptly, as Halted, once `halt`
    // is set. Device time passes only in here.
    virtual StopEvent resume(bool step, const std::atomic<bool>& halt) = 0;

    // A debugger attaches or leaves: with one attached a BKPT in the image halts into it;
    // without one it faults as on a chip without a probe.
    virtual void attach(bool attached) = 0;

    // Reset of the whole board, RAM kept as it was (the chip's SRAM survives a reset);
    // halted before the first instruction, or left for the server to resume (run).
    virtual void reset() = 0;

    // Monitor commands: one or more lines of text for the user's console. A text that
    // starts with "error: " did not do what was asked; bad arguments get their usage,
    // which is no error.
    virtual std::string timeText() = 0;                           // device time, cycles
    virtual std::string screenText() = 0;                         // the glass
    virtual std::string linkText(size_t lines) = 0;               // the link log's tail
    virtual std::string injectFault(const std::string& what) = 0;  // "help" lists them
    virtual std::string faultInfo() = 0;                          // the last fault
    virtual std::string setSemihosting(bool on) = 0;
    // The pace of a continue: "realtime" (the wall clock) or "max" (as fast as the host
    // allows); speedText() says which it is.
    virtual std::string setSpeed(const std::string& speed) = 0;
    virtual std::string speedText() = 0;
};

}  // namespace vboard::debug
