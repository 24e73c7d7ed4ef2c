// Port pin configuration and output levels.
#include "stm32f1xx_hal.h"

namespace {

// CNF bits of a pin's configuration field (bits 2-3), above the MODE bits (0-1).
constexpr uint32_t CNF_OPENDRAIN = 0x4U;
constexpr uint32_t CNF_ALTERNATE = 0x8U;
constexpr uint32_t CNF_IN_FLOATING = 0x4U;
constexpr uint32_t CNF_IN_PULL = 0x8U;
constexpr uint32_t CONFIG_ANALOG = 0x0U;

// Mode bits: 0x01 general-purpose output, 0x02 alternate function, 0x10 open drain.
constexpr uint32_t MODE_OUTPUT = 0x01U;
constexpr uint32_t MODE_AF = 0x02U;
constexpr uint32_t MODE_OD = 0x10U;

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    const uint32_t mode = GPIO_Init->Mode;
    uint32_t config;
    if (mode == GPIO_MODE_ANALOG) {
        config = CONFIG_ANALOG;
    } else if ((mode & (MODE_OUTPUT | MODE_AF)) != 0U) {
        // Outputs: the speed is the MODE bits; the output latch is left alone.
        config = GPIO_Init->Speed + ((mode & MODE_AF) != 0U ? CNF_ALTERNATE : 0U) +
                 ((mode & MODE_OD) != 0U ? CNF_OPENDRAIN : 0U);
    } else if (GPIO_Init->Pull == GPIO_NOPULL) {
        config = CNF_IN_FLOATING;
    } else {
        config = CNF_IN_PULL;
        // An input's output latch picks the pull: set for up, clear for down.
        GPIOx->BSRR = GPIO_Init->Pull == GPIO_PULLUP ? GPIO_Init->Pin : GPIO_Init->Pin << 16U;
    }

    for (uint32_t position = 0U; position < 16U; ++position) {
        if ((GPIO_Init->Pin & (1U << position)) == 0U) {
            continue;
        }
        // Pins 0-7 are configured in CRL, 8-15 in CRH, four bits each.
        volatile uint32_t& reg = position < 8U ? GPIOx->CRL : GPIOx->CRH;
        const uint32_t shift = (position & 0x7U) * 4U;
        reg = (reg & ~(0xFU << shift)) | (config << shift);
    }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    // BSRR sets the low half's pins and resets the high half's in one atomic write.
    GPIOx->BSRR = PinState != GPIO_PIN_RESET ? uint32_t{GPIO_Pin} : uint32_t{GPIO_Pin} << 16U;
}

}  // extern "C"
