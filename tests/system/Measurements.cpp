/*
 * Computes the time bounds and the byte stream expected of the firmware, and takes the matching
 * figures from runs on the virtual board. Bounds are half-open spans built from tick counts and
 * added together; the stream is built from the command constants and the font in the loaded image.
 * The probes stop a board at function entries and returns and read registers, RAM and the device
 * clock there. Each probe continues from where the last one stopped, so they must follow the order
 * of the firmware's calls. A failed probe leaves its reason in `problem` and ends the measurement
 * early.
 */
#include "Measurements.h"

#include <fmt/core.h>

#include <algorithm>

namespace measure {

using vboard::Board;
using vboard::RunOptions;
using vboard::Stop;

// Adding end to end keeps the (lo, hi] meaning: a sum of values each above its lo stays above the
// summed lo.
Span operator+(Span a, Span b) { return {a.lo + b.lo, a.hi + b.hi}; }

Span delays(size_t n) { return {n * kDelayOver, n * kDelayAtMost}; }

// Two delays give (3.980, 4.020] ms: 2 * (2 ms - 10 us) to 2 * (2 ms + 10 us). The slack grows
// with n because each delay brings its own code.
Span backToBack(size_t n) { return {n * (kDelayAtMost - kCodeSlack), n * (kDelayAtMost + kCodeSlack)}; }

namespace {
// (n, n + 1] ticks: a wait that gives up once more than n ticks have passed.
Span timeout(uint32_t ticks, Picos tick) { return {ticks * tick, (ticks + 1ULL) * tick}; }
// The lower end is 0, so adding this to a time-out only raises its upper end, here by 90 us.
Span slowCode() { return {0, kSlowCodeSlack}; }
}  // namespace

Span framedByteTime() { return backToBack(kDelaysPerFramedByte); }
Span initSequenceTime() { return backToBack(kInitSequenceDelays); }
Span clearTime() { return backToBack(kDelaysPerFramedByte * kClearBytes); }
Span textTime() { return backToBack(kDelaysPerFramedByte * kTextBytes); }
// Only the first delay can start mid-tick, so it alone gets the wide (1, 2] ms bound. With the
// other 2861 at about 2 ms each, the span is about (5.694, 5.753] s.
Span screenCompleteTime() { return delays(1) + backToBack(kDelaysToScreenComplete - 1); }

Span stuckTransfer() { return timeout(kSpiTimeoutTicks, kTick) + backToBack(1); }

// A difference of spans pairs opposite ends: the least shift is the shortest stuck transfer minus
// the longest usual one. That is 5001.99 - 2.01 = 4999.98 ms up to 5003.01 - 1.99 = 5001.02 ms.
Span stuckShift() {
    const Span stuck = stuckTransfer(), usual = backToBack(1);
    return {stuck.lo - usual.hi, stuck.hi - usual.lo};
}

// 100 ticks of 2 ms give (200, 202] ms, and the slow code stretches the upper end to 202.09 ms.
Span noOscInClockConfig() { return timeout(kHseTimeoutTicks, kSlowTick) + slowCode(); }

Span switchTimeout() { return timeout(kSwitchTimeoutTicks, kSlowTick) + slowCode(); }

std::string show(Picos t) {
    if (t >= kSecond) return fmt::format("{:.3f} s", double(t) / double(kSecond));
    if (t >= kMs) return fmt::format("{:.3f} ms", double(t) / double(kMs));
    return fmt::format("{:.3f} us", double(t) / double(kUs));
}

std::string show(Span s) {
    // The upper end picks the unit for both ends, so they can be compared at a glance.
    if (s.hi >= kSecond)
        return fmt::format("({:.3f}, {:.3f}] s", double(s.lo) / double(kSecond), double(s.hi) / double(kSecond));
    return fmt::format("({:.3f}, {:.3f}] ms", double(s.lo) / double(kMs), double(s.hi) / double(kMs));
}

// ---- The stream ---------------------------------------------------------------------------

std::vector<LinkByte> expectedStream(Board& board) {
    std::vector<LinkByte> out;
    for (uint8_t c : kInitCommands) out.push_back({c, false});
    // Sets the page, then the column as two nibbles: page 3, column 132 (0x84) would give 0xB3,
    // 0x18, 0x04. All three go out with A0 low, as commands.
    const auto position = [&out](uint8_t page, uint8_t column) {
        out.push_back({static_cast<uint8_t>(kPageCommand | page), false});
        out.push_back({static_cast<uint8_t>(kColumnHighCommand | (column >> 4)), false});
        out.push_back({static_cast<uint8_t>(kColumnLowCommand | (column & 0x0F)), false});
    };
    for (uint8_t page = 0; page < kPages; ++page) {
        position(page, 0);
        for (int c = 0; c < kRamColumns; ++c) out.push_back({0x00, true});
    }
    // The glyphs come from the image under test, so a changed font changes the expected stream
    // too; an image must be loaded first.
    const uint32_t font = board.symbol("font6x8");
    for (size_t page = 0; page < kDemoLines.size(); ++page) {
        position(static_cast<uint8_t>(page), 0);
        for (char ch : kDemoLines[page]) {
            // Glyphs lie in character order from 0x20, six bytes each: 'S' (0x53) is glyph 51, at
            // offset 306. Characters below 0x20 would point before the table.
            const uint32_t glyph = font + static_cast<uint32_t>((static_cast<uint8_t>(ch) - kFontFirst) * kGlyphWidth);
            for (uint32_t k = 0; k < kGlyphWidth; ++k) out.push_back({board.read8(glyph + k), true});
        }
    }
    return out;
}

std::vector<LinkByte> streamOf(const std::vector<vboard::ByteEvent>& bytes) {
    std::vector<LinkByte> out;
    out.reserve(bytes.size());
    for (const auto& b : bytes) out.push_back({b.value, b.a0});
    return out;
}

std::optional<size_t> firstDifference(const std::vector<LinkByte>& expected, const std::vector<LinkByte>& actual) {
    const size_t n = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < n; ++i)
        if (!(expected[i] == actual[i])) return i;
    // When one stream is a prefix of the other, the difference is the first index past the shorter
    // one: 1400 bytes against 1433 give 1400.
    if (expected.size() != actual.size()) return n;
    return std::nullopt;
}

// ---- Figures from the link record ---------------------------------------------------------

std::optional<GapStats> clearDataGaps(const vboard::LinkRecorder& link) {
    const auto& b = link.bytes();
    // The indices below assume the whole stream; a shorter record would be read past its end.
    if (b.size() < kStreamBytes) return std::nullopt;
    GapStats s;
    // Starts at the largest value so that the first gap replaces it.
    s.min = UINT64_MAX;
    Picos total = 0;
    for (size_t page = 0; page < kPages; ++page) {
        // Index of the page's first data byte, past its three position commands: page 1 starts at
        // 8 + 135 + 3 = 146.
        const size_t first = kClearStart + page * kPageClearBytes + kPositionCommands;
        // Starting at the second data byte leaves out gaps that touch a position command, so each
        // page gives 131 gaps.
        for (size_t i = first + 1; i < first + kRamColumns; ++i) {
            const Picos gap = b[i].startPicos - b[i - 1].startPicos;
            s.min = std::min(s.min, gap);
            s.max = std::max(s.max, gap);
            total += gap;
            ++s.count;
        }
    }
    // The count is 8 * 131 = 1048 here, so the division is never by zero; it rounds down.
    s.mean = total / s.count;
    return s;
}

std::optional<Picos> clearDuration(const vboard::LinkRecorder& link) {
    const auto& b = link.bytes();
    if (b.size() < kStreamBytes) return std::nullopt;
    // Measuring from end to end makes the interval cover the delays before the first clear byte:
    // index 7 to index 1087.
    return b[kTextStart - 1].endPicos - b[kClearStart - 1].endPicos;
}

std::optional<Picos> textDuration(const vboard::LinkRecorder& link) {
    const auto& b = link.bytes();
    if (b.size() < kStreamBytes) return std::nullopt;
    return b[kStreamBytes - 1].endPicos - b[kTextStart - 1].endPicos;
}

// ---- Runs with probes ---------------------------------------------------------------------

std::unique_ptr<Board> boot(const vboard::BoardSettings& settings, const std::string& elf) {
    auto board = std::make_unique<Board>(settings);
    board->load(elf);
    return board;
}

namespace {

bool stoppedAt(Board& board, const vboard::RunOutcome& o, const std::string& symbol, std::string& problem) {
    // Both checks matter: a breakpoint stop elsewhere is as much a failure as a time-out or a
    // fault.
    if (o.stop == Stop::Breakpoint && board.where() == symbol) return true;
    problem = fmt::format("expected a stop at {}, got {} at 0x{:08X} ({}) {}", symbol, vboard::toString(o.stop), o.pc,
                          board.where(), o.what);
    return false;
}

// Runs on until the core is about to execute `address`.
bool runToAddress(Board& board, uint32_t address, std::string& problem) {
    // Works by address, for stops in the middle of a caller. `address` must have bit 0 clear,
    // since the stop's pc is masked before the comparison.
    vboard::RunLimits limits;
    limits.breakAt = address;
    limits.maxTime = 60 * kSecond;
    const auto r = board.machine().run(limits);
    if (r.reason == vboard::StopReason::Breakpoint && (r.pc & ~1U) == address) return true;
    problem = fmt::format("expected a stop at 0x{:08X}, got {} at 0x{:08X}", address, vboard::stopName(r.reason), r.pc);
    return false;
}

// From a stop at a function's entry: the call's entry figures.
Call enter(Board& board) {
    // Must run before the function's first instruction: r0 and LR hold the argument and return
    // address only until the body overwrites them. Bit 0 of LR marks Thumb state and is not part
    // of the address.
    Call c;
    c.argument = board.machine().reg(vboard::Reg::R0);
    c.returnAddress = board.machine().reg(vboard::Reg::LR) & ~1U;
    c.entry = board.clock().picos();
    c.bytesBefore = board.link().bytes().size();
    return c;
}

bool leave(Board& board, Call& c, std::string& problem) {
    const auto o = board.finish();
    // Checking the address as well as the reason rejects a stop anywhere but the caller. Exit and
    // result are filled only on success.
    if (o.stop != Stop::Breakpoint || (o.pc & ~1U) != c.returnAddress) {
        problem = fmt::format("call entered at {} did not return to 0x{:08X}: {} at 0x{:08X} {}", show(c.entry),
                              c.returnAddress, vboard::toString(o.stop), o.pc, o.what);
        return false;
    }
    c.exit = o.time;
    c.result = board.machine().reg(vboard::Reg::R0);
    return true;
}

}  // namespace

// On success the board stands at the return address, so the caller can read RAM as the function
// left it and then probe for a later call.
std::optional<Call> runCall(Board& board, const std::string& symbol, std::string& problem) {
    RunOptions to;
    to.breakAt = symbol;
    if (!stoppedAt(board, board.run(to), symbol, problem)) return std::nullopt;
    Call c = enter(board);
    if (!leave(board, c, problem)) return std::nullopt;
    return c;
}

StartUpTrace traceStartUp(const std::string& elf, const vboard::BoardSettings& settings) {
    StartUpTrace t;
    t.board = boot(settings, elf);
    Board& b = *t.board;
    const auto clock = runCall(b, "SystemClock_Config", t.problem);
    if (!clock) return t;
    t.clockConfigReturn = clock->exit;
    // Read before the board runs on, while the values are still those the clock set-up left.
    t.coreClockHz = b.read32("SystemCoreClock");
    t.sysTickLoad = b.read32(kSysTickLoadRegister);
    const auto spi = runCall(b, "HAL_SPI_Init", t.problem);
    if (!spi) return t;
    t.spiInitReturn = spi->exit;

    RunOptions toDelay;
    toDelay.breakAt = "HAL_Delay";
    // Far more than the start-up makes: a firmware that never idles ends the trace.
    constexpr size_t kMaxDelays = 4 * kDelayCalls;
    // The bound is 4 * 2863 = 11452 calls. Going idle is the normal way out and leaves `problem`
    // empty.
    while (t.delays.size() < kMaxDelays) {
        const auto o = b.run(toDelay);
        if (o.stop != Stop::Breakpoint) {
            t.end = o;
            if (o.stop != Stop::Idle) t.problem = fmt::format("the trace ended {}: {}", vboard::toString(o.stop), o.what);
            return t;
        }
        Call c = enter(b);
        if (!leave(b, c, t.problem)) return t;
        t.delays.push_back(c);
    }
    t.problem = fmt::format("more than {} HAL_Delay calls without idling", kMaxDelays);
    return t;
}

namespace {
bool complete(const StartUpTrace& t) {
    // The exact count matters because the durations below index the delays by position.
    return t.problem.empty() && t.end && t.end->stop == Stop::Idle && t.delays.size() == kDelayCalls;
}
}  // namespace

std::optional<Picos> initSequenceDuration(const StartUpTrace& t) {
    const auto rst = t.board->link().lines(vboard::Line::RST);
    if (!complete(t) || rst.empty()) return std::nullopt;
    // delays[0] belongs to lcd_reset, before the last RST edge; the 12 delays of the sequence are
    // delays[1] to delays[12], so the exit of index 12 closes it.
    return t.delays[kInitSequenceDelays].exit - rst.back().picos;
}

std::optional<Picos> screenCompleteDuration(const StartUpTrace& t) {
    const auto last = t.board->link().lastByteTime();
    if (!complete(t) || !last) return std::nullopt;
    return *last - t.clockConfigReturn;
}

FirstCall timeFirstCall(const std::string& elf, const vboard::BoardSettings& settings, const std::string& symbol) {
    FirstCall f;
    f.board = boot(settings, elf);
    f.call = runCall(*f.board, symbol, f.problem);
    return f;
}

StuckFrameRun runStuckFrame(const std::string& elf, uint64_t frame) {
    StuckFrameRun s;
    vboard::BoardSettings settings;
    // The fault has to be set before boot, which builds the board from these settings.
    settings.faults.spiBsyStuckFrame = frame;
    s.board = boot(settings, elf);
    Board& b = *s.board;

    // Every byte goes out through one doSPI: the frame-th call sends the frame.
    RunOptions toSpi;
    toSpi.breakAt = "doSPI";
    // Each run stops at the next doSPI entry, so after the loop the board is at the entry of call
    // `frame`. `frame` must be at least 1, or the entry figures would be taken at reset.
    for (uint64_t n = 1; n <= frame; ++n)
        if (!stoppedAt(b, b.run(toSpi), "doSPI", s.problem)) return s;
    // The return is awaited further down rather than with leave(), because the transmit nested
    // inside this call is probed first.
    Call stuck = enter(b);

    const auto transmit = runCall(b, "HAL_SPI_Transmit", s.problem);
    if (!transmit) return s;
    s.transmitResult = transmit->result;
    // Runs out the rest of doSPI after the transmit, its delay included, so `exit` covers the
    // whole call.
    if (!runToAddress(b, stuck.returnAddress, s.problem)) return s;
    stuck.exit = b.clock().picos();
    s.stuck = stuck;
    const uint32_t hspi = b.symbol("hspi1");
    s.lock = b.read8(hspi + kHspiLock);
    s.state = b.read8(hspi + kHspiState);
    s.errorCode = b.read32(hspi + kHspiErrorCode);

    // Frame 1433 is the last of the stream and has no following doSPI; probing for one would
    // report a failure.
    if (frame < kStreamBytes) {
        s.next = runCall(b, "doSPI", s.problem);
        if (!s.next) return s;
        s.nextErrorCode = b.read32(hspi + kHspiErrorCode);
    }
    s.end = b.run();
    return s;
}

}  // namespace measure
