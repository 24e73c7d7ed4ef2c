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
    const uint32_t tickstart = HAL_GetTick();
    if (hspi->Lock == HAL_LOCKED) {
        return HAL_BUSY;
    }
    hspi->Lock = HAL_LOCKED;

    HAL_StatusTypeDef status = HAL_OK;
    if (hspi->State != HAL_SPI_STATE_READY) {
        status = HAL_BUSY;
    } else if (pData == nullptr || Size == 0U) {
        status = HAL_ERROR;
    } else {
        hspi->State = HAL_SPI_STATE_BUSY_TX;
        hspi->ErrorCode = HAL_SPI_ERROR_NONE;
        SPI_TypeDef* const spi = hspi->Instance;
        if ((spi->CR1 & SPI_CR1_SPE) == 0U) {
            spi->CR1 |= SPI_CR1_SPE;
        }

        // Every wait counts from the start of the call, so the whole call is bounded.
        const auto expired = [&] {
            return Timeout != HAL_MAX_DELAY && (HAL_GetTick() - tickstart) >= Timeout;
        };
        const bool wide = (spi->CR1 & SPI_CR1_DFF) != 0U;
        const uint8_t* p = pData;
        uint32_t left = Size;
        bool timedOut = false;
        while (left != 0U && !timedOut) {
            if ((spi->SR & SPI_SR_TXE) != 0U) {
                if (wide) {
                    spi->DR = uint32_t{p[0]} | (uint32_t{p[1]} << 8U);
                    p += 2;
                } else {
                    spi->DR = *p++;
                }
                --left;
            } else {
                timedOut = expired();
            }
        }
        // Returns only once the last frame has left the shift register.
        while (!timedOut && (spi->SR & SPI_SR_TXE) == 0U) {
            timedOut = expired();
        }
        while (!timedOut && (spi->SR & SPI_SR_BSY) != 0U) {
            timedOut = expired();
        }
        // Two-line mode shifts data in as well: drop it, and the overrun it raised (DR then SR).
        (void)spi->DR;
        (void)spi->SR;

        if (timedOut) {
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
