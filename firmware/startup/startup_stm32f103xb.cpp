// Device start-up for the STM32F103xB: the vector table at the start of flash and
// everything between reset and main.
#include <cstdint>

#include "system_stm32f1xx.h"

namespace {

// Endless loops carry an empty asm so that the compiler may not assume they end.
[[noreturn]] inline void halt() {
    for (;;) {
        __asm__ volatile("");
    }
}

// The link-map symbols bound distinct objects as far as the language is concerned, so
// they are compared as addresses.
inline bool below(const uint32_t* p, const uint32_t* end) {
    return reinterpret_cast<uintptr_t>(p) < reinterpret_cast<uintptr_t>(end);
}

}  // namespace

extern "C" {

// Link-map symbols: only their addresses mean anything.
extern uint32_t _estack[];
extern uint32_t _sidata[];
extern uint32_t _sdata[];
extern uint32_t _edata[];
extern uint32_t _sbss[];
extern uint32_t _ebss[];

void __libc_init_array(void);
// The application's main, under a name C++ lets the reset routine call. It never
// returns, so nothing after the call provides for a return.
[[noreturn]] int application_main(void) __asm__("main");

void Reset_Handler(void);
void Default_Handler(void);

// Core exceptions: the application defines all of them.
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

// Device interrupts: none is used, so each falls to Default_Handler unless replaced.
#define DEVICE_IRQ(name) void name(void) __attribute__((weak, alias("Default_Handler")))
DEVICE_IRQ(WWDG_IRQHandler);
DEVICE_IRQ(PVD_IRQHandler);
DEVICE_IRQ(TAMPER_IRQHandler);
DEVICE_IRQ(RTC_IRQHandler);
DEVICE_IRQ(FLASH_IRQHandler);
DEVICE_IRQ(RCC_IRQHandler);
DEVICE_IRQ(EXTI0_IRQHandler);
DEVICE_IRQ(EXTI1_IRQHandler);
DEVICE_IRQ(EXTI2_IRQHandler);
DEVICE_IRQ(EXTI3_IRQHandler);
DEVICE_IRQ(EXTI4_IRQHandler);
DEVICE_IRQ(DMA1_Channel1_IRQHandler);
DEVICE_IRQ(DMA1_Channel2_IRQHandler);
DEVICE_IRQ(DMA1_Channel3_IRQHandler);
DEVICE_IRQ(DMA1_Channel4_IRQHandler);
DEVICE_IRQ(DMA1_Channel5_IRQHandler);
DEVICE_IRQ(DMA1_Channel6_IRQHandler);
DEVICE_IRQ(DMA1_Channel7_IRQHandler);
DEVICE_IRQ(ADC1_2_IRQHandler);
DEVICE_IRQ(USB_HP_CAN1_TX_IRQHandler);
DEVICE_IRQ(USB_LP_CAN1_RX0_IRQHandler);
DEVICE_IRQ(CAN1_RX1_IRQHandler);
DEVICE_IRQ(CAN1_SCE_IRQHandler);
DEVICE_IRQ(EXTI9_5_IRQHandler);
DEVICE_IRQ(TIM1_BRK_IRQHandler);
DEVICE_IRQ(TIM1_UP_IRQHandler);
DEVICE_IRQ(TIM1_TRG_COM_IRQHandler);
DEVICE_IRQ(TIM1_CC_IRQHandler);
DEVICE_IRQ(TIM2_IRQHandler);
DEVICE_IRQ(TIM3_IRQHandler);
DEVICE_IRQ(TIM4_IRQHandler);
DEVICE_IRQ(I2C1_EV_IRQHandler);
DEVICE_IRQ(I2C1_ER_IRQHandler);
DEVICE_IRQ(I2C2_EV_IRQHandler);
DEVICE_IRQ(I2C2_ER_IRQHandler);
DEVICE_IRQ(SPI1_IRQHandler);
DEVICE_IRQ(SPI2_IRQHandler);
DEVICE_IRQ(USART1_IRQHandler);
DEVICE_IRQ(USART2_IRQHandler);
DEVICE_IRQ(USART3_IRQHandler);
DEVICE_IRQ(EXTI15_10_IRQHandler);
DEVICE_IRQ(RTC_Alarm_IRQHandler);
DEVICE_IRQ(USBWakeUp_IRQHandler);
#undef DEVICE_IRQ

// One word of the vector table: the stack top, a handler or a plain constant.
union Vector {
    uint32_t word;
    void (*handler)(void);
    uint32_t* stack;
};

// Read as a Thumb-2 instruction this loads the PC from word 1 of the table it sits in,
// for a boot from a copy of the table at the start of RAM.
constexpr uint32_t BootRAM = 0xF108F85FU;

extern const Vector g_pfnVectors[67];

// constinit: the table must be built by the linker, never by start-up code.
__attribute__((section(".isr_vector"), used)) constinit const Vector g_pfnVectors[67] = {
    {.stack = _estack},
    {.handler = Reset_Handler},
    {.handler = NMI_Handler},
    {.handler = HardFault_Handler},
    {.handler = MemManage_Handler},
    {.handler = BusFault_Handler},
    {.handler = UsageFault_Handler},
    {.word = 0},
    {.word = 0},
    {.word = 0},
    {.word = 0},
    {.handler = SVC_Handler},
    {.handler = DebugMon_Handler},
    {.word = 0},
    {.handler = PendSV_Handler},
    {.handler = SysTick_Handler},
    {.handler = WWDG_IRQHandler},
    {.handler = PVD_IRQHandler},
    {.handler = TAMPER_IRQHandler},
    {.handler = RTC_IRQHandler},
    {.handler = FLASH_IRQHandler},
    {.handler = RCC_IRQHandler},
    {.handler = EXTI0_IRQHandler},
    {.handler = EXTI1_IRQHandler},
    {.handler = EXTI2_IRQHandler},
    {.handler = EXTI3_IRQHandler},
    {.handler = EXTI4_IRQHandler},
    {.handler = DMA1_Channel1_IRQHandler},
    {.handler = DMA1_Channel2_IRQHandler},
    {.handler = DMA1_Channel3_IRQHandler},
    {.handler = DMA1_Channel4_IRQHandler},
    {.handler = DMA1_Channel5_IRQHandler},
    {.handler = DMA1_Channel6_IRQHandler},
    {.handler = DMA1_Channel7_IRQHandler},
    {.handler = ADC1_2_IRQHandler},
    {.handler = USB_HP_CAN1_TX_IRQHandler},
    {.handler = USB_LP_CAN1_RX0_IRQHandler},
    {.handler = CAN1_RX1_IRQHandler},
    {.handler = CAN1_SCE_IRQHandler},
    {.handler = EXTI9_5_IRQHandler},
    {.handler = TIM1_BRK_IRQHandler},
    {.handler = TIM1_UP_IRQHandler},
    {.handler = TIM1_TRG_COM_IRQHandler},
    {.handler = TIM1_CC_IRQHandler},
    {.handler = TIM2_IRQHandler},
    {.handler = TIM3_IRQHandler},
    {.handler = TIM4_IRQHandler},
    {.handler = I2C1_EV_IRQHandler},
    {.handler = I2C1_ER_IRQHandler},
    {.handler = I2C2_EV_IRQHandler},
    {.handler = I2C2_ER_IRQHandler},
    {.handler = SPI1_IRQHandler},
    {.handler = SPI2_IRQHandler},
    {.handler = USART1_IRQHandler},
    {.handler = USART2_IRQHandler},
    {.handler = USART3_IRQHandler},
    {.handler = EXTI15_10_IRQHandler},
    {.handler = RTC_Alarm_IRQHandler},
    {.handler = USBWakeUp_IRQHandler},
    {.word = 0},
    {.word = 0},
    {.word = 0},
    {.word = 0},
    {.word = 0},
    {.word = 0},
    {.word = 0},
    {.word = BootRAM},
};

// Word by word, as the link map aligns .data and .bss. The attribute keeps both loops
// from turning into calls of memcpy/memset, which would run before the C library's data
// is set, whatever flags the source is built with.
__attribute__((weak, optimize("no-tree-loop-distribute-patterns"))) void Reset_Handler(void) {
    const uint32_t* src = _sidata;
    for (uint32_t* dst = _sdata; below(dst, _edata); ++dst) {
        *dst = *src++;
    }
    for (uint32_t* dst = _sbss; below(dst, _ebss); ++dst) {
        *dst = 0U;
    }
    SystemInit();
    __libc_init_array();
    application_main();
}

void Default_Handler(void) { halt(); }

}  // extern "C"
