/*
 * Exercises the GPIO port model: pin configuration, output bits, input levels, the lock sequence
 * and the clock enable. Tests write registers and compare the decoded pin state, while a listener
 * set by the fixture records pin changes with the clock time at which they happened. What a pin
 * reads depends on several things together: its configuration field, its output bit, the level
 * applied from outside and the level of the alternate function. Many tests are tables whose rows
 * first put the port into a known state, since the port object lives through the whole table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "chip/Gpio.h"
#include "chip/Rcc.h"
#include "PeripheralFixture.h"

namespace vboard::test {
namespace {

using namespace gpio;

// The configuration word with `field` in the 4-bit slots of the pins in `pins` (0..7).
uint32_t fields(uint32_t base, uint32_t pins, uint32_t field) {
    // With base 0x44444444, pins 0x48 and field 0x2, slots 3 and 6 are replaced and the result is
    // 0x42442444. For CRH, slot i stands for pin i + 8. The field is not masked, so it must fit in
    // four bits.
    for (int i = 0; i < 8; ++i)
        if (pins & (1U << i)) base = (base & ~(0xFU << (4 * i))) | (field << (4 * i));
    return base;
}

class GpioTest : public PeripheralFixture {
protected:
    GpioTest() {
        // The listener uses `changes`, which is declared after the port; that works because the
        // constructor body runs once all members exist.
        port.setListener([this](int pin, Cycles when) { changes.emplace_back(pin, when); });
    }
    bool clockOn = true;
    Gpio port{"GPIOA", kPortA, clock, diag, [this] { return clockOn; }};
    std::vector<std::pair<int, Cycles>> changes;
};

TEST_F(GpioTest, PortResetsToFloatingInputs) {
    write(port, CRL, 0x22222222);
    write(port, ODR, 0xFFFF);
    port.reset();
    // A field of 4 is a floating input, so eight of them make 0x44444444.
    EXPECT_EQ(port.readWord(CRL), 0x44444444U);
    EXPECT_EQ(port.readWord(CRH), 0x44444444U);
    EXPECT_EQ(port.readWord(ODR), 0U);
    EXPECT_EQ(port.readWord(IDR), 0U);
    EXPECT_EQ(port.readWord(LCKR), 0U);
    for (int pin = 0; pin < Gpio::kPins; ++pin) EXPECT_FALSE(port.isOutput(pin)) << pin;
}

TEST_F(GpioTest, BsrrAndBrrSetAndResetOnlyTheirPins) {
    struct Case {
        const char* name;
        uint32_t offset;
        uint32_t value;
        uint32_t mask;
        uint32_t odrAfter;  // from ODR 0x00F0
    };
    // In the row where set wins, 0x00C80048 asks to reset bits 3, 6 and 7 and to set bits 3 and 6.
    // From 0x00F0 the reset leaves 0x0030, and the set then gives 0x0078. Applying the two halves
    // the other way round would give 0x0030.
    const std::vector<Case> cases = {
        {"BSRR sets", BSRR, 0x0009, kWord, 0x00F9},
        {"BSRR resets", BSRR, 0x00300000, kWord, 0x00C0},
        {"BSRR set wins over reset", BSRR, 0x00C80048, kWord, 0x0078},
        {"BSRR upper half byte store", BSRR, 0x00400000, 0x00FF0000, 0x00B0},
        {"BSRR lanes not written do nothing", BSRR, 0x00F00001, 0x000000FF, 0x00F1},
        {"BRR resets", BRR, 0x0090, kWord, 0x0060},
        {"BRR ignores the upper half", BRR, 0xFFFF0000, kWord, 0x00F0},
        {"ODR keeps 16 bits", ODR, 0xFFFF1234, kWord, 0x1234},
    };
    for (const auto& c : cases) {
        write(port, ODR, 0x00F0);
        write(port, c.offset, c.value, c.mask);
        EXPECT_EQ(port.readWord(ODR), c.odrAfter) << c.name;
    }
    // Both registers only trigger actions and hold no value, so they read as 0.
    EXPECT_EQ(port.readWord(BSRR), 0U);
    EXPECT_EQ(port.readWord(BRR), 0U);
}

TEST_F(GpioTest, ConfigurationFieldsDecodeInBothRegisters) {
    struct Case {
        uint32_t field;
        bool output, alternate, openDrain;
    };
    // The low two bits make the pin an output when they are not 0. Only then does bit 2 mean
    // open-drain and bit 3 alternate function, which is why the inputs 0x4 and 0x8 report neither.
    const std::vector<Case> cases = {
        {0x0, false, false, false},  // analog input
        {0x4, false, false, false},  // floating input
        {0x8, false, false, false},  // input with pull
        {0x1, true, false, false},   // push-pull output, 10 MHz
        {0x2, true, false, false},   // push-pull output, 2 MHz (RST, A0)
        {0x3, true, false, false},
        {0x6, true, false, true},    // open-drain output
        {0xB, true, true, false},    // alternate push-pull, 50 MHz (NSS, SCK, MOSI)
        {0xF, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "field 0x" << std::hex << c.field);
        write(port, CRL, fields(0x44444444, 1U << 3, c.field));
        write(port, CRH, fields(0x44444444, 1U << 6, c.field));  // pin 14
        for (int pin : {3, 14}) {
            EXPECT_EQ(port.modeField(pin), c.field) << pin;
            EXPECT_EQ(port.isOutput(pin), c.output) << pin;
            EXPECT_EQ(port.isAlternate(pin), c.alternate) << pin;
            EXPECT_EQ(port.isOpenDrain(pin), c.openDrain) << pin;
        }
        // The neighbours of pins 3 and 14 must keep their input setting.
        EXPECT_FALSE(port.isOutput(2));
        EXPECT_FALSE(port.isOutput(15));
    }
}

TEST_F(GpioTest, ListenerHearsEachChangedPinAtItsTime) {
    // The firmware's line and pin set-up.
    advanceTo(100);
    write(port, BSRR, 0x00480000);  // PA3, PA6 low: already low, nothing changes
    EXPECT_TRUE(changes.empty());
    advanceTo(200);
    // PA3 and PA6 become outputs. Their output bits stay low, yet the change of configuration
    // alone is reported, in pin order.
    write(port, CRL, fields(port.readWord(CRL), 0x48, 0x2));
    advanceTo(300);
    // The mask 0xB0 selects pins 4, 5 and 7.
    write(port, CRL, fields(port.readWord(CRL), 0xB0, 0xB));
    advanceTo(400);
    write(port, BSRR, 0x0008);  // release reset
    write(port, BSRR, 0x0008);  // again: no change
    const std::vector<std::pair<int, Cycles>> expected = {{3, 200}, {6, 200}, {4, 300}, {5, 300}, {7, 300}, {3, 400}};
    EXPECT_EQ(changes, expected);
    EXPECT_TRUE(port.odrBit(3));
    EXPECT_FALSE(port.odrBit(6));
    // From pin 7 down to pin 3 the fields are B, 2, B, B and 2. The mask leaves out pins 0 to 2,
    // which were not configured here.
    EXPECT_EQ(port.readWord(CRL) & 0xFFFFF000U, 0xB2BB2000U);
}

TEST_F(GpioTest, IdrShowsOutputsAndInputLevels) {
    struct Case {
        const char* name;
        uint32_t field;
        bool odr;
        std::optional<bool> outside;
        bool alternate;
        bool idr;
    };
    // An empty outside level means that nothing drives the pin. For an input with pull, the output
    // bit picks the direction of the pull, and a driven level beats it; a push-pull output ignores
    // the outside level.
    const std::vector<Case> cases = {
        {"push-pull high", 0x2, true, false, false, true},
        {"push-pull low", 0x2, false, true, false, false},
        {"open-drain released reads outside", 0x6, true, false, false, false},
        {"open-drain low", 0x6, false, true, false, false},
        {"alternate follows the peripheral", 0xB, false, std::nullopt, true, true},
        {"floating input driven high", 0x4, false, true, false, true},
        {"floating input undriven", 0x4, true, std::nullopt, false, false},
        {"pulled up", 0x8, true, std::nullopt, false, true},
        {"pulled down", 0x8, false, std::nullopt, false, false},
        {"pull overridden from outside", 0x8, true, false, false, false},
        {"analog reads 0", 0x0, false, true, false, false},
    };
    for (const auto& c : cases) {
        // Levels set from outside persist, so all four settings are renewed for a row. Only pin 9
        // can be high, which lets the whole IDR word be compared.
        write(port, CRH, fields(0x44444444, 1U << 1, c.field));  // pin 9
        write(port, ODR, c.odr ? 1U << 9 : 0);
        port.setInputLevel(9, c.outside);
        port.setAlternateLevel(9, c.alternate);
        EXPECT_EQ(port.idrBit(9), c.idr) << c.name;
        EXPECT_EQ(port.readWord(IDR), c.idr ? 1U << 9 : 0U) << c.name;
    }
}

TEST_F(GpioTest, LockSequenceFreezesTheSelectedPins) {
    write(port, CRL, 0x44442444);  // PA3 output
    const uint32_t key = LCKK | (1U << 3);
    // The lock takes three writes, with the key bit set, clear and set again and the pin selection
    // unchanged, followed by a read.
    write(port, LCKR, key);
    write(port, LCKR, 1U << 3);
    write(port, LCKR, key);
    EXPECT_EQ(port.readWord(LCKR), 1U << 3);  // the read that completes the sequence shows 0
    EXPECT_EQ(port.readWord(LCKR), key);
    EXPECT_TRUE(port.locked(3));
    write(port, CRL, 0x44BB4B44);  // PA3 stays, PA2 and PA4, PA5 change
    EXPECT_EQ(port.readWord(CRL), 0x44BB2B44U);
    // The write tried to turn PA3 back into an input, and that is what gets reported; the other
    // pins changed without complaint.
    EXPECT_EQ(diag.count("gpio-locked"), 1U);
    write(port, LCKR, 0);  // no way back until reset
    EXPECT_EQ(port.readWord(LCKR), key);
    port.reset();
    EXPECT_FALSE(port.locked(3));
}

TEST_F(GpioTest, BrokenLockSequenceLocksNothing) {
    write(port, LCKR, LCKK | 0x8);
    write(port, LCKR, 0x8);
    write(port, LCKR, LCKK | 0x10);  // other pins on the last step
    // This read stands for the last step of the sequence. Without it, the check below would pass
    // even if the mismatched pins had been accepted.
    port.readWord(LCKR);
    EXPECT_FALSE(port.readWord(LCKR) & LCKK);
    write(port, CRL, 0x22222222);
    EXPECT_EQ(port.readWord(CRL), 0x22222222U);
}

TEST_F(GpioTest, ReservedInputModeIsReported) {
    // 0xC has both upper bits set while the low two bits say input, a combination without a
    // defined meaning.
    write(port, CRL, fields(0x44444444, 1U << 0, 0xC));
    EXPECT_EQ(diag.count("gpio-reserved-mode"), 1U);
}

TEST_F(GpioTest, EachPortIsClockedByItsOwnEnableBit) {
    Rcc rcc{clock, diag};
    struct Port {
        const char* name;
        uint32_t base;
        uint32_t enable;
    };
    const std::vector<Port> ports = {
        {"GPIOA", kPortA, rcc::IOPAEN},
        {"GPIOB", kPortB, rcc::IOPBEN},
        {"GPIOC", kPortC, rcc::IOPCEN},
        {"GPIOD", kPortD, rcc::IOPDEN},
    };
    for (const auto& p : ports) {
        // The enable bit is copied into the callback while the RCC is held by reference, so
        // clocked() follows later register writes.
        Gpio g{p.name, p.base, clock, diag, [&rcc, bit = p.enable] { return rcc.apb2Enabled(bit); }};
        write(rcc, rcc::APB2ENR, 0);
        EXPECT_FALSE(g.clocked()) << p.name;
        // Enable bits of other peripherals must not clock the port.
        write(rcc, rcc::APB2ENR, rcc::AFIOEN | rcc::SPI1EN);
        EXPECT_FALSE(g.clocked()) << p.name;
        write(rcc, rcc::APB2ENR, p.enable);
        EXPECT_TRUE(g.clocked()) << p.name;
    }
}

}  // namespace
}  // namespace vboard::test
