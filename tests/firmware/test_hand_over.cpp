/*
 * Calls the two MSP hooks directly on registers that the fixture has just cleared. The enable
 * registers are compared whole, so a clock switched on needlessly fails like a missing one.
 */
#include "Fixture.h"

using namespace fake;

using HandOver = AppTest;

TEST_F(HandOver, MspInitEnablesAfioAndPwrAndSelectsSerialWireOnly) {
    // The three-bit field at bit 24 starts as 7 and must end as 2, with 0x105 untouched.
    AFIO->MAPR = 0x07000000U | 0x00000105U;  // other remap bits must survive
    HAL_MspInit();
    EXPECT_EQ(RCC->APB2ENR, RCC_APB2ENR_AFIOEN);
    EXPECT_EQ(RCC->APB1ENR, RCC_APB1ENR_PWREN);
    EXPECT_EQ(AFIO->MAPR, 0x02000105U);
    expectLog({});
}

TEST_F(HandOver, SpiMspInitRoutesSpi1PinsAndClocks) {
    SPI_HandleTypeDef h{};
    h.Instance = SPI1;
    HAL_SPI_MspInit(&h);
    EXPECT_EQ(RCC->APB2ENR, RCC_APB2ENR_SPI1EN | RCC_APB2ENR_IOPAEN);
    // 0x00B0 is pins 4, 5 and 7; pin 6 is left out.
    expectLog({{Event::Kind::GpioInit, 0x00B0, false, GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_HIGH}});
}

TEST_F(HandOver, SpiMspInitIgnoresAnyOtherSpi) {
    SPI_HandleTypeDef h{};
    h.Instance = PLATFORM_PERIPH(SPI_TypeDef, APB1PERIPH_BASE + 0x3800U);
    HAL_SPI_MspInit(&h);
    EXPECT_EQ(RCC->APB2ENR, 0u);
    EXPECT_EQ(RCC->APB1ENR, 0u);
    expectLog({});
}
