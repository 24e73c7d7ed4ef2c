// NVIC priority grouping and priorities, and the SysTick timer.
#include "stm32f1xx_hal.h"

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    // AIRCR ignores any write without its key. Its other writable bits trigger resets
    // when set and read as zero, so a plain write changes nothing but the grouping.
    SCB->AIRCR = SCB_AIRCR_VECTKEY | ((PriorityGroup & 0x7U) << SCB_AIRCR_PRIGROUP_Pos);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    // Split the implemented priority bits between pre-emption and sub-priority as the
    // grouping in AIRCR says.
    const uint32_t group = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
    const uint32_t preemptBits = (7U - group) > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : 7U - group;
    const uint32_t subBits = (group + NVIC_PRIO_BITS) < 7U ? 0U : group + NVIC_PRIO_BITS - 7U;
    const uint32_t encoded = ((PreemptPriority & ((1U << preemptBits) - 1U)) << subBits) |
                             (SubPriority & ((1U << subBits) - 1U));
    // Only the top NVIC_PRIO_BITS of each priority byte are implemented.
    const auto byte = static_cast<uint8_t>(encoded << (8U - NVIC_PRIO_BITS));
    if (IRQn < 0) {
        // System exceptions 4..15 sit in SHPR1..SHPR3, one byte each.
        SCB->SHPR[(static_cast<uint32_t>(IRQn) & 0xFU) - 4U] = byte;
    } else {
        NVIC->IP[static_cast<uint32_t>(IRQn)] = byte;
    }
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
