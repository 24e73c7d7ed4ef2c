// The trace blocks: DEMCR TRCENA, the ITM's lock, enables and stimulus ports with their
// FIFO, and the TPIU's SWO settings; then the same from code running on the core, where
// privilege decides.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreFixture.h"
#include "PeripheralFixture.h"
#include "core/Itm.h"

namespace vboard::test {
namespace {

// The three blocks on a clock of their own, and what the ITM sent.
struct TraceBench {
    // The listener captures this, so a bench must stay where it was built. It is used as a local
    // variable and not copied.
    TraceBench() {
        itm.setListener([this](const ItmPacket& p) { sent.push_back(p); });
    }
    // The order of the members matters: the ones below are constructed with references to those
    // above, and members are initialised in order of declaration.
    Clock clock{8000000U};
    Diagnostics diag{clock};
    CoreDebug debug{diag};
    Tpiu tpiu{diag, debug};
    // The ITM asks for this through its callback, so a test can change privilege between two
    // writes.
    bool privileged = true;
    Itm itm{clock, diag, debug, tpiu, [this] { return privileged; }};
    std::vector<ItmPacket> sent;

    // Takes an absolute time. Moving the clock and running what has fallen due are separate steps,
    // and both are needed for scheduled work to take effect.
    void advanceTo(Cycles when) {
        clock.advanceTo(when);
        clock.runDue();
    }
    void advance(Cycles cycles) { advanceTo(clock.now() + cycles); }
    // The mask marks the bits a store drives, so a byte or halfword store is a full-word value
    // with a narrower mask.
    static void write(Peripheral& p, uint32_t offset, uint32_t value, uint32_t mask = kWord) {
        p.writeWord(offset, value, mask);
    }
    // Resets the blocks and the privilege but not the clock, the warnings or the packets already
    // collected. Tests rely on this to compare warnings from before and after a reset.
    void reset() {
        for (Peripheral* p : std::initializer_list<Peripheral*>{&debug, &tpiu, &itm}) p->reset();
        privileged = true;
    }
    void traceOn() { write(debug, coredebug::DEMCR, coredebug::TRCENA); }
    void unlock() { write(itm, itm::LAR, itm::kUnlockKey); }
    // What firmware does before it prints through port 0.
    void enable(uint32_t ter = 1) {
        traceOn();
        // Has to come before TCR and TER, because a locked ITM ignores writes to both.
        unlock();
        write(itm, itm::TCR, itm::ITMENA);
        write(itm, itm::TER, ter);
    }
    // Port n is the word at offset 4 x n. The default mask makes this a byte store in lane 0.
    void stim(int port, uint32_t value, uint32_t mask = 0xFF) { write(itm, 4U * port, value, mask); }
    bool ready(int port = 0) { return itm.readWord(4U * port) & itm::FIFOREADY; }
    size_t warnings(const std::string& kind) const { return diag.count(kind); }
    std::string diagnostics() const {
        std::string s;
        for (const auto& d : diag.all()) s += d.kind + ": " + d.message + "\n";
        return s;
    }
};

TEST(TraceBlocks, RegistersReadTheirResetValues) {
    TraceBench t;
    t.reset();
    const std::pair<Peripheral*, const RegisterTable*> blocks[] = {
        {&t.debug, &CoreDebug::registers()}, {&t.tpiu, &Tpiu::registers()}, {&t.itm, &Itm::registers()}};
    for (const auto& [model, table] : blocks)
        for (const RegisterInfo& r : table->rows()) {
            // A write-only register has no value to read back and compare.
            if (r.access == Access::WriteOnly) continue;
            EXPECT_EQ(model->readWord(r.offset), r.resetValue) << r.name;
        }
    // The 32 stimulus ports and five other registers. Port 31 is at 4 x 31 = 0x7C, as the next
    // check confirms.
    EXPECT_EQ(Itm::registers().rows().size(), 32U + 5U);
    EXPECT_EQ(Itm::registers().find(0x7C)->name, std::string("STIM31"));
    EXPECT_TRUE(t.itm.locked());
    EXPECT_EQ(t.diagnostics(), "");
}

TEST(TraceBlocks, EachEnableMissingDropsTheWriteWithOneWarning) {
    struct Case {
        const char* name;
        std::function<void(TraceBench&)> setUp;
        std::vector<std::string> kinds;  // the warnings, in order
    };
    const Case cases[] = {
        {"TRCENA clear", [](TraceBench& t) {
             // The register writes are made with tracing off too, yet the whole sequence,
             // including the two stimulus writes, must give a single warning.
             t.unlock();
             t.write(t.itm, itm::TCR, itm::ITMENA);
             t.write(t.itm, itm::TER, 1);
         },
         {"trace-off"}},
        {"locked", [](TraceBench& t) {
             t.traceOn();
             // A wrong key leaves the lock closed. TCR and TER are then both ignored under one
             // shared warning, and the stimulus write adds the second kind.
             t.write(t.itm, itm::LAR, 0x12345678);
             t.write(t.itm, itm::TCR, itm::ITMENA);
             t.write(t.itm, itm::TER, 1);
         },
         {"itm-register-ignored", "itm-write-dropped"}},
        {"ITMENA clear", [](TraceBench& t) {
             t.enable();
             t.write(t.itm, itm::TCR, 0);
         },
         {"itm-write-dropped"}},
        {"TER bit clear", [](TraceBench& t) { t.enable(0x2); }, {"itm-write-dropped"}},
        {"unprivileged TCR", [](TraceBench& t) {
             t.traceOn();
             t.unlock();
             // Privilege drops after the unlock, so the refusal of TCR is due to privilege and not
             // to the lock.
             t.privileged = false;
             t.write(t.itm, itm::TCR, itm::ITMENA);
             t.write(t.itm, itm::TER, 1);
         },
         {"itm-register-ignored", "itm-write-dropped"}},
        {"unprivileged under TPR", [](TraceBench& t) {
             t.enable();
             // Reserves port 0 for privileged code. It is written before privilege is dropped, so
             // the setting itself is accepted.
             t.write(t.itm, itm::TPR, 1);
             t.privileged = false;
         },
         {"itm-write-dropped"}},
    };
    for (const Case& c : cases) {
        // A fresh bench per case, so the warnings counted belong to that case.
        TraceBench t;
        c.setUp(t);
        t.stim(0, 'a');
        // The second write is refused for the same reason and must not add another warning.
        t.stim(0, 'b');
        EXPECT_TRUE(t.sent.empty()) << c.name;
        std::vector<std::string> kinds;
        for (const auto& d : t.diag.all()) kinds.push_back(d.kind);
        EXPECT_EQ(kinds, c.kinds) << c.name << ":\n" << t.diagnostics();
        // After a reset the first refusal is reported again.
        t.reset();
        c.setUp(t);
        t.stim(0, 'c');
        // The warnings from before the reset are still listed, so the total doubles: the locked
        // case goes from 2 to 4.
        EXPECT_EQ(t.diag.all().size(), 2 * c.kinds.size()) << c.name << ":\n" << t.diagnostics();
    }
}

TEST(TraceBlocks, TheLockOpensOnlyWithItsKey) {
    TraceBench t;
    t.traceOn();
    // SLI says that a lock exists and SLK that it is closed. The right key clears SLK and leaves
    // SLI.
    EXPECT_EQ(t.itm.readWord(itm::LSR), itm::SLI | itm::SLK);
    t.unlock();
    EXPECT_EQ(t.itm.readWord(itm::LSR), itm::SLI);
    // Writing all ones shows which bits can be set: TER keeps all 32, while TPR and TCR read back
    // just their writable masks.
    t.write(t.itm, itm::TER, 0xFFFFFFFF);
    t.write(t.itm, itm::TPR, 0xFFFFFFFF);
    t.write(t.itm, itm::TCR, 0xFFFFFFFF);
    EXPECT_EQ(t.itm.ter(), 0xFFFFFFFFU);
    EXPECT_EQ(t.itm.tpr(), itm::kTprWritable);
    EXPECT_EQ(t.itm.readWord(itm::TCR), itm::kTcrWritable) << "BUSY clear with nothing sent";
    // A byte store of the key's low byte does not count as the key, and it closes the lock that
    // was open.
    t.write(t.itm, itm::LAR, itm::kUnlockKey & 0xFF, 0xFF);  // only part of the key
    EXPECT_TRUE(t.itm.locked());
    // Refused by the closed lock, so TER keeps its earlier value and one warning is recorded.
    t.write(t.itm, itm::TER, 0);
    EXPECT_EQ(t.itm.ter(), 0xFFFFFFFFU);
    EXPECT_EQ(t.warnings("itm-register-ignored"), 1U);
}

TEST(TraceBlocks, StimulusWritesOfEachWidthAreOnePacketEach) {
    TraceBench t;
    t.enable(0xFFFFFFFF);
    t.write(t.tpiu, tpiu::ACPR, 0);  // fast enough for three packets in a row
    t.clock.advanceTo(500);
    t.stim(0, 'A');
    t.advance(1000);
    // The mask selects the upper half, so the packet carries the value shifted down, 0xBEEF, with
    // size 2. The byte store below likewise arrives as 0xC3 with size 1.
    t.stim(3, 0xBEEF0000, 0xFFFF0000);  // a halfword store at port 3 + 2
    t.advance(1000);
    t.stim(31, 0x12345678, kWord);
    t.advance(1000);
    t.stim(7, 0x00C30000, 0x00FF0000);  // a byte store at lane 2
    ASSERT_EQ(t.sent.size(), 4U) << t.diagnostics();
    const struct {
        uint8_t port, size;
        uint32_t value;
        Cycles when;
    } want[] = {{0, 1, 'A', 500}, {3, 2, 0xBEEF, 1500}, {31, 4, 0x12345678, 2500}, {7, 1, 0xC3, 3500}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t.sent[i].port, want[i].port) << i;
        EXPECT_EQ(t.sent[i].size, want[i].size) << i;
        EXPECT_EQ(t.sent[i].value, want[i].value) << i;
        EXPECT_EQ(t.sent[i].when, want[i].when) << i;
        // The 8 MHz clock divided by ACPR + 1 = 1.
        EXPECT_DOUBLE_EQ(t.sent[i].swoBitRate, 8e6);
    }
    EXPECT_EQ(t.diagnostics(), "");
}

// ACPR 3: a byte takes 40 cycles, a one-byte packet (header and payload) 80.
TEST(TraceBlocks, FifoReadyFollowsThePacketsOnTheWire) {
    TraceBench t;
    t.enable();
    t.write(t.tpiu, tpiu::SPPR, tpiu::kNrz);
    // A bit lasts ACPR + 1 = 4 cycles, and an NRZ byte is 10 bits with its start and stop bits,
    // which gives the 40 cycles.
    t.write(t.tpiu, tpiu::ACPR, 3);
    EXPECT_TRUE(t.ready());
    t.stim(0, 'a');  // goes out at once: 0..80
    EXPECT_TRUE(t.ready()) << "room for one more";
    EXPECT_TRUE(t.itm.readWord(itm::TCR) & itm::BUSY);
    t.stim(0, 'b', 0xFF);  // waits: 80..160
    EXPECT_FALSE(t.ready());
    EXPECT_FALSE(t.ready(5)) << "one FIFO for every port";
    EXPECT_TRUE(t.itm.readIsStable(0)) << "a poll of FIFOREADY may be fast-forwarded";
    // One cycle before 'a' is done, 'b' still occupies the FIFO, so the write of 'x' finds no
    // room.
    t.advanceTo(79);
    EXPECT_FALSE(t.ready());
    t.stim(0, 'x');  // lost
    // 'b' moves onto the wire at 80 and frees the FIFO, although the line itself stays busy.
    t.advanceTo(80);
    EXPECT_TRUE(t.ready());
    // Header and two payload bytes take 3 x 40 = 120 cycles. They start when 'b' ends at 160 and
    // finish at 280.
    t.stim(0, 'c', 0xFFFF);  // a halfword: 3 bytes, 160..280 after 'b'
    EXPECT_FALSE(t.ready());
    t.advanceTo(160);
    EXPECT_TRUE(t.ready());
    t.advanceTo(279);
    EXPECT_TRUE(t.itm.readWord(itm::TCR) & itm::BUSY);
    t.advanceTo(280);
    EXPECT_FALSE(t.itm.readWord(itm::TCR) & itm::BUSY);
    std::string text;
    // The cast keeps the low byte, so the halfword packet also adds one letter.
    for (const auto& p : t.sent) text += static_cast<char>(p.value);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(t.warnings("itm-overflow"), 1U);
    EXPECT_EQ(t.diag.all().size(), 1U) << t.diagnostics();
}

TEST(TraceBlocks, TpiuKeepsItsSwoSettingsAndDerivesTheBitRate) {
    TraceBench t;
    EXPECT_STREQ(t.tpiu.protocolName(), "Manchester");
    t.write(t.tpiu, tpiu::ACPR, 35);
    EXPECT_EQ(t.warnings("trace-off"), 1U) << "written before TRCENA";
    EXPECT_EQ(t.tpiu.readWord(tpiu::ACPR), 0U);
    t.traceOn();
    t.write(t.tpiu, tpiu::ACPR, 35);
    t.write(t.tpiu, tpiu::SPPR, tpiu::kNrz);
    t.write(t.tpiu, tpiu::FFCR, 0x100);
    EXPECT_EQ(t.tpiu.readWord(tpiu::ACPR), 35U);
    EXPECT_STREQ(t.tpiu.protocolName(), "NRZ");
    EXPECT_FALSE(t.tpiu.formatterOn());
    EXPECT_EQ(t.tpiu.readWord(tpiu::FFCR), 0x100U);
    // 72 MHz / (35 + 1) = 2 Mbit/s. At 36 cycles per bit, a 10-bit byte takes the 360 cycles
    // checked next.
    EXPECT_DOUBLE_EQ(t.tpiu.swoBitRate(72000000), 2e6);
    EXPECT_EQ(t.tpiu.byteCycles(), 360U);
    struct Write {
        uint32_t offset, value, readsBack;
    };
    // The writes run in order on the same block, and the last accepted value of a register stays
    // in force: SPPR ends as parallel and CSPSR as 0x8. The last three rows show registers that a
    // write does not change.
    for (const Write w : {Write{tpiu::ACPR, 0xFFFFFFFF, tpiu::kSwoScaler}, Write{tpiu::SPPR, 3, tpiu::kNrz},
                          Write{tpiu::SPPR, tpiu::kParallel, tpiu::kParallel}, Write{tpiu::CSPSR, 0x3, 1},
                          Write{tpiu::CSPSR, 0x8, 0x8}, Write{tpiu::SSPSR, 0, tpiu::kSspsr},
                          Write{tpiu::DEVID, 0, tpiu::kDevid}, Write{tpiu::FFSR, 0, tpiu::kFfsr}}) {
        t.write(t.tpiu, w.offset, w.value);
        EXPECT_EQ(t.tpiu.readWord(w.offset), w.readsBack) << "offset 0x" << std::hex << w.offset;
    }
    // Two transfers of 4 bits each. The large ACPR value left by the loop plays no part in
    // parallel mode.
    EXPECT_EQ(t.tpiu.byteCycles(), 2U) << "a byte on the 4-bit parallel port";
    EXPECT_EQ(t.warnings("trace-off"), 1U);
}

TEST(TraceBlocks, OtherDebugControlOffsetsAreReportedAsUnmodelled) {
    TraceBench t;
    // This read accounts for the one unmodelled warning. The DEMCR write below must not add
    // another.
    EXPECT_EQ(t.debug.readWord(0x0), 0U);  // DHCSR is the debugger's
    t.write(t.debug, coredebug::DEMCR, 0xFFFFFFFF);
    EXPECT_EQ(t.debug.readWord(coredebug::DEMCR), coredebug::kDemcrWritable);
    EXPECT_EQ(t.warnings("unmodelled"), 1U);
}

// From code on the core: a store to TCR, and a byte store to port 0, in RAM.
class TraceOnTheCore : public CoreFixture {
protected:
    void SetUp() override {
        // The load sees the PC as its own address plus 4, so an offset of 4 reaches the RAM base +
        // 8, the word that store() fills in.
        const uint16_t code[] = {
            0x4901,  // ldr r1, [pc, #4]   ; the address below
            0x7008,  // strb r0, [r1]
            0xE7FE,  // b .
            0xBF00,  // nop
        };
        for (size_t i = 0; i < std::size(code); ++i) m.write16(memmap::kRamBase + 2 * i, code[i]);
        m.itm().setListener([this](const ItmPacket& p) { sent.push_back(p); });
        // Tracing is on and the lock open before any test body runs, so privilege and the enables
        // are what decide there.
        m.write32(coredebug::kBase + coredebug::DEMCR, coredebug::TRCENA);
        m.write32(itm::kBase + itm::LAR, itm::kUnlockKey);
    }
    // Runs the store of r0's low byte to `address` from thread mode.
    void store(uint32_t address, uint8_t value, bool unprivileged) {
        // The literal that the first instruction loads into r1.
        m.write32(memmap::kRamBase + 8, address);
        // Bit 0 of CONTROL makes thread mode unprivileged.
        m.setReg("control", unprivileged ? 1 : 0);
        m.setReg(Reg::R0, value);
        m.setReg(Reg::PC, memmap::kRamBase | 1);
        RunLimits l;
        // Enough for the load and the store. The run stops before the branch to itself.
        l.maxInstructions = 2;
        m.run(l);
    }
    std::vector<ItmPacket> sent;
};

TEST_F(TraceOnTheCore, PrivilegeDecidesWhatTheStoresReach) {
    store(itm::kBase + itm::TCR, itm::ITMENA, true);
    EXPECT_EQ(m.itm().tcr(), 0U) << "an unprivileged TCR write is ignored";
    EXPECT_EQ(diag.count("itm-register-ignored"), 1U);
    store(itm::kBase + itm::TCR, itm::ITMENA, false);
    store(itm::kBase + itm::TER, 1, false);
    // From here port 0 is for privileged code, so 'u' is dropped below and 'p' gets through.
    store(itm::kBase + itm::TPR, 1, false);
    EXPECT_EQ(m.itm().tcr(), itm::ITMENA);
    store(itm::kBase, 'u', true);
    store(itm::kBase, 'p', false);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].value, static_cast<uint32_t>('p'));
    EXPECT_EQ(sent[0].size, 1U);
    EXPECT_EQ(diag.count("itm-write-dropped"), 1U);
    // Refused stores are dropped with a warning, but they raise no fault on the core.
    EXPECT_TRUE(m.faults().empty()) << "the ITM is open to unprivileged code";
}

}  // namespace
}  // namespace vboard::test
