// The display link of the demo run on the real image: every byte with its time and A0
// level against the reference, the pacing of the initialisation sequence, the three
// control lines from set-up to idle, and the silence after it.
#include <fmt/core.h>

#include <optional>
#include <utility>
#include <vector>

#include "Measurements.h"
#include "SystemFixture.h"

namespace {

using measure::kInitBytes;
using vboard::Board;
using vboard::Line;
using vboard::Picos;
using vboard::Stop;

constexpr int kRstPin = 3, kA0Pin = 6;

std::string describe(const measure::LinkByte& b) { return fmt::format("0x{:02X} A0={}", b.value, b.a0 ? 1 : 0); }

// Frame i of a stream with its times, or nothing past its end.
std::string describeAt(const std::vector<reference::Byte>& s, size_t i) {
    return i < s.size() ? fmt::format("{} at {}..{} ps", describe({s[i].value, s[i].a0}), s[i].start, s[i].end)
                        : std::string("nothing");
}

TEST(DemoLink, CarriesExactlyTheReferenceStream) {
    Board& board = systest::demo();
    const reference::Demo& ref = reference::committed();
    const auto actual = reference::bytesOf(board.link().bytes());
    EXPECT_EQ(actual.size(), ref.figures.bytes);
    const auto diff = reference::firstDifference(ref.link, actual);
    EXPECT_FALSE(diff.has_value()) << "first difference at byte " << *diff << ": the reference has "
                                   << describeAt(ref.link, *diff) << ", the run " << describeAt(actual, *diff)
                                   << " (make golden takes the run as the new reference)";
    EXPECT_EQ(board.link().commandCount(), ref.figures.commands);
    EXPECT_EQ(board.link().dataCount(), ref.figures.data);
    EXPECT_EQ(board.clock().picos(), ref.figures.idle) << "idle";
}

TEST(DemoLink, InitCommandsAreOneOrTwoDelaysApart) {
    Board& board = systest::demo();
    const auto& bytes = board.link().bytes();
    ASSERT_GE(bytes.size(), kInitBytes);
    const auto rst = board.link().lines(Line::RST);
    ASSERT_FALSE(rst.empty());
    // lcd_dc(0) and one more delay after the release.
    const measure::Span first = measure::backToBack(2);
    EXPECT_TRUE(first.holds(bytes[0].startPicos - rst.back().picos))
        << "release to first byte " << measure::show(bytes[0].startPicos - rst.back().picos) << ", want "
        << measure::show(first);
    for (size_t i = 1; i < kInitBytes; ++i) {
        const Picos gap = bytes[i].startPicos - bytes[i - 1].startPicos;
        const int n = measure::kInitGapDelays[i - 1];
        EXPECT_TRUE(measure::backToBack(n).holds(gap))
            << fmt::format("0x{:02X} -> 0x{:02X}: {} apart, want {} delay(s): {}", bytes[i - 1].value,
                           bytes[i].value, measure::show(gap), n, measure::show(measure::backToBack(n)));
    }
}

TEST(DemoLink, ControlLinesFromSetUpToIdle) {
    Board& board = systest::demo();
    const auto& link = board.link();
    const auto& bytes = link.bytes();
    ASSERT_EQ(bytes.size(), reference::committed().figures.bytes);

    // Undriven RST reads low on this board: the only change is the release.
    const auto rst = link.lines(Line::RST);
    ASSERT_EQ(rst.size(), 1u);
    EXPECT_TRUE(rst[0].level);
    EXPECT_LT(rst[0].picos, bytes[0].startPicos);

    const auto cs = link.lines(Line::CS);
    ASSERT_EQ(cs.size(), 1u) << "chip select changed after the first byte";
    EXPECT_FALSE(cs[0].level);
    EXPECT_LE(cs[0].cycles, bytes[0].start);

    // A0 stays low from line set-up until the first data byte is framed.
    const auto a0 = link.lines(Line::A0);
    ASSERT_FALSE(a0.empty());
    EXPECT_TRUE(a0[0].level);
    const size_t firstData = measure::kClearStart + measure::kPositionCommands;
    EXPECT_GT(a0[0].cycles, bytes[firstData - 1].end);
    EXPECT_LT(a0[0].cycles, bytes[firstData].start);

    size_t a0DuringByte = 0;
    for (const auto& b : bytes) {
        EXPECT_TRUE(b.rst) << "byte at " << measure::show(b.startPicos) << " sent in reset";
        EXPECT_FALSE(b.cs) << "byte at " << measure::show(b.startPicos) << " sent unselected";
        for (const auto& e : a0)
            if (e.cycles >= b.start && e.cycles <= b.end) ++a0DuringByte;
    }
    EXPECT_EQ(a0DuringByte, 0u) << "A0 changed while a byte was on the bus";
    for (const char* kind : {"byte-in-reset", "byte-not-selected", "a0-during-byte", "spi-pins-not-routed"})
        EXPECT_EQ(board.diagnostics().count(kind), 0u) << kind;

    // Idle: the last byte was data, the controller stays out of reset and selected.
    EXPECT_TRUE(link.level(Line::RST));
    EXPECT_FALSE(link.level(Line::CS));
    EXPECT_TRUE(link.level(Line::A0));
    EXPECT_EQ(board.where(), "main");
}

// ---- A boot watched on the port ------------------------------------------------------------

struct PortWrite {
    uint32_t offset;
    uint32_t value;
    uint32_t mask;
    vboard::Cycles cycles;
    Picos picos;
};

// Stands in the bus in front of GPIOA and notes every write, also those that change no
// level, before passing it on.
class PortProbe : public vboard::Peripheral {
public:
    explicit PortProbe(Board& board)
        : Peripheral("GPIOA probe", vboard::gpio::kPortA, board.gpio('A').size()), board_(board), port_(board.gpio('A')) {
        board_.machine().bus().detach(port_);
        board_.machine().bus().attach(*this);
    }
    ~PortProbe() override {
        board_.machine().bus().detach(*this);
        board_.machine().bus().attach(port_);
    }

    uint32_t readWord(uint32_t offset) override { return port_.readWord(offset); }
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override {
        writes_.push_back({offset, value, mask, board_.clock().now(), board_.clock().picos()});
        port_.writeWord(offset, value, mask);
    }
    void reset() override { port_.reset(); }
    bool clocked() const override { return port_.clocked(); }

    const std::vector<PortWrite>& writes() const { return writes_; }

private:
    Board& board_;
    vboard::Gpio& port_;
    std::vector<PortWrite> writes_;
};

// The level a write gives the output latch of `pin`, when it touches it.
std::optional<bool> latchWrite(const PortWrite& w, int pin) {
    namespace gpio = vboard::gpio;
    const uint32_t bit = 1U << pin, v = w.value & w.mask;
    switch (w.offset) {
        case gpio::BSRR:
            if (v & bit) return true;  // set wins over reset
            if (v & (bit << 16)) return false;
            return std::nullopt;
        case gpio::BRR: return (v & bit) ? std::optional<bool>(false) : std::nullopt;
        case gpio::ODR: return (w.mask & bit) ? std::optional<bool>((v & bit) != 0) : std::nullopt;
        default: return std::nullopt;
    }
}

bool makesOutput(const PortWrite& w, int pin) {
    const uint32_t field = ((w.value & w.mask) >> (4 * pin)) & 0xFU;
    return w.offset == vboard::gpio::CRL && ((w.mask >> (4 * pin)) & 0xFU) && (field & 0x3U) != 0;
}

struct LatchEvent {
    bool level;
    vboard::Cycles cycles;
    Picos picos;
};

// Undriven lines float high here, so that any moment the MCU does not hold RST or A0 low
// shows on the link. Run to idle, then a second more.
struct ProbedRun {
    std::unique_ptr<Board> board;
    std::unique_ptr<PortProbe> probe;
    vboard::RunOutcome idle{};
    size_t bytesAtIdle = 0, linesAtIdle = 0, writesAtIdle = 0;
    uint32_t pcAtIdle = 0, tickAtIdle = 0;
    vboard::RunOutcome after{};

    std::vector<LatchEvent> latch(int pin) const {
        std::vector<LatchEvent> out;
        for (const auto& w : probe->writes())
            if (auto level = latchWrite(w, pin)) out.push_back({*level, w.cycles, w.picos});
        return out;
    }
    std::optional<PortWrite> madeOutput(int pin) const {
        for (const auto& w : probe->writes())
            if (makesOutput(w, pin)) return w;
        return std::nullopt;
    }
};

const ProbedRun& probedRun() {
    static const ProbedRun run = [] {
        ProbedRun r;
        vboard::BoardSettings settings;
        settings.undrivenRst = true;
        settings.undrivenA0 = true;
        r.board = systest::boot(settings);
        r.probe = std::make_unique<PortProbe>(*r.board);
        r.idle = r.board->run();
        r.bytesAtIdle = r.board->link().bytes().size();
        r.linesAtIdle = r.board->link().lines().size();
        r.writesAtIdle = r.probe->writes().size();
        r.pcAtIdle = r.board->pc();
        r.tickAtIdle = r.board->read32("uwTick");
        vboard::RunOptions on;
        on.until = r.idle.time + systest::kSecond;
        on.stopOnIdle = false;
        r.after = r.board->run(on);
        return r;
    }();
    return run;
}

TEST(DemoLinkProbed, SetUpHoldsRstAndA0LowUntilTheirTime) {
    const ProbedRun& r = probedRun();
    ASSERT_EQ(r.idle.stop, Stop::Idle) << r.idle.what;
    const auto& link = r.board->link();
    const auto& bytes = link.bytes();
    ASSERT_EQ(bytes.size(), reference::committed().figures.bytes);

    // Each pin becomes an output with its latch already low.
    const auto setUp = r.madeOutput(kRstPin);
    ASSERT_TRUE(setUp.has_value()) << "PA3 never became an output";
    const auto a0SetUp = r.madeOutput(kA0Pin);
    ASSERT_TRUE(a0SetUp.has_value()) << "PA6 never became an output";
    for (const auto& [pin, output] : {std::pair{kRstPin, *setUp}, std::pair{kA0Pin, *a0SetUp}}) {
        const auto latch = r.latch(pin);
        ASSERT_FALSE(latch.empty()) << "PA" << pin;
        EXPECT_FALSE(latch[0].level) << "PA" << pin << " first written high";
        EXPECT_LT(latch[0].cycles, output.cycles) << "PA" << pin << " not pre-set before it became an output";
    }

    // RST: driven low at set-up, released once, no glitch in between.
    const auto rst = link.lines(Line::RST);
    ASSERT_EQ(rst.size(), 2u);
    EXPECT_FALSE(rst[0].level);
    EXPECT_EQ(rst[0].cycles, setUp->cycles);
    EXPECT_TRUE(rst[1].level);
    // The SPI set-up takes microseconds; the reset pulse is one delay.
    const measure::Span low = measure::delays(1) + measure::Span{0, measure::kCodeSlack};
    EXPECT_TRUE(low.holds(rst[1].picos - rst[0].picos))
        << "RST low for " << measure::show(rst[1].picos - rst[0].picos) << ", want " << measure::show(low);
    const auto rstLatch = r.latch(kRstPin);
    for (const auto& w : rstLatch)
        if (w.level) {
            EXPECT_EQ(w.cycles, rst[1].cycles) << "PA3 written high before the release";
            break;
        }

    // A0: driven low at set-up and first raised for the first data byte.
    const auto a0 = link.lines(Line::A0);
    ASSERT_GE(a0.size(), 2u);
    EXPECT_FALSE(a0[0].level);
    EXPECT_EQ(a0[0].cycles, a0SetUp->cycles);
    EXPECT_TRUE(a0[1].level);
    EXPECT_GT(a0[1].cycles, bytes[measure::kClearStart + measure::kPositionCommands - 1].end);
}

TEST(DemoLinkProbed, A0IsWrittenOnceAheadOfEveryFramedByteAndNeverInTheInitSequence) {
    const ProbedRun& r = probedRun();
    ASSERT_EQ(r.idle.stop, Stop::Idle) << r.idle.what;
    const auto& bytes = r.board->link().bytes();
    ASSERT_EQ(bytes.size(), reference::committed().figures.bytes);
    const auto& expected = reference::committed().link;
    const auto setUp = r.madeOutput(kA0Pin);
    ASSERT_TRUE(setUp.has_value());

    const auto writes = r.latch(kA0Pin);
    const auto between = [&writes](vboard::Cycles from, vboard::Cycles to) {
        std::vector<LatchEvent> out;
        for (const auto& w : writes)
            if (w.cycles > from && w.cycles < to) out.push_back(w);
        return out;
    };

    // lcd_dc(0) once, two delays ahead of the first command; the other seven follow with
    // no A0 write at all.
    const auto lead = between(setUp->cycles, bytes[0].start);
    ASSERT_EQ(lead.size(), 1u);
    EXPECT_FALSE(lead[0].level);
    EXPECT_TRUE(measure::backToBack(2).holds(bytes[0].startPicos - lead[0].picos));
    EXPECT_TRUE(between(bytes[0].start, bytes[kInitBytes - 1].end).empty()) << "A0 written inside the init sequence";

    // sendCmd and sendData: one A0 write each, more than a delay before the byte.
    size_t misframed = 0;
    for (size_t i = kInitBytes; i < bytes.size(); ++i) {
        const auto w = between(bytes[i - 1].end, bytes[i].start);
        const bool ok = w.size() == 1 && w[0].level == expected[i].a0 &&
                        bytes[i].startPicos - w[0].picos > measure::kDelayOver;
        if (!ok && ++misframed <= 5)
            ADD_FAILURE() << "byte " << i << " (" << describe({expected[i].value, expected[i].a0}) << "): " << w.size()
                          << " A0 write(s)"
                          << (w.empty() ? "" : ", the first " + measure::show(bytes[i].startPicos - w[0].picos) +
                                                   " ahead, level " + std::to_string(w[0].level));
    }
    EXPECT_EQ(misframed, 0u);
}

TEST(DemoLinkProbed, SilentForASecondAfterIdleWithTheTickRunning) {
    const ProbedRun& r = probedRun();
    ASSERT_EQ(r.idle.stop, Stop::Idle) << r.idle.what;
    ASSERT_EQ(r.after.stop, Stop::TimeReached) << r.after.what;
    ASSERT_GE(r.after.time, r.idle.time + systest::kSecond);
    const auto& link = r.board->link();

    EXPECT_EQ(link.bytes().size(), r.bytesAtIdle);
    EXPECT_EQ(link.lines().size(), r.linesAtIdle);
    EXPECT_EQ(r.probe->writes().size(), r.writesAtIdle) << "port A written while idle";
    EXPECT_TRUE(link.level(Line::RST));
    EXPECT_FALSE(link.level(Line::CS));
    EXPECT_TRUE(link.level(Line::A0));

    // The empty loop of main, with SysTick still counting.
    EXPECT_EQ(r.board->where(), "main");
    EXPECT_EQ(r.board->pc(), r.pcAtIdle);
    const uint32_t ticks = r.board->read32("uwTick") - r.tickAtIdle;
    const uint32_t want = static_cast<uint32_t>((r.after.time - r.idle.time) / measure::kTick);
    EXPECT_GE(ticks + 1, want);
    EXPECT_LE(ticks, want + 1);
}

}  // namespace
