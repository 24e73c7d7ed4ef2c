/*
 * Drives the flash register model through its access control, key and control registers, and
 * checks what reads back, what the listener hears and which diagnostics appear. CR accepts
 * settings only after KEY1 and then KEY2 have gone to KEYR, and option writes need a second key
 * pair on top of that. The order of the writes is therefore part of what is tested, and reset() is
 * the way out of a failed key sequence.
 */
#include <gtest/gtest.h>

#include <vector>

#include "chip/FlashInterface.h"
#include "PeripheralFixture.h"

namespace vboard::test {
namespace {

using namespace flash;

class FlashInterfaceTest : public PeripheralFixture {
protected:
    FlashInterface fl{diag};
};

TEST_F(FlashInterfaceTest, RegistersResetToTheirDocumentedValues) {
    struct Case {
        uint32_t offset;
        uint32_t value;
    };
    const std::vector<Case> cases = {
        {ACR, 0x30}, {KEYR, 0}, {OPTKEYR, 0}, {SR, 0}, {CR, 0x80}, {AR, 0}, {OBR, 0x03FFFFFC}, {WRPR, 0xFFFFFFFF},
    };
    // Sets a latency of 2 and unlocks the control register first, so that the reset has something
    // to undo.
    write(fl, ACR, 0x02);
    write(fl, KEYR, KEY1);
    write(fl, KEYR, KEY2);
    fl.reset();
    for (const auto& c : cases) EXPECT_EQ(fl.readWord(c.offset), c.value) << "offset 0x" << std::hex << c.offset;
    EXPECT_EQ(fl.latency(), 0U);
    EXPECT_TRUE(fl.locked());
}

TEST_F(FlashInterfaceTest, AcrReadsBackLatencyAndShowsThePrefetchState) {
    struct Case {
        uint32_t written;
        uint32_t read;
    };
    const std::vector<Case> cases = {
        {0x00, 0x00},  // prefetch off: PRFTBS follows
        {0x10, 0x30},  // prefetch on, as after HAL_Init
        {0x12, 0x32},  // and two wait states, as at 72 MHz
        {0x11, 0x31},
        {0x18, 0x38},  // half-cycle access
        {0x20, 0x00},  // PRFTBS itself is read-only
    };
    // A write replaces the earlier setting, so the rows do not depend on their order. For 0x12 the
    // enable bit 0x10 is mirrored as 0x20 and the latency stays 2, which reads as 0x32.
    for (const auto& c : cases) {
        write(fl, ACR, c.written);
        EXPECT_EQ(fl.readWord(ACR), c.read) << "written 0x" << std::hex << c.written;
        EXPECT_EQ(fl.latency(), c.written & LATENCY);
        EXPECT_EQ(fl.prefetchEnabled(), (c.written & PRFTBE) != 0);
    }
    EXPECT_TRUE(diag.all().empty()) << diagnostics();
}

TEST_F(FlashInterfaceTest, LatencyListenerHearsOnlyChanges) {
    std::vector<uint32_t> heard;
    fl.setLatencyListener([&](uint32_t l) { heard.push_back(l); });
    // The latency goes from 0 to 2 and is heard; the next write keeps it at 2 and is silent; the
    // third returns it to 0.
    write(fl, ACR, 0x32);
    write(fl, ACR, 0x12);  // prefetch off, same latency
    write(fl, ACR, 0x10);
    fl.reset();  // back to 0: no change
    EXPECT_EQ(heard, (std::vector<uint32_t>{2, 0}));
    // The half-cycle access is the RCC's to check as well.
    write(fl, ACR, 0x08);
    EXPECT_TRUE(fl.halfCycle());
    fl.reset();
    EXPECT_FALSE(fl.halfCycle());
    // Switching half-cycle access on and off calls the listener too, with the unchanged latency 0,
    // hence the two further zeros.
    EXPECT_EQ(heard, (std::vector<uint32_t>{2, 0, 0, 0}));
}

TEST_F(FlashInterfaceTest, ReservedLatencyIsReported) {
    write(fl, ACR, 0x13);
    // The reserved value is kept as written, not replaced by a valid one.
    EXPECT_EQ(fl.latency(), 3U);
    EXPECT_EQ(diag.count("flash-bad-latency"), 1U);
}

TEST_F(FlashInterfaceTest, KeySequenceUnlocksAndAWrongKeyLocksUntilReset) {
    write(fl, CR, EOPIE);  // locked: ignored
    EXPECT_EQ(fl.readWord(CR), LOCK);
    write(fl, KEYR, KEY1);
    EXPECT_TRUE(fl.locked());
    write(fl, KEYR, KEY2);
    EXPECT_FALSE(fl.locked());
    write(fl, CR, EOPIE);
    EXPECT_EQ(fl.readWord(CR), EOPIE);
    // Writing LOCK closes the register again, and a new key sequence is needed.
    write(fl, CR, LOCK);
    EXPECT_TRUE(fl.locked());

    write(fl, KEYR, KEY2);  // wrong first key
    write(fl, KEYR, KEY1);
    write(fl, KEYR, KEY2);
    // The correct pair after the wrong key no longer helps, and those further writes add no second
    // diagnostic.
    EXPECT_TRUE(fl.locked());
    EXPECT_EQ(diag.count("flash-key"), 1U);
    fl.reset();
    write(fl, KEYR, KEY1);
    write(fl, KEYR, KEY2);
    EXPECT_FALSE(fl.locked());
}

TEST_F(FlashInterfaceTest, OptionKeysEnableOptionWritesOnlyWhenUnlocked) {
    // While CR is locked, the option keys have no effect.
    write(fl, OPTKEYR, KEY1);
    write(fl, OPTKEYR, KEY2);
    EXPECT_FALSE(fl.readWord(CR) & OPTWRE);
    write(fl, KEYR, KEY1);
    write(fl, KEYR, KEY2);
    write(fl, OPTKEYR, KEY1);
    write(fl, OPTKEYR, KEY2);
    EXPECT_TRUE(fl.readWord(CR) & OPTWRE);
    // Writing the bit as 0 takes the permission away; only the option keys give it back.
    write(fl, CR, 0);
    EXPECT_FALSE(fl.readWord(CR) & OPTWRE);
    write(fl, CR, OPTWRE);  // software cannot set it
    EXPECT_FALSE(fl.readWord(CR) & OPTWRE);
}

TEST_F(FlashInterfaceTest, ProgrammingRequestsAreReportedAsUnmodelled) {
    write(fl, KEYR, KEY1);
    write(fl, KEYR, KEY2);
    // Selecting an operation is merely stored. The start bit is what triggers the report, and it
    // does not stay set: CR reads back as PER alone.
    write(fl, CR, PER);
    EXPECT_EQ(diag.count("flash-unmodelled"), 0U);
    write(fl, CR, PER | STRT);
    EXPECT_EQ(diag.count("flash-unmodelled"), 1U);
    EXPECT_EQ(fl.readWord(CR), PER);
}

}  // namespace
}  // namespace vboard::test
