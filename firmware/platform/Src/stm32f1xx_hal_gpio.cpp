// Port pin configuration and output levels.
#include "stm32f1xx_hal.h"

namespace {
// CNF value of an alternate-function push-pull output, above the MODE bits of the field.
constexpr uint32_t CNF_ALTERNATE = 0x8U;
}  // namespace

extern "C" {

// Push-pull outputs, general-purpose or alternate-function: the speed is the MODE bits. Only
// the selected pins' fields change, and the output latch is left alone.
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    const uint32_t config =
        GPIO_Init->Speed + ((GPIO_Init->Mode & GPIO_MODE_AF_PP) != 0U ? CNF_ALTERNATE : 0U);
    // Pins 0-7 are configured in CRL, 8-15 in CRH, four bits each.
    volatile uint32_t* reg = &GPIOx->CRL;
    uint32_t shift = 0U;
    for (uint32_t pins = GPIO_Init->Pin; pins != 0U; pins >>= 1U) {
        if ((pins & 1U) != 0U) {
            *reg = (*reg & ~(0xFU << shift)) | (config << shift);
        }
        shift += 4U;
        if (shift == 32U) {
            reg = &GPIOx->CRH;
            shift = 0U;
        }
    }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    // BSRR sets the low half's pins and resets the high half's in one atomic write.
    GPIOx->BSRR = PinState != GPIO_PIN_RESET ? uint32_t{GPIO_Pin} : uint32_t{GPIO_Pin} << 16U;
}

}  // extern "C"
