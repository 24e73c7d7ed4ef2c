/*
 * Pins down the order of A0 writes, delays and bytes in the lowest layer of display output. The
 * log is compared exactly, so an extra or missing delay fails as surely as a wrong byte.
 */
#include "Fixture.h"

using namespace fake;

using DisplayLink = AppTest;

TEST_F(DisplayLink, LcdDcDrivesA0HighForAnyNonZeroArgument) {
    // 2 and 0x80 have bit 0 clear, so a function that tested only that bit would fail here.
    for (const uint8_t arg : {0, 1, 2, 0x80, 0xFF}) {
        lcd_dc(arg);
        const bool high = arg != 0;
        expectLog({pin(A0, high), delay(1)});
        EXPECT_EQ(hal().a0, high) << "lcd_dc(" << int(arg) << ")";
    }
}

TEST_F(DisplayLink, FramedBytesSetA0ThenWaitBeforeAndAfterTheByte) {
    sendCmd(0xAF);
    expectLog(framed(0xAF, false));
    sendData(0x7C);
    expectLog(framed(0x7C, true));
}

TEST_F(DisplayLink, BareByteKeepsTheA0LevelOfTheFramedByteBefore) {
    sendCmd(0x10);
    doSPI(0x05);
    expectLog({pin(A0, false), delay(1), byte(0x10, false), delay(1), byte(0x05, false), delay(1)});
    sendData(0x42);
    doSPI(0x43);
    expectLog({pin(A0, true), delay(1), byte(0x42, true), delay(1), byte(0x43, true), delay(1)});
}

TEST_F(DisplayLink, ResetPulseReleasesWithoutATrailingDelay) {
    lcd_reset();
    expectLog({pin(RST, false), delay(1), pin(RST, true)});
    EXPECT_TRUE(hal().rst);
}

TEST_F(DisplayLink, StagingBufferHoldsTheLastByteHandedToTheBus) {
    // The captureless lambda converts to the same function pointer type that the two functions
    // beside it have.
    const std::vector<std::pair<void (*)(unsigned char), uint8_t>> calls = {
        {[](unsigned char b) { doSPI(b); }, 0x11}, {sendCmd, 0x22}, {sendData, 0x33}};
    for (const auto& [send, value] : calls) {
        send(value);
        EXPECT_EQ(aTxBuffer[0], value);
    }
}
