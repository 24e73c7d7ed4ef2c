/*
 * Works out the time bounds promised for the firmware, builds and decodes the display byte stream,
 * and times functions of the image on a virtual board. The bounds are sums of half-open spans in
 * picoseconds, scaled by a number of delays, and the stream functions index recorded bytes by the
 * fixed start-up layout. The probes share one pattern: run to a function's entry, note its
 * registers and the clock, then run to its return. They leave the board stopped there, so
 * successive probes follow the firmware's own call order. A probe that goes wrong returns early
 * with the reason in a problem string, and later steps rely on the earlier ones having succeeded.
 */
#include "Measurements.h"

#include <fmt/core.h>

#include <algorithm>

namespace measure {

using vboard::Board;
using vboard::RunOptions;
using vboard::Stop;

// Adding the ends separately keeps the (lo, hi] meaning: two times above their lows sum to more
// than the sum of the lows, and likewise for the highs.
Span operator+(Span a, Span b) { return {a.lo + b.lo, a.hi + b.hi}; }

// Three delays give (3 ms, 6 ms]. This wide form suits delays that may start at any phase of the
// tick.
Span delays(size_t n) { return {n * kDelayOver, n * kDelayAtMost}; }

// The slack is applied per delay, on both sides of two ticks, so it grows with n: one delay gives
// (1.990 ms, 2.010 ms], 100 delays give (199 ms, 201 ms].
Span backToBack(size_t n) { return {n * (kDelayAtMost - kCodeSlack), n * (kDelayAtMost + kCodeSlack)}; }

namespace {
// (n, n + 1] ticks: a wait that gives up once more than n ticks have passed.
Span timeout(uint32_t ticks, Picos tick) { return {ticks * tick, (ticks + 1ULL) * tick}; }
// Code can only add time to a wait, so the low end is 0. The high end is the 10 us slack times
// 72/8, that is 90 us.
Span slowCode() { return {0, kSlowCodeSlack}; }
}  // namespace

Span framedByteTime() { return backToBack(kDelaysPerFramedByte); }
Span initSequenceTime() { return backToBack(kInitSequenceDelays); }
Span clearTime() { return backToBack(kDelaysPerFramedByte * kClearBytes); }
Span textTime(size_t textBytes) { return backToBack(kDelaysPerFramedByte * textBytes); }
// Two calls leave the back-to-back part: the first, which gets the wide bound of delays(1), and
// the one after the last byte, which falls outside the measured time. For 1433 bytes that is 2863
// - 2 = 2861 delays, giving about (5.694 s, 5.753 s].
Span screenCompleteTime(size_t streamBytes) { return delays(1) + backToBack(delayCalls(streamBytes) - 2); }

// (5000 ms, 5001 ms] for the time-out plus (1.990 ms, 2.010 ms] for the delay gives (5001.99 ms,
// 5003.01 ms].
Span stuckTransfer() { return timeout(kSpiTimeoutTicks, kTick) + backToBack(1); }

Span stuckShift() {
    // The ends are subtracted crosswise: the smallest shift is the shortest stuck transfer less
    // the longest usual delay, the largest the reverse. That gives (4999.98 ms, 5001.02 ms];
    // subtracting like ends would make the span too narrow.
    const Span stuck = stuckTransfer(), usual = backToBack(1);
    return {stuck.lo - usual.hi, stuck.hi - usual.lo};
}

// 100 slow ticks of 2 ms give (200 ms, 202 ms], and the code allowance raises the high end to
// 202.09 ms.
Span noOscInClockConfig() { return timeout(kHseTimeoutTicks, kSlowTick) + slowCode(); }

Span switchTimeout() { return timeout(kSwitchTimeoutTicks, kSlowTick) + slowCode(); }

std::string show(Picos t) {
    if (t >= kSecond) return fmt::format("{:.3f} s", double(t) / double(kSecond));
    if (t >= kMs) return fmt::format("{:.3f} ms", double(t) / double(kMs));
    return fmt::format("{:.3f} us", double(t) / double(kUs));
}

std::string show(Span s) {
    // The high end picks the unit for both ends, so they can be compared at sight. Spans below a
    // millisecond still print in ms.
    if (s.hi >= kSecond)
        return fmt::format("({:.3f}, {:.3f}] s", double(s.lo) / double(kSecond), double(s.hi) / double(kSecond));
    return fmt::format("({:.3f}, {:.3f}] ms", double(s.lo) / double(kMs), double(s.hi) / double(kMs));
}

Span delayOneBound(const DelayCode& code) { return {kDelayOver, kDelayAtMost + code.total()}; }

// Adding half a second's worth of picoseconds before the division rounds to the nearest cycle:
// 861,000 ps gives 62.49 after the addition, hence 62. The product with 72,000,000 must fit the
// integer type, which in 64 bits limits t to about 0.25 s.
uint64_t cycles(Picos t) { return (t * kCoreClockHz + kSecond / 2) / kSecond; }

std::string showCode(Picos t) {
    return fmt::format("{} ({} cycles at {} MHz)", show(t), cycles(t), kCoreClockHz / 1'000'000);
}

// ---- The stream ---------------------------------------------------------------------------

std::vector<LinkByte> expectedStream(Board& board) {
    // The order has to match the layout constants: 8 init commands, 8 pages of 3 + 132 bytes, then
    // the text from index 1088.
    std::vector<LinkByte> out;
    for (uint8_t c : kInitCommands) out.push_back({c, false});
    // The column goes out as two nibbles, high first: column 0x53 becomes 0x15 and 0x03.
    const auto position = [&out](uint8_t page, uint8_t column) {
        out.push_back({static_cast<uint8_t>(kPageCommand | page), false});
        out.push_back({static_cast<uint8_t>(kColumnHighCommand | (column >> 4)), false});
        out.push_back({static_cast<uint8_t>(kColumnLowCommand | (column & 0x0F)), false});
    };
    for (uint8_t page = 0; page < kPages; ++page) {
        position(page, 0);
        for (int c = 0; c < kRamColumns; ++c) out.push_back({0x00, true});
    }
    const uint32_t font = board.symbol("font6x8");
    for (size_t page = 0; page < kDemoLines.size(); ++page) {
        position(static_cast<uint8_t>(page), 0);
        for (char ch : kDemoLines[page]) {
            // The font table starts at 0x20 with six bytes per glyph, so 'S' (0x53) lies 51 * 6 =
            // 306 bytes in. The cast to uint8_t keeps the character code from being negative where
            // char is signed.
            const uint32_t glyph = font + static_cast<uint32_t>((static_cast<uint8_t>(ch) - kFontFirst) * kGlyphWidth);
            for (uint32_t k = 0; k < kGlyphWidth; ++k) out.push_back({board.read8(glyph + k), true});
        }
    }
    return out;
}

std::vector<TextLine> textLines(const std::vector<reference::Byte>& stream, Board& board) {
    const uint32_t font = board.symbol("font6x8");
    // 95 glyphs, for the codes 0x20 to 0x7E.
    constexpr unsigned kGlyphs = 0x7F - kFontFirst;
    const auto character = [&](const std::vector<uint8_t>& columns) {
        for (unsigned g = 0; g < kGlyphs; ++g) {
            bool same = true;
            for (size_t k = 0; k < kGlyphWidth && same; ++k)
                same = board.read8(font + static_cast<uint32_t>(g * kGlyphWidth + k)) == columns[k];
            // The first match wins, so if two glyphs had the same columns the lower code would be
            // reported.
            if (same) return static_cast<char>(kFontFirst + g);
        }
        return '?';
    };
    std::vector<TextLine> lines;
    std::vector<uint8_t> glyph;
    unsigned page = 0, column = 0;
    bool placed = false;  // a positioning command came since the last data byte
    // Starting past the init and clear bytes keeps their commands and zero data from being read as
    // text. A stream that ends there yields no lines.
    for (size_t i = kTextStart; i < stream.size(); ++i) {
        const auto& b = stream[i];
        if (!b.a0) {
            if ((b.value & 0xF0) == kPageCommand) page = b.value & 0x0FU;
            // Each column command replaces its own nibble and keeps the other, so the two may come
            // in either order: 0x15 then 0x03 gives 0x53.
            if ((b.value & 0xF0) == kColumnHighCommand) column = (column & 0x0FU) | ((b.value & 0x0FU) << 4);
            if ((b.value & 0xF0) == kColumnLowCommand) column = (column & 0xF0U) | (b.value & 0x0FU);
            // Any command sets this, not just the three decoded above, so a command between data
            // bytes splits the text into two lines.
            placed = true;
            continue;
        }
        // The line is opened at the first data byte rather than at a command, so a group of three
        // positioning commands makes one line and commands without data make none. Data with no
        // command before it starts a line at page 0, column 0.
        if (placed || lines.empty()) {
            lines.push_back({page, column, ""});
            // Drops columns left from an unfinished glyph, so the new line's glyphs start on a
            // six-byte boundary.
            glyph.clear();
            placed = false;
        }
        glyph.push_back(b.value);
        if (glyph.size() == kGlyphWidth) {
            lines.back().text += character(glyph);
            glyph.clear();
        }
    }
    return lines;
}

namespace {
std::string quoted(const TextLine& l) { return fmt::format("page {}, column {}: \"{}\"", l.page, l.column, l.text); }
std::string describeFrame(const LinkByte& b) { return fmt::format("0x{:02X} {}", b.value, b.a0 ? "data" : "cmd"); }
}  // namespace

// Checks the totals first, then the start-up and clear bytes, the text lines and the text's
// duration. The checks are independent, so one change in the demo can give several entries.
std::vector<std::string> departuresFromShippedDemo(const reference::Demo& demo, Board& board) {
    std::vector<std::string> out;
    const reference::Figures& f = demo.figures;
    if (f.bytes != kStreamBytes)
        out.push_back(fmt::format("{} bytes on the link, where the shipped demo sends {}", f.bytes, kStreamBytes));
    if (f.commands != kStreamCommands || f.data != kStreamData)
        out.push_back(fmt::format("{} commands and {} data bytes, where the shipped demo sends {} and {}", f.commands,
                                  f.data, kStreamCommands, kStreamData));

    const auto expected = expectedStream(board);
    const auto actual = streamOf(demo.link);
    // An index below kTextStart is within expected, but the recorded stream may be shorter, which
    // is why only actual is checked before it is indexed.
    const auto diff = reference::firstDifference(expected, actual);
    // The start-up and the clear: the text's positions and glyphs are told line by line.
    if (diff && *diff < kTextStart)
        out.push_back(fmt::format("byte {} is {}, where the shipped demo sends {}", *diff,
                                  *diff < actual.size() ? describeFrame(actual[*diff]) : "nothing",
                                  describeFrame(expected[*diff])));

    std::vector<TextLine> shipped;
    for (size_t page = 0; page < kDemoLines.size(); ++page)
        shipped.push_back({static_cast<unsigned>(page), 0, std::string(kDemoLines[page])});
    const auto lines = textLines(demo.link, board);
    // Running to the longer of the two lists reports missing lines as well as extra ones.
    for (size_t i = 0; i < std::max(lines.size(), shipped.size()); ++i) {
        if (i >= lines.size())
            out.push_back(fmt::format("no text line {}, where the shipped demo writes {}", i + 1, quoted(shipped[i])));
        else if (i >= shipped.size())
            out.push_back(fmt::format("text line {} at {}, where the shipped demo has no more", i + 1, quoted(lines[i])));
        else if (lines[i] != shipped[i])
            out.push_back(fmt::format("text line {} at {}, where the shipped demo writes {}", i + 1, quoted(lines[i]),
                                      quoted(shipped[i])));
    }

    const auto text = textDuration(demo.link);
    const Span want = textTime(kTextBytes);
    // Without any byte after the clear there is no duration, and that counts as a departure too.
    // The wanted span for 345 text bytes is 690 delays, about (1.373 s, 1.387 s].
    if (!text || !want.holds(*text))
        out.push_back(fmt::format("the text takes {}, where the shipped demo's takes about 1.4 s {}",
                                  text ? show(*text) : "no time", show(want)));
    return out;
}

// ---- Figures from the stream --------------------------------------------------------------

std::optional<GapStats> clearDataGaps(const std::vector<reference::Byte>& b) {
    // The loops below index up to the clear's last byte without further checks, so a shorter
    // stream is refused here.
    if (b.size() < kTextStart) return std::nullopt;
    GapStats s;
    s.min = UINT64_MAX;
    Picos total = 0;
    for (size_t page = 0; page < kPages; ++page) {
        // Index of the page's first data byte, past its three positioning commands: page 2 starts
        // at 8 + 2 * 135 + 3 = 281.
        const size_t first = kClearStart + page * kPageClearBytes + kPositionCommands;
        // Starting one past the first data byte leaves out the gaps to the positioning commands:
        // 131 gaps a page, 1048 in all.
        for (size_t i = first + 1; i < first + kRamColumns; ++i) {
            const Picos gap = b[i].start - b[i - 1].start;
            s.min = std::min(s.min, gap);
            s.max = std::max(s.max, gap);
            total += gap;
            ++s.count;
        }
    }
    // The count cannot be zero once the size check has passed; the division drops the fraction of
    // a picosecond.
    s.mean = total / s.count;
    return s;
}

std::optional<Picos> clearDuration(const std::vector<reference::Byte>& b) {
    if (b.size() < kTextStart) return std::nullopt;
    return b[kTextStart - 1].end - b[kClearStart - 1].end;
}

std::optional<Picos> textDuration(const std::vector<reference::Byte>& b) {
    // At least one byte beyond the clear is needed, hence <= here where the clear's own functions
    // use <.
    if (b.size() <= kTextStart) return std::nullopt;
    return b.back().end - b[kTextStart - 1].end;
}

// ---- Runs with probes ---------------------------------------------------------------------

std::unique_ptr<Board> boot(const vboard::BoardSettings& settings, const std::string& elf) {
    auto board = std::make_unique<Board>(settings);
    board->load(elf);
    return board;
}

namespace {

bool stoppedAt(Board& board, const vboard::RunOutcome& o, const std::string& symbol, std::string& problem) {
    // Both the kind of stop and the place are checked, because a run can also end by going idle or
    // by failing.
    if (o.stop == Stop::Breakpoint && board.where() == symbol) return true;
    problem = fmt::format("expected a stop at {}, got {} at 0x{:08X} ({}) {}", symbol, vboard::toString(o.stop), o.pc,
                          board.where(), o.what);
    return false;
}

// Runs on until the core is about to execute `address`.
bool runToAddress(Board& board, uint32_t address, std::string& problem) {
    vboard::RunLimits limits;
    limits.breakAt = address;
    // Limits the run, so an address that is not reached ends in a reported problem.
    limits.maxTime = 60 * kSecond;
    const auto r = board.machine().run(limits);
    if (r.reason == vboard::StopReason::Breakpoint && (r.pc & ~1U) == address) return true;
    problem = fmt::format("expected a stop at 0x{:08X}, got {} at 0x{:08X}", address, vboard::stopName(r.reason), r.pc);
    return false;
}

// From a stop at a function's entry: the call's entry figures.
Call enter(Board& board) {
    Call c;
    c.argument = board.machine().reg(vboard::Reg::R0);
    // Bit 0 of LR marks Thumb state and is not part of the address; it is cleared so that the
    // value can be compared with a pc. R0 and LR hold the argument and return address only until
    // the function's code reuses them, so they are read at the entry.
    c.returnAddress = board.machine().reg(vboard::Reg::LR) & ~1U;
    c.entry = board.clock().picos();
    c.bytesBefore = board.link().bytes().size();
    return c;
}

// Completes a Call begun by enter while the core is still at that entry. Comparing the pc with the
// noted return address tells a real return from a breakpoint elsewhere.
bool leave(Board& board, Call& c, std::string& problem) {
    const auto o = board.finish();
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
    // SystemClock_Config comes before HAL_SPI_Init in the start-up, and each probe searches onward
    // from the last stop, so these calls must keep this order.
    const auto clock = runCall(b, "SystemClock_Config", t.problem);
    if (!clock) return t;
    t.clockConfigReturn = clock->exit;
    t.coreClockHz = b.read32("SystemCoreClock");
    t.sysTickLoad = b.read32(kSysTickLoadRegister);
    const auto spi = runCall(b, "HAL_SPI_Init", t.problem);
    if (!spi) return t;
    t.spiInitReturn = spi->exit;

    RunOptions toDelay;
    toDelay.breakAt = "HAL_Delay";
    // Far more than the start-up of a screen of text makes: a firmware that never idles
    // ends the trace.
    constexpr size_t kMaxDelays = 4 * kDelayCalls;
    while (t.delays.size() < kMaxDelays) {
        const auto o = b.run(toDelay);
        // With no further HAL_Delay the run ends some other way. Idle is the expected end; the
        // outcome is kept in either case, but only the others set a problem.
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
// The number of delays must fit the bytes actually sent, not the shipped demo's: 1433 bytes need 3
// + 9 + 1 + 2 * 1425 = 2863. The figures below index and pair delays by position, so a missing or
// extra one would shift them.
bool complete(const StartUpTrace& t) {
    return t.problem.empty() && t.end && t.end->stop == Stop::Idle &&
           t.delays.size() == delayCalls(t.board->link().bytes().size());
}
}  // namespace

std::optional<Picos> initSequenceDuration(const StartUpTrace& t) {
    const auto rst = t.board->link().lines(vboard::Line::RST);
    if (!complete(t) || rst.empty()) return std::nullopt;
    // Delay 0 belongs to lcd_reset, so the 12 delays of the sequence are numbers 1 to 12, and
    // index 12 is the one after 0xA4.
    return t.delays[kInitSequenceDelays].exit - rst.back().picos;
}

std::optional<Picos> longestBetweenDelays(const StartUpTrace& t) {
    if (!complete(t) || t.delays.size() < 2) return std::nullopt;
    Picos longest = 0;
    // Starts at the second delay, since the first has no predecessor.
    for (size_t i = 1; i < t.delays.size(); ++i) longest = std::max(longest, t.delays[i].entry - t.delays[i - 1].exit);
    return longest;
}

std::optional<Picos> screenCompleteDuration(const StartUpTrace& t) {
    const auto last = t.board->link().lastByteTime();
    if (!complete(t) || !last) return std::nullopt;
    return *last - t.clockConfigReturn;
}

std::optional<DelayCode> measureDelayCode(const std::string& elf, std::string& problem) {
    auto board = boot({}, elf);
    Board& b = *board;
    // The clock set-up must be over first: it brings the core to 72 MHz and starts SysTick with
    // its interrupt, which would undo the masking that follows.
    if (!runCall(b, "SystemClock_Config", problem)) return std::nullopt;
    // No increments but those the test makes.
    b.write32(vboard::systick::kBase + vboard::systick::CTRL,
              b.read32(vboard::systick::kBase + vboard::systick::CTRL) & ~vboard::systick::TICKINT);
    const uint32_t tick = b.symbol("uwTick");
    const std::vector<vboard::Watchpoint> reads{{tick, 4, vboard::Watchpoint::Kind::Read}};

    // One call of HAL_Delay(1) from its entry to its return, the count moved on by its wait
    // right after read number `readsBefore` of it (1: the start count), by the tick interrupt in
    // part when `interrupt`.
    const auto timed = [&](int readsBefore, bool interrupt) -> std::optional<Picos> {
        RunOptions toDelay;
        toDelay.breakAt = "HAL_Delay";
        if (!stoppedAt(b, b.run(toDelay), "HAL_Delay", problem)) return std::nullopt;
        Call c = enter(b);
        // The count is moved by exactly 2, which ends a wait of HAL_Delay(1) only; a longer one
        // would go on polling a count that no longer moves.
        if (c.argument != 1) {
            problem = fmt::format("HAL_Delay({}) where HAL_Delay(1) was expected", c.argument);
            return std::nullopt;
        }
        vboard::RunLimits watch;
        // Only a pointer is stored, so reads has to outlive the runs that use it.
        watch.watchpoints = &reads;
        watch.maxTime = 10 * kMs;
        for (int n = 0; n < readsBefore; ++n) {
            const auto r = b.machine().run(watch);
            if (r.reason != vboard::StopReason::Watchpoint) {
                problem = fmt::format("HAL_Delay did not read uwTick: {} at 0x{:08X}", vboard::stopName(r.reason), r.pc);
                return std::nullopt;
            }
        }
        const uint32_t wait = 2;
        if (interrupt) b.machine().pend(vboard::exc::SysTick);  // its handler adds one
        // The count moves on by 2 in both cases: 2 written here, or 1 written and 1 from the
        // handler. The wait therefore ends at the same poll, and the difference in time is the
        // interrupt alone.
        b.write32(tick, b.read32(tick) + wait - (interrupt ? 1 : 0));
        if (!runToAddress(b, c.returnAddress, problem)) return std::nullopt;
        return b.clock().picos() - c.entry;
    };
    // Each measurement uses the firmware's next HAL_Delay call. With one read before the move, the
    // first poll already sees the wait over; with two, that poll sees the old count and one more
    // round follows. A failure skips the rest and keeps its message in problem.
    const auto noWait = timed(1, false);
    const auto oneRound = noWait ? timed(2, false) : std::nullopt;
    const auto withTick = oneRound ? timed(1, true) : std::nullopt;
    if (!withTick) return std::nullopt;
    // The differences below are taken on times that must exceed the plain call's; otherwise they
    // would be zero or wrap round.
    if (*oneRound <= *noWait || *withTick <= *noWait) {
        problem = "a poll round or the tick interrupt took no time";
        return std::nullopt;
    }
    // Taking the plain call from the other two isolates each part: times of 0.5, 0.7 and 0.9 us
    // would give 0.5, 0.2 and 0.4 us.
    return DelayCode{*noWait, *oneRound - *noWait, *withTick - *noWait};
}

FirstCall timeFirstCall(const std::string& elf, const vboard::BoardSettings& settings, const std::string& symbol) {
    FirstCall f;
    f.board = boot(settings, elf);
    // The board stays in the result even when the call fails, so its state can still be looked at.
    f.call = runCall(*f.board, symbol, f.problem);
    return f;
}

StuckFrameRun runStuckFrame(const std::string& elf, uint64_t frame, size_t streamBytes) {
    StuckFrameRun s;
    vboard::BoardSettings settings;
    settings.faults.spiBsyStuckFrame = frame;
    s.board = boot(settings, elf);
    Board& b = *s.board;

    // Every byte goes out through one doSPI: the frame-th call sends the frame.
    RunOptions toSpi;
    toSpi.breakAt = "doSPI";
    // Each run stops at the next doSPI entry, so after the loop the core is about to send the
    // chosen frame. The count is 1-based: frame 9 passes eight entries and stops at the ninth.
    for (uint64_t n = 1; n <= frame; ++n)
        if (!stoppedAt(b, b.run(toSpi), "doSPI", s.problem)) return s;
    Call stuck = enter(b);

    // Nested inside the doSPI just entered, so its result is read at its own return, before doSPI
    // goes on and reuses R0.
    const auto transmit = runCall(b, "HAL_SPI_Transmit", s.problem);
    if (!transmit) return s;
    s.transmitResult = transmit->result;
    // The core is now in the middle of doSPI, so the rest of it is run to the return address noted
    // at its entry.
    if (!runToAddress(b, stuck.returnAddress, s.problem)) return s;
    stuck.exit = b.clock().picos();
    s.stuck = stuck;
    const uint32_t hspi = b.symbol("hspi1");
    // Read before the board runs on, because the next transfer can change the handle.
    s.lock = b.read8(hspi + kHspiLock);
    s.state = b.read8(hspi + kHspiState);
    s.errorCode = b.read32(hspi + kHspiErrorCode);

    // After the last frame there is no further doSPI to wait for, and looking for one would be
    // reported as a problem: frame 1433 of 1433 skips this.
    if (frame < streamBytes) {
        s.next = runCall(b, "doSPI", s.problem);
        if (!s.next) return s;
        s.nextErrorCode = b.read32(hspi + kHspiErrorCode);
    }
    s.end = b.run();
    return s;
}

}  // namespace measure
