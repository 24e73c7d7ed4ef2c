/*
 * Turns pin changes and SPI frames into controller registers and display RAM. lineChanged() keeps
 * the current levels plus a short history, and byteSent() uses that history to judge whether a
 * frame was validly selected, since edges during a frame may be reported before the frame itself.
 * An accepted frame goes to data(), argument() or command(), depending on A0 and on whether a
 * two-byte command is waiting. Timing and protocol errors become diagnostics; some of them also
 * discard the byte.
 */
#include "parts/St7565.h"

#include <fmt/format.h>

namespace vboard {

namespace {

// Bounds the history when lines toggle without any frame arriving to prune it.
constexpr size_t kMaxRecentChanges = 256;

std::string micros(Picos ps) { return fmt::format("{:.3f} us", static_cast<double>(ps) / 1e6); }

}  // namespace

// Opcodes with an embedded value are matched by range first, the rest exactly: 0xB3 becomes
// PageAddress with arg 3. A byte that matches nothing, such as 0x30, becomes Unknown and carries
// itself as arg.
St7565::Command St7565::decode(uint8_t b) {
    if (b <= 0x0F) return {Op::ColumnLow, static_cast<uint8_t>(b & 0x0F)};
    if (b <= 0x1F) return {Op::ColumnHigh, static_cast<uint8_t>(b & 0x0F)};
    if (b <= 0x27) return {Op::ResistorRatio, static_cast<uint8_t>(b & 0x07)};
    if (b <= 0x2F) return {Op::PowerControl, static_cast<uint8_t>(b & 0x07)};
    if (b >= 0x40 && b <= 0x7F) return {Op::StartLine, static_cast<uint8_t>(b & 0x3F)};
    if (b >= 0xB0 && b <= 0xB8) return {Op::PageAddress, static_cast<uint8_t>(b & 0x0F)};
    // Only bit 3 selects the direction; the low three bits are ignored, so 0xC8 and 0xCF both mean
    // reverse.
    if (b >= 0xC0 && b <= 0xCF) return {Op::ComDirection, static_cast<uint8_t>((b >> 3) & 1)};
    // The paired opcodes differ in bit 0 alone, which serves as the argument: 0xAE is off, 0xAF
    // on.
    const uint8_t bit = b & 1;
    switch (b) {
        case 0xAE:
        case 0xAF: return {Op::DisplayOnOff, bit};
        case 0xA0:
        case 0xA1: return {Op::Adc, bit};
        case 0xA2:
        case 0xA3: return {Op::Bias, bit};
        case 0xA4:
        case 0xA5: return {Op::AllPoints, bit};
        case 0xA6:
        case 0xA7: return {Op::Reverse, bit};
        case 0xAC:
        case 0xAD: return {Op::StaticIndicator, bit};
        case 0x81: return {Op::Volume, 0};
        case 0xE0: return {Op::ReadModifyWrite, 0};
        case 0xE2: return {Op::Reset, 0};
        case 0xE3: return {Op::Nop, 0};
        case 0xEE: return {Op::End, 0};
        case 0xF8: return {Op::BoosterRatio, 0};
        default: return {Op::Unknown, b};
    }
}

// The registers start in reset state even when RST starts high. awaitingFirstByte_ stays false, so
// the gap after reset is checked only once RST has been seen to rise.
St7565::St7565(const Clock& clock, Diagnostics& diag, St7565Settings settings)
    : clock_(clock), diag_(diag), settings_(settings), rst_(settings.rst), a0_(settings.a0), cs_(settings.cs) {
    powerUpRam();
    hardwareReset();
}

void St7565::powerUpRam() {
    for (auto& page : writer_) page.fill(kPowerUp);
    if (settings_.powerUpRam == St7565Settings::PowerUpRam::Zeros) {
        for (auto& page : ram_) page.fill(0);
        return;
    }
    // A xorshift generator: the same seed gives the same noise. State 0 would produce zeros
    // forever, so seed 0 is replaced by 1.
    uint32_t x = settings_.ramSeed ? settings_.ramSeed : 1;
    for (int p = 0; p < kPages; ++p) {
        for (auto& cell : ram_[p]) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Page 8 gets a single bit per cell, matching what data() stores there.
            cell = static_cast<uint8_t>(p == 8 ? (x >> 24) & 1 : x >> 24);
        }
    }
}

// Sets the registers that a software reset keeps, then runs that reset for the others. Display RAM
// and its writer record survive both.
void St7565::hardwareReset() {
    displayOn_ = false;
    adcReverse_ = false;
    inverse_ = false;
    allPointsOn_ = false;
    powerControl_ = 0;
    biasSeventh_ = false;
    boosterRatio_ = 0;
    softwareReset();
}

void St7565::softwareReset() {
    startLine_ = 0;
    page_ = 0;
    column_ = 0;
    comReverse_ = false;
    resistorRatio_ = 4;
    volume_ = 0x20;
    staticIndicator_ = false;
    staticMode_ = 0;
    rmw_ = false;
    pending_ = false;
}

// Lines other than RST and A0 fall through to CS, so lineChanged() filters out foreign lines
// before calling this.
bool& St7565::level(Line line) {
    switch (line) {
        case Line::RST: return rst_;
        case Line::A0: return a0_;
        default: return cs_;
    }
}

// Starts from the present level and undoes changes later than t, newest first; a change at exactly
// t counts as done. If CS fell at 100 and rose at 200, asking for 150 undoes the rise and gives
// low. Stopping at the first older entry relies on changes being recorded in time order.
bool St7565::levelAt(Line line, Cycles t) {
    bool v = level(line);
    for (auto it = recent_.rbegin(); it != recent_.rend() && it->when > t; ++it)
        if (it->line == line) v = it->before;
    return v;
}

// The interval includes from and excludes to.
bool St7565::changedWithin(Line line, Cycles from, Cycles to) const {
    for (const auto& c : recent_)
        if (c.line == line && c.when >= from && c.when < to) return true;
    return false;
}

void St7565::lineChanged(Line line, bool lvl, Cycles when) {
    if (line != Line::RST && line != Line::A0 && line != Line::CS) return;
    bool& current = level(line);
    // A repeated level is no edge: it leaves no history entry and does not restart the reset
    // timing.
    if (current == lvl) return;
    recent_.push_back({line, current, when});
    if (recent_.size() > kMaxRecentChanges) recent_.pop_front();
    current = lvl;
    if (line != Line::RST) return;
    const Picos t = clock_.picosAt(when);
    if (!lvl) {
        // The reset acts on the falling edge, whatever the pulse length; its duration can only be
        // judged at the rise.
        resetFell_ = t;
        hardwareReset();
        awaitingFirstByte_ = false;
        return;
    }
    resetRose_ = t;
    awaitingFirstByte_ = true;
    // If RST was low from power-up, resetFell_ is still 0 and the pulse is measured from time
    // zero. A short pulse only warns, as the registers were already reset.
    if (t - resetFell_ < settings_.minResetPulse)
        diag_.warn("reset-pulse-short", fmt::format("RST low for {}, the controller needs {}", micros(t - resetFell_),
                                                    micros(settings_.minResetPulse)));
}

void St7565::byteSent(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha) {
    // Counted before any rejection, so that the frame numbers kept in writer_ include ignored
    // frames.
    ++framesSeen_;
    // RST and CS as they stand at the start (after a change in that very cycle) and
    // unchanged up to the end; an A0 edge in the start cycle already breaks set-up.
    const bool rstHigh = levelAt(Line::RST, start) && rst_ && !changedWithin(Line::RST, start + 1, end);
    // The levels at both ends are not enough: a brief CS pulse inside the frame leaves both low
    // and is caught only by the search through the history.
    const bool csLow = !levelAt(Line::CS, start) && !cs_ && !changedWithin(Line::CS, start + 1, end);
    const bool a0Moved = changedWithin(Line::A0, start, end);
    while (!recent_.empty() && recent_.front().when < start) recent_.pop_front();

    if (!rstHigh) {
        diag_.warn("byte-in-reset", fmt::format("byte 0x{:02X} sent while RST is low; ignored", value));
        return;
    }
    // This comes before the CS and mode checks, so a frame they reject still uses up the one check
    // after a reset.
    if (awaitingFirstByte_) {
        awaitingFirstByte_ = false;
        const Picos gap = clock_.picosAt(start) - resetRose_;
        if (gap < settings_.resetToFirstByte)
            diag_.warn("byte-too-soon-after-reset",
                       fmt::format("byte 0x{:02X} {} after RST release, the controller needs {}", value, micros(gap),
                                   micros(settings_.resetToFirstByte)));
    }
    if (!csLow) {
        diag_.warn("byte-not-selected", fmt::format("byte 0x{:02X} sent while CS is high; ignored", value));
        return;
    }
    // Modes 0 and 3 are those where polarity and phase are equal. Polarity 1 with phase 0 is
    // reported as mode 2.
    if (cpol != cpha) {
        diag_.warn("spi-mode", fmt::format("byte 0x{:02X} in SPI mode {}: the controller samples on rising "
                                           "edges (mode 0 or 3); ignored",
                                           value, (cpol ? 2 : 0) + (cpha ? 1 : 0)));
        return;
    }
    if (a0Moved) diag_.warn("a0-during-byte", fmt::format("A0 changed while byte 0x{:02X} was on the bus", value));
    // With a 20 MHz rating, taken frames at 24, 24, 8 and 24 MHz warn at the first and the last.
    if (sckHz > settings_.maxSckHz && sckHz != lastSckHz_)
        diag_.warn("sck-too-fast", fmt::format("SCK at {:.3f} MHz, the controller is rated for {:.3f} MHz", sckHz / 1e6,
                                               settings_.maxSckHz / 1e6));
    lastSckHz_ = sckHz;
    ++taken_;
    // A0 is tested before pending_, so a data byte is never used as a command's value. With A0 low
    // a waiting command takes whatever comes: after 0x81, 0xAF is a volume value and does not
    // switch the display on.
    if (a0_)
        data(value);
    else if (pending_)
        argument(value);
    else
        command(value);
}

void St7565::command(uint8_t byte) {
    const Command c = decode(byte);
    switch (c.op) {
        case Op::DisplayOnOff: displayOn_ = c.arg; break;
        case Op::StartLine: startLine_ = c.arg; break;
        case Op::PageAddress: page_ = c.arg; break;
        // Each half keeps the other nibble: 0x18 then 0x03 sets column 0x83, or 131. Addresses up
        // to 0xFF can be set here; data() rejects those out of range.
        case Op::ColumnHigh: column_ = static_cast<uint8_t>((column_ & 0x0F) | (c.arg << 4)); break;
        case Op::ColumnLow: column_ = static_cast<uint8_t>((column_ & 0xF0) | c.arg); break;
        case Op::Adc: adcReverse_ = c.arg; break;
        case Op::Reverse: inverse_ = c.arg; break;
        case Op::AllPoints: allPointsOn_ = c.arg; break;
        case Op::Bias: biasSeventh_ = c.arg; break;
        case Op::ReadModifyWrite:
            rmw_ = true;
            rmwColumn_ = column_;
            break;
        case Op::End:
            // Without a preceding read-modify-write, rmwColumn_ would be stale, so End then leaves
            // the column alone.
            if (rmw_) column_ = rmwColumn_;
            rmw_ = false;
            break;
        case Op::Reset: softwareReset(); break;
        case Op::ComDirection: comReverse_ = c.arg; break;
        case Op::PowerControl: powerControl_ = c.arg; break;
        case Op::ResistorRatio: resistorRatio_ = c.arg; break;
        case Op::Volume:
        case Op::StaticIndicator:
        case Op::BoosterRatio:
            pending_ = true;
            // The whole command is kept because 0xAC and 0xAD differ in arg; the indicator
            // switches only when the value arrives.
            pendingCmd_ = c;
            break;
        case Op::Nop: break;
        case Op::Unknown:
            diag_.warn("unknown-command", fmt::format("command 0x{:02X} is not in the controller's set", byte));
            break;
    }
}

void St7565::argument(uint8_t byte) {
    // Cleared up front, so even a bad value completes the command: volume byte 0x45 warns and sets
    // 5.
    pending_ = false;
    switch (pendingCmd_.op) {
        case Op::Volume:
            if (byte > 0x3F)
                diag_.warn("bad-argument", fmt::format("electronic volume 0x{:02X} above 0x3F; low 6 bits used", byte));
            volume_ = byte & 0x3F;
            break;
        case Op::StaticIndicator:
            if (byte > 0x03)
                diag_.warn("bad-argument",
                           fmt::format("static indicator mode 0x{:02X} above 3; low 2 bits used", byte));
            staticIndicator_ = pendingCmd_.arg;
            staticMode_ = byte & 0x03;
            break;
        default:  // booster ratio
            if (byte == 0x00 || byte == 0x01 || byte == 0x03)
                boosterRatio_ = byte;
            else
                diag_.warn("bad-argument", fmt::format("booster ratio 0x{:02X} undefined; ratio unchanged", byte));
            break;
    }
}

void St7565::data(uint8_t byte) {
    if (pending_) {
        pending_ = false;
        diag_.warn("incomplete-command",
                   fmt::format("data byte 0x{:02X} where the value of a two-byte command was due", byte));
    }
    // column_ can hold up to 255 while a RAM row has 132 cells, so this must precede the indexing
    // below.
    if (column_ > kLastColumn) {
        diag_.warn("column-out-of-range", fmt::format("data byte 0x{:02X} at column {}, beyond column {}; dropped",
                                                      byte, column_, kLastColumn));
        return;
    }
    ram_[page_][column_] = page_ == 8 ? (byte & 1) : byte;
    // framesSeen_ already includes this frame, so the first one is recorded as 0, clear of the
    // power-up mark -1.
    writer_[page_][column_] = static_cast<int64_t>(framesSeen_) - 1;
    // At column 131 the counter stops, and further data bytes overwrite that same cell.
    if (column_ < kLastColumn) ++column_;
}

}  // namespace vboard
