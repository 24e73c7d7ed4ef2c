/*
 * Builds the simulated microcontroller, the display module and the recorders around one clock, and
 * connects them through listeners. Pin and SPI changes become line and byte events, which go to
 * the display, then the link recorder, then an optional observer. USART frames are checked when
 * they start and recorded when they end. A run drives the core in legs: an idle core does not end
 * it while a frame is still shifting or an injected fault is due, and each stop is translated into
 * a board-level outcome. Loading an image resets the board, which also schedules the configured
 * injections.
 */
#include "Board.h"

#include <fmt/core.h>

#include <cmath>

namespace vboard {

namespace {
// Port A pins of the display link.
constexpr int kRstPin = 3, kCsPin = 4, kSckPin = 5, kA0Pin = 6, kMosiPin = 7;
}  // namespace

const char* toString(Stop stop) {
    switch (stop) {
        case Stop::Idle: return "idle";
        case Stop::TimeReached: return "time reached";
        case Stop::Breakpoint: return "breakpoint";
        case Stop::Fault: return "fault";
        case Stop::Lockup: return "lockup";
        case Stop::Guard: return "guard limit";
        case Stop::Byte: return "byte sent";
        case Stop::Exit: return "exit";
        case Stop::Halted: return "halted";
    }
    // Reached only for a value outside the enumerators, since each of them returns above.
    return "?";
}

// The parts are built in dependency order, because many take references to earlier ones, and
// wire() connects them once all exist. The later initialisers read `settings_` rather than the
// parameter, which has been moved from by then.
Board::Board(BoardSettings settings)
    : settings_(std::move(settings)),
      diag_(clock_),
      rst_(settings_.undrivenRst),
      a0_(settings_.undrivenA0),
      cs_(settings_.undrivenCs) {
    machine_ = std::make_unique<Machine>(clock_, diag_);
    machine_->setFastForward(settings_.fastForward);
    machine_->cpu().setTranslation(settings_.translation);

    RccFaults rccFaults{settings_.faults.noOscIn, settings_.faults.pllNeverLocks,
                        settings_.faults.switchNeverConfirmed};
    rcc_ = std::make_unique<Rcc>(clock_, diag_, settings_.rcc, rccFaults);
    flash_ = std::make_unique<FlashInterface>(diag_);
    Rcc& rcc = *rcc_;
    // Makes a predicate that asks the RCC each time it is called, so a peripheral sees its clock
    // enable bit as it is at that moment and not as it was at construction. The reference stays
    // good because the Rcc object sits on the heap and is not replaced.
    auto apb2 = [&rcc](uint32_t bit) { return [&rcc, bit] { return rcc.apb2Enabled(bit); }; };
    gpioa_ = std::make_unique<Gpio>("GPIOA", gpio::kPortA, clock_, diag_, apb2(rcc::IOPAEN));
    gpiob_ = std::make_unique<Gpio>("GPIOB", gpio::kPortB, clock_, diag_, apb2(rcc::IOPBEN));
    gpioc_ = std::make_unique<Gpio>("GPIOC", gpio::kPortC, clock_, diag_, apb2(rcc::IOPCEN));
    gpiod_ = std::make_unique<Gpio>("GPIOD", gpio::kPortD, clock_, diag_, apb2(rcc::IOPDEN));
    afio_ = std::make_unique<Afio>(diag_, apb2(rcc::AFIOEN));
    // The bus clock is passed as a function too, so a change of prescaler or PLL made by the
    // firmware shows in the next rate asked for.
    spi1_ = std::make_unique<Spi>("SPI1", spi::kSpi1, clock_, diag_, [&rcc] { return rcc.pclk2Hz(); },
                                  apb2(rcc::SPI1EN));
    spi1_->setFaults(SpiFaults{settings_.faults.spiBsyStuckFrame});
    pwr_ = std::make_unique<Pwr>(diag_, [&rcc] { return rcc.apb1Enabled(rcc::PWREN); });
    dbgmcu_ = std::make_unique<Dbgmcu>(diag_);
    auto apb1 = [&rcc](uint32_t bit) { return [&rcc, bit] { return rcc.apb1Enabled(bit); }; };
    usarts_[0] = std::make_unique<Usart>("USART1", usart::kUsart1, clock_, diag_, [&rcc] { return rcc.pclk2Hz(); },
                                         apb2(rcc::USART1EN));
    // USART2 and USART3 hang on APB1, so both their clock rate and their enable bit come from
    // there, while USART1 uses APB2.
    usarts_[1] = std::make_unique<Usart>("USART2", usart::kUsart2, clock_, diag_, [&rcc] { return rcc.pclk1Hz(); },
                                         apb1(rcc::USART2EN));
    usarts_[2] = std::make_unique<Usart>("USART3", usart::kUsart3, clock_, diag_, [&rcc] { return rcc.pclk1Hz(); },
                                         apb1(rcc::USART3EN));
    for (int i = 0; i < 3; ++i) {
        uartRecords_[i] = std::make_unique<UartRecorder>(clock_, usarts_[i]->name(), &records_);
        uartRxRecords_[i] = std::make_unique<UartRecorder>(clock_, usarts_[i]->name(), &records_);
    }
    itmRecord_ = std::make_unique<ItmRecorder>(clock_, &records_);

    // The undriven levels override whatever the display settings hold. Display, link recorder and
    // the board's own `rst_`, `a0_` and `cs_` must start out equal, because updateLines() sends
    // only changes and would never report a difference present from the start.
    St7565Settings display = settings_.display;
    display.rst = settings_.undrivenRst;
    display.a0 = settings_.undrivenA0;
    display.cs = settings_.undrivenCs;
    display_ = std::make_unique<St7565>(clock_, diag_, display);
    panel_ = std::make_unique<Panel>(*display_, settings_.panel);
    link_ = std::make_unique<LinkRecorder>(clock_, LinkLevels{rst_, a0_, cs_}, &records_);
    // The callback registers the PC and, when enabled, the shadow call stack with the link's
    // senders. The number it returns is the kind of key that senderText() looks up later.
    spiTap_ = std::make_unique<SenderTap>(*spi1_, [this] {
        return link_->senders().add(machine_->reg(Reg::PC), settings_.callStack ? &calls_ : nullptr);
    });
    if (settings_.callStack) {
        machine_->cpu().setCallStack(&calls_);
        // Two addresses belong to the same function when both resolve to symbols with the same
        // start address. An address without a symbol matches nothing, not even itself.
        calls_.setSameFunction([this](uint32_t site, uint32_t target) {
            const ElfImage* image = machine_->image();
            if (!image) return false;
            const auto a = image->symbolAt(site), b = image->symbolAt(target);
            return a && b && a->address == b->address;
        });
    }

    wire();
}

Board::~Board() = default;

void Board::wire() {
    // The tap stands in the list where SPI1 would be, so bus accesses and resets go to the tap and
    // not directly to `spi1_`. The same list serves reset(), so a peripheral left out here would
    // be neither on the bus nor reset.
    devices_ = {rcc_.get(),   flash_.get(), gpioa_.get(), gpiob_.get(), gpioc_.get(),
                gpiod_.get(), afio_.get(),  spiTap_.get(), pwr_.get(), dbgmcu_.get()};
    for (auto& u : usarts_) devices_.push_back(u.get());
    for (Peripheral* p : devices_) machine_->addPeripheral(*p);
    wireUsarts();

    // RCC and flash depend on each other: the RCC reads the wait states and half-cycle setting
    // when it needs them, and a latency write makes it check again. Connecting them here lets
    // either be constructed without the other.
    rcc_->setFlashLatencySource([this] { return flash_->latency(); });
    rcc_->setFlashHalfCycleSource([this] { return flash_->halfCycle(); });
    flash_->setLatencyListener([this](uint32_t) { rcc_->checkFlashLatency(); });
    flash_->setAccessControlListener(
        [this](uint32_t latency, bool prefetch) { machine_->cpu().setFlashTiming(latency, prefetch); });
    machine_->itm().setListener([this](const ItmPacket& p) {
        itmRecord_->written(p);
        if (itmObserver_) itmObserver_(p);
    });
    // Chip select can move through a port A register or through SPI1's NSS output, so both events
    // lead to the same recomputation of all three lines.
    gpioa_->setListener([this](int, Cycles when) { updateLines(when); });
    spi1_->setNssListener([this](bool, Cycles when) { updateLines(when); });
    spi1_->setByteListener([this](uint8_t v, Cycles start, Cycles end, uint32_t hz, bool cpol, bool cpha) {
        sendByte(v, start, end, hz, cpol, cpha);
    });
}

// A pin the MCU drives: a push-pull or open-drain output, or an alternate function
// output whose peripheral drives it. Otherwise the line floats.
bool Board::driven(int pin, bool& level) const {
    // On a false return `level` is left untouched. updateLines() relies on this: it presets the
    // undriven level and ignores the result.
    if (!gpioa_->isOutput(pin)) return false;
    if (!gpioa_->isAlternate(pin)) {
        level = gpioa_->odrBit(pin);
        return true;
    }
    // Among alternate-function pins only chip select can count as driven, and only while NSS is
    // output low. RST or A0 switched to an alternate function therefore falls back to its undriven
    // level.
    if (pin == kCsPin && spi1_->nssOutputLow()) {
        level = false;
        return true;
    }
    return false;
}

void Board::updateLines(Cycles when) {
    bool rst = settings_.undrivenRst, a0 = settings_.undrivenA0, cs = settings_.undrivenCs;
    driven(kRstPin, rst);
    driven(kA0Pin, a0);
    driven(kCsPin, cs);
    // Feeds the resulting level back into the port, so that the pin in alternate mode agrees with
    // what the module sees.
    gpioa_->setAlternateLevel(kCsPin, cs);
    // The stored level is updated before anyone is told, since the assignment is evaluated as an
    // argument. When one call finds several lines changed, the events share the same `when` and go
    // out in the order RST, A0, CS.
    if (rst != rst_) sendLine(Line::RST, rst_ = rst, when);
    if (a0 != a0_) sendLine(Line::A0, a0_ = a0, when);
    if (cs != cs_) sendLine(Line::CS, cs_ = cs, when);
}

void Board::sendLine(Line line, bool level, Cycles when) {
    display_->lineChanged(line, level, when);
    link_->lineChanged(line, level, when);
    if (observer_) observer_->lineChanged(line, level, when);
}

void Board::sendByte(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha) {
    // Called before the routing check, so the tap is told of a finished frame even when the frame
    // is dropped below.
    const uint32_t sender = spiTap_->completed();
    // Without SCK and MOSI routed to SPI1 nothing reaches the module.
    if (!gpioa_->isAlternate(kSckPin) || !gpioa_->isAlternate(kMosiPin) || afio_->spi1Remapped()) {
        // One warning per board rather than per frame; later unrouted frames are dropped silently.
        if (!warnedUnrouted_)
            diag_.warn("spi-pins-not-routed",
                       fmt::format("SPI1 frame 0x{:02X} sent while PA5/PA7 are not SPI1 outputs", value));
        warnedUnrouted_ = true;
        return;
    }
    display_->byteSent(value, start, end, sckHz, cpol, cpha);
    link_->byteSent(value, start, end, sckHz, cpol, cpha, sender);
    if (observer_) observer_->byteSent(value, start, end, sckHz, cpol, cpha);
    // Only asks the core to stop; the run then ends with StopReason::Requested, which outcome()
    // turns into Stop::Byte. A frame dropped above does not get here and so does not satisfy
    // `untilByte`.
    if (stopAtByte_) machine_->cpu().requestStop();
}

void Board::wireUsarts() {
    static constexpr int kIrqs[3] = {usart::kUsart1Irq, usart::kUsart2Irq, usart::kUsart3Irq};
    for (int i = 0; i < 3; ++i) {
        Usart& u = *usarts_[i];
        // The exception controller counts from the first device interrupt, hence the offset added
        // to the IRQ number. The listener passes on both edges of the line, not just its rise.
        u.setInterruptListener(
            [this, irq = kIrqs[i]](bool high) { machine_->exceptions().setLine(exc::kFirstIrq + irq, high); });
        // Listeners capture the one-based USART number by value, because the loop variable is gone
        // when they run. The start listener decides whether the frame reaches the pin, and the end
        // listener acts on that decision.
        u.setFrameStartListener([this, n = i + 1](const UartFrame& f) { uartFrameStarts(n, f); });
        u.setFrameListener([this, n = i + 1](const UartFrame& f) { uartFrameEnds(n, f); });
        u.setReceiveListener([this, i](const UartFrame& f) { uartRxRecords_[i]->frameSent(f); });
        // Between frames a TX output idles high, on whichever pin the remap gives it.
        for (const afio::Place& p : afio::placesOf(afio::usartTx(i + 1))) port(p.port)->setAlternateLevel(p.pin, true);
    }
}

// Where AFIO MAPR puts USARTn's TX pin.
std::pair<Gpio*, int> Board::txPin(int n) const {
    // Looked up for each frame, so a remap made while running takes effect from the next one.
    const afio::Place p = afio_->placeOf(afio::usartTx(n));
    return {port(p.port), p.pin};
}

// Beyond the chip: a frame that cannot reach the pin, and a rate the terminal cannot read.
void Board::uartFrameStarts(int n, const UartFrame& f) {
    UartCheck& check = uartChecks_[n - 1];
    const auto [port, pin] = txPin(n);
    // Latched at the start of the frame and read by uartFrameEnds(), so a pin reconfigured in
    // mid-frame does not change where that frame goes.
    check.onPin = port->isAlternate(pin);
    if (!check.onPin && !check.warnedPin)
        diag_.warn("usart-tx-pin-not-routed",
                   fmt::format("USART{} sent 0x{:02X} while its TX pin P{}{} is not an alternate-function output", n,
                               f.value, port->name().back(), pin));
    // Follows the pin's state, so a series of unrouted frames warns once, and a routed frame in
    // between arms the warning again.
    check.warnedPin = !check.onPin;

    const uint32_t expected = settings_.uartBaud[n - 1];
    // BRR goes in the upper 32 bits and PCLK in the lower, so a single comparison tells whether
    // this pair was the last one warned about.
    const uint64_t rate = uint64_t{f.brr} << 32 | f.pclkHz;
    if (expected == 0 || f.kind != UartFrame::Kind::Data || rate == check.warnedRate) return;
    const double off = (f.baud() - expected) / expected;
    // With 115200 baud expected the margin is 2880 baud: 112500 is 2.3 % low and passes, while
    // 118200 is 2.6 % high and warns.
    if (std::abs(off) > 0.025) {
        diag_.warn("usart-baud-mismatch",
                   fmt::format("USART{} sends at {:.0f} baud (PCLK {} Hz / BRR {}), {:+.1f} % off the {} baud "
                               "the terminal expects",
                               n, f.baud(), f.pclkHz, f.brr, off * 100, expected));
        check.warnedRate = rate;
    }
}

void Board::uartFrameEnds(int n, const UartFrame& f) {
    if (!uartChecks_[n - 1].onPin) return;
    uartRecords_[n - 1]->frameSent(f);
    if (uartObserver_) uartObserver_(n, f);
}

Usart& Board::usart(int n) {
    if (n < 1 || n > 3) throw std::invalid_argument(fmt::format("no USART{}", n));
    return *usarts_[n - 1];
}

const UartRecorder& Board::uartRecord(int n) const {
    if (n < 1 || n > 3) throw std::invalid_argument(fmt::format("no USART{}", n));
    return *uartRecords_[n - 1];
}

UartRecorder& Board::uartRecord(int n) {
    if (n < 1 || n > 3) throw std::invalid_argument(fmt::format("no USART{}", n));
    return *uartRecords_[n - 1];
}

Picos Board::recordedUntil() const {
    // Takes the earliest of now and the start of every frame still on a wire. With the clock at
    // cycle 1000, an SPI frame begun at 900 and a USART2 frame begun at 700, the records are
    // complete up to cycle 700.
    Cycles until = clock_.now();
    if (const auto start = spi1_->frameUnderWay()) until = std::min(until, *start);
    for (const auto& u : usarts_)
        if (const auto start = u->txFrameUnderWay()) until = std::min(until, *start);
    return clock_.picosAt(until);
}

const UartRecorder& Board::uartRxRecord(int n) const {
    if (n < 1 || n > 3) throw std::invalid_argument(fmt::format("no USART{}", n));
    return *uartRxRecords_[n - 1];
}

void Board::load(const std::filesystem::path& elf) {
    const ElfImage image = ElfImage::load(elf.string());
    for (const auto& w : image.warnings()) diag_.warn("image", w);
    machine_->load(image);
    // Comes after the machine has the image, so the core starts from the newly loaded code.
    reset();
}

void Board::reset() {
    for (Peripheral* p : devices_) p->reset();
    uartChecks_ = {};
    calls_.clear();
    machine_->reset();
    // Works out the module's lines from the freshly reset ports; a line that differs from its last
    // level is sent as a change at the current time.
    updateLines(clock_.now());

    const BoardFaults& f = settings_.faults;
    // These fields mirror the events scheduled below and are emptied on delivery. That is how
    // run() knows, through nextInjection(), whether an idle core still has something to wait for.
    nmiDue_ = f.nmiAt;
    irqDue_ = f.strayIrqAt;
    if (f.nmiAt)
        scheduleAt(*f.nmiAt, [this] {
            nmiDue_.reset();
            machine_->pend(exc::NMI);
        });
    if (f.strayIrqAt)
        scheduleAt(*f.strayIrqAt, [this, irq = f.strayIrq] {
            irqDue_.reset();
            machine_->injectIrq(irq);
        });
}

std::optional<Picos> Board::nextInjection() const {
    if (nmiDue_ && irqDue_) return std::min(*nmiDue_, *irqDue_);
    // With at most one injection pending this returns that one, or an empty value when there is
    // none.
    return nmiDue_ ? nmiDue_ : irqDue_;
}

// Device time to cycles depends on HCLK, which may change before then: aim at the
// estimate and, if it falls short, aim again at what is left.
void Board::scheduleAt(Picos t, std::function<void()> action) {
    const Picos now = clock_.picos();
    // A time already past is scheduled for the current cycle rather than rejected.
    const Cycles when = t > now ? clock_.cyclesAfter(t - now) : clock_.now();
    clock_.schedule(when, [this, t, action = std::move(action)](Cycles) {
        // Suppose 1 ms is left at 8 MHz, so the aim is 8000 cycles ahead. If HCLK doubles after
        // 4000 cycles, the other 4000 take only 0.25 ms; the event fires at 0.75 ms and aims again
        // for the remaining 0.25 ms.
        if (clock_.picos() < t)
            scheduleAt(t, action);
        else
            action();
    });
}

RunOutcome Board::outcome(const RunResult& r) {
    RunOutcome o{Stop::Guard, r.time, r.pc, ""};
    switch (r.reason) {
        case StopReason::Idle: o.stop = Stop::Idle; break;
        case StopReason::TimeReached: o.stop = Stop::TimeReached; break;
        case StopReason::Breakpoint: o.stop = Stop::Breakpoint; break;
        case StopReason::GuardHit: o.stop = Stop::Guard; break;
        case StopReason::Returned:
        case StopReason::Watchpoint: o.stop = Stop::Breakpoint; break;
        case StopReason::Halted: o.stop = Stop::Halted; break;
        // Asked for by the board's own byte stop, or by what a runner attached (an exit).
        case StopReason::Requested: o.stop = stopAtByte_ ? Stop::Byte : Stop::Halted; break;
        case StopReason::Fault:
            o.stop = Stop::Lockup;
            o.what = r.fault ? "locked up: " + r.fault->describe() : "locked up";
            return o;
    }
    // A core idling inside a fault handler, a device interrupt's handler or the default
    // handler has stopped for good; a spinning SVC, PendSV or SysTick handler is only idle.
    const int active = machine_->activeException();
    const bool faultHandler = active >= exc::HardFault && active <= exc::UsageFault;
    // A spinning SysTick handler (exception 15) with its own symbol is idle, but the same
    // exception in Default_Handler is stuck. Exceptions from 16 up are device interrupts and
    // always count as stuck here; NMI does not.
    const bool stuck = faultHandler || active >= exc::kFirstIrq ||
                       (active != 0 && active != exc::NMI && where() == "Default_Handler");
    // Only an idle stop is turned into a fault; a breakpoint or time limit reached inside a
    // handler keeps its own reason.
    if (o.stop == Stop::Idle && stuck) {
        o.stop = Stop::Fault;
        const std::string handler = where();
        o.what = fmt::format("stopped in {} (exception {})", handler.empty() ? "a handler" : handler, active);
        if (!machine_->faults().empty()) o.what += ": " + machine_->faults().back().describe();
    }
    return o;
}

RunOutcome Board::run(const RunOptions& options) {
    stopAtByte_ = options.untilByte;
    // Drops the flag on every way out, exceptions included, so a later call() or finish() is not
    // stopped by a byte. The return value is built before this destructor runs, so outcome() still
    // sees the flag set.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{stopAtByte_};
    RunLimits limits;
    if (options.until) limits.untilTime = options.until;
    if (options.breakAt) limits.breakAt = symbol(*options.breakAt);
    limits.stopOnIdle = options.stopOnIdle;
    limits.maxTime = options.guard;
    // The guard is fixed as an absolute time because the run may take several legs, each of which
    // gets only what is left.
    const Picos guardEnd = clock_.picos() + options.guard;
    for (;;) {
        RunOutcome o = outcome(machine_->run(limits));
        // A core stuck in a fault handler arrives here as Stop::Fault, so it ends the run even
        // with `runToUntil`.
        if (o.stop != Stop::Idle || clock_.picos() >= guardEnd) return o;
        // Idle means nothing more on the wires either: a frame still shifting goes on; and
        // the run goes on to what is still to come: a fault still to be injected, and with
        // runToUntil, the time asked for.
        bool traffic = spi1_->transferring();
        for (const auto& u : usarts_) traffic = traffic || u->transferring() || u->receiving() > 0;
        // Without a scheduled event there would be no cycle to step to, so traffic alone is not
        // enough.
        const bool framePending = traffic && clock_.nextEvent() != Clock::kNever;
        const Picos now = clock_.picos();
        std::optional<Picos> target;
        // The earlier of injection and `until` wins. With an NMI at 5 ms and `runToUntil` to 10
        // ms, an idle core first goes on to 5 ms, and a later pass goes on to 10 ms.
        if (const auto injection = nextInjection();
            injection && *injection < guardEnd && (!options.until || *injection <= *options.until))
            target = injection;
        if (options.runToUntil && options.until && *options.until > now && (!target || *options.until < *target))
            target = options.until;
        if (!framePending && !target) return o;
        RunLimits step;
        // A target at or before now is an injection whose event has not fired yet, since `until`
        // is chosen only when it lies ahead. Stepping to the next clock event lets it be
        // delivered.
        if (framePending || *target <= now)
            step.untilCycle = clock_.nextEvent();
        else
            step.untilTime = *target;
        step.maxTime = guardEnd - now;
        const RunResult r = machine_->run(step);
        // Other reasons only end this leg; the loop then runs the core again under the caller's
        // limits.
        if (r.reason == StopReason::Fault || r.reason == StopReason::Requested) return outcome(r);
        limits.maxTime = guardEnd - clock_.picos();
        if (framePending) limits.breakAt.reset();
    }
}

uint32_t Board::call(const std::string& name, std::initializer_list<uint32_t> args, Picos guard) {
    RunLimits limits;
    limits.maxTime = guard;
    return machine_->call(name, args, limits);
}

RunOutcome Board::finish(Picos guard) {
    // Valid only at the function's entry, where LR still holds the return address. Bit 0 is the
    // Thumb flag and no part of the address: 0x08001235 becomes 0x08001234.
    const uint32_t ret = machine_->reg(Reg::LR) & ~1U;
    RunLimits limits;
    limits.breakAt = ret;
    limits.maxTime = guard;
    return outcome(machine_->run(limits));
}

Gpio* Board::port(char name) const {
    switch (name) {
        case 'A': return gpioa_.get();
        case 'B': return gpiob_.get();
        case 'C': return gpioc_.get();
        case 'D': return gpiod_.get();
    }
    throw std::invalid_argument(fmt::format("no GPIO port {}", name));
}

uint32_t Board::symbol(const std::string& name) const { return machine_->symbol(name).address; }

std::string Board::senderText(uint32_t sender) const {
    const Sender* s = link_->senders().find(sender);
    return s ? describeSender(*s, machine_->image()) : std::string();
}

std::string Board::callsText() const {
    // Captures the present state without adding it to the link's list of senders.
    return describeSender(Sender::capture(machine_->reg(Reg::PC), settings_.callStack ? &calls_ : nullptr),
                          machine_->image());
}

std::string Board::where() const {
    const ElfImage* image = machine_->image();
    if (!image) return "";
    const auto s = image->symbolAt(machine_->reg(Reg::PC) & ~1U);
    return s ? s->name : "";
}

}  // namespace vboard
