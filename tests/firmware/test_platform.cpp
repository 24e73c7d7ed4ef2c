// The platform as the host build of the application finds it: every register block of the
// register map as host memory of its own, the device system file on it, and the tick.
#include "Fixture.h"
#include "stm32f1xx_it.h"

using namespace fake;

using Platform = AppTest;

namespace {

struct Instance {
    const char* name;
    volatile uint32_t* first;  // the block's first and last writable registers
    volatile uint32_t* last;
};

std::vector<Instance> instances() {
    return {
        {"RCC", &RCC->CR, &RCC->CSR},          {"FLASH", &FLASH->ACR, &FLASH->WRPR},
        {"GPIOA", &GPIOA->CRL, &GPIOA->LCKR},  {"GPIOB", &GPIOB->CRL, &GPIOB->LCKR},
        {"GPIOC", &GPIOC->CRL, &GPIOC->LCKR},  {"GPIOD", &GPIOD->CRL, &GPIOD->LCKR},
        {"AFIO", &AFIO->EVCR, &AFIO->MAPR2},   {"SPI1", &SPI1->CR1, &SPI1->I2SPR},
        {"PWR", &PWR->CR, &PWR->CSR},          {"SysTick", &SysTick->CTRL, &SysTick->VAL},
        {"NVIC", &NVIC->ISER[0], &NVIC->STIR}, {"SCB", &SCB->ICSR, &SCB->AFSR},
    };
}

}  // namespace

TEST_F(Platform, EveryRegisterBlockIsHostMemoryOfItsOwnClearedByReset) {
    const auto all = instances();
    for (uint32_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(all[i].name);
        EXPECT_EQ(*all[i].first, 0u);
        EXPECT_EQ(*all[i].last, 0u);
        *all[i].first = 0x100 + i;
        *all[i].last = 0x200 + i;
    }
    // Read back after all were written: no block shares memory with another.
    for (uint32_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(all[i].name);
        EXPECT_EQ(*all[i].first, 0x100 + i);
        EXPECT_EQ(*all[i].last, 0x200 + i);
    }
    hal().reset();
    for (const auto& b : all) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(*b.first, 0u);
        EXPECT_EQ(*b.last, 0u);
    }
}

TEST_F(Platform, SystemInitPutsTheClockTreeBackOnTheHostRegisters) {
    RCC->CR = RCC_CR_HSEON | RCC_CR_HSEBYP | RCC_CR_PLLON;
    RCC->CFGR = RCC_CFGR_PLLSRC | RCC_CFGR_PPRE1_DIV16;
    SystemInit();
    EXPECT_EQ(RCC->CR, RCC_CR_HSION);
    EXPECT_EQ(RCC->CFGR, 0u);
    EXPECT_EQ(RCC->CIR, RCC_CIR_CLEAR_ALL);
    EXPECT_EQ(SCB->VTOR, FLASH_BASE);
    expectLog({});
}

TEST_F(Platform, TheTickMovesWithSysTickAndDelays) {
    EXPECT_EQ(HAL_InitTick(3), HAL_OK);
    EXPECT_EQ(uwTickPrio, 3u);
    const uint32_t start = HAL_GetTick();
    SysTick_Handler();
    EXPECT_EQ(HAL_GetTick() - start, uint32_t{uwTickFreq});
    HAL_Delay(5);
    EXPECT_EQ(HAL_GetTick() - start, uwTickFreq + 5u);
    expectLog({delay(5)});
}
