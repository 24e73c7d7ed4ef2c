// The tap in front of SPI1 that gives each frame on the wire the sender of the DR write
// that made it: frames started at once, frames that waited in the buffer, a waiting
// frame overwritten, a frame started by enabling the block, and 16-bit frames.
#include <gtest/gtest.h>

#include <vector>

#include "PeripheralFixture.h"
#include "chip/Spi.h"
#include "record/SenderTap.h"

namespace vboard::test {
namespace {

using namespace spi;

class SenderTapTest : public PeripheralFixture {
protected:
    SenderTapTest() {
        clock.setHclkHz(72000000);
        // Senders are numbered by the DR write that captured them: 1, 2, 3, ...
        spi.setByteListener([this](uint8_t v, Cycles, Cycles, uint32_t, bool, bool) {
            wire.push_back({v, tap.completed()});
        });
    }
    void configure(uint32_t cr1 = MSTR | SSI | SSM) { write(tap, CR1, cr1); }
    void enable() { setBits(tap, CR1, SPE); }
    void send(uint32_t value) { write(tap, DR, value); }

    struct Byte {
        uint8_t value;
        uint32_t sender;
        bool operator==(const Byte&) const = default;
    };
    uint32_t pclk = 72000000;
    Spi spi{"SPI1", kSpi1, clock, diag, [this] { return pclk; }, [] { return true; }};
    uint32_t captured = 0;
    SenderTap tap{spi, [this] { return ++captured; }};
    std::vector<Byte> wire;
};

TEST_F(SenderTapTest, FramesNameTheWriteThatMadeThem) {
    configure();
    enable();
    send(0xA1);  // starts at once
    advance(1);
    send(0xA2);  // waits in the buffer ...
    advance(1);
    send(0xA3);  // ... and is overwritten: 0xA2 never goes out
    advance(40);
    send(0xA4);
    advance(20);
    EXPECT_EQ(wire, (std::vector<Byte>{{0xA1, 1}, {0xA3, 3}, {0xA4, 4}}));
}

TEST_F(SenderTapTest, AFrameWaitingForTheBlockKeepsItsSender) {
    configure();
    send(0xB1);  // SPE clear: the frame waits
    advance(40);
    EXPECT_TRUE(wire.empty());
    enable();  // a CR1 write starts it
    advance(20);
    send(0xB2);
    advance(20);
    EXPECT_EQ(wire, (std::vector<Byte>{{0xB1, 1}, {0xB2, 2}}));
}

TEST_F(SenderTapTest, BothBytesOfA16BitFrameNameItsSender) {
    configure(MSTR | SSI | SSM | DFF);
    enable();
    send(0x1234);
    advance(1);
    send(0x5678);
    advance(80);
    EXPECT_EQ(wire, (std::vector<Byte>{{0x12, 1}, {0x34, 1}, {0x56, 2}, {0x78, 2}}));
}

TEST_F(SenderTapTest, AResetForgetsFramesUnderWay) {
    configure();
    enable();
    send(0xC1);
    advance(2);
    tap.reset();  // the frame in the shift register is gone with the block's state
    configure();
    enable();
    send(0xC2);
    advance(20);
    EXPECT_EQ(wire, (std::vector<Byte>{{0xC2, 2}}));
    EXPECT_EQ(tap.readWord(CR1), spi.readWord(CR1)) << "reads go to the block";
}

}  // namespace
}  // namespace vboard::test
