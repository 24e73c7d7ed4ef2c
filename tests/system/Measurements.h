// Figures of the firmware's runs on the virtual board, measured on the device clock, and
// the figures the system promises for them. Shared by the system tests and the
// conformance report, so that both judge the same measurement against the same bound.
// What depends on the demo's text comes from the demo's reference (Reference.h); the
// shipped demo's own figures are here, to tell a reference that no longer has them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Board.h"
#include "Reference.h"

namespace measure {

using vboard::Picos;
constexpr Picos kUs = vboard::kPicosPerMicrosecond;
constexpr Picos kMs = vboard::kPicosPerMillisecond;
constexpr Picos kSecond = vboard::kPicosPerSecond;

// ---- What the system promises ------------------------------------------------------------

// The tick after the clock set-up. Before it the tick is twice as long: SystemCoreClock
// says 16 MHz while the core runs at 8 MHz.
constexpr Picos kTick = kMs;
constexpr Picos kSlowTick = 2 * kTick;
// HAL_Delay(1) returns once the tick has advanced by 2: more than one tick, at most two,
// as far as the tick goes; its own code comes on top (DelayCode).
constexpr Picos kDelayOver = kTick;
constexpr Picos kDelayAtMost = 2 * kTick;
// Back to back, each delay starts just after a tick increment, so it lasts close to two
// ticks; the code between delays and the 0.22 us frame are the only other cost. This is
// the allowance per delay for that code.
constexpr Picos kCodeSlack = 10 * kUs;

constexpr uint32_t kCoreClockHz = 72'000'000;
constexpr uint32_t kHsiHz = 8'000'000;
constexpr uint32_t kResetCoreClockHz = 16'000'000;  // what SystemCoreClock starts at
// The same code on the HSI, before the clock set-up or when it fails.
constexpr Picos kSlowCodeSlack = kCodeSlack * (kCoreClockHz / kHsiHz);
constexpr uint32_t kSysTickLoad = kCoreClockHz / 1000 - 1;
// Platform time-outs, in ticks; a wait gives up once more than that many have passed.
constexpr uint32_t kSpiTimeoutTicks = 5000;
constexpr uint32_t kHseTimeoutTicks = 100;
constexpr uint32_t kSwitchTimeoutTicks = 5000;

// Platform values read back from the image's RAM.
constexpr uint32_t kHalError = 1, kHalTimeout = 3;
constexpr uint8_t kSpiStateReady = 1, kUnlocked = 0;
constexpr uint32_t kSpiErrorFlag = 0x20;
// SPI_HandleTypeDef as laid out on the chip.
constexpr uint32_t kHspiLock = 64, kHspiState = 65, kHspiErrorCode = 68;
constexpr uint32_t kSysTickLoadRegister = 0xE000E014;

// The start-up stream.
constexpr std::array<uint8_t, 8> kInitCommands{0xA2, 0xA1, 0xC0, 0x40, 0x2C, 0x2F, 0xAF, 0xA4};
// HAL_Delay(1) calls between consecutive init commands: 0x2F and 0xAF wait one more.
constexpr std::array<int, 7> kInitGapDelays{1, 1, 1, 1, 2, 2, 1};
constexpr int kDelaysBeforeFirstByte = 3;  // lcd_reset, lcd_dc(0), HAL_Delay(1)
constexpr int kInitSequenceDelays = 12;    // lcd_dc(0) to the delay after 0xA4
constexpr int kDelaysPerFramedByte = 2;
constexpr uint8_t kPages = 8;
constexpr uint8_t kRamColumns = 132;
constexpr uint8_t kPageCommand = 0xB0, kColumnHighCommand = 0x10, kColumnLowCommand = 0x00;
constexpr size_t kPositionCommands = 3;
constexpr uint8_t kFontFirst = 0x20;
constexpr size_t kGlyphWidth = 6;
// The shipped demo: one text per page from page 0, each from column 0.
constexpr std::array<std::string_view, 5> kDemoLines{"ST7565 Display", "SPI interface", "STM32F103C8T6", "CUBE MX",
                                                     "HAL SPI1"};

constexpr size_t kInitBytes = kInitCommands.size();
constexpr size_t kPageClearBytes = kPositionCommands + kRamColumns;
constexpr size_t kClearBytes = kPages * kPageClearBytes;
constexpr size_t kTextCommands = kDemoLines.size() * kPositionCommands;
constexpr size_t textData() {
    size_t n = 0;
    for (auto line : kDemoLines) n += line.size() * kGlyphWidth;
    return n;
}
constexpr size_t kTextBytes = kTextCommands + textData();
constexpr size_t kStreamBytes = kInitBytes + kClearBytes + kTextBytes;
constexpr size_t kStreamCommands = kInitBytes + kPages * kPositionCommands + kTextCommands;
constexpr size_t kStreamData = kStreamBytes - kStreamCommands;
// Where each part of the stream starts.
constexpr size_t kClearStart = kInitBytes;
constexpr size_t kTextStart = kInitBytes + kClearBytes;

constexpr size_t initGapDelays() {
    size_t n = 0;
    for (int d : kInitGapDelays) n += static_cast<size_t>(d);
    return n;
}
// From the end of the SPI set-up to the idle loop of a start-up that sends `streamBytes`:
// the init sequence's, then two for every framed byte, the last byte's own included.
constexpr size_t delayCalls(size_t streamBytes) {
    return kDelaysBeforeFirstByte + initGapDelays() + 1 + kDelaysPerFramedByte * (streamBytes - kInitBytes);
}
constexpr size_t kDelayCalls = delayCalls(kStreamBytes);

static_assert(kClearBytes == 1080);
static_assert(kStreamBytes == 1433);
static_assert(kDelayCalls == 2863);

// ---- Bounds -------------------------------------------------------------------------------

// (lo, hi]: more than lo, at most hi.
struct Span {
    Picos lo = 0;
    Picos hi = 0;
    bool holds(Picos v) const { return v > lo && v <= hi; }
};
Span operator+(Span a, Span b);
// The promised bound of n delays: each more than one tick and at most two.
Span delays(size_t n);
// n delays back to back with the code between them: each close to two ticks.
Span backToBack(size_t n);

// The phases of the start-up, their delays back to back.
Span framedByteTime();
Span initSequenceTime();  // from the reset release to the return of the delay after 0xA4
Span clearTime();
Span textTime(size_t textBytes);
// From the return of SystemClock_Config to the end of the last byte of a start-up that
// sends `streamBytes`: every delay but that byte's own; the first (lcd_reset's) starts
// at any phase of the tick.
Span screenCompleteTime(size_t streamBytes);

// doSPI with BSY stuck: the transmit gives up once more than the time-out has passed since
// it began, then its delay follows, back to back.
Span stuckTransfer();
// How much later than usual everything after such a transfer happens.
Span stuckShift();
// SystemClock_Config without a clock on OSC_IN: the HSE wait on the slow tick, the rest
// without a wait.
Span noOscInClockConfig();
// HAL_RCC_ClockConfig when the switch is never confirmed, on the slow tick.
Span switchTimeout();

// "1.993 ms", "4.320 s".
std::string show(Picos t);
std::string show(Span s);

// HAL_Delay's own time on top of its wait, measured on the image after the clock set-up
// with the tick's interrupt held off and uwTick moved from the test: a call whose wait is
// over at its first poll, one more round of its poll loop, and the tick interrupt. The
// longest a delay can take beyond its ticks is all three: the tick that ends the wait
// comes just after a poll has read the count, and its interrupt and a whole round of the
// loop pass before the count is read again.
struct DelayCode {
    Picos noWait = 0;
    Picos pollRound = 0;
    Picos tickInterrupt = 0;
    Picos total() const { return noWait + pollRound + tickInterrupt; }
};
// nullopt, with the reason in `problem`, when a call did not go as planned.
std::optional<DelayCode> measureDelayCode(const std::string& elf, std::string& problem);
// HAL_Delay(1): more than a tick, at most two ticks and the code's own time.
Span delayOneBound(const DelayCode& code);
// Core cycles at 72 MHz, to the nearest.
uint64_t cycles(Picos t);
// "0.861 us (62 cycles at 72 MHz)".
std::string showCode(Picos t);

// ---- The stream ---------------------------------------------------------------------------

struct LinkByte {
    uint8_t value;
    bool a0;
    bool operator==(const LinkByte&) const = default;
};

// The shipped demo's stream as promised, with the glyphs read from font6x8 in the loaded
// image.
std::vector<LinkByte> expectedStream(vboard::Board& board);
// The values and A0 levels of a record's or a reference's frames.
template <class Frames>
std::vector<LinkByte> streamOf(const Frames& frames) {
    std::vector<LinkByte> out;
    out.reserve(frames.size());
    for (const auto& f : frames) out.push_back({f.value, f.a0});
    return out;
}

// A line of text as the stream after the clear writes it: its position and its glyphs
// read back through font6x8 of the loaded image ('?' for a column pattern no glyph has).
struct TextLine {
    unsigned page = 0;
    unsigned column = 0;
    std::string text;
    bool operator==(const TextLine&) const = default;
};
std::vector<TextLine> textLines(const std::vector<reference::Byte>& stream, vboard::Board& board);

// What of the shipped demo's figures the reference no longer has, one line each for
// people; empty when it has them all.
std::vector<std::string> departuresFromShippedDemo(const reference::Demo& demo, vboard::Board& board);

// ---- Figures from the stream (the whole stream recorded) ----------------------------------

struct GapStats {
    size_t count = 0;
    Picos min = 0;
    Picos max = 0;
    Picos mean = 0;
};
// Start-to-start gaps between consecutive data bytes within each page of the clear.
std::optional<GapStats> clearDataGaps(const std::vector<reference::Byte>& stream);
// End of the last init byte to the end of the clear's last byte: 1,080 framed bytes.
std::optional<Picos> clearDuration(const std::vector<reference::Byte>& stream);
// End of the clear to the end of the last byte: the lines of text.
std::optional<Picos> textDuration(const std::vector<reference::Byte>& stream);

// ---- Runs with probes ---------------------------------------------------------------------

std::unique_ptr<vboard::Board> boot(const vboard::BoardSettings& settings, const std::string& elf);

// One call of a function of the image, from its entry to its return.
struct Call {
    uint32_t argument = 0;  // r0 at the entry
    uint32_t result = 0;    // r0 at the return
    Picos entry = 0;
    Picos exit = 0;
    size_t bytesBefore = 0;  // bytes on the link at the entry
    uint32_t returnAddress = 0;
    Picos duration() const { return exit - entry; }
};

// Runs to the next entry of `symbol` and from there to its return. On failure returns
// nullopt and says why in `problem`.
std::optional<Call> runCall(vboard::Board& board, const std::string& symbol, std::string& problem);

// Reset to idle with every HAL_Delay from the end of the SPI set-up timed.
struct StartUpTrace {
    std::unique_ptr<vboard::Board> board;
    std::string problem;  // why the trace ended early; empty when it reached idle
    Picos clockConfigReturn = 0;
    uint32_t coreClockHz = 0;  // SystemCoreClock and SysTick LOAD right after SystemClock_Config
    uint32_t sysTickLoad = 0;
    Picos spiInitReturn = 0;
    std::vector<Call> delays;
    std::optional<vboard::RunOutcome> end;
};
StartUpTrace traceStartUp(const std::string& elf, const vboard::BoardSettings& settings = {});
// Of a trace that reached idle with every delay.
std::optional<Picos> initSequenceDuration(const StartUpTrace& t);
// The longest time from a delay's return to the next one's entry: the code that
// kCodeSlack allows for.
std::optional<Picos> longestBetweenDelays(const StartUpTrace& t);
std::optional<Picos> screenCompleteDuration(const StartUpTrace& t);

// Reset to the first call of `symbol`, timed to its return.
struct FirstCall {
    std::unique_ptr<vboard::Board> board;
    std::string problem;
    std::optional<Call> call;
};
FirstCall timeFirstCall(const std::string& elf, const vboard::BoardSettings& settings, const std::string& symbol);

// A run whose SPI frame `frame` (1-based) leaves BSY stuck: the doSPI of that frame and
// the one after it (when `frame` is not the last of `streamBytes`) timed, hspi1 read when
// the first returns, then on to the end.
struct StuckFrameRun {
    std::unique_ptr<vboard::Board> board;
    std::string problem;
    std::optional<Call> stuck;     // doSPI of the frame
    uint32_t transmitResult = 0;   // what HAL_SPI_Transmit returned inside it
    uint8_t state = 0, lock = 0;   // hspi1 when that doSPI returned
    uint32_t errorCode = 0;
    std::optional<Call> next;      // the doSPI after it, if any
    uint32_t nextErrorCode = 0;
    std::optional<vboard::RunOutcome> end;
};
StuckFrameRun runStuckFrame(const std::string& elf, uint64_t frame, size_t streamBytes);

}  // namespace measure
