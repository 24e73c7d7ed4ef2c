// Platform start-up, the tick timer and the millisecond timebase.
#include "stm32f1xx_hal.h"

namespace {
// The tick starts at the highest configurable priority.
constexpr uint32_t TICK_INT_PRIORITY = 0U;
// SysTick is system exception 15; SHPR holds exceptions 4..15.
constexpr uint32_t SYSTICK_SHPR_BYTE = 15U - 4U;
// AIRCR ignores any write without its key. Its other writable bits trigger resets when set
// and read as zero, so a plain write changes nothing but the grouping.
constexpr uint32_t AIRCR_GROUPING = SCB_AIRCR_VECTKEY | (NVIC_PRIORITYGROUP_4 << SCB_AIRCR_PRIGROUP_Pos);
}  // namespace

extern "C" {

volatile uint32_t uwTick;
// One past the lowest valid priority: no tick has been armed yet.
uint32_t uwTickPrio = 1U << NVIC_PRIO_BITS;
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init(void) {
    FLASH->ACR |= FLASH_ACR_PRFTBE;
    SCB->AIRCR = AIRCR_GROUPING;
    // The board goes on without a tick rather than stopping here.
    (void)HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return HAL_OK;
}

// The tick functions are weak so that a board with another timebase can replace them.
__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    if (TickPriority >= (1U << NVIC_PRIO_BITS)) {
        return HAL_ERROR;
    }
    // Even 72 MHz with the slowest tick, 10 Hz, fits the 24-bit reload.
    SysTick->LOAD = SystemCoreClock / (1000U / uwTickFreq) - 1U;
    SysTick->VAL = 0U;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    // With every priority bit pre-emptive (HAL_Init's grouping) the priority is the field
    // itself, in the implemented top bits of SysTick's SHPR3 byte.
    SCB->SHPR[SYSTICK_SHPR_BYTE] = static_cast<uint8_t>(TickPriority << (8U - NVIC_PRIO_BITS));
    uwTickPrio = TickPriority;
    return HAL_OK;
}

__attribute__((weak)) void HAL_IncTick(void) { uwTick = uwTick + uwTickFreq; }

// A leaf with a single load: the thread only ever reads the count the interrupt writes.
__attribute__((weak)) uint32_t HAL_GetTick(void) { return uwTick; }

__attribute__((weak)) void HAL_Delay(uint32_t Delay) {
    const uint32_t tickstart = HAL_GetTick();
    uint32_t wait = Delay;
    // One tick more, so the wait is never shorter than asked for; the maximum means for ever.
    if (wait != HAL_MAX_DELAY) {
        wait += uwTickFreq;
    }
    while ((HAL_GetTick() - tickstart) < wait) {
    }
}

__attribute__((weak)) void HAL_MspInit(void) {}

}  // extern "C"
