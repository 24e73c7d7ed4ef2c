// Oscillators, PLL and the system clock switch.
#include "stm32f1xx_hal.h"

namespace {

// Waits until the masked bits of `reg` read `want`; gives up once more than `timeout`
// ticks have passed.
bool waitFor(const volatile uint32_t& reg, uint32_t mask, uint32_t want, uint32_t timeout) {
    const uint32_t tickstart = HAL_GetTick();
    while ((reg & mask) != want) {
        if ((HAL_GetTick() - tickstart) > timeout) {
            return false;
        }
    }
    return true;
}

// Moves the flash latency to `latency` if that is a step in the asked direction, and
// reports whether the flash took it (the field ignores values it does not support).
__attribute__((noinline)) bool latencyStep(uint32_t latency, bool raise) {
    const uint32_t now = FLASH->ACR & FLASH_ACR_LATENCY;
    if (raise ? latency <= now : latency >= now) {
        return true;
    }
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | latency;
    return (FLASH->ACR & FLASH_ACR_LATENCY) == latency;
}

// RCC_CR ready flag of each SW value; SW = 3 is not a source, and bit 31 never reads set.
constexpr uint8_t SOURCE_READY_BIT[4] = {1U, 17U, 25U, 31U};

}  // namespace

extern "C" {

// Only the HSE and the PLL are configured here; the HSI keeps running as reset left it.
// The hardware refuses to stop an oscillator that clocks the core; asking for it ends in
// a time-out.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;

    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
        // HSEBYP is only writable while the HSE is off: off before it, on after it.
        if (osc.HSEState == RCC_HSE_OFF) {
            RCC->CR &= ~RCC_CR_HSEON;
            RCC->CR &= ~RCC_CR_HSEBYP;
        } else {
            RCC->CR |= osc.HSEState & RCC_CR_HSEBYP;
            RCC->CR |= RCC_CR_HSEON;
        }
        const uint32_t ready = osc.HSEState == RCC_HSE_OFF ? 0U : RCC_CR_HSERDY;
        if (!waitFor(RCC->CR, RCC_CR_HSERDY, ready, HSE_TIMEOUT_VALUE)) {
            return HAL_TIMEOUT;
        }
    }

    if (osc.PLL.PLLState != RCC_PLL_NONE) {
        // The PLL only takes a new configuration while it is stopped.
        RCC->CR &= ~RCC_CR_PLLON;
        if (!waitFor(RCC->CR, RCC_CR_PLLRDY, 0U, PLL_TIMEOUT_VALUE)) {
            return HAL_TIMEOUT;
        }
        if (osc.PLL.PLLState == RCC_PLL_ON) {
            RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL)) |
                        osc.PLL.PLLSource | osc.HSEPredivValue | osc.PLL.PLLMUL;
            RCC->CR |= RCC_CR_PLLON;
            if (!waitFor(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, PLL_TIMEOUT_VALUE)) {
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
    const uint32_t type = clk.ClockType;

    // Flash must be slow enough for the faster clock before the clock gets faster.
    if (!latencyStep(FLatency, true)) {
        return HAL_ERROR;
    }

    if ((type & RCC_CLOCKTYPE_HCLK) != 0U) {
        // A smaller AHB divider must never push the APB buses past their limits, not even
        // until their own dividers are written: both go to the maximum first.
        uint32_t cfgr = RCC->CFGR;
        if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
            cfgr |= RCC_CFGR_PPRE1_DIV16;
        }
        if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
            cfgr |= RCC_CFGR_PPRE2_DIV16;
        }
        RCC->CFGR = cfgr;
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | clk.AHBCLKDivider;
    }

    if ((type & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        const uint32_t source = clk.SYSCLKSource & RCC_CFGR_SW;
        if ((RCC->CR & (1U << SOURCE_READY_BIT[source])) == 0U) {
            return HAL_ERROR;
        }
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | source;
        if (!waitFor(RCC->CFGR, RCC_CFGR_SWS, source << RCC_CFGR_SWS_Pos, CLOCKSWITCH_TIMEOUT_VALUE)) {
            return HAL_TIMEOUT;
        }
    }

    // And only faster flash once the clock has come down.
    if (!latencyStep(FLatency, false)) {
        return HAL_ERROR;
    }

    uint32_t cfgr = RCC->CFGR;
    if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
        cfgr = (cfgr & ~RCC_CFGR_PPRE1) | clk.APB1CLKDivider;
    }
    if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
        // The APB2 divider is given in the APB1 field's position.
        cfgr = (cfgr & ~RCC_CFGR_PPRE2) | (clk.APB2CLKDivider << 3U);
    }
    RCC->CFGR = cfgr;

    SystemCoreClock = HAL_RCC_GetSysClockFreq() >> AHBPrescTable[(cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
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
        // The PLL input: HSE, optionally halved, or HSI / 2.
        uint32_t input = HSI_VALUE / 2U;
        if ((cfgr & RCC_CFGR_PLLSRC) != 0U) {
            input = (cfgr & RCC_CFGR_PLLXTPRE) != 0U ? HSE_VALUE / 2U : HSE_VALUE;
        }
        return input * mul;
    }
    default:
        return HSI_VALUE;
    }
}

}  // extern "C"
