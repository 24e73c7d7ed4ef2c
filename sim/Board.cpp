#include "Board.h"

#include <fmt/core.h>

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
    }
    return "?";
}

Board::Board(BoardSettings settings)
    : settings_(std::move(settings)),
      diag_(clock_),
      rst_(settings_.undrivenRst),
      a0_(settings_.undrivenA0),
      cs_(settings_.undrivenCs) {
    machine_ = std::make_unique<Machine>(clock_, diag_);
    machine_->setFastForward(settings_.fastForward);

    RccFaults rccFaults{settings_.faults.noOscIn, settings_.faults.pllNeverLocks,
                        settings_.faults.switchNeverConfirmed};
    rcc_ = std::make_unique<Rcc>(clock_, diag_, settings_.rcc, rccFaults);
    flash_ = std::make_unique<FlashInterface>(diag_);
    Rcc& rcc = *rcc_;
    auto apb2 = [&rcc](uint32_t bit) { return [&rcc, bit] { return rcc.apb2Enabled(bit); }; };
    gpioa_ = std::make_unique<Gpio>("GPIOA", gpio::kPortA, clock_, diag_, apb2(rcc::IOPAEN));
    gpiob_ = std::make_unique<Gpio>("GPIOB", gpio::kPortB, clock_, diag_, apb2(rcc::IOPBEN));
    gpioc_ = std::make_unique<Gpio>("GPIOC", gpio::kPortC, clock_, diag_, apb2(rcc::IOPCEN));
    gpiod_ = std::make_unique<Gpio>("GPIOD", gpio::kPortD, clock_, diag_, apb2(rcc::IOPDEN));
    afio_ = std::make_unique<Afio>(diag_, apb2(rcc::AFIOEN));
    spi1_ = std::make_unique<Spi>("SPI1", spi::kSpi1, clock_, diag_, [&rcc] { return rcc.pclk2Hz(); },
                                  apb2(rcc::SPI1EN));
    spi1_->setFaults(SpiFaults{settings_.faults.spiBsyStuckFrame});
    pwr_ = std::make_unique<Pwr>(diag_, [&rcc] { return rcc.apb1Enabled(rcc::PWREN); });

    St7565Settings display = settings_.display;
    display.rst = settings_.undrivenRst;
    display.a0 = settings_.undrivenA0;
    display.cs = settings_.undrivenCs;
    display_ = std::make_unique<St7565>(clock_, diag_, display);
    panel_ = std::make_unique<Panel>(*display_, settings_.panel);
    link_ = std::make_unique<LinkRecorder>(clock_, LinkLevels{rst_, a0_, cs_});

    wire();
}

Board::~Board() = default;

void Board::wire() {
    devices_ = {rcc_.get(),   flash_.get(), gpioa_.get(), gpiob_.get(), gpioc_.get(),
                gpiod_.get(), afio_.get(),  spi1_.get(),  pwr_.get()};
    for (Peripheral* p : devices_) machine_->addPeripheral(*p);

    rcc_->setFlashLatencySource([this] { return flash_->latency(); });
    flash_->setLatencyListener([this](uint32_t) { rcc_->checkFlashLatency(); });
    flash_->setAccessControlListener(
        [this](uint32_t latency, bool prefetch) { machine_->cpu().setFlashTiming(latency, prefetch); });
    gpioa_->setListener([this](int, Cycles when) { updateLines(when); });
    spi1_->setNssListener([this](bool, Cycles when) { updateLines(when); });
    spi1_->setByteListener([this](uint8_t v, Cycles start, Cycles end, uint32_t hz, bool cpol, bool cpha) {
        sendByte(v, start, end, hz, cpol, cpha);
    });
}

// A pin the MCU drives: a push-pull or open-drain output, or an alternate function
// output whose peripheral drives it. Otherwise the line floats.
bool Board::driven(int pin, bool& level) const {
    if (!gpioa_->isOutput(pin)) return false;
    if (!gpioa_->isAlternate(pin)) {
        level = gpioa_->odrBit(pin);
        return true;
    }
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
    gpioa_->setAlternateLevel(kCsPin, cs);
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
    // Without SCK and MOSI routed to SPI1 nothing reaches the module.
    if (!gpioa_->isAlternate(kSckPin) || !gpioa_->isAlternate(kMosiPin) || afio_->spi1Remapped()) {
        if (!warnedUnrouted_)
            diag_.warn("spi-pins-not-routed",
                       fmt::format("SPI1 frame 0x{:02X} sent while PA5/PA7 are not SPI1 outputs", value));
        warnedUnrouted_ = true;
        return;
    }
    display_->byteSent(value, start, end, sckHz, cpol, cpha);
    link_->byteSent(value, start, end, sckHz, cpol, cpha);
    if (observer_) observer_->byteSent(value, start, end, sckHz, cpol, cpha);
}

void Board::load(const std::filesystem::path& elf) {
    machine_->load(ElfImage::load(elf.string()));
    reset();
}

void Board::reset() {
    for (Peripheral* p : devices_) p->reset();
    machine_->reset();
    updateLines(clock_.now());

    const BoardFaults& f = settings_.faults;
    if (f.nmiAt) scheduleAt(*f.nmiAt, [this] { machine_->pend(exc::NMI); });
    if (f.strayIrqAt) scheduleAt(*f.strayIrqAt, [this, irq = f.strayIrq] { machine_->injectIrq(irq); });
}

// Device time to cycles depends on HCLK, which may change before then: aim at the
// estimate and, if it falls short, aim again at what is left.
void Board::scheduleAt(Picos t, std::function<void()> action) {
    const Picos now = clock_.picos();
    const Cycles when = t > now ? clock_.cyclesAfter(t - now) : clock_.now();
    clock_.schedule(when, [this, t, action = std::move(action)](Cycles) {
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
        case StopReason::Watchpoint:
        case StopReason::Halted: o.stop = Stop::Breakpoint; break;
        case StopReason::Fault:
            o.stop = Stop::Lockup;
            o.what = r.fault ? "locked up: " + r.fault->describe() : "locked up";
            return o;
    }
    // A core idling inside a fault handler or a device interrupt's (the default handler
    // of a stray one) has stopped for good; an SVC, PendSV or SysTick handler that waits
    // is just idle.
    const int active = machine_->activeException();
    const bool stuck = (active >= exc::HardFault && active <= exc::UsageFault) || active >= exc::kFirstIrq;
    if (o.stop == Stop::Idle && stuck) {
        o.stop = Stop::Fault;
        const std::string handler = where();
        o.what = fmt::format("stopped in {} (exception {})", handler.empty() ? "a handler" : handler, active);
        if (!machine_->faults().empty()) o.what += ": " + machine_->faults().back().describe();
    }
    return o;
}

RunOutcome Board::run(const RunOptions& options) {
    RunLimits limits;
    if (options.until) limits.untilTime = options.until;
    if (options.breakAt) limits.breakAt = symbol(*options.breakAt);
    limits.stopOnIdle = options.stopOnIdle;
    limits.maxTime = options.guard;
    const Picos guardEnd = clock_.picos() + options.guard;
    for (;;) {
        const RunOutcome o = outcome(machine_->run(limits));
        // Idle means nothing more on the link either: a frame still shifting goes on.
        const bool framePending = spi1_->transferring() && clock_.nextEvent() != Clock::kNever;
        if (o.stop != Stop::Idle || !framePending || clock_.picos() >= guardEnd) return o;
        RunLimits step;
        step.untilCycle = clock_.nextEvent();
        step.maxTime = guardEnd - clock_.picos();
        const RunResult r = machine_->run(step);
        if (r.reason == StopReason::Fault) return outcome(r);
        limits.maxTime = guardEnd - clock_.picos();
        limits.breakAt.reset();
    }
}

uint32_t Board::call(const std::string& name, std::initializer_list<uint32_t> args, Picos guard) {
    RunLimits limits;
    limits.maxTime = guard;
    return machine_->call(name, args, limits);
}

RunOutcome Board::finish(Picos guard) {
    const uint32_t ret = machine_->reg(Reg::LR) & ~1U;
    RunLimits limits;
    limits.breakAt = ret;
    limits.maxTime = guard;
    return outcome(machine_->run(limits));
}

Gpio& Board::gpio(char port) {
    switch (port) {
        case 'A': return *gpioa_;
        case 'B': return *gpiob_;
        case 'C': return *gpioc_;
        case 'D': return *gpiod_;
    }
    throw std::invalid_argument(fmt::format("no GPIO port {}", port));
}

uint32_t Board::symbol(const std::string& name) const { return machine_->symbol(name).address; }

std::string Board::where() const {
    const ElfImage* image = machine_->image();
    if (!image) return "";
    const auto s = image->symbolAt(machine_->reg(Reg::PC) & ~1U);
    return s ? s->name : "";
}

}  // namespace vboard
