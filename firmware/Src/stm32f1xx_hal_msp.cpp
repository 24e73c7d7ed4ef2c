// Board hand-over callbacks of the platform: peripheral clocks, debug port and SPI1 pins.
#include <cstring>

#include "main.h"

// Called at the end of HAL_Init.
extern "C" void HAL_MspInit(void) {
    __HAL_RCC_AFIO_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();
    // Serial Wire only: frees PA15, PB3 and PB4 and keeps SWD on PA13/PA14.
    __HAL_AFIO_REMAP_SWJ_NOJTAG();
}

// Called by HAL_SPI_Init while the handle is still in its reset state.
extern "C" void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
    GPIO_InitTypeDef GPIO_InitStruct;
    std::memset(&GPIO_InitStruct, 0, sizeof GPIO_InitStruct);
    if (hspi->Instance != SPI1) return;

    __HAL_RCC_SPI1_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();

    // PA4 NSS (chip select), PA5 SCK, PA7 MOSI.
    GPIO_InitStruct.Pin = GPIO_PIN_4 | GPIO_PIN_5 | GPIO_PIN_7;
    GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);
}
