// Oscillators, PLL and the system clock switch.
#include "stm32f1xx_hal.h"

namespace {

// Waits until the masked bits of `reg` read `want`; gives up once more than `timeout`
// ticks have passed.
__attribute__((noinline)) HAL_StatusTypeDef waitFor(const volatile uint32_t& reg, uint32_t mask, uint32_t want,
                                                    uint32_t timeout) {
    const uint32_t tickstart = HAL_GetTick();
    while ((reg & mask) != want) {
        if ((HAL_GetTick() - tickstart) > timeout) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

// Sets the RCC_CR enable bit `enable` to `state` (the bit or 0) and waits for the
// oscillator's ready flag, the bit above it, to follow.
__attribute__((noinline)) HAL_StatusTypeDef setOscillator(uint32_t enable, uint32_t state, uint32_t timeout) {
    RCC->CR = (RCC->CR & ~enable) | state;
    return waitFor(RCC->CR, enable << 1U, state << 1U, timeout);
}

// One figure serves the HSE and, halved, either oscillator as the PLL input.
static_assert(HSI_VALUE == HSE_VALUE);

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

    // HSEBYP is only writable while the HSE is off, as reset leaves it: the bypass first,
    // then the oscillator.
    const uint32_t state = osc.HSEState;
    RCC->CR = (RCC->CR & ~RCC_CR_HSEBYP) | (state & RCC_CR_HSEBYP);
    HAL_StatusTypeDef status = setOscillator(RCC_CR_HSEON, state & RCC_CR_HSEON, HSE_TIMEOUT_VALUE);
    if (status != HAL_OK || osc.PLL.PLLState != RCC_PLL_ON) {
        return status;
    }
    // The PLL only takes a new configuration while it is stopped.
    status = setOscillator(RCC_CR_PLLON, 0U, PLL_TIMEOUT_VALUE);
    if (status != HAL_OK) {
        return status;
    }
    RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL)) |
                osc.PLL.PLLSource | osc.HSEPredivValue | osc.PLL.PLLMUL;
    return setOscillator(RCC_CR_PLLON, RCC_CR_PLLON, PLL_TIMEOUT_VALUE);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;

    // Flash must be slow enough for the faster clock before the clock gets faster; the
    // field ignores values it does not support.
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | FLatency;
    if ((FLASH->ACR & FLASH_ACR_LATENCY) != FLatency) {
        return HAL_ERROR;
    }

    // A smaller AHB divider must never push the APB buses past their limits, not even
    // until their own dividers are written: both go to the maximum first.
    RCC->CFGR |= RCC_CFGR_PPRE1_DIV16 | RCC_CFGR_PPRE2_DIV16;
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | clk.AHBCLKDivider;

    if ((RCC->CR & RCC_CR_PLLRDY) == 0U) {
        return HAL_ERROR;
    }
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
    const HAL_StatusTypeDef switched = waitFor(RCC->CFGR, RCC_CFGR_SWS, RCC_CFGR_SWS_PLL, CLOCKSWITCH_TIMEOUT_VALUE);
    if (switched != HAL_OK) {
        return switched;
    }

    // The APB2 divider is given in the APB1 field's position.
    const uint32_t cfgr = (RCC->CFGR & ~(RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2)) | clk.APB1CLKDivider |
                          (clk.APB2CLKDivider << 3U);
    RCC->CFGR = cfgr;

    // SYSCLK as the PLL set-up gives it, in steps of 4 MHz: HSI / 2, HSE / 2 or HSE (both
    // 8 MHz) times 2..16 (field 0..14; 15 is x16 as well).
    uint32_t steps = ((cfgr & RCC_CFGR_PLLMULL) >> RCC_CFGR_PLLMULL_Pos) + 2U;
    if (steps > 16U) {
        steps = 16U;
    }
    if ((cfgr & (RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE)) == RCC_CFGR_PLLSRC) {
        steps *= 2U;
    }
    SystemCoreClock = ((HSI_VALUE / 2U) * steps) >> AHBPrescTable[(cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
    // The tick period is derived from the core clock, so it is rebuilt for the new one.
    (void)HAL_InitTick(uwTickPrio);
    return HAL_OK;
}

}  // extern "C"
