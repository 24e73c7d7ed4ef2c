// SPI set-up and blocking, polled transmission.
#include "stm32f1xx_hal.h"

namespace {

// Waits until the masked SR bits read `want`; gives up once more than `timeout` ticks have
// passed since `tickstart`. The maximum time-out waits for ever.
bool waitFlag(const SPI_TypeDef& spi, uint32_t mask, uint32_t want, uint32_t tickstart, uint32_t timeout) {
    while ((spi.SR & mask) != want) {
        if (timeout != HAL_MAX_DELAY && (HAL_GetTick() - tickstart) > timeout) {
            return false;
        }
    }
    return true;
}

}  // namespace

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
    hspi->State = HAL_SPI_STATE_BUSY;

    SPI_TypeDef* const spi = hspi->Instance;
    const SPI_InitTypeDef& init = hspi->Init;
    spi->CR1 &= ~SPI_CR1_SPE;
    // SPE stays clear: the first transmission enables the peripheral.
    spi->CR1 = init.Mode | init.Direction | init.DataSize | init.CLKPolarity | init.CLKPhase |
               (init.NSS & SPI_CR1_SSM) | init.BaudRatePrescaler | init.FirstBit | init.CRCCalculation;
    // The NSS setting carries SSOE in its upper half.
    spi->CR2 = ((init.NSS >> 16U) & SPI_CR2_SSOE) | init.TIMode;
    spi->CRCPR = init.CRCPolynomial;
    spi->I2SCFGR &= ~SPI_I2SCFGR_I2SMOD;

    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, const uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout) {
    // Every wait counts from the start of the call, so the whole call is bounded.
    const uint32_t tickstart = HAL_GetTick();
    if (hspi->Lock == HAL_LOCKED) {
        return HAL_BUSY;
    }
    hspi->Lock = HAL_LOCKED;

    if (hspi->State != HAL_SPI_STATE_READY) {
        hspi->Lock = HAL_UNLOCKED;
        return HAL_BUSY;
    }

    HAL_StatusTypeDef status = HAL_OK;
    if (pData == nullptr || Size == 0U) {
        status = HAL_ERROR;
    } else {
        hspi->State = HAL_SPI_STATE_BUSY_TX;
        hspi->ErrorCode = HAL_SPI_ERROR_NONE;
        SPI_TypeDef* const spi = hspi->Instance;
        if ((spi->CR1 & SPI_CR1_SPE) == 0U) {
            spi->CR1 |= SPI_CR1_SPE;
        }

        // 8-bit frames. TXE before each byte and once after the last, then BSY clear:
        // the call returns only once the last frame has left the shift register.
        const uint8_t* const end = pData + Size;
        bool ok;
        while ((ok = waitFlag(*spi, SPI_SR_TXE, SPI_SR_TXE, tickstart, Timeout)) && pData != end) {
            spi->DR = *pData++;
        }
        ok = ok && waitFlag(*spi, SPI_SR_BSY, 0U, tickstart, Timeout);

        // Two-line mode shifts data in as well: drop it, and the overrun it raised (DR then SR).
        (void)spi->DR;
        (void)spi->SR;

        if (!ok) {
            hspi->ErrorCode = HAL_SPI_ERROR_FLAG;
            status = HAL_ERROR;
        }
    }

    hspi->State = HAL_SPI_STATE_READY;
    hspi->Lock = HAL_UNLOCKED;
    return status;
}

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) { (void)hspi; }

}  // extern "C"
