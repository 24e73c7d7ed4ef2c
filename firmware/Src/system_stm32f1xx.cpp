// Device system file: the clock tree back to its reset state before main, and the core
// clock the platform believes in.
#include "system_stm32f1xx.h"

#include "stm32f103xb.h"

extern "C" {

// What the platform assumes until the clock configuration measures the real clock.
uint32_t SystemCoreClock = 16000000U;

const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};

void SystemInit(void) {
    // HSI on and selected, all bus dividers 1, ADC divider and clock output at reset values;
    // the PLL set-up stays, as it only changes once the PLL is off.
    RCC->CR |= RCC_CR_HSION;
    RCC->CFGR &= RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL;
    // The PLL and HSE refuse to stop while they clock the core.
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_HSI) {
    }
    // HSEBYP is only writable once the HSE is off; the PLL no longer clocks anything.
    RCC->CR &= ~RCC_CR_HSEON;
    RCC->CR &= ~(RCC_CR_HSEBYP | RCC_CR_CSSON | RCC_CR_PLLON);
    // CFGR's reset value; SWS is read-only.
    RCC->CFGR = 0U;
    // Every clock interrupt off, every pending flag cleared.
    RCC->CIR = RCC_CIR_CLEAR_ALL;

    SCB->VTOR = FLASH_BASE;
}

}  // extern "C"
