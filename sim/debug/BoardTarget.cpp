/*
 * Lets a debugger inspect, flash and run a simulated board. Register and memory calls act on the
 * current board's machine, while breakpoints and watchpoints are kept in this object and handed to
 * the core at each run, so they outlast a reset. resume() goes to step() or run(); both reach
 * runArmed(), whose result stopFor() turns into the event the debugger sees. build() replaces the
 * board itself, at construction and at reset(), so a reference into the old board ends there; what
 * must carry over sits in settings_, attached_ or the copied memory.
 */
#include "debug/BoardTarget.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "record/LinkLog.h"
#include "record/TerminalView.h"

namespace vboard::debug {

namespace {
// The erase page: flashErase() takes multiples of it and memoryMap() reports it to the debugger.
constexpr uint32_t kPage = 1024;
constexpr uint32_t kAliasSize = memmap::kFlashSize;  // flash appears at 0 as well
// The STM32F103's comparators: the FPB's six for instruction addresses, the DWT's four
// for data accesses.
constexpr size_t kBreakComparators = 6, kWatchComparators = 4;
// A debugger's continue has no guard: it runs until halted.
constexpr Picos kNoGuard = Picos{1} << 62;

// True for a range that touches flash at either of its addresses, or that runs past the top of the
// 32-bit space. The 64-bit sum cannot wrap: 0xFFFFFFFF with 2 bytes ends at 0x100000001 and is
// caught, while 1 byte ends exactly at the top and is not.
bool inFlash(uint32_t addr, size_t n) {
    const uint64_t end = uint64_t{addr} + n;
    return (addr < kAliasSize) || (end > memmap::kFlashBase && addr < memmap::kFlashBase + memmap::kFlashSize) ||
           end > uint64_t{0x100000000};
}

}  // namespace

BoardTarget::BoardTarget(BoardTargetSettings settings) : settings_(std::move(settings)) {
    // runner_ has to be set before build(), which calls it at once. A runner from the settings
    // stays with its owner; one made here is owned by ownRunner_.
    if (!settings_.runner) ownRunner_ = std::make_unique<Runner>();
    runner_ = settings_.runner ? settings_.runner : ownRunner_.get();
    build(nullptr);
}

// Detaches while the board still exists: board_ is destroyed only after this body has run.
BoardTarget::~BoardTarget() { runner_->detach(); }

void BoardTarget::build(const Memory* kept) {
    // The runner lets go of the old board before that is destroyed, and the old board is gone
    // before the new one is made.
    runner_->detach();
    board_.reset();
    board_ = std::make_unique<Board>(settings_.board);
    runner_->prepare(*board_);
    board_->load(settings_.image);
    // load() has just filled memory from the image file, so the kept contents go on top of it. The
    // reset comes last so that the core starts from the kept flash, which the debugger may have
    // reprogrammed.
    if (kept) {
        board_->machine().writeMemory(memmap::kFlashBase, kept->flash);
        board_->machine().writeMemory(memmap::kRamBase, kept->ram);
        board_->reset();
    }
    board_->machine().cpu().setDebuggerAttached(attached_);
    runner_->attach(*board_);
    last_ = RunOutcome{Stop::Halted, board_->clock().picos(), board_->pc(), ""};
}

void BoardTarget::attach(bool attached) {
    // Remembered here as well, because a reset brings a new core and build() has to tell it again.
    attached_ = attached;
    board_->machine().cpu().setDebuggerAttached(attached);
}

std::optional<uint32_t> BoardTarget::readRegister(int n) {
    // GDB's numbering is the core's own order of registers.
    if (n < 0 || n >= kRegCount) return std::nullopt;
    return board_->machine().reg(static_cast<Reg>(n));
}

// Takes 0 to 22, kRegCount being 23; other numbers change nothing and return false.
bool BoardTarget::writeRegister(int n, uint32_t value) {
    if (n < 0 || n >= kRegCount) return false;
    board_->machine().setReg(static_cast<Reg>(n), value);
    return true;
}

bool BoardTarget::readMemory(uint32_t addr, std::span<uint8_t> out) { return board_->machine().readMemory(addr, out); }

bool BoardTarget::writeMemory(uint32_t addr, std::span<const uint8_t> data) {
    // An empty write succeeds at any address, flash included, since it is answered before the
    // flash check.
    if (data.empty()) return true;
    if (inFlash(addr, data.size())) return false;
    // All or nothing: find out first whether every byte lands somewhere.
    for (size_t k = 0; k < data.size(); ++k) {
        // The sum cannot wrap, as inFlash() has already refused a range past the top. Peripheral
        // and private addresses are accepted by their range, without needing a host pointer.
        const uint32_t a = addr + static_cast<uint32_t>(k);
        if (!board_->machine().cpu().hostPointer(a, 1) && !busmap::inPeripheral(a) && !busmap::inPrivate(a))
            return false;
    }
    board_->machine().writeMemory(addr, std::vector<uint8_t>(data.begin(), data.end()));
    return true;
}

std::vector<MemoryRegion> BoardTarget::memoryMap() const {
    using T = MemoryRegion::Type;
    // The alias at 0 is Rom because flashErase() and flashWrite() refuse addresses below
    // kFlashBase: programming goes through the real flash address. The two I/O ranges are listed
    // as Ram so that the debugger may read and write them.
    return {{T::Rom, 0, kAliasSize, 0},
            {T::Flash, memmap::kFlashBase, memmap::kFlashSize, kPage},
            {T::Ram, memmap::kRamBase, memmap::kRamSize, 0},
            {T::Ram, busmap::kPeripheralBase, busmap::kPeripheralSize, 0},
            {T::Ram, busmap::kPrivateBase, busmap::kPrivateSize, 0}};
}

// Start and length must both be whole pages inside flash. With 1024-byte pages, offset 0x400 and
// length 0x800 erase the second and third page, while offset 0x200 is refused.
bool BoardTarget::flashErase(uint32_t addr, uint32_t length) {
    if (addr < memmap::kFlashBase || (addr - memmap::kFlashBase) % kPage || length % kPage ||
        uint64_t{addr} + length > uint64_t{memmap::kFlashBase} + memmap::kFlashSize)
        return false;
    board_->machine().writeMemory(addr, std::vector<uint8_t>(length, 0xFF));
    flashing_ = true;
    return true;
}

bool BoardTarget::flashWrite(uint32_t addr, std::span<const uint8_t> data) {
    if (addr < memmap::kFlashBase || uint64_t{addr} + data.size() > uint64_t{memmap::kFlashBase} + memmap::kFlashSize)
        return false;
    // Programming only clears bits, as on the chip: erase first.
    const std::vector<uint8_t> now = board_->machine().readMemory(addr, data.size());
    // Refuses data that needs a 0 bit turned back into 1. Over 0xF0, writing 0x30 passes (0xF0 &
    // 0x30 is 0x30); over 0x0F, writing 0x10 fails (the result is 0). The whole range is checked
    // before the write, so a refusal leaves flash as it was.
    for (size_t k = 0; k < data.size(); ++k)
        if ((now[k] & data[k]) != data[k]) return false;
    board_->machine().writeMemory(addr, std::vector<uint8_t>(data.begin(), data.end()));
    flashing_ = true;
    return true;
}

bool BoardTarget::flashDone() {
    // Without an erase or a write since the last call there is no new image, and the board is not
    // reset.
    if (!flashing_) return true;
    flashing_ = false;
    reset();  // the new image runs from reset, with what `load` wrote into RAM before
    return true;
}

// The low bit, which marks Thumb code in a function's address, is dropped: 0x08000101 and
// 0x08000100 are one breakpoint. Each kind has its own set, so one address may be in both.
Insertion BoardTarget::addBreakpoint(BreakKind kind, uint32_t addr) {
    std::set<uint32_t>& set = kind == BreakKind::Hardware ? hardware_ : software_;
    addr &= ~1U;
    // Comes before the count, so setting a breakpoint again succeeds even with the comparators
    // used up.
    if (set.count(addr)) return Insertion::Done;
    // A software breakpoint is a BKPT written into RAM; anywhere else (flash) a probe
    // takes a comparator for it, as for a hardware one.
    const auto comparator = [](uint32_t a) { return !memmap::inRam(a, 2); };
    // Four hardware breakpoints, two software ones in flash and three in RAM make six used:
    // another in flash is refused, another software one in RAM still goes in.
    const size_t used = hardware_.size() + static_cast<size_t>(std::count_if(software_.begin(), software_.end(), comparator));
    if ((kind == BreakKind::Hardware || comparator(addr)) && used >= kBreakComparators && !settings_.unlimitedBreakpoints)
        return Insertion::NoComparator;
    set.insert(addr);
    return Insertion::Done;
}

bool BoardTarget::removeBreakpoint(BreakKind kind, uint32_t addr) {
    return (kind == BreakKind::Hardware ? hardware_ : software_).erase(addr & ~1U) == 1;
}

Insertion BoardTarget::addWatchpoint(WatchKind kind, uint32_t addr, uint32_t length) {
    if (length == 0) return Insertion::Refused;
    // Kind, address and length must all match to count as the same watchpoint; the same range with
    // another kind takes a comparator of its own.
    if (std::find(watches_.begin(), watches_.end(), Watch{kind, addr, length}) != watches_.end())
        return Insertion::Done;
    if (watches_.size() >= kWatchComparators && !settings_.unlimitedBreakpoints) return Insertion::NoComparator;
    watches_.push_back({kind, addr, length});
    return Insertion::Done;
}

bool BoardTarget::removeWatchpoint(WatchKind kind, uint32_t addr, uint32_t length) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it)
        if (*it == Watch{kind, addr, length}) {
            // Erasing keeps the order of the rest, and the next runArmed() numbers them anew.
            watches_.erase(it);
            return true;
        }
    return false;
}

void BoardTarget::clearBreakpoints() {
    software_.clear();
    hardware_.clear();
    watches_.clear();
}

// Takes the limits by value and adds pointers to two local lists, which are valid just for this
// run. Watchpoints are copied in the order of watches_, so the index in the result leads back to
// the right entry in stopFor().
RunResult BoardTarget::runArmed(RunLimits limits) {
    std::vector<uint32_t> breakpoints(software_.begin(), software_.end());
    breakpoints.insert(breakpoints.end(), hardware_.begin(), hardware_.end());
    std::vector<Watchpoint> watches;
    for (const Watch& w : watches_) {
        const auto kind = w.kind == WatchKind::Write  ? Watchpoint::Kind::Write
                          : w.kind == WatchKind::Read ? Watchpoint::Kind::Read
                                                      : Watchpoint::Kind::Access;
        watches.push_back(Watchpoint{w.addr, w.length, kind});
    }
    limits.breakpoints = &breakpoints;
    limits.watchpoints = &watches;
    return board_->machine().run(limits);
}

std::optional<StopEvent> BoardTarget::stopFor(const RunResult& r) {
    StopEvent e;
    // A semihosting exit outranks whatever reason the run gives for its end.
    if (const auto& exit = this->exit()) {
        e.kind = StopEvent::Kind::Exited;
        e.exitCode = exit->code;
        e.text = exit->text;
        return e;
    }
    if (r.reason == StopReason::Breakpoint) {
        const uint32_t pc = r.pc & ~1U;
        if (software_.count(pc) || hardware_.count(pc)) {
            e.kind = StopEvent::Kind::Breakpoint;
            // An address set as both kinds is reported as hardware.
            e.hardware = hardware_.count(pc) != 0;
        } else {
            // A BKPT of the image's own: a plain SIGTRAP with the PC on it.
            e.kind = StopEvent::Kind::Halted;
            e.text = fmt::format("BKPT in the image at 0x{:08X}", pc);
        }
        return e;
    }
    if (r.reason == StopReason::Fault) {
        e.kind = StopEvent::Kind::Fault;
        e.signal = kSigSegv;
        e.text = r.fault ? "locked up: " + r.fault->describe() : "locked up";
        return e;
    }
    if (r.reason == StopReason::Watchpoint) {
        // The watchpoint's own start and kind, as the debugger set it: that is how it
        // finds which of its watchpoints this is (runArmed() passes them in order).
        const Watch& w = watches_.at(r.watchIndex);
        e.kind = StopEvent::Kind::Watchpoint;
        e.watchAddress = w.addr;
        e.watchKind = w.kind;
        return e;
    }
    if (r.reason == StopReason::Halted) {
        e.kind = StopEvent::Kind::Halted;
        e.signal = kSigInt;
        return e;
    }
    // Other ends, such as a time limit reached, are no stop for the debugger.
    return std::nullopt;
}

StopEvent BoardTarget::resume(bool stepOnly, const std::atomic<bool>& halt) {
    // After an exit the core does not run again: the same Exited event is returned. The empty
    // result is just a placeholder, as stopFor() returns on the exit before reading it.
    if (exit()) return *stopFor(RunResult{});
    StopEvent e = stepOnly ? step() : run(halt);
    // Halted into the debugger, a sleeping core wakes: it goes on after its WFI.
    board_->machine().cpu().wake();
    return e;
}

StopEvent BoardTarget::step() {
    RunLimits limits;
    limits.maxInstructions = 1;
    limits.entryEnds = true;           // a pending exception: the step halts on its handler
    limits.maxTime = kPicosPerSecond;  // a WFI with nothing to wake it
    const RunResult r = runArmed(limits);
    last_ = board_->outcome(r);
    // Breakpoint here means one of the debugger's own addresses, which after a single step is
    // reported as a completed Step. A BKPT in the image arrives as Halted and is passed on, as are
    // faults, watchpoints and exits.
    if (auto e = stopFor(r); e && e->kind != StopEvent::Kind::Breakpoint) return *e;
    StopEvent e;
    e.kind = StopEvent::Kind::Step;
    return e;
}

// The runner's slices, each armed; a halt request is seen by the core as it runs.
StopEvent BoardTarget::run(const std::atomic<bool>& halt) {
    std::optional<StopEvent> stop;
    // The first slice skips the check below: the core may be halted on a breakpoint already
    // reported, and a continue has to get past it.
    bool first = true;
    const Runner::Step slice = [&](Board& b, const RunOptions& o) {
        // A slice that ended on a breakpoint's address has not run that instruction yet.
        const uint32_t pc = b.pc() & ~1U;
        if (!first && (software_.count(pc) || hardware_.count(pc))) {
            stop = StopEvent{};
            stop->kind = StopEvent::Kind::Breakpoint;
            stop->hardware = hardware_.count(pc) != 0;
            return RunOutcome{Stop::Breakpoint, b.clock().picos(), pc, ""};
        }
        first = false;
        RunLimits limits;
        limits.untilTime = o.until;
        limits.stopOnIdle = o.stopOnIdle;
        limits.maxTime = o.guard;
        limits.haltRequest = &halt;
        const RunResult r = runArmed(limits);
        // Overwritten by each slice, so after the run it holds what the last one came to; empty
        // means that the slice ended without a stop.
        stop = stopFor(r);
        return b.outcome(r);
    };
    RunOptions limits;
    limits.stopOnIdle = settings_.endOnIdle;
    // 2^62 picoseconds is about 4.6 million seconds, or 53 days of device time.
    limits.guard = kNoGuard;
    last_ = runner_->run(*board_, limits, slice, &halt);
    // No stop recorded, as when the run ends at idle, is reported as a halt.
    if (stop) return *stop;
    StopEvent e;
    e.kind = StopEvent::Kind::Halted;
    e.signal = kSigInt;
    return e;
}

void BoardTarget::reset() {
    Machine& m = board_->machine();
    // Copied out before build(), which destroys the board that holds them.
    const Memory kept{m.readMemory(memmap::kFlashBase, memmap::kFlashSize),
                      m.readMemory(memmap::kRamBase, memmap::kRamSize)};
    build(&kept);
}

std::string BoardTarget::timeText() {
    Board& b = *board_;
    return fmt::format("device time {} ({} cycles, HCLK {} Hz)", formatSeconds(b.clock().picos()), b.clock().now(),
                       b.clock().hclkHz());
}

std::string BoardTarget::screenText() { return renderTerminal(board_->screen(), TerminalStyle::Braille); }

std::string BoardTarget::linkText(size_t lines) {
    const std::vector<LinkLogEntry> entries = decodeLink(board_->link());
    if (entries.empty()) return "the link is quiet so far";
    std::string out;
    // Starts at the last `lines` entries: with 10 entries and 3 lines, at index 7. The comparison
    // keeps the unsigned subtraction from wrapping when fewer entries exist.
    for (size_t i = entries.size() > lines ? entries.size() - lines : 0; i < entries.size(); ++i)
        out += formatLogEntry(entries[i]) + "\n";
    return out;
}

std::string BoardTarget::injectFault(const std::string& what) {
    Board& b = *board_;
    // The name ends at the first space and the rest is the argument: "irq 7" gives "irq" and "7".
    // Without a space the argument is empty.
    const auto name = what.substr(0, what.find(' '));
    const std::string arg = what.find(' ') == std::string::npos ? "" : what.substr(what.find(' ') + 1);
    if (name == "spi-bsy-stuck") {
        const uint64_t frame = b.spi1().framesStarted() + 1;
        b.spi1().setFaults(SpiFaults{frame});
        return fmt::format("SPI1 BSY will stick after frame {} (the next one)", frame);
    }
    if (name == "nmi") {
        b.machine().pend(exc::NMI);
        return "NMI pending";
    }
    if (name == "irq") {
        unsigned irq = 0;
        const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), irq);
        // An empty argument keeps IRQ 0. Otherwise the whole text must be a number, so "7x" is
        // refused, as is 43.
        if (!arg.empty() && (ec != std::errc() || end != arg.data() + arg.size() || irq > 42))
            return "usage: fault irq [N]: a stray interrupt on IRQ N, 0-42 (default 0)";
        b.machine().injectIrq(static_cast<int>(irq));
        return fmt::format("stray IRQ {} pending and enabled", irq);
    }
    // The clock faults are changed in the settings, from which build() makes the next board. The
    // running board does not see them, and they stay for later resets until cleared.
    BoardFaults& f = settings_.board.faults;
    if (name == "no-osc-in") f.noOscIn = true;
    else if (name == "pll-never-locks") f.pllNeverLocks = true;
    else if (name == "switch-never-confirmed") f.switchNeverConfirmed = true;
    else if (name == "clear") {
        f = BoardFaults{};
        b.spi1().setFaults(SpiFaults{});
        return "no faults at the next reset; SPI1 BSY back to normal";
    } else
        return std::string(name == "help" ? "" : "unknown fault '" + printable(name) + "'\n") +
               "usage: fault NAME, one of: spi-bsy-stuck (at the next frame), nmi (now), irq [N] (a stray IRQ now),\n"
               "        no-osc-in, pll-never-locks, switch-never-confirmed (at the next reset), clear";
    return "the clock fault '" + name + "' takes effect at the next reset";
}

std::string BoardTarget::faultInfo() {
    // The fault list belongs to the machine, which a reset replaces, so the count starts again
    // from there.
    Machine& m = board_->machine();
    std::string out;
    if (m.faults().empty())
        out = "no fault since reset\n";
    else
        out = fmt::format("{}{} fault(s) since reset; the last: {}\n", m.lockedUp() ? "locked up; " : "",
                          m.faults().size(), m.faults().back().describe());
    out += fmt::format("CFSR 0x{:08X}  HFSR 0x{:08X}  MMFAR 0x{:08X}  BFAR 0x{:08X}", m.read32(0xE000ED28),
                       m.read32(0xE000ED2C), m.read32(0xE000ED34), m.read32(0xE000ED38));
    return out;
}

std::string BoardTarget::setSemihosting(bool on) {
    // The switch sits in the runner, not in the board, so a reset leaves it alone. Turning it on
    // for the first time also opens the console log if a path was given.
    runner_->semihosting().setEnabled(on);
    return on ? "semihosting enabled" : "semihosting disabled";
}

std::string BoardTarget::setSpeed(const std::string& speed) {
    if (speed != "realtime" && speed != "max") return "error: speed takes realtime or max";
    // 1 paces the run to the wall clock and 0 turns pacing off, which is how speedText() reads it
    // back.
    runner_->setSpeed(speed == "realtime" ? 1 : 0);
    return speedText();
}

std::string BoardTarget::speedText() {
    return runner_->speed() > 0 ? "speed realtime: the board runs paced to the wall clock"
                                : "speed max: the board runs as fast as the host allows";
}

}  // namespace vboard::debug
