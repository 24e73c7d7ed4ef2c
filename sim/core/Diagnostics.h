// Warnings and reports of the board, each stamped with device time and the PC.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Clock.h"

namespace vboard {

struct Diagnostic {
    std::string kind;     // short stable key, e.g. "unmodelled", "clock-off", "sck-too-fast"
    std::string message;  // one line, for people
    Picos time;
    uint32_t pc;
};

class Diagnostics {
public:
    explicit Diagnostics(const Clock& clock) : clock_(clock) {}

    // The CPU supplies the PC of the instruction being executed.
    void setPcSource(std::function<uint32_t()> pc) { pc_ = std::move(pc); }
    // Echo each new diagnostic as it happens (the command line prints them).
    void setSink(std::function<void(const Diagnostic&)> sink) { sink_ = std::move(sink); }

    void warn(std::string kind, std::string message);

    // Reports made while one is alive are dropped: what a debugger's access makes a model
    // say is not the firmware's doing, and has no PC of its own.
    class Quiet {
    public:
        explicit Quiet(Diagnostics& d) : d_(d) { ++d_.quiet_; }
        ~Quiet() { --d_.quiet_; }
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;

    private:
        Diagnostics& d_;
    };

    // A firmware that repeats a misuse in a loop would fill memory: the first kKept are
    // kept and echoed, the rest only counted (one more warning says so).
    static constexpr size_t kKept = 10000;

    // The diagnostics kept, in order.
    const std::vector<Diagnostic>& all() const { return list_; }
    // Every diagnostic made, kept or not; of one kind.
    size_t total() const { return total_; }
    size_t count(const std::string& kind) const;
    void clear();

private:
    const Clock& clock_;
    std::function<uint32_t()> pc_;
    std::function<void(const Diagnostic&)> sink_;
    std::vector<Diagnostic> list_;
    std::unordered_map<std::string, size_t> counts_;
    size_t total_ = 0;
    int quiet_ = 0;
};

// "12.345678 ms"-style device time for messages and logs.
std::string formatTime(Picos t);
// "5.726334 s": device time in a run's summary.
std::string formatSeconds(Picos t);

// A text from outside (a command line, a client's bytes) as a message shows it: on its
// line, control characters as \xNN and a backslash doubled.
std::string printable(std::string_view text);

}  // namespace vboard
