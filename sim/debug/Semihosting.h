// ARM semihosting as newlib's ARM syscalls use it: a BKPT 0xAB with the operation in r0
// and its parameter (usually a block of words) in r1; the result goes back in r0. The
// console (":tt") is the only file; SYS_CLOCK and SYS_ELAPSED count device time;
// SYS_HEAPINFO gives the image's heap and stack; SYS_EXIT and SYS_EXIT_EXTENDED end the
// run with the firmware's exit code.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "core/Clock.h"

namespace vboard::debug {

namespace sys {
constexpr uint32_t kOpen = 0x01, kClose = 0x02, kWriteC = 0x03, kWrite0 = 0x04, kWrite = 0x05, kRead = 0x06,
                   kReadC = 0x07, kIsError = 0x08, kIsTty = 0x09, kSeek = 0x0A, kFlen = 0x0C, kClock = 0x10,
                   kTime = 0x11, kErrno = 0x13, kHeapInfo = 0x16, kExit = 0x18, kExitExtended = 0x20,
                   kElapsed = 0x30, kTickFreq = 0x31;
constexpr uint32_t kApplicationExit = 0x20026;  // ADP_Stopped_ApplicationExit
}  // namespace sys

// Where the image's heap and stack are, as SYS_HEAPINFO reports them: the heap grows up
// from its base to its limit, the stack down from its base (its top) to its limit.
struct HeapInfo {
    uint32_t heapBase, heapLimit, stackBase, stackLimit;
};

// What the calls reach on the board.
class SemihostingHost {
public:
    virtual ~SemihostingHost() = default;
    virtual bool readMemory(uint32_t addr, std::span<uint8_t> out) = 0;
    virtual bool writeMemory(uint32_t addr, std::span<const uint8_t> data) = 0;
    virtual void consoleOut(std::string_view text) = 0;
    // One byte typed at the console; nullopt at the end of input.
    virtual std::optional<uint8_t> consoleIn() = 0;
    virtual Picos deviceTime() = 0;
    virtual HeapInfo heapInfo() = 0;
};

struct SemihostingExit {
    int code;       // the firmware's exit code (1 for a failure without one)
    bool success;   // an application exit with code 0
    std::string text;
};

class Semihosting {
public:
    explicit Semihosting(SemihostingHost& host) : host_(host) {}

    // Runs operation `op` with parameter `param`; the result for r0, or the exit.
    struct Result {
        uint32_t r0 = 0;
        std::optional<SemihostingExit> exit;
    };
    Result call(uint32_t op, uint32_t param);

    // Device time of the firmware's start, for SYS_CLOCK (the board's reset).
    void restart() { start_ = host_.deviceTime(), errno_ = 0; }

private:
    bool words(uint32_t addr, std::span<uint32_t> out);
    uint32_t fail(int error);
    Result exit(uint32_t reason, uint32_t code);

    SemihostingHost& host_;
    Picos start_ = 0;
    uint32_t errno_ = 0;
    uint32_t featuresPos_ = 0;  // read position in ":semihosting-features"
};

// Console text to the terminal and to a log with the device time at each line's start.
class ConsoleLog {
public:
    ConsoleLog(std::ostream* terminal, const std::string& logPath);
    void write(std::string_view text, Picos time);
    bool good() const { return log_.good(); }

private:
    std::ostream* terminal_;
    std::ofstream log_;
    bool lineStart_ = true;
};

}  // namespace vboard::debug
