/*
 * Answers the requests firmware makes of its debug host. call() takes an operation and one
 * parameter, usually the address of an argument block, and reaches the target's memory, console
 * and clock only through host_. It hands back a value for r0 and, for the exit operations, a
 * filled-in exit record. Between calls it keeps the last error, the read position in the small
 * built-in feature file, and the start time that elapsed times count from. ConsoleLog is separate:
 * it copies console text to an optional terminal and to a log file stamped with device time.
 */
#include "debug/Semihosting.h"

#include <fmt/core.h>

#include <array>

namespace vboard::debug {

namespace {
// Handles of the console; ":semihosting-features" gets its own.
constexpr uint32_t kStdin = 1, kStdout = 2, kStderr = 3, kFeatures = 4;
// The cap also shortens a single kWrite, which then reports the rest as unwritten.
constexpr uint32_t kMaxText = 64 * 1024;  // a WRITE0 without its terminator stops here
constexpr int kEbadf = 9, kEnoent = 2, kEspipe = 29, kEinval = 22;
constexpr uint32_t kError = 0xFFFFFFFFU;
// "SHFB" and the feature byte: SYS_EXIT_EXTENDED, and stdout/stderr as separate files.
constexpr std::array<uint8_t, 5> kFeatureBlock = {'S', 'H', 'F', 'B', 0x03};
constexpr Picos kPicosPerTick = 1000;  // SYS_ELAPSED counts nanoseconds

bool isConsole(uint32_t h) { return h == kStdin || h == kStdout || h == kStderr; }
}  // namespace

// Loads little-endian words from target memory: bytes 78 56 34 12 become 0x12345678. `out` may
// hold at most four words, the size of the raw buffer. When the read fails, `out` is left as it
// was.
bool Semihosting::words(uint32_t addr, std::span<uint32_t> out) {
    std::array<uint8_t, 16> raw{};
    const std::span<uint8_t> bytes(raw.data(), out.size() * 4);
    if (!host_.readMemory(addr, bytes)) return false;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = raw[i * 4] | raw[i * 4 + 1] << 8 | raw[i * 4 + 2] << 16 | static_cast<uint32_t>(raw[i * 4 + 3]) << 24;
    return true;
}

// Remembers the error for a later kErrno and returns the all-ones value that the caller puts in
// r0.
uint32_t Semihosting::fail(int error) {
    errno_ = static_cast<uint32_t>(error);
    return kError;
}

Semihosting::Result Semihosting::exit(uint32_t reason, uint32_t code) {
    Result r;
    const bool app = reason == sys::kApplicationExit;
    // A stop for any reason but kApplicationExit must not look like success, so its code 0 becomes
    // 1, while 7 stays 7.
    const int exitCode = app ? static_cast<int>(code) : (code ? static_cast<int>(code) : 1);
    SemihostingExit e{exitCode, app && code == 0, ""};
    e.text = app ? fmt::format("firmware exit code {}", exitCode)
                 : fmt::format("firmware stopped with reason 0x{:X}, exit code {}", reason, exitCode);
    r.exit = e;
    return r;
}

Semihosting::Result Semihosting::call(uint32_t op, uint32_t param) {
    Result r;
    std::array<uint32_t, 3> a{};
    switch (op) {
        case sys::kOpen: {
            if (!words(param, std::span(a).first(3))) return {fail(kEinval), {}};
            // The length comes from the firmware, so it is bounded before a string of that size is
            // allocated; 256 still passes.
            if (a[2] > 256) return {fail(kEinval), {}};
            std::string name(a[2], '\0');
            if (!host_.readMemory(a[0], {reinterpret_cast<uint8_t*>(name.data()), name.size()}))
                return {fail(kEinval), {}};
            // For the console the mode picks the stream: 0 to 3 stdin, 4 to 7 stdout, 8 and up
            // stderr. Opening the feature file rewinds it, and its one position is shared by every
            // open.
            const uint32_t mode = a[1];
            if (name == ":tt")
                r.r0 = mode < 4 ? kStdin : mode < 8 ? kStdout : kStderr;
            else if (name == ":semihosting-features" && mode < 4)
                r.r0 = kFeatures, featuresPos_ = 0;
            else
                r.r0 = fail(kEnoent);  // the board has no file system
            return r;
        }
        case sys::kClose:
            if (!words(param, std::span(a).first(1))) return {fail(kEinval), {}};
            // Nothing is released: console handles keep working after a close.
            r.r0 = isConsole(a[0]) || a[0] == kFeatures ? 0 : fail(kEbadf);
            return r;
        case sys::kWriteC: {
            uint8_t c = 0;
            if (host_.readMemory(param, {&c, 1})) host_.consoleOut(std::string_view(reinterpret_cast<char*>(&c), 1));
            return r;
        }
        case sys::kWrite0: {
            std::string text;
            uint8_t c = 0;
            // The size is tested first, so nothing is read past the cap. An unreadable byte ends
            // the text like a zero does, and what was gathered before it is still printed.
            for (uint32_t at = param; text.size() < kMaxText && host_.readMemory(at, {&c, 1}) && c; ++at)
                text += static_cast<char>(c);
            host_.consoleOut(text);
            return r;
        }
        case sys::kWrite: {
            if (!words(param, std::span(a).first(3))) return {fail(kEinval), {}};
            if (a[0] != kStdout && a[0] != kStderr) return {a[2], {}};  // nothing written
            std::string text(std::min(a[2], kMaxText), '\0');
            if (!host_.readMemory(a[1], {reinterpret_cast<uint8_t*>(text.data()), text.size()}))
                return {a[2], {}};
            host_.consoleOut(text);
            // A request for 100000 bytes prints 65536 and returns 34464.
            r.r0 = a[2] - static_cast<uint32_t>(text.size());  // the bytes not written
            return r;
        }
        case sys::kRead: {
            if (!words(param, std::span(a).first(3))) return {fail(kEinval), {}};
            std::string got;
            if (a[0] == kFeatures) {
                // Reading four bytes at a time, the first call gets four and returns 0; the second
                // gets the last one and returns 3.
                while (got.size() < a[2] && featuresPos_ < kFeatureBlock.size())
                    got += static_cast<char>(kFeatureBlock[featuresPos_++]);
            } else if (a[0] == kStdin) {
                // A line at a time, as a terminal delivers it.
                while (got.size() < a[2]) {
                    const auto c = host_.consoleIn();
                    // With no input left the read ends short; if nothing was read, r0 equals the
                    // requested length.
                    if (!c) break;
                    got += static_cast<char>(*c);
                    if (*c == '\n') break;
                }
            } else {
                return {fail(kEbadf), {}};
            }
            if (!host_.writeMemory(a[1], {reinterpret_cast<const uint8_t*>(got.data()), got.size()}))
                return {fail(kEinval), {}};
            r.r0 = a[2] - static_cast<uint32_t>(got.size());  // the bytes not read
            return r;
        }
        case sys::kReadC: {
            const auto c = host_.consoleIn();
            r.r0 = c ? *c : kError;
            return r;
        }
        case sys::kIsError:
            if (!words(param, std::span(a).first(1))) return {fail(kEinval), {}};
            // Tests the sign bit, so kError counts as an error.
            r.r0 = static_cast<int32_t>(a[0]) < 0 ? 1 : 0;
            return r;
        case sys::kIsTty:
            if (!words(param, std::span(a).first(1))) return {fail(kEinval), {}};
            r.r0 = isConsole(a[0]) ? 1 : (a[0] == kFeatures ? 0 : fail(kEbadf));
            return r;
        case sys::kSeek:
            if (!words(param, std::span(a).first(2))) return {fail(kEinval), {}};
            // A position equal to the size is allowed: the next read then returns no bytes.
            if (a[0] == kFeatures && a[1] <= kFeatureBlock.size()) {
                featuresPos_ = a[1];
                return r;
            }
            r.r0 = fail(isConsole(a[0]) ? kEspipe : kEbadf);
            return r;
        case sys::kFlen:
            if (!words(param, std::span(a).first(1))) return {fail(kEinval), {}};
            r.r0 = a[0] == kFeatures ? static_cast<uint32_t>(kFeatureBlock.size()) : isConsole(a[0]) ? 0 : fail(kEbadf);
            return r;
        case sys::kClock:
            // Hundredths of a second since start_: 2.5 s gives 250.
            r.r0 = static_cast<uint32_t>((host_.deviceTime() - start_) / (10 * kPicosPerMillisecond));
            return r;
        case sys::kTime:
            // Whole seconds of device time, neither wall-clock time nor relative to start_.
            r.r0 = static_cast<uint32_t>(host_.deviceTime() / kPicosPerSecond);
            return r;
        case sys::kErrno: r.r0 = errno_; return r;
        case sys::kHeapInfo: {
            // r1 points at the address of a four-word block to fill.
            if (!words(param, std::span(a).first(1))) return {fail(kEinval), {}};
            const HeapInfo h = host_.heapInfo();
            std::array<uint8_t, 16> out{};
            const uint32_t fields[] = {h.heapBase, h.heapLimit, h.stackBase, h.stackLimit};
            // Lays the words out low byte first: byte 5 is bits 8 to 15 of heapLimit.
            for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(fields[i / 4] >> (8 * (i % 4)));
            r.r0 = host_.writeMemory(a[0], out) ? 0 : fail(kEinval);
            return r;
        }
        case sys::kElapsed: {
            const uint64_t ticks = (host_.deviceTime() - start_) / kPicosPerTick;
            std::array<uint8_t, 8> out{};
            // The 64-bit count goes straight to the address in `param`, low byte first.
            for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(ticks >> (8 * i));
            r.r0 = host_.writeMemory(param, out) ? 0 : kError;
            return r;
        }
        case sys::kTickFreq: r.r0 = static_cast<uint32_t>(kPicosPerSecond / kPicosPerTick); return r;
        case sys::kExit: {
            // On a 32-bit core r1 is the reason itself; a pointer to {reason, code}
            // (the 64-bit form, which some libraries use) is told apart by the reason
            // codes' range, which no RAM address shares.
            if (param >> 16 != 2 && words(param, std::span(a).first(2))) return exit(a[0], a[1]);
            // Reached for values 0x20000 to 0x2FFFF and for an unreadable block. With code 0,
            // kApplicationExit ends as success and other reasons as 1.
            return exit(param, 0);
        }
        case sys::kExitExtended:
            // Without a readable block the parameter stands as the reason, and code 1 makes the
            // exit a failure whatever that reason is.
            if (!words(param, std::span(a).first(2))) return exit(param, 1);
            return exit(a[0], a[1]);
        default:
            r.r0 = fail(kEinval);
            return r;
    }
}

// The terminal may be null, for a log file only; otherwise it must outlive this object.
ConsoleLog::ConsoleLog(std::ostream* terminal, const std::string& logPath) : terminal_(terminal), log_(logPath) {}

void ConsoleLog::write(std::string_view text, Picos time) {
    if (terminal_) {
        *terminal_ << text;
        terminal_->flush();
    }
    // The stamp waits for the first character after a newline, so a line sent in several writes
    // gets one stamp, with the time of its first piece.
    for (char c : text) {
        if (lineStart_) log_ << fmt::format("{:12.6f} ms  ", static_cast<double>(time) / kPicosPerMillisecond);
        log_ << c;
        lineStart_ = c == '\n';
    }
    log_.flush();
}

}  // namespace vboard::debug
