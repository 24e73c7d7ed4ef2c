// Device system file: the clock reset done before main and the core clock the platform believes.
#pragma once

#include <cstdint>

extern "C" {

extern uint32_t SystemCoreClock;         // Hz; corrected by the clock configuration
extern const uint8_t AHBPrescTable[16];  // HPRE field -> right shift of SYSCLK

void SystemInit(void);
}
