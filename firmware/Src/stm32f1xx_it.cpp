// Core exception handlers. Faults stop here for good; a debugger finds the core looping.
#include "stm32f1xx_it.h"

#include "main.h"

namespace {
[[noreturn]] void halt(void) {
    for (;;) {
        __asm__ volatile("");
    }
}
}  // namespace

void NMI_Handler(void) {}
void HardFault_Handler(void) { halt(); }
void MemManage_Handler(void) { halt(); }
void BusFault_Handler(void) { halt(); }
void UsageFault_Handler(void) { halt(); }
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }
