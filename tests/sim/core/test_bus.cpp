// The I/O bus: dispatch to the model whose window holds an address, sub-word accesses
// as masked word accesses, gating, reporting, and the time of an access from the core.
#include <gtest/gtest.h>

#include <vector>

#include "core/Bus.h"
#include "CoreFixture.h"

namespace vboard::test {
namespace {

// Remembers every access with the cycle it happened at.
class Recorder : public Peripheral {
public:
    Recorder(const Clock& clock, uint32_t base, uint32_t size, std::string name = "REC")
        : Peripheral(std::move(name), base, size), clock_(clock) {}
    struct Access {
        bool write;
        uint32_t offset, value, mask;
        Cycles at;
    };
    std::vector<Access> log;
    uint32_t readValue = 0x11223344;
    bool gated = false;

    uint32_t readWord(uint32_t offset) override {
        log.push_back({false, offset, 0, 0, clock_.now()});
        return readValue;
    }
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override {
        log.push_back({true, offset, value, mask, clock_.now()});
    }
    void reset() override {}
    bool clocked() const override { return !gated; }

private:
    const Clock& clock_;
};

class BusTest : public ::testing::Test {
protected:
    Clock clock{8000000U};
    Diagnostics diag{clock};
    Bus bus{diag};
    Recorder rec{clock, 0x40020000, 0x400};
};

TEST_F(BusTest, SubWordAccessesBecomeMaskedWordAccesses) {
    bus.attach(rec);
    struct Case {
        uint32_t addr;
        unsigned size;
        uint32_t offset, value, mask, readBack;
    };
    const Case cases[] = {
        {0x40020010, 4, 0x10, 0xA1B2C3D4, 0xFFFFFFFF, 0x11223344},
        {0x40020012, 2, 0x10, 0xC3D40000, 0xFFFF0000, 0x1122},
        {0x40020013, 1, 0x10, 0xD4000000, 0xFF000000, 0x11},
        {0x40020011, 1, 0x10, 0x0000D400, 0x0000FF00, 0x33},
    };
    for (const auto& c : cases) {
        rec.log.clear();
        bus.write(c.addr, c.size, 0xA1B2C3D4 & (c.size == 4 ? 0xFFFFFFFF : (1U << (8 * c.size)) - 1));
        EXPECT_EQ(bus.read(c.addr, c.size), c.readBack) << std::hex << c.addr;
        ASSERT_EQ(rec.log.size(), 2U);
        EXPECT_EQ(rec.log[0].offset, c.offset);
        EXPECT_EQ(rec.log[0].value, c.value) << std::hex << c.addr;
        EXPECT_EQ(rec.log[0].mask, c.mask) << std::hex << c.addr;
        EXPECT_EQ(rec.log[1].offset, c.offset);
    }
    // A word that straddles two registers is two accesses.
    rec.log.clear();
    bus.write(0x40020016, 4, 0xAABBCCDD);
    ASSERT_EQ(rec.log.size(), 2U);
    EXPECT_EQ(rec.log[0].offset, 0x14U);
    EXPECT_EQ(rec.log[0].mask, 0xFFFF0000U);
    EXPECT_EQ(rec.log[0].value, 0xCCDD0000U);
    EXPECT_EQ(rec.log[1].offset, 0x18U);
    EXPECT_EQ(rec.log[1].mask, 0x0000FFFFU);
    EXPECT_EQ(rec.log[1].value, 0x0000AABBU);
    EXPECT_TRUE(diag.all().empty());
}

TEST_F(BusTest, TheSmallestWindowWinsAndOverlapsAreRefused) {
    Recorder inner{clock, 0x40020100, 0x10, "INNER"};
    bus.attach(rec);
    bus.attach(inner);
    EXPECT_EQ(bus.find(0x40020104), &inner);
    EXPECT_EQ(bus.find(0x40020110), &rec);
    EXPECT_EQ(bus.find(0x40020400), nullptr);
    Recorder straddling{clock, 0x400203F0, 0x20, "STRADDLE"};
    EXPECT_THROW(bus.attach(straddling), std::invalid_argument);
    Recorder same{clock, 0x40020000, 0x400, "SAME"};
    EXPECT_THROW(bus.attach(same), std::invalid_argument);
    Recorder outside{clock, 0x50000000, 0x400, "OUTSIDE"};
    EXPECT_THROW(bus.attach(outside), std::invalid_argument);
}

// Windows that span several pages of the look-up, nest, sit at the ends of both
// ranges, and go again on detach.
TEST_F(BusTest, EveryAddressOfAWindowFindsItAndOnlyIt) {
    Recorder wide{clock, 0x40010000, 0x1800, "WIDE"};       // six pages
    Recorder nested{clock, 0x40010BF8, 0x10, "NESTED"};      // across a page edge inside it
    Recorder deeper{clock, 0x40010BFC, 0x4, "DEEPER"};       // inside that one
    Recorder top{clock, 0x4002FC00, 0x400, "TOP"};           // the last page of the range
    Recorder scs{clock, 0xE000E010, 0x10, "SCS"};            // small, in the private range
    Recorder last{clock, 0xE00FFFF0, 0x10, "LAST"};          // its very end
    for (Recorder* r : {&wide, &nested, &deeper, &top, &scs, &last}) bus.attach(*r);
    struct Case {
        uint32_t addr;
        const Peripheral* model;
    };
    const Case cases[] = {
        {0x4000FFFF, nullptr}, {0x40010000, &wide},    {0x400103FF, &wide},   {0x40010400, &wide},
        {0x40010BF7, &wide},   {0x40010BF8, &nested},  {0x40010BFB, &nested}, {0x40010BFC, &deeper},
        {0x40010BFF, &deeper}, {0x40010C00, &nested},  {0x40010C07, &nested}, {0x40010C08, &wide},
        {0x400117FF, &wide},   {0x40011800, nullptr},  {0x4002FBFF, nullptr}, {0x4002FC00, &top},
        {0x4002FFFF, &top},    {0x40030000, nullptr},  {0xE000E00F, nullptr}, {0xE000E010, &scs},
        {0xE000E01F, &scs},    {0xE000E020, nullptr},  {0xE00FFFEF, nullptr}, {0xE00FFFF0, &last},
        {0xE00FFFFF, &last},   {0xE0100000, nullptr},  {0x20000000, nullptr}, {0x00000000, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(bus.find(c.addr), c.model) << std::hex << c.addr;
    bus.detach(nested);
    EXPECT_EQ(bus.find(0x40010BF8), &wide);
    EXPECT_EQ(bus.find(0x40010BFC), &deeper);
    EXPECT_EQ(bus.find(0x40010C00), &wide);
    bus.detach(wide);
    EXPECT_EQ(bus.find(0x40010400), nullptr);
    EXPECT_EQ(bus.find(0x40010BFD), &deeper);
}

// A model that says which of its registers a poll may read without a change.
class Polled : public Recorder {
public:
    using Recorder::Recorder;
    bool readIsStable(uint32_t offset) const override { return offset == 0x8; }
};

TEST_F(BusTest, APolledReadSaysWhetherTheRegisterIsStable) {
    Polled p{clock, 0x40020000, 0x400, "POLLED"};
    bus.attach(p);
    struct Case {
        uint32_t addr;
        unsigned size;
        bool stable;
        size_t reads;  // accesses that reach the model
    };
    const Case cases[] = {
        {0x40020008, 4, true, 1},  {0x4002000A, 2, true, 1},  {0x4002000B, 1, true, 1},
        {0x40020004, 4, false, 1}, {0x4002000A, 4, false, 2},  // straddles: two reads, no promise
        {0x40021000, 4, false, 0},                             // nothing there
    };
    for (const auto& c : cases) {
        p.log.clear();
        bool stable = !c.stable;
        const uint32_t v = bus.readPolled(c.addr, c.size, stable);
        EXPECT_EQ(stable, c.stable) << std::hex << c.addr;
        EXPECT_EQ(stable, bus.readIsStable(c.addr, c.size)) << std::hex << c.addr;
        EXPECT_EQ(p.log.size(), c.reads) << std::hex << c.addr;
        if (c.reads) {
            EXPECT_EQ(v, bus.read(c.addr, c.size)) << std::hex << c.addr;
        }
    }
    p.gated = true;
    bool stable = true;
    EXPECT_EQ(bus.readPolled(0x40020008, 4, stable), 0U);
    EXPECT_FALSE(stable);
}

TEST_F(BusTest, GatedModelsAndUnmodelledAddressesReadZeroAndAreReported) {
    bus.attach(rec);
    rec.gated = true;
    EXPECT_EQ(bus.read(0x40020000, 4), 0U);
    bus.write(0x40020004, 4, 1);
    EXPECT_TRUE(rec.log.empty());
    ASSERT_EQ(diag.count("clock-off"), 1U);
    EXPECT_NE(diag.all().back().message.find("REC+0x4"), std::string::npos) << diag.all().back().message;

    EXPECT_EQ(bus.read(0x40013800, 4), 0U);
    bus.write(0x40013804, 2, 7);
    EXPECT_EQ(diag.count("unmodelled"), 2U);
    EXPECT_NE(diag.all().back().message.find("0x40013804"), std::string::npos);
    EXPECT_EQ(bus.read(0xE000EDF0, 4), 0U);  // the private bus too
    EXPECT_EQ(diag.count("unmodelled"), 3U);
}

TEST_F(BusTest, ReportsForOneAddressStopAfterAHundred) {
    for (int i = 0; i < 250; ++i) bus.read(0x40013800, 4);
    EXPECT_EQ(diag.count("unmodelled"), 100U);
    bus.read(0x40013808, 4);
    EXPECT_EQ(diag.count("unmodelled"), 101U);
}

// A debugger's access: a word at a time, as masked word accesses of the model, never
// counted or reported, neither by the bus (no model, clock off) nor by the model (a
// register it lacks, here a model that reports every access).
TEST_F(BusTest, ADebuggersAccessesAreWordsOfTheModelAndNothingIsReported) {
    class Reporter : public Recorder {
    public:
        Reporter(const Clock& clock, Diagnostics& diag) : Recorder(clock, 0xE0001000, 0x100, "REP"), diag_(diag) {}
        uint32_t readWord(uint32_t offset) override {
            diag_.warn("unmodelled", "read of REP+" + std::to_string(offset));
            return Recorder::readWord(offset);
        }
        void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override {
            diag_.warn("unmodelled", "write to REP+" + std::to_string(offset));
            Recorder::writeWord(offset, value, mask);
        }

    private:
        Diagnostics& diag_;
    } rep{clock, diag};
    bus.attach(rec);
    bus.attach(rep);
    rec.readValue = rep.readValue = 0x44332211;
    const struct {
        uint32_t addr;
        size_t n;
        std::vector<uint8_t> read;  // what the debugger reads
        std::vector<uint32_t> words, masks;  // the model's accesses (offsets; write masks)
    } cases[] = {
        {0x40020010, 4, {0x11, 0x22, 0x33, 0x44}, {0x10}, {0xFFFFFFFF}},
        {0x40020012, 1, {0x33}, {0x10}, {0x00FF0000}},
        {0x4002000E, 6, {0x33, 0x44, 0x11, 0x22, 0x33, 0x44}, {0x0C, 0x10}, {0xFFFF0000, 0xFFFFFFFF}},
        {0x400203FE, 4, {0x33, 0x44, 0, 0}, {0x3FC}, {0xFFFF0000}},  // and past the model: nothing there
        {0x40013800, 8, {0, 0, 0, 0, 0, 0, 0, 0}, {}, {}},          // no model
        {0xE0001004, 4, {0x11, 0x22, 0x33, 0x44}, {0x04}, {0xFFFFFFFF}},
    };
    for (const auto& c : cases) {
        rec.log.clear();
        rep.log.clear();
        std::vector<uint8_t> got(c.n, 0xEE);
        bus.debugRead(c.addr, got);
        EXPECT_EQ(got, c.read) << std::hex << c.addr;
        bus.debugWrite(c.addr, std::vector<uint8_t>(c.n, 0xA5));
        std::vector<Recorder::Access> log = rec.log;
        log.insert(log.end(), rep.log.begin(), rep.log.end());
        ASSERT_EQ(log.size(), 2 * c.words.size()) << std::hex << c.addr;
        for (size_t i = 0; i < c.words.size(); ++i) {
            const auto& read = log[i];
            const auto& write = log[c.words.size() + i];
            EXPECT_FALSE(read.write);
            EXPECT_EQ(read.offset, c.words[i]) << std::hex << c.addr;
            EXPECT_TRUE(write.write);
            EXPECT_EQ(write.offset, c.words[i]) << std::hex << c.addr;
            EXPECT_EQ(write.mask, c.masks[i]) << std::hex << c.addr;
            EXPECT_EQ(write.value, 0xA5A5A5A5U & c.masks[i]) << std::hex << c.addr;
        }
    }
    rec.gated = true;
    std::vector<uint8_t> gated(4, 0xEE);
    bus.debugRead(0x40020000, gated);
    bus.debugWrite(0x40020000, gated);
    EXPECT_EQ(gated, std::vector<uint8_t>(4, 0));
    EXPECT_TRUE(diag.all().empty()) << diag.all().front().message;
    EXPECT_EQ(bus.accesses(), 0U);
    // The core's accesses are reported as before.
    bus.read(0xE0001004, 4);
    EXPECT_EQ(diag.count("unmodelled"), 1U);
}

TEST_F(BusTest, BitBandWritesOneBitAndReadsOneBit) {
    bus.attach(rec);
    rec.readValue = 0x00000200;
    // Bit 9 of the word at 0x40020008: byte 1, bit 1.
    const uint32_t alias = ((0x40020009U - busmap::kPeripheralBase) << 5) + (1U << 2);
    EXPECT_EQ(bus.readPeripheralBit(alias), 1U);
    bus.writePeripheralBit(alias, 0);
    ASSERT_EQ(rec.log.size(), 2U);
    EXPECT_EQ(rec.log[1].offset, 0x8U);
    EXPECT_EQ(rec.log[1].mask, 1U << 9);
    EXPECT_EQ(rec.log[1].value, 0U);

    std::vector<uint8_t> ram(64, 0);
    bus.setRam(ram.data(), 64);
    bus.writeRamBit((5U << 5) + (3U << 2), 1);
    EXPECT_EQ(ram[5], 0x08);
    EXPECT_EQ(bus.readRamBit((5U << 5) + (3U << 2)), 1U);
    EXPECT_EQ(bus.readRamBit((5U << 5) + (2U << 2)), 0U);
}

// From the core: an access happens at the cycle of its instruction, and reports carry
// the PC of the instruction.
TEST_F(CoreFixture, AccessesFromTheCoreSeeTheCycleOfTheirInstruction) {
    load("timer");
    Recorder rec{clock, 0x40020000, 0x400};
    m.addPeripheral(rec);
    enter("touch_io", {0x40020008});
    const Cycles entry = m.cpu().cycle();
    ASSERT_EQ(m.run(guard()).reason, StopReason::Returned);
    ASSERT_EQ(rec.log.size(), 2U);
    // movs (1 cycle), then the read; the read's 2 cycles and two nops, then the write.
    EXPECT_EQ(rec.log[0].at, entry + 1);
    EXPECT_FALSE(rec.log[0].write);
    EXPECT_EQ(rec.log[1].at, entry + 5);
    EXPECT_EQ(rec.log[1].value, 0x5AU);

    // The I/O read is the fourth instruction: after a mov (1), a load (2) and a nop (1).
    rec.log.clear();
    const uint32_t pointer = addr("never_set");
    m.write32(pointer, 0x40020010);
    enter("deref_twice", {pointer});
    const Cycles derefEntry = m.cpu().cycle();
    ASSERT_EQ(m.run(guard()).reason, StopReason::Returned);
    ASSERT_EQ(rec.log.size(), 1U);
    EXPECT_EQ(rec.log[0].offset, 0x10U);
    EXPECT_EQ(rec.log[0].at, derefEntry + 4);

    diag.clear();
    enter("touch_io", {0x40013800});
    ASSERT_EQ(m.run(guard()).reason, StopReason::Returned);
    ASSERT_EQ(diag.count("unmodelled"), 2U);
    EXPECT_EQ(diag.all()[0].pc, addr("touch_io_read"));
    EXPECT_EQ(diag.all()[1].pc, addr("touch_io_write"));
    EXPECT_LT(diag.all()[0].time, diag.all()[1].time);
}

}  // namespace
}  // namespace vboard::test
