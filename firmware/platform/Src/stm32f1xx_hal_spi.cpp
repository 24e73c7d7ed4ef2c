// SPI set-up and blocking, polled transmission.
#include "stm32f1xx_hal.h"

extern "C" {

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
    if (hspi == nullptr) {
        return HAL_ERROR;
    }
    if (hspi->State == HAL_SPI_STATE_RESET) {
        // First use of the handle: the board routes the pins and clocks the peripheral.
        hspi->Lock = HAL_UNLOCKED;
        HAL_SPI_MspInit(hspi);
    }

    SPI_TypeDef* const spi = hspi->Instance;
    const SPI_InitTypeDef& init = hspi->Init;
    // The configuration bits only change while the peripheral is disabled.
    spi->CR1 &= ~SPI_CR1_SPE;
    // SPE stays clear: the first transmission enables the peripheral. The NSS setting
    // carries SSM in CR1's position and SSOE in the upper half, which CR1 does not have.
    // Two-line mode, 8-bit frames and no CRC are CR1's zero bits.
    spi->CR1 = (init.Mode | init.CLKPolarity | init.CLKPhase | init.NSS | init.BaudRatePrescaler | init.FirstBit) &
               0xFFFFU;
    // The F1 has no TI frame format, so SSOE is all that CR2 takes.
    spi->CR2 = init.NSS >> 16U;
    spi->CRCPR = init.CRCPolynomial;

    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

// pData points at Size bytes; Size 0 only waits for the bus to fall idle.
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, const uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout) {
    // The time-out counts from the start of the call, so the whole call is bounded; the
    // maximum can never be exceeded and waits for ever.
    const uint32_t tickstart = HAL_GetTick();
    if (hspi->Lock == HAL_LOCKED || hspi->State != HAL_SPI_STATE_READY) {
        return HAL_BUSY;
    }
    hspi->Lock = HAL_LOCKED;
    hspi->State = HAL_SPI_STATE_BUSY_TX;
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;

    SPI_TypeDef* const spi = hspi->Instance;
    spi->CR1 |= SPI_CR1_SPE;

    // 8-bit frames, each once TXE is set; then TXE set with BSY clear: the call returns
    // only once the last frame has left the shift register.
    const uint8_t* const end = pData + Size;
    HAL_StatusTypeDef status = HAL_OK;
    for (;;) {
        const uint32_t sr = spi->SR;
        if (pData != end) {
            if ((sr & SPI_SR_TXE) != 0U) {
                spi->DR = *pData++;
                continue;
            }
        } else if ((sr & (SPI_SR_TXE | SPI_SR_BSY)) == SPI_SR_TXE) {
            break;
        }
        if ((HAL_GetTick() - tickstart) > Timeout) {
            hspi->ErrorCode = HAL_SPI_ERROR_FLAG;
            status = HAL_ERROR;
            break;
        }
    }

    // Two-line mode shifts data in as well: drop it, and the overrun it raised (DR then SR).
    (void)spi->DR;
    (void)spi->SR;

    hspi->State = HAL_SPI_STATE_READY;
    hspi->Lock = HAL_UNLOCKED;
    return status;
}

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) { (void)hspi; }

}  // extern "C"
