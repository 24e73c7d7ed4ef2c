/*
 * Exercises the SPI model as a transmitting master: register writes start frames, the clock is
 * advanced by exact cycle counts, and flags, wire bytes and NSS edges are compared. Two listeners
 * installed by the fixture record the bytes and edges with their times in frames and nss. A test
 * configures first and sets SPE last, because settings changed under SPE are reported. Reading SR
 * or DR has side effects on the flags, so the order of the checks is part of each test.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <utility>
#include <vector>

#include "chip/Spi.h"
#include "PeripheralFixture.h"

namespace vboard::test {
namespace {

using namespace spi;

// The baud field is 0, which divides PCLK by 2, and SPE is off, so enabling stays a separate step.
constexpr uint32_t kFirmwareCr1 = 0x0104;  // MSTR, SSI
constexpr uint32_t kFirmwareCr2 = 0x0004;  // SSOE

// One byte on the wire, as the byte listener delivers it; a 16-bit frame produces two. The
// defaulted comparison lets whole vectors be matched with EXPECT_EQ.
struct Frame {
    uint8_t value;
    Cycles start, end;
    uint32_t sckHz;
    bool cpol, cpha;
    bool operator==(const Frame&) const = default;
};

// GoogleTest uses this operator in failure messages. The cast to int matters, as a uint8_t would
// be printed as a character.
std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << "{0x" << std::hex << int(f.value) << std::dec << " " << f.start << ".." << f.end << " " << f.sckHz
              << " Hz cpol " << f.cpol << " cpha " << f.cpha << "}";
}

class SpiTest : public PeripheralFixture {
protected:
    SpiTest() {
        clock.setHclkHz(72000000);
        // Both listeners stay installed across spi.reset(), which the table-driven tests depend on
        // when they reset between rows.
        spi.setByteListener([this](uint8_t v, Cycles s, Cycles e, uint32_t hz, bool cpol, bool cpha) {
            frames.push_back({v, s, e, hz, cpol, cpha});
        });
        spi.setNssListener([this](bool low, Cycles when) { nss.emplace_back(low, when); });
    }

    // The flags the tests look at; reading SR can clear OVR, so call it deliberately.
    uint32_t status() { return spi.readWord(SR) & (RXNE | TXE | OVR | MODF | BSY); }
    // Expects cr1 without SPE, so that the CR2 write that follows does not count as a change to an
    // enabled SPI.
    void configure(uint32_t cr1 = kFirmwareCr1) {
        write(spi, CR1, cr1);
        write(spi, CR2, kFirmwareCr2);
    }
    void enable() { setBits(spi, CR1, SPE); }

    // Read through a callback, so assigning a new value changes the bit rate without touching the
    // SPI.
    uint32_t pclk = 72000000;
    Spi spi{"SPI1", kSpi1, clock, diag, [this] { return pclk; }, [] { return true; }};
    std::vector<Frame> frames;
    std::vector<std::pair<bool, Cycles>> nss;
};

TEST_F(SpiTest, RegistersResetToTheirDocumentedValues) {
    struct Case {
        uint32_t offset;
        uint32_t value;
    };
    // The reset value of SR is TXE alone: an idle transmitter has an empty buffer.
    const std::vector<Case> cases = {
        {CR1, 0}, {CR2, 0}, {SR, 0x0002}, {DR, 0}, {CRCPR, 7}, {RXCRCR, 0}, {TXCRCR, 0}, {I2SCFGR, 0}, {I2SPR, 2},
    };
    configure();
    enable();
    write(spi, DR, 0x55);
    write(spi, CRCPR, 10);
    spi.reset();
    for (const auto& c : cases) EXPECT_EQ(spi.readWord(c.offset), c.value) << "offset 0x" << std::hex << c.offset;
    advance(1000);
    EXPECT_TRUE(frames.empty());  // the frame under way when reset came is gone
    EXPECT_EQ(spi.readWord(0x24), 0U);
    EXPECT_EQ(diag.count("unmodelled"), 1U);
}

TEST_F(SpiTest, FirmwareSettingsGiveADisabledModeZeroMasterAt36MHz) {
    configure();
    EXPECT_EQ(spi.readWord(CR1), kFirmwareCr1);
    EXPECT_EQ(spi.readWord(CR2), kFirmwareCr2);
    EXPECT_TRUE(spi.master());
    EXPECT_FALSE(spi.enabled());
    EXPECT_FALSE(spi.cpol());
    EXPECT_FALSE(spi.cpha());
    EXPECT_EQ(spi.sckHz(), 36000000U);
    // SSOE is set, but NSS stays high until SPE is set too.
    EXPECT_FALSE(spi.nssOutputLow());
    EXPECT_EQ(status(), TXE);
    EXPECT_TRUE(diag.all().empty()) << diagnostics();
}

TEST_F(SpiTest, BsyLastsExactlyOneFrameInHclkCycles) {
    struct Case {
        uint32_t hclk, pclk, br;
        bool dff;
        Cycles cycles;
        uint32_t sck;
    };
    // Cycles are bits x 2^(BR + 1) x HCLK / PCLK. The second row gives 8 x 2 x 16 = 256, with SCK
    // at 500000 / 2 = 250 kHz; the third gives 8 x 4 x 2 = 64.
    const std::vector<Case> cases = {
        {72000000, 72000000, 0, false, 16, 36000000},  // the firmware at 72 MHz
        {8000000, 500000, 0, false, 256, 250000},      // the firmware without OSC_IN
        {72000000, 36000000, 1, false, 64, 9000000},
        {72000000, 72000000, 7, false, 2048, 281250},
        {8000000, 8000000, 2, false, 64, 1000000},
        {72000000, 72000000, 0, true, 32, 36000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "HCLK " << c.hclk << " PCLK " << c.pclk << " BR " << c.br << " DFF " << c.dff);
        spi.reset();
        frames.clear();
        clock.setHclkHz(c.hclk);
        pclk = c.pclk;
        configure(kFirmwareCr1 | (c.br << BR_Pos) | (c.dff ? DFF : 0));
        enable();
        EXPECT_EQ(spi.frameCycles(), c.cycles);
        const Cycles t0 = clock.now();
        write(spi, DR, 0xA5);
        EXPECT_EQ(status(), TXE | BSY);
        advance(c.cycles - 1);
        EXPECT_EQ(status(), TXE | BSY);
        // Holds for the 16-bit row as well: at cycle 31 its first byte has long been on the wire,
        // yet both bytes are delivered only when the whole frame ends.
        EXPECT_TRUE(frames.empty());
        advance(1);
        EXPECT_EQ(status(), TXE | RXNE);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front().start, t0);
        EXPECT_EQ(frames.back().end, t0 + c.cycles);
        EXPECT_EQ(frames.back().sckHz, c.sck);
        advance(c.cycles);  // no stray second frame
        EXPECT_EQ(frames.size(), c.dff ? 2U : 1U);
    }
    EXPECT_TRUE(diag.all().empty()) << diagnostics();
}

TEST_F(SpiTest, BackToBackFramesWalkThroughTheFlags) {
    configure();
    enable();
    const Cycles t0 = clock.now();
    write(spi, DR, 0xA5);
    EXPECT_EQ(status(), TXE | BSY);  // moved to the shift register at once
    advance(1);
    write(spi, DR, 0x5A);
    EXPECT_EQ(status(), BSY);  // waiting in the buffer
    advanceTo(t0 + 15);
    EXPECT_EQ(status(), BSY);
    advanceTo(t0 + 16);
    EXPECT_EQ(status(), TXE | BSY | RXNE);  // the second one started as the first ended
    advanceTo(t0 + 31);
    EXPECT_EQ(status(), TXE | BSY | RXNE);
    advanceTo(t0 + 32);
    // DR was never read, so the second byte finds RXNE still set and raises OVR. Transmission is
    // unaffected, and BSY falls because nothing else waits.
    EXPECT_EQ(status(), TXE | RXNE | OVR);
    const std::vector<Frame> expected = {{0xA5, t0, t0 + 16, 36000000, false, false},
                                         {0x5A, t0 + 16, t0 + 32, 36000000, false, false}};
    EXPECT_EQ(frames, expected);
    EXPECT_TRUE(diag.all().empty()) << diagnostics();
}

TEST_F(SpiTest, OverrunClearsOnADataReadFollowedByAStatusRead) {
    configure();
    enable();
    write(spi, DR, 1);
    write(spi, DR, 2);
    advance(32);
    EXPECT_EQ(status(), TXE | RXNE | OVR);
    EXPECT_EQ(spi.readWord(SR) & OVR, OVR);  // status reads alone keep it
    // Clears RXNE and is the first half of the sequence that clears OVR. The second half is an SR
    // read, which status() performs itself; the SR reads made before this one do not count.
    spi.readWord(DR);
    EXPECT_EQ(status(), TXE | OVR);  // this read shows it, and clears it
    EXPECT_EQ(status(), TXE);
}

TEST_F(SpiTest, ReceivedDataIsTheMisoLevel) {
    struct Case {
        bool miso, dff;
        uint32_t data;
    };
    for (const Case& c : {Case{false, false, 0x00}, Case{true, false, 0xFF}, Case{true, true, 0xFFFF}}) {
        spi.reset();
        spi.setMiso(c.miso);
        configure(kFirmwareCr1 | (c.dff ? DFF : 0));
        enable();
        // The data sent has no influence on what is received: MISO sits at one level for the whole
        // frame, so all bits come in as zeros or as ones.
        write(spi, DR, 0x1234);
        advance(spi.frameCycles());
        EXPECT_EQ(status() & RXNE, RXNE);
        EXPECT_EQ(spi.readWord(DR), c.data);
        EXPECT_EQ(status() & RXNE, 0U);
    }
}

TEST_F(SpiTest, ListenerGetsTheWireBytesOfEachFrameFormat) {
    struct Case {
        const char* name;
        uint32_t cr1;
        uint32_t data;
        std::vector<Frame> frames;  // times relative to the DR write
    };
    // With LSBFIRST the listener still assembles bytes in wire order, first bit on top, and the
    // low byte leaves first. So 0x1234 sends 0x34 (00110100) as 0x2C (00101100), then 0x12 as
    // 0x48.
    const std::vector<Case> cases = {
        {"mode 0, MSB first", 0, 0xA5, {{0xA5, 0, 16, 36000000, false, false}}},
        {"LSB first is bit-reversed", LSBFIRST, 0x01, {{0x80, 0, 16, 36000000, false, false}}},
        {"mode 3", CPOL | CPHA, 0x3C, {{0x3C, 0, 16, 36000000, true, true}}},
        {"16-bit, MSB first", DFF, 0x1234,
         {{0x12, 0, 16, 36000000, false, false}, {0x34, 16, 32, 36000000, false, false}}},
        {"16-bit, LSB first", DFF | LSBFIRST, 0x1234,
         {{0x2C, 0, 16, 36000000, false, false}, {0x48, 16, 32, 36000000, false, false}}},
    };
    for (const auto& c : cases) {
        spi.reset();
        frames.clear();
        configure(kFirmwareCr1 | c.cr1);
        enable();
        const Cycles t0 = clock.now();
        write(spi, DR, c.data);
        advance(64);
        std::vector<Frame> expected = c.frames;
        // The table's times count from the DR write, while the listener reports absolute cycles.
        for (auto& f : expected) {
            f.start += t0;
            f.end += t0;
        }
        EXPECT_EQ(frames, expected) << c.name;
    }
}

TEST_F(SpiTest, NssOutputIsLowOnlyForAnEnabledMasterWithSsoe) {
    struct Case {
        uint32_t cr1, cr2;
        bool low;
    };
    // The first row meets all the conditions; the others each take one away: SPE, SSOE, then MSTR.
    const std::vector<Case> cases = {
        {SPE | MSTR | SSI, SSOE, true},
        {MSTR | SSI, SSOE, false},
        {SPE | MSTR | SSI, 0, false},
        {SPE | SSI, SSOE, false},
    };
    for (const auto& c : cases) {
        spi.reset();
        // CR2 goes first, so that SSOE is in place before SPE is set.
        write(spi, CR2, c.cr2);
        write(spi, CR1, c.cr1);
        EXPECT_EQ(spi.nssOutputLow(), c.low) << "CR1 0x" << std::hex << c.cr1 << " CR2 0x" << c.cr2;
    }
}

TEST_F(SpiTest, NssListenerHearsEveryChangeAndOnlyChanges) {
    configure();
    advanceTo(100);
    enable();
    advanceTo(200);
    write(spi, CR1, kFirmwareCr1 | SPE);  // unchanged
    // NSS does not pulse per frame. This one ends at cycle 216, well before SPE is cleared at 300.
    write(spi, DR, 0x42);
    advanceTo(300);
    clearBits(spi, CR1, SPE);
    advanceTo(400);
    write(spi, CR2, 0);
    enable();  // enabled without SSOE: stays high
    // True means low: NSS falls when the SPI is enabled at 100 and rises when it is disabled at
    // 300.
    const std::vector<std::pair<bool, Cycles>> expected = {{true, 100}, {false, 300}};
    EXPECT_EQ(nss, expected);
}

TEST_F(SpiTest, StuckBsyHoldsAfterItsFrameUntilTheNextWrite) {
    // The number picks the frame whose BSY sticks, counted from 1, so the first frame here still
    // ends normally.
    spi.setFaults({2});
    configure();
    enable();
    write(spi, DR, 1);
    advance(16);
    EXPECT_EQ(status() & BSY, 0U);
    spi.readWord(DR);
    write(spi, DR, 2);
    advance(16);
    ASSERT_EQ(frames.size(), 2U);  // shifted out normally
    EXPECT_EQ(frames[1].value, 2);
    EXPECT_EQ(status(), TXE | RXNE | BSY);
    advance(72000000 * 5ULL);  // the platform's 5 s time-out
    EXPECT_EQ(status() & BSY, BSY);
    spi.readWord(DR);
    const Cycles t3 = clock.now();
    // The write releases the stuck flag, but BSY is then set for the new frame and falls only when
    // that ends. The frame starts at t3 at once, not held up by the earlier fault.
    write(spi, DR, 3);
    advance(15);
    EXPECT_EQ(status() & BSY, BSY);
    advance(1);
    EXPECT_EQ(status(), TXE | RXNE);
    ASSERT_EQ(frames.size(), 3U);
    EXPECT_EQ(frames[2].start, t3);
    EXPECT_EQ(frames[2].end, t3 + 16);
}

TEST_F(SpiTest, StuckBsyClearsWhenSpiIsDisabled) {
    spi.setFaults({1});
    configure();
    enable();
    write(spi, DR, 1);
    advance(100);
    EXPECT_EQ(status() & BSY, BSY);
    // The frame itself ended at cycle 16 and only the flag is stuck, so this is not reported as
    // disabling a busy SPI.
    clearBits(spi, CR1, SPE);
    EXPECT_EQ(status() & BSY, 0U);
    EXPECT_EQ(diag.count("spi-disabled-while-busy"), 0U);
}

TEST_F(SpiTest, DataWrittenWhileTxeIsClearReplacesTheWaitingFrame) {
    configure();
    enable();
    write(spi, DR, 0x11);
    // The first byte is already in the shifter, so this one fills the buffer and clears TXE. The
    // third write overwrites it there, so 0x22 never reaches the wire.
    write(spi, DR, 0x22);
    write(spi, DR, 0x33);
    advance(64);
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0].value, 0x11);
    EXPECT_EQ(frames[1].value, 0x33);
    EXPECT_EQ(diag.count("spi-dr-while-txe-clear"), 1U);
    EXPECT_EQ(diag.all().size(), 1U) << diagnostics();
}

TEST_F(SpiTest, DataWrittenBeforeEnableWaitsForSpe) {
    configure();
    // MSTR is set but SPE is not, and that is enough for the report. The byte stays in the buffer,
    // which is why TXE is clear and BSY is not set.
    write(spi, DR, 0x44);
    EXPECT_EQ(diag.count("spi-not-master"), 1U);
    EXPECT_EQ(status(), 0U);  // loaded, not shifting
    advance(1000);
    EXPECT_TRUE(frames.empty());
    const Cycles t1 = clock.now();
    enable();
    advance(16);
    ASSERT_EQ(frames.size(), 1U);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(frames[0], (Frame{0x44, t1, t1 + 16, 36000000, false, false}));
}

TEST_F(SpiTest, DataWrittenToAnEnabledSlaveIsReported) {
    // Without MSTR the SPI produces no clock of its own, so the byte stays put even with SPE set.
    write(spi, CR1, SPE);
    write(spi, DR, 0x44);
    advance(1000);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(diag.count("spi-not-master"), 1U);
}

TEST_F(SpiTest, SettingsChangedWhileEnabledAreReported) {
    struct Case {
        const char* name;
        uint32_t offset, value;
        bool warns;
    };
    const uint32_t on = kFirmwareCr1 | SPE;
    // Values are whole register words that differ from the running setup in one setting. What
    // triggers the report is a change: writing the polynomial 7 again is silent, 10 is not.
    const std::vector<Case> cases = {
        {"baud rate", CR1, on | (1U << BR_Pos), true},
        {"clock polarity", CR1, on | CPOL, true},
        {"frame format", CR1, on | DFF, true},
        {"bit order", CR1, on | LSBFIRST, true},
        {"slave-select output", CR2, 0, true},
        {"CRC polynomial", CRCPR, 10, true},
        {"disable alone", CR1, kFirmwareCr1, false},
        {"internal slave select", CR1, on & ~SSI, false},
        {"interrupt enable", CR2, kFirmwareCr2 | TXEIE, false},
        {"same polynomial", CRCPR, 7, false},
    };
    for (const auto& c : cases) {
        spi.reset();
        configure();
        enable();
        // Cleared after enable(), so only the write under test is counted.
        diag.clear();
        write(spi, c.offset, c.value);
        EXPECT_EQ(diag.count("spi-config-while-enabled"), c.warns ? 1U : 0U) << c.name << "\n" << diagnostics();
    }
}

TEST_F(SpiTest, DisablingMidFrameDropsTheFrame) {
    configure();
    enable();
    write(spi, DR, 0x42);
    // Five of the frame's 16 cycles. The cut-off frame leaves no trace: the listener hears nothing
    // and RXNE stays clear.
    advance(5);
    clearBits(spi, CR1, SPE);
    EXPECT_EQ(status(), TXE);
    advance(100);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(diag.count("spi-disabled-while-busy"), 1U);
}

TEST_F(SpiTest, SoftwareSlaveSelectLowGivesAModeFault) {
    // SSM makes SSI stand in for the NSS pin, and SSI is clear here, so the master sees itself
    // deselected. The fault switches off both SPE and MSTR.
    write(spi, CR1, MSTR | SSM | SPE);
    EXPECT_EQ(diag.count("spi-mode-fault"), 1U);
    EXPECT_FALSE(spi.enabled());
    EXPECT_FALSE(spi.master());
    write(spi, CR1, 0);  // a write without the status read first keeps MODF
    // This check is itself the SR read that the clearing sequence needs, so the same CR1 write
    // clears MODF the second time.
    EXPECT_EQ(status() & MODF, MODF);
    write(spi, CR1, 0);
    EXPECT_EQ(status() & MODF, 0U);
}

TEST_F(SpiTest, EnablingAnUnmodelledModeIsReported) {
    struct Case {
        uint32_t bits;
        bool warns;
    };
    // BIDIMODE without BIDIOE only receives and is reported; with BIDIOE the line is an output,
    // which is accepted.
    const std::vector<Case> cases = {
        {0, false}, {CRCEN, true}, {RXONLY, true}, {BIDIMODE, true}, {BIDIMODE | BIDIOE, false},
    };
    for (const auto& c : cases) {
        spi.reset();
        diag.clear();
        configure(kFirmwareCr1 | c.bits);
        enable();
        EXPECT_EQ(diag.count("spi-unmodelled-mode"), c.warns ? 1U : 0U) << "CR1 bits 0x" << std::hex << c.bits;
    }
}

}  // namespace
}  // namespace vboard::test
