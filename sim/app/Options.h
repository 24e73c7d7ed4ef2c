// The command line of `vboard`: every value checked before anything runs, and every bad
// one refused with one line that names the option, the value and what is wrong with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "Board.h"
#include "app/Console.h"
#include "record/TerminalView.h"

namespace vboard {

// Bad usage; what() is the one line to print after "vboard: ".
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Device times above this are refused: far past any run, and still exact in picoseconds.
inline constexpr Picos kMaxDeviceTime = 1'000'000 * kPicosPerSecond;
inline constexpr uint64_t kDefaultRecordLimit = 64ULL << 20;

struct Options {
    std::string elf;
    std::string out = "build";
    std::optional<Picos> time;
    Picos guard = 120 * kPicosPerSecond;
    bool realtime = false;
    bool noFastForward = false;
    bool noTranslation = false;
    bool noCallStack = false;
    bool quiet = false;
    std::optional<TerminalStyle> terminal = TerminalStyle::Braille;  // none: no picture
    int firstColumn = 0;
    bool ramZeros = false;
    uint32_t sckMax = 20'000'000;
    bool noOscIn = false;
    bool pllNeverLocks = false;
    bool switchNeverConfirmed = false;
    uint64_t spiStuck = 0;  // 0: no fault
    std::optional<Picos> nmiAt;
    std::optional<Picos> irqAt;
    int irq = 0;
    uint64_t recordLimit = kDefaultRecordLimit;
    std::array<std::optional<ConsoleSetting>, 3> uart;  // a console on USARTn's RX
    std::array<uint32_t, 3> uartBaud{115200, 115200, 115200};
    // Debugging: a GDB server (on gdbAddress:gdbPort), semihosting, or both.
    bool gdb = false;
    std::string gdbAddress = "127.0.0.1";
    bool gdbUnlimitedBreakpoints = false;  // not the chip's six hardware breakpoints and four watchpoints
    uint16_t gdbPort = 3333;   // 0: any free port (printed)
    bool gdbRealtime = false;  // continues paced to the wall clock
    bool semihosting = false;
    // Only write the board's peripherals as an SVD file here.
    std::optional<std::string> writeSvd;
    // The live view in a browser on host:port instead of one run.
    std::optional<uint16_t> serve;
    std::string host = "127.0.0.1";
};

// Parses argv. Returns nothing when it printed the help to `help` (exit 0); throws
// UsageError for anything it refuses.
std::optional<Options> parseOptions(int argc, const char* const* argv, std::ostream& help);

// "6", "6s", "250ms", "40us", "1.5s" as device time. Throws UsageError naming `option`.
Picos parseTime(const std::string& option, const std::string& text);
// A size in bytes, with an optional K, M or G (binary multiples). Throws UsageError.
uint64_t parseSize(const std::string& option, const std::string& text);

BoardSettings settingsOf(const Options& o);

}  // namespace vboard
