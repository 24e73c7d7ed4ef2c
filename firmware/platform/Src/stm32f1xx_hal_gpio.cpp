// Port pin configuration and output levels.
#include "stm32f1xx_hal.h"

namespace {

// CNF bits of a pin's configuration field (bits 2-3), above the MODE bits (0-1).
constexpr uint32_t CNF_GP_PUSHPULL = 0x0U;
constexpr uint32_t CNF_GP_OPENDRAIN = 0x4U;
constexpr uint32_t CNF_AF_PUSHPULL = 0x8U;
constexpr uint32_t CNF_AF_OPENDRAIN = 0xCU;
constexpr uint32_t CNF_IN_ANALOG = 0x0U;
constexpr uint32_t CNF_IN_FLOATING = 0x4U;
constexpr uint32_t CNF_IN_PULL = 0x8U;

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    for (uint32_t position = 0U; position < 16U; ++position) {
        const uint32_t pin = 1U << position;
        if ((GPIO_Init->Pin & pin) == 0U) {
            continue;
        }
        uint32_t config;
        switch (GPIO_Init->Mode) {
        case GPIO_MODE_OUTPUT_PP:
            config = GPIO_Init->Speed + CNF_GP_PUSHPULL;
            break;
        case GPIO_MODE_OUTPUT_OD:
            config = GPIO_Init->Speed + CNF_GP_OPENDRAIN;
            break;
        case GPIO_MODE_AF_PP:
            config = GPIO_Init->Speed + CNF_AF_PUSHPULL;
            break;
        case GPIO_MODE_AF_OD:
            config = GPIO_Init->Speed + CNF_AF_OPENDRAIN;
            break;
        case GPIO_MODE_ANALOG:
            config = CNF_IN_ANALOG;
            break;
        default:  // input
            if (GPIO_Init->Pull == GPIO_NOPULL) {
                config = CNF_IN_FLOATING;
            } else {
                config = CNF_IN_PULL;
                // An input's output latch picks the pull: set for up, clear for down.
                GPIOx->BSRR = GPIO_Init->Pull == GPIO_PULLUP ? pin : pin << 16U;
            }
            break;
        }
        // Pins 0-7 are configured in CRL, 8-15 in CRH, four bits each.
        volatile uint32_t& reg = position < 8U ? GPIOx->CRL : GPIOx->CRH;
        const uint32_t shift = (position & 0x7U) * 4U;
        reg = (reg & ~(0xFU << shift)) | ((config & 0xFU) << shift);
    }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    // BSRR sets the low half's pins and resets the high half's in one atomic write.
    GPIOx->BSRR = PinState != GPIO_PIN_RESET ? uint32_t{GPIO_Pin} : uint32_t{GPIO_Pin} << 16U;
}

}  // extern "C"
