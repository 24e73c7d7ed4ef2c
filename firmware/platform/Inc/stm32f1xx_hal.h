// The platform layer's API: the subset of the STM32F1 HAL that this board relies on.
// Every name has C linkage so the application links unchanged against any other
// implementation of the same API.
#pragma once

#include <cstdint>

#include "stm32f103xb.h"
#include "system_stm32f1xx.h"

extern "C" {

// ---- Common ------------------------------------------------------------------------------

typedef enum {
    HAL_OK = 0x00U,
    HAL_ERROR = 0x01U,
    HAL_BUSY = 0x02U,
    HAL_TIMEOUT = 0x03U,
} HAL_StatusTypeDef;

typedef enum : uint8_t {
    HAL_UNLOCKED = 0x00U,
    HAL_LOCKED = 0x01U,
} HAL_LockTypeDef;

constexpr uint32_t HAL_MAX_DELAY = 0xFFFFFFFFU;

// ---- Timebase ----------------------------------------------------------------------------

// Milliseconds per tick; one byte, as the image's initialised data holds it.
typedef enum : uint8_t {
    HAL_TICK_FREQ_10HZ = 100U,
    HAL_TICK_FREQ_100HZ = 10U,
    HAL_TICK_FREQ_1KHZ = 1U,
    HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
} HAL_TickFreqTypeDef;

extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;

HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);

// Board hand-over callback, called at the end of HAL_Init; weak default does nothing.
void HAL_MspInit(void);

// ---- Cortex ------------------------------------------------------------------------------

// HAL_Init sets the grouping and arms SysTick itself.
constexpr uint32_t NVIC_PRIORITYGROUP_0 = 0x7U;  // 0 bits pre-emption, 4 bits sub-priority
constexpr uint32_t NVIC_PRIORITYGROUP_4 = 0x3U;  // 4 bits pre-emption, 0 bits sub-priority

// ---- RCC ---------------------------------------------------------------------------------

typedef struct {
    uint32_t PLLState;
    uint32_t PLLSource;
    uint32_t PLLMUL;
} RCC_PLLInitTypeDef;

typedef struct {
    uint32_t OscillatorType;
    uint32_t HSEState;
    uint32_t HSEPredivValue;
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
    uint32_t ClockType;
    uint32_t SYSCLKSource;
    uint32_t AHBCLKDivider;
    uint32_t APB1CLKDivider;
    uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x1U;

constexpr uint32_t RCC_HSE_OFF = 0x0U;
constexpr uint32_t RCC_HSE_ON = RCC_CR_HSEON;
constexpr uint32_t RCC_HSE_BYPASS = RCC_CR_HSEBYP | RCC_CR_HSEON;
constexpr uint32_t RCC_HSE_PREDIV_DIV1 = 0x0U;
constexpr uint32_t RCC_HSE_PREDIV_DIV2 = RCC_CFGR_PLLXTPRE;
constexpr uint32_t RCC_HSI_OFF = 0x0U;
constexpr uint32_t RCC_HSI_ON = 0x1U;

constexpr uint32_t RCC_PLL_NONE = 0x0U;  // the PLL is left as it is
constexpr uint32_t RCC_PLL_ON = 0x2U;
constexpr uint32_t RCC_PLLSOURCE_HSI_DIV2 = 0x0U;
constexpr uint32_t RCC_PLLSOURCE_HSE = RCC_CFGR_PLLSRC;
constexpr uint32_t RCC_PLL_MUL2 = 0x0U << RCC_CFGR_PLLMULL_Pos;
constexpr uint32_t RCC_PLL_MUL9 = 0x7U << RCC_CFGR_PLLMULL_Pos;
constexpr uint32_t RCC_PLL_MUL16 = 0xEU << RCC_CFGR_PLLMULL_Pos;

constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1U;
constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2U;
constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4U;
constexpr uint32_t RCC_CLOCKTYPE_PCLK2 = 0x8U;

constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = RCC_CFGR_SW_PLL;

constexpr uint32_t RCC_SYSCLK_DIV1 = 0x0U;
constexpr uint32_t RCC_HCLK_DIV1 = 0x0U;
constexpr uint32_t RCC_HCLK_DIV2 = 0x4U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_HCLK_DIV16 = 0x7U << RCC_CFGR_PPRE1_Pos;

constexpr uint32_t FLASH_LATENCY_0 = 0x0U;
constexpr uint32_t FLASH_LATENCY_1 = 0x1U;
constexpr uint32_t FLASH_LATENCY_2 = 0x2U;

// Time-outs, in ticks.
constexpr uint32_t HSE_TIMEOUT_VALUE = 100U;
constexpr uint32_t PLL_TIMEOUT_VALUE = 2U;
constexpr uint32_t CLOCKSWITCH_TIMEOUT_VALUE = 5000U;

constexpr uint32_t HSE_VALUE = 8000000U;
constexpr uint32_t HSI_VALUE = 8000000U;

// The platform does what this board's clock set-up needs, nothing more.
// HAL_RCC_OscConfig: the HSE from HSEState (bypass only changed while the HSE is off, as
// reset leaves it), then, for PLL_ON, the PLL from PLLSource, HSEPredivValue and PLLMUL.
// OscillatorType, HSIState and the LSE/LSI members are not looked at.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
// HAL_RCC_ClockConfig: FLatency before the switch, which suits a faster clock; all four
// clocks from the dividers, SYSCLK from the PLL. ClockType and SYSCLKSource are not
// looked at.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);

// Peripheral clock enables: set the bit, then read the register back once so the
// enable has taken effect before the peripheral is touched.
#define PLATFORM_RCC_CLK_ENABLE(reg, bit) \
    do {                                  \
        RCC->reg = RCC->reg | (bit);      \
        (void)RCC->reg;                   \
    } while (0)

#define __HAL_RCC_AFIO_CLK_ENABLE() PLATFORM_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_AFIOEN)
#define __HAL_RCC_GPIOA_CLK_ENABLE() PLATFORM_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_IOPAEN)
#define __HAL_RCC_GPIOD_CLK_ENABLE() PLATFORM_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_IOPDEN)
#define __HAL_RCC_SPI1_CLK_ENABLE() PLATFORM_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_USART1_CLK_ENABLE() PLATFORM_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_USART1EN)
#define __HAL_RCC_PWR_CLK_ENABLE() PLATFORM_RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_PWREN)

// Serial Wire debug only: JTAG off, SWD kept. SWJ_CFG is write-only, so the read
// returns the other MAPR bits and the field is written fresh.
#define __HAL_AFIO_REMAP_SWJ_NOJTAG()                                                     \
    do {                                                                                  \
        uint32_t tmpmapr = AFIO->MAPR;                                                    \
        tmpmapr &= ~AFIO_MAPR_SWJ_CFG;                                                    \
        tmpmapr |= AFIO_MAPR_SWJ_CFG_JTAGDISABLE;                                         \
        AFIO->MAPR = tmpmapr;                                                             \
    } while (0)

// ---- GPIO --------------------------------------------------------------------------------

typedef struct {
    uint32_t Pin;
    uint32_t Mode;
    uint32_t Pull;
    uint32_t Speed;
} GPIO_InitTypeDef;

typedef enum {
    GPIO_PIN_RESET = 0U,
    GPIO_PIN_SET,
} GPIO_PinState;

constexpr uint16_t GPIO_PIN_0 = 0x0001U;
constexpr uint16_t GPIO_PIN_1 = 0x0002U;
constexpr uint16_t GPIO_PIN_2 = 0x0004U;
constexpr uint16_t GPIO_PIN_3 = 0x0008U;
constexpr uint16_t GPIO_PIN_4 = 0x0010U;
constexpr uint16_t GPIO_PIN_5 = 0x0020U;
constexpr uint16_t GPIO_PIN_6 = 0x0040U;
constexpr uint16_t GPIO_PIN_7 = 0x0080U;
constexpr uint16_t GPIO_PIN_8 = 0x0100U;
constexpr uint16_t GPIO_PIN_9 = 0x0200U;
constexpr uint16_t GPIO_PIN_10 = 0x0400U;
constexpr uint16_t GPIO_PIN_11 = 0x0800U;
constexpr uint16_t GPIO_PIN_12 = 0x1000U;
constexpr uint16_t GPIO_PIN_13 = 0x2000U;
constexpr uint16_t GPIO_PIN_14 = 0x4000U;
constexpr uint16_t GPIO_PIN_15 = 0x8000U;

// HAL_GPIO_Init sets up push-pull outputs only, so Pull is never used.
constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x01U;
constexpr uint32_t GPIO_MODE_AF_PP = 0x02U;

constexpr uint32_t GPIO_NOPULL = 0x0U;

// Values are the pin's MODE bits: 10 MHz, 2 MHz, 50 MHz.
constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 0x1U;
constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0x2U;
constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 0x3U;

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);

// ---- SPI ---------------------------------------------------------------------------------

typedef struct {
    uint32_t Mode;
    uint32_t Direction;
    uint32_t DataSize;
    uint32_t CLKPolarity;
    uint32_t CLKPhase;
    uint32_t NSS;
    uint32_t BaudRatePrescaler;
    uint32_t FirstBit;
    uint32_t TIMode;
    uint32_t CRCCalculation;
    uint32_t CRCPolynomial;
} SPI_InitTypeDef;

typedef enum : uint8_t {
    HAL_SPI_STATE_RESET = 0x00U,
    HAL_SPI_STATE_READY = 0x01U,
    HAL_SPI_STATE_BUSY = 0x02U,
    HAL_SPI_STATE_BUSY_TX = 0x03U,
    HAL_SPI_STATE_BUSY_RX = 0x04U,
    HAL_SPI_STATE_BUSY_TX_RX = 0x05U,
    HAL_SPI_STATE_ERROR = 0x06U,
} HAL_SPI_StateTypeDef;

typedef struct SPI_HandleTypeDef {
    SPI_TypeDef* Instance;
    SPI_InitTypeDef Init;
    const uint8_t* pTxBuffPtr;
    uint16_t TxXferSize;
    volatile uint16_t TxXferCount;
    uint8_t* pRxBuffPtr;
    uint16_t RxXferSize;
    volatile uint16_t RxXferCount;
    HAL_LockTypeDef Lock;
    volatile HAL_SPI_StateTypeDef State;
    volatile uint32_t ErrorCode;
} SPI_HandleTypeDef;

#if UINTPTR_MAX == 0xFFFFFFFFU
// The layout on the chip, which tests of the image read by offset.
static_assert(offsetof(SPI_HandleTypeDef, Init) == 4);
static_assert(offsetof(SPI_HandleTypeDef, pTxBuffPtr) == 48);
static_assert(offsetof(SPI_HandleTypeDef, Lock) == 64);
static_assert(offsetof(SPI_HandleTypeDef, State) == 65);
static_assert(offsetof(SPI_HandleTypeDef, ErrorCode) == 68);
static_assert(sizeof(SPI_HandleTypeDef) == 72);
#endif

constexpr uint32_t SPI_MODE_SLAVE = 0x0U;
constexpr uint32_t SPI_MODE_MASTER = SPI_CR1_MSTR | SPI_CR1_SSI;
constexpr uint32_t SPI_DIRECTION_2LINES = 0x0U;
constexpr uint32_t SPI_DATASIZE_8BIT = 0x0U;
constexpr uint32_t SPI_POLARITY_LOW = 0x0U;
constexpr uint32_t SPI_POLARITY_HIGH = SPI_CR1_CPOL;
constexpr uint32_t SPI_PHASE_1EDGE = 0x0U;
constexpr uint32_t SPI_PHASE_2EDGE = SPI_CR1_CPHA;
constexpr uint32_t SPI_NSS_SOFT = SPI_CR1_SSM;
constexpr uint32_t SPI_NSS_HARD_INPUT = 0x0U;
constexpr uint32_t SPI_NSS_HARD_OUTPUT = SPI_CR2_SSOE << 16U;
constexpr uint32_t SPI_BAUDRATEPRESCALER_2 = 0x0U;
constexpr uint32_t SPI_BAUDRATEPRESCALER_256 = SPI_CR1_BR;
constexpr uint32_t SPI_FIRSTBIT_MSB = 0x0U;
constexpr uint32_t SPI_FIRSTBIT_LSB = SPI_CR1_LSBFIRST;
constexpr uint32_t SPI_TIMODE_DISABLE = 0x0U;
constexpr uint32_t SPI_CRCCALCULATION_DISABLE = 0x0U;

constexpr uint32_t HAL_SPI_ERROR_NONE = 0x00U;
constexpr uint32_t HAL_SPI_ERROR_MODF = 0x01U;
constexpr uint32_t HAL_SPI_ERROR_CRC = 0x02U;
constexpr uint32_t HAL_SPI_ERROR_OVR = 0x04U;
constexpr uint32_t HAL_SPI_ERROR_FLAG = 0x20U;

// The platform sends what this board sends: 8-bit frames in two-line mode, without CRC.
// HAL_SPI_Init programs CR1 from Mode, CLKPolarity, CLKPhase, NSS, BaudRatePrescaler and
// FirstBit, CR2 from NSS and CRCPR from CRCPolynomial; Direction, DataSize, TIMode and
// CRCCalculation are not looked at.
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi);
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, const uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout);

// Board hand-over callback, called by HAL_SPI_Init from the reset state; weak default.
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi);

}  // extern "C"
