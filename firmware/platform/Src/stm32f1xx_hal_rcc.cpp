// Oscillators, PLL and the system clock switch.
#include "stm32f1xx_hal.h"

namespace {

// Waits until the masked RCC_CR bits are all set (or all clear); gives up once more
// than `timeout` ticks have passed.
bool waitCr(uint32_t mask, bool set, uint32_t timeout) {
    const uint32_t tickstart = HAL_GetTick();
    while (((RCC->CR & mask) == mask) != set) {
        if ((HAL_GetTick() - tickstart) > timeout) {
            return false;
        }
    }
    return true;
}

uint32_t sysclkSource() { return (RCC->CFGR & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos; }

bool latencyTo(uint32_t latency) {
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | latency;
    // The field ignores values the flash does not support: check what stuck.
    return (FLASH->ACR & FLASH_ACR_LATENCY) == latency;
}

}  // namespace

extern "C" {

// Only the HSE and the PLL are configured here; the HSI keeps running as reset left it.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    const bool pllIsSysclk = sysclkSource() == RCC_CFGR_SW_PLL;

    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
        const bool hseInUse =
            sysclkSource() == RCC_CFGR_SW_HSE || (pllIsSysclk && (RCC->CFGR & RCC_CFGR_PLLSRC) != 0U);
        if (hseInUse) {
            // The HSE clocks the core: it cannot be turned off or rebuilt under it.
            if (osc.HSEState == RCC_HSE_OFF) {
                return HAL_ERROR;
            }
        } else if (osc.HSEState == RCC_HSE_OFF) {
            RCC->CR &= ~RCC_CR_HSEON;
            RCC->CR &= ~RCC_CR_HSEBYP;
            if (!waitCr(RCC_CR_HSERDY, false, HSE_TIMEOUT_VALUE)) {
                return HAL_TIMEOUT;
            }
        } else {
            // HSEBYP is only writable while the HSE is off, so it goes first.
            if ((osc.HSEState & RCC_CR_HSEBYP) != 0U) {
                RCC->CR |= RCC_CR_HSEBYP;
            }
            RCC->CR |= RCC_CR_HSEON;
            if (!waitCr(RCC_CR_HSERDY, true, HSE_TIMEOUT_VALUE)) {
                return HAL_TIMEOUT;
            }
        }
    }

    if (osc.PLL.PLLState != RCC_PLL_NONE) {
        if (pllIsSysclk) {
            return HAL_ERROR;
        }
        // The PLL only takes a new configuration while it is stopped.
        RCC->CR &= ~RCC_CR_PLLON;
        if (!waitCr(RCC_CR_PLLRDY, false, PLL_TIMEOUT_VALUE)) {
            return HAL_TIMEOUT;
        }
        if (osc.PLL.PLLState == RCC_PLL_ON) {
            const uint32_t prediv = osc.PLL.PLLSource == RCC_PLLSOURCE_HSE ? osc.HSEPredivValue : 0U;
            RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL)) |
                        (osc.PLL.PLLSource & RCC_CFGR_PLLSRC) | (prediv & RCC_CFGR_PLLXTPRE) |
                        (osc.PLL.PLLMUL & RCC_CFGR_PLLMULL);
            RCC->CR |= RCC_CR_PLLON;
            if (!waitCr(RCC_CR_PLLRDY, true, PLL_TIMEOUT_VALUE)) {
                return HAL_TIMEOUT;
            }
        }
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;

    // Flash must be slow enough for the faster clock before the clock gets faster.
    if (FLatency > (FLASH->ACR & FLASH_ACR_LATENCY) && !latencyTo(FLatency)) {
        return HAL_ERROR;
    }

    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
        // A smaller AHB divider must never push the APB buses past their limits, not even
        // for the moment until their own dividers are written.
        if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
            RCC->CFGR |= RCC_CFGR_PPRE1_DIV16;
        }
        if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
            RCC->CFGR |= RCC_CFGR_PPRE2_DIV16;
        }
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | (clk.AHBCLKDivider & RCC_CFGR_HPRE);
    }

    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        const uint32_t source = clk.SYSCLKSource & RCC_CFGR_SW;
        const uint32_t ready = source == RCC_SYSCLKSOURCE_PLLCLK ? RCC_CR_PLLRDY
                               : source == RCC_SYSCLKSOURCE_HSE  ? RCC_CR_HSERDY
                                                                 : RCC_CR_HSIRDY;
        if ((RCC->CR & ready) == 0U) {
            return HAL_ERROR;
        }
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | source;
        const uint32_t tickstart = HAL_GetTick();
        while (sysclkSource() != source) {
            if ((HAL_GetTick() - tickstart) > CLOCKSWITCH_TIMEOUT_VALUE) {
                return HAL_TIMEOUT;
            }
        }
    }

    // And only slower flash once the clock has come down.
    if (FLatency < (FLASH->ACR & FLASH_ACR_LATENCY) && !latencyTo(FLatency)) {
        return HAL_ERROR;
    }

    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | (clk.APB1CLKDivider & RCC_CFGR_PPRE1);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
        // The APB2 divider is given in the APB1 field's position.
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | ((clk.APB2CLKDivider << 3U) & RCC_CFGR_PPRE2);
    }

    SystemCoreClock = HAL_RCC_GetSysClockFreq() >> AHBPrescTable[(RCC->CFGR & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
    // The tick period is derived from the core clock, so it is rebuilt for the new one.
    (void)HAL_InitTick(uwTickPrio);
    return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    const uint32_t cfgr = RCC->CFGR;
    switch ((cfgr & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) {
    case RCC_CFGR_SW_HSE:
        return HSE_VALUE;
    case RCC_CFGR_SW_PLL: {
        // Multiplier field 0..14 is x2..x16; 15 is x16 as well.
        uint32_t mul = ((cfgr & RCC_CFGR_PLLMULL) >> RCC_CFGR_PLLMULL_Pos) + 2U;
        if (mul > 16U) {
            mul = 16U;
        }
        if ((cfgr & RCC_CFGR_PLLSRC) == 0U) {
            return (HSI_VALUE / 2U) * mul;
        }
        return (cfgr & RCC_CFGR_PLLXTPRE) != 0U ? (HSE_VALUE / 2U) * mul : HSE_VALUE * mul;
    }
    default:
        return HSI_VALUE;
    }
}

}  // extern "C"
