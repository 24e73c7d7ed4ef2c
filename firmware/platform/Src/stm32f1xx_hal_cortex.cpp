// NVIC priority grouping and the SysTick timer.
#include "stm32f1xx_hal.h"

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    // AIRCR ignores any write without its key. Its other writable bits trigger resets
    // when set and read as zero, so a plain write changes nothing but the grouping.
    SCB->AIRCR = SCB_AIRCR_VECTKEY | ((PriorityGroup & 0x7U) << SCB_AIRCR_PRIGROUP_Pos);
}

uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
    // The reload is 24 bits wide; a count of 0 wraps round and fails too.
    if ((TicksNumb - 1U) > SysTick_LOAD_RELOAD_Msk) {
        return 1U;
    }
    SysTick->LOAD = TicksNumb - 1U;
    SysTick->VAL = 0U;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0U;
}

}  // extern "C"
