// Register map of the STM32F103xB and the Cortex-M3 core parts this board and its
// examples use.
// Names follow the reference manual (RM0008) and the core programming manual (PM0056).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Memory map --------------------------------------------------------------------------

constexpr uint32_t FLASH_BASE = 0x08000000U;
constexpr uint32_t SRAM_BASE = 0x20000000U;
// The peripheral addresses below are sums from this base: USART1, for example, is 0x40000000 +
// 0x10000 + 0x3800 = 0x40013800.
constexpr uint32_t PERIPH_BASE = 0x40000000U;

// The bus a block hangs on also decides where its clock is enabled (APB1ENR or APB2ENR) and which
// PCLK feeds it.
constexpr uint32_t APB1PERIPH_BASE = PERIPH_BASE;
constexpr uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x00010000U;
constexpr uint32_t AHBPERIPH_BASE = PERIPH_BASE + 0x00020000U;

constexpr uint32_t USART2_BASE = APB1PERIPH_BASE + 0x4400U;
constexpr uint32_t USART3_BASE = APB1PERIPH_BASE + 0x4800U;
constexpr uint32_t PWR_BASE = APB1PERIPH_BASE + 0x7000U;
constexpr uint32_t AFIO_BASE = APB2PERIPH_BASE + 0x0000U;
constexpr uint32_t GPIOA_BASE = APB2PERIPH_BASE + 0x0800U;
constexpr uint32_t GPIOB_BASE = APB2PERIPH_BASE + 0x0C00U;
constexpr uint32_t GPIOC_BASE = APB2PERIPH_BASE + 0x1000U;
constexpr uint32_t GPIOD_BASE = APB2PERIPH_BASE + 0x1400U;
constexpr uint32_t SPI1_BASE = APB2PERIPH_BASE + 0x3000U;
constexpr uint32_t USART1_BASE = APB2PERIPH_BASE + 0x3800U;
constexpr uint32_t RCC_BASE = AHBPERIPH_BASE + 0x1000U;
// The flash controller's registers, not the flash memory: that is FLASH_BASE, which SystemInit
// puts in VTOR. The FLASH macro uses this address.
constexpr uint32_t FLASH_R_BASE = AHBPERIPH_BASE + 0x2000U;

// From here on the blocks sit in the Cortex-M3's private peripheral region, outside the three bus
// windows above, so they have no enable bit in the RCC.
constexpr uint32_t ITM_BASE = 0xE0000000U;
constexpr uint32_t TPIU_BASE = 0xE0040000U;
constexpr uint32_t DBGMCU_BASE = 0xE0042000U;
constexpr uint32_t SCS_BASE = 0xE000E000U;
constexpr uint32_t SysTick_BASE = SCS_BASE + 0x0010U;
constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100U;
constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00U;
constexpr uint32_t CoreDebug_BASE = SCS_BASE + 0x0DF0U;

// ---- Peripheral register blocks ----------------------------------------------------------

struct RCC_TypeDef {
    // Member order is the register layout: each word moves the next by 4 bytes, so none may be
    // dropped or reordered. Volatile keeps the compiler from merging or removing accesses, which
    // polling loops such as the one on SWS depend on.
    volatile uint32_t CR;
    volatile uint32_t CFGR;
    volatile uint32_t CIR;
    volatile uint32_t APB2RSTR;
    volatile uint32_t APB1RSTR;
    volatile uint32_t AHBENR;
    volatile uint32_t APB2ENR;
    volatile uint32_t APB1ENR;
    volatile uint32_t BDCR;
    volatile uint32_t CSR;
};
// These checks catch a missing or extra word at compile time. Two registers swapped between
// checked offsets, such as APB2RSTR and APB1RSTR, would still pass.
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x08);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24);

struct FLASH_TypeDef {
    volatile uint32_t ACR;
    volatile uint32_t KEYR;
    volatile uint32_t OPTKEYR;
    volatile uint32_t SR;
    volatile uint32_t CR;
    volatile uint32_t AR;
    // Fills the hole at 0x18, so that OBR lands at 0x1C and WRPR at 0x20.
    volatile uint32_t RESERVED;
    volatile uint32_t OBR;
    volatile uint32_t WRPR;
};
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, WRPR) == 0x20);

struct GPIO_TypeDef {
    // Four configuration bits per pin: CRL holds pins 0-7 and CRH pins 8-15. PA9 is therefore at
    // bit (9 - 8) * 4 = 4 of CRH.
    volatile uint32_t CRL;
    volatile uint32_t CRH;
    volatile uint32_t IDR;
    volatile uint32_t ODR;
    // The low half sets pins and the high half resets them, while zero bits change nothing. One
    // write thus changes a pin without a read-modify-write of ODR that an interrupt could split.
    volatile uint32_t BSRR;
    volatile uint32_t BRR;
    volatile uint32_t LCKR;
};
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x18);

struct AFIO_TypeDef {
    volatile uint32_t EVCR;
    volatile uint32_t MAPR;
    volatile uint32_t EXTICR[4];
    // EXTICR covers 0x08 to 0x17, so one word here brings MAPR2 to 0x1C.
    volatile uint32_t RESERVED0;
    volatile uint32_t MAPR2;
};
static_assert(offsetof(AFIO_TypeDef, MAPR) == 0x04);
static_assert(offsetof(AFIO_TypeDef, MAPR2) == 0x1C);

struct SPI_TypeDef {
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t SR;
    // One address for two buffers: a write queues a frame to send, a read takes the received one
    // and clears RXNE.
    volatile uint32_t DR;
    volatile uint32_t CRCPR;
    volatile uint32_t RXCRCR;
    volatile uint32_t TXCRCR;
    volatile uint32_t I2SCFGR;
    volatile uint32_t I2SPR;
};
static_assert(offsetof(SPI_TypeDef, SR) == 0x08);
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C);
static_assert(offsetof(SPI_TypeDef, CRCPR) == 0x10);
static_assert(offsetof(SPI_TypeDef, I2SPR) == 0x20);

struct PWR_TypeDef {
    volatile uint32_t CR;
    volatile uint32_t CSR;
};

struct USART_TypeDef {
    volatile uint32_t SR;
    volatile uint32_t DR;
    // The divider counts in sixteenths: the low four bits are the fraction. 69 is 0x45, or 4 +
    // 5/16, and 8 MHz / (16 * 4.3125) is about 115,942 baud.
    volatile uint32_t BRR;
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t CR3;
    volatile uint32_t GTPR;
};
static_assert(offsetof(USART_TypeDef, BRR) == 0x08);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);

struct DBGMCU_TypeDef {
    volatile const uint32_t IDCODE;
    volatile uint32_t CR;
};

// ---- Core register blocks ----------------------------------------------------------------

struct SysTick_Type {
    volatile uint32_t CTRL;
    // The counter runs from LOAD down to 0, so a period is LOAD + 1 clocks: 71,999 gives 1 ms at
    // 72 MHz.
    volatile uint32_t LOAD;
    // A write of whatever value clears the counter and COUNTFLAG.
    volatile uint32_t VAL;
    volatile const uint32_t CALIB;
};
static_assert(offsetof(SysTick_Type, VAL) == 0x08);

struct NVIC_Type {
    // One bit per interrupt, in word n / 32 at bit n % 32: SPI1, number 35, is bit 3 of word 1.
    // Ones written to ISER enable and ones written to ICER disable; zeros do nothing, so neither
    // needs a read first.
    volatile uint32_t ISER[8];
    // Each bank of 8 words takes 0x20 bytes, and 24 reserved words (0x60) bring the next one to a
    // multiple of 0x80.
    uint32_t RESERVED0[24];
    volatile uint32_t ICER[8];
    uint32_t RESERVED1[24];
    volatile uint32_t ISPR[8];
    uint32_t RESERVED2[24];
    volatile uint32_t ICPR[8];
    uint32_t RESERVED3[24];
    volatile uint32_t IABR[8];
    uint32_t RESERVED4[56];
    // One priority byte per interrupt, indexed by its number directly.
    volatile uint8_t IP[240];
    uint32_t RESERVED5[644];
    volatile uint32_t STIR;
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

struct SCB_Type {
    volatile const uint32_t CPUID;
    volatile uint32_t ICSR;
    volatile uint32_t VTOR;
    // A write takes effect only with VECTKEY in the upper half; without it the core ignores the
    // write.
    volatile uint32_t AIRCR;
    volatile uint32_t SCR;
    volatile uint32_t CCR;
    // SysTick, exception 15, has its priority in byte 11.
    volatile uint8_t SHPR[12];  // byte n: priority of system exception n + 4 (SHPR1..SHPR3)
    volatile uint32_t SHCSR;
    // Three fault status fields share this word: MemManage in bits 0-7, BusFault in 8-15,
    // UsageFault in 16-31. Flags are cleared by writing ones.
    volatile uint32_t CFSR;
    volatile uint32_t HFSR;
    volatile uint32_t DFSR;
    volatile uint32_t MMFAR;
    volatile uint32_t BFAR;
    volatile uint32_t AFSR;
};
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SHPR) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, BFAR) == 0x38);

// The instrumentation trace macrocell: a stimulus port takes a write of 8, 16 or 32 bits.
struct ITM_Type {
    // The three views share one address, and the width of the write sets the size of the trace
    // packet. A read instead returns the port's readiness in bit 0, which is why _write polls u32
    // and then stores to u8.
    union {
        volatile uint8_t u8;
        volatile uint16_t u16;
        volatile uint32_t u32;
    } PORT[32];
    // The 32 ports end at 0x80; 864 words (0xD80 bytes) then reach TER at 0xE00.
    uint32_t RESERVED0[864];
    volatile uint32_t TER;
    uint32_t RESERVED1[15];
    volatile uint32_t TPR;
    uint32_t RESERVED2[15];
    volatile uint32_t TCR;
    uint32_t RESERVED3[75];
    // Takes ITM_LAR_KEY to unlock the ITM's registers, so traceInit writes it before TCR, TPR and
    // TER.
    volatile uint32_t LAR;
    volatile const uint32_t LSR;
};
static_assert(offsetof(ITM_Type, TER) == 0xE00);
static_assert(offsetof(ITM_Type, TPR) == 0xE40);
static_assert(offsetof(ITM_Type, TCR) == 0xE80);
static_assert(offsetof(ITM_Type, LAR) == 0xFB0);

// The trace port interface unit, up to its formatter control.
struct TPIU_Type {
    volatile const uint32_t SSPSR;
    volatile uint32_t CSPSR;
    uint32_t RESERVED0[2];
    // Divides the trace clock by its value plus one: 8 MHz at 2 Mbit/s needs 8 / 2 - 1 = 3.
    volatile uint32_t ACPR;
    uint32_t RESERVED1[55];
    volatile uint32_t SPPR;
    // SPPR ends at 0xF4, and 131 words (0x20C bytes) lead to FFSR at 0x300.
    uint32_t RESERVED2[131];
    volatile const uint32_t FFSR;
    volatile uint32_t FFCR;
};
static_assert(offsetof(TPIU_Type, ACPR) == 0x010);
static_assert(offsetof(TPIU_Type, SPPR) == 0x0F0);
static_assert(offsetof(TPIU_Type, FFCR) == 0x304);

struct CoreDebug_Type {
    volatile uint32_t DHCSR;
    volatile uint32_t DCRSR;
    volatile uint32_t DCRDR;
    // TRCENA in this register powers the trace blocks, so it has to be set before the ITM or TPIU
    // is touched; traceInit starts with it.
    volatile uint32_t DEMCR;
};

// ---- Instances ---------------------------------------------------------------------------
// The host build of the application runs against register blocks in host memory,
// handed out by the test fake, so that it never touches the device's addresses.

#if defined(PLATFORM_HOST)
extern "C" void* platform_host_peripheral(uint32_t base);
// NOLINTNEXTLINE(bugprone-macro-parentheses): a type in a cast takes none
#define PLATFORM_PERIPH(type, base) (static_cast<type*>(platform_host_peripheral(base)))
#else
// The cast is made anew at each use, and no object is defined. Code compares these pointers
// (HAL_SPI_MspInit tests Instance against SPI1), so a given base has to yield the same pointer
// each time.
#define PLATFORM_PERIPH(type, base) (reinterpret_cast<type*>(base))
#endif

// Being macros, these short names are replaced wherever they stand as a whole token, so no
// variable or type in an including file can be called RCC, ITM or FLASH.
#define RCC PLATFORM_PERIPH(RCC_TypeDef, RCC_BASE)
#define FLASH PLATFORM_PERIPH(FLASH_TypeDef, FLASH_R_BASE)
#define GPIOA PLATFORM_PERIPH(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB PLATFORM_PERIPH(GPIO_TypeDef, GPIOB_BASE)
#define GPIOC PLATFORM_PERIPH(GPIO_TypeDef, GPIOC_BASE)
#define GPIOD PLATFORM_PERIPH(GPIO_TypeDef, GPIOD_BASE)
#define AFIO PLATFORM_PERIPH(AFIO_TypeDef, AFIO_BASE)
#define SPI1 PLATFORM_PERIPH(SPI_TypeDef, SPI1_BASE)
#define PWR PLATFORM_PERIPH(PWR_TypeDef, PWR_BASE)
#define USART1 PLATFORM_PERIPH(USART_TypeDef, USART1_BASE)
#define USART2 PLATFORM_PERIPH(USART_TypeDef, USART2_BASE)
#define USART3 PLATFORM_PERIPH(USART_TypeDef, USART3_BASE)
#define DBGMCU PLATFORM_PERIPH(DBGMCU_TypeDef, DBGMCU_BASE)
#define ITM PLATFORM_PERIPH(ITM_Type, ITM_BASE)
#define TPIU PLATFORM_PERIPH(TPIU_Type, TPIU_BASE)
#define CoreDebug PLATFORM_PERIPH(CoreDebug_Type, CoreDebug_BASE)
#define SysTick PLATFORM_PERIPH(SysTick_Type, SysTick_BASE)
#define NVIC PLATFORM_PERIPH(NVIC_Type, NVIC_BASE)
#define SCB PLATFORM_PERIPH(SCB_Type, SCB_BASE)

// ---- Bits --------------------------------------------------------------------------------

// RCC_CR
constexpr uint32_t RCC_CR_HSION = 1U << 0;
constexpr uint32_t RCC_CR_HSIRDY = 1U << 1;
// A _Pos constant is the shift, and the name without it is the mask already in place: here 0x1F <<
// 3 = 0xF8.
constexpr uint32_t RCC_CR_HSITRIM_Pos = 3;
constexpr uint32_t RCC_CR_HSITRIM = 0x1FU << RCC_CR_HSITRIM_Pos;
constexpr uint32_t RCC_CR_HSEON = 1U << 16;
constexpr uint32_t RCC_CR_HSERDY = 1U << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1U << 18;
constexpr uint32_t RCC_CR_CSSON = 1U << 19;
constexpr uint32_t RCC_CR_PLLON = 1U << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1U << 25;

// RCC_CFGR
constexpr uint32_t RCC_CFGR_SW_Pos = 0;
constexpr uint32_t RCC_CFGR_SW = 0x3U << RCC_CFGR_SW_Pos;
constexpr uint32_t RCC_CFGR_SW_HSI = 0x0U;
constexpr uint32_t RCC_CFGR_SW_HSE = 0x1U;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x2U;
constexpr uint32_t RCC_CFGR_SWS_Pos = 2;
// SW asks for a clock source and SWS reports the one in use. The switch takes time, so code has to
// wait on SWS before it stops the old source.
constexpr uint32_t RCC_CFGR_SWS = 0x3U << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_SWS_HSI = 0x0U << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_SWS_HSE = 0x1U << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_SWS_PLL = 0x2U << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;
// Values below 8 leave HCLK undivided; 8 to 15 divide by 2, 4, 8, 16, 64, 128, 256 and 512. There
// is no division by 32, hence the jump from 4 to 6 in AHBPrescTable.
constexpr uint32_t RCC_CFGR_HPRE = 0xFU << RCC_CFGR_HPRE_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_Pos = 8;
// Values below 4 leave the bus undivided; 4 to 7 divide by 2, 4, 8 and 16.
constexpr uint32_t RCC_CFGR_PPRE1 = 0x7U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_DIV16 = 0x7U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE2_Pos = 11;
constexpr uint32_t RCC_CFGR_PPRE2 = 0x7U << RCC_CFGR_PPRE2_Pos;
constexpr uint32_t RCC_CFGR_PPRE2_DIV16 = 0x7U << RCC_CFGR_PPRE2_Pos;
constexpr uint32_t RCC_CFGR_ADCPRE = 0x3U << 14;
constexpr uint32_t RCC_CFGR_PLLSRC = 1U << 16;
constexpr uint32_t RCC_CFGR_PLLXTPRE = 1U << 17;
constexpr uint32_t RCC_CFGR_PLLMULL_Pos = 18;
// The field holds the factor less two, so x9 is stored as 7. It may change only while the PLL is
// off.
constexpr uint32_t RCC_CFGR_PLLMULL = 0xFU << RCC_CFGR_PLLMULL_Pos;
constexpr uint32_t RCC_CFGR_USBPRE = 1U << 22;
constexpr uint32_t RCC_CFGR_MCO = 0x7U << 24;

// RCC_CIR: clock interrupt enables (bits 8-12) and pending-flag clears (bits 16-20, 23)
constexpr uint32_t RCC_CIR_CLEAR_ALL = 0x009F0000U;

// RCC_APB2ENR
constexpr uint32_t RCC_APB2ENR_AFIOEN = 1U << 0;
constexpr uint32_t RCC_APB2ENR_IOPAEN = 1U << 2;
constexpr uint32_t RCC_APB2ENR_IOPBEN = 1U << 3;
constexpr uint32_t RCC_APB2ENR_IOPCEN = 1U << 4;
constexpr uint32_t RCC_APB2ENR_IOPDEN = 1U << 5;
constexpr uint32_t RCC_APB2ENR_SPI1EN = 1U << 12;
constexpr uint32_t RCC_APB2ENR_USART1EN = 1U << 14;

// RCC_APB1ENR
constexpr uint32_t RCC_APB1ENR_USART2EN = 1U << 17;
constexpr uint32_t RCC_APB1ENR_USART3EN = 1U << 18;
constexpr uint32_t RCC_APB1ENR_PWREN = 1U << 28;

// FLASH_ACR
constexpr uint32_t FLASH_ACR_LATENCY_Pos = 0;
// Wait states must be raised before the core clock goes up, and lowered only after it has come
// down.
constexpr uint32_t FLASH_ACR_LATENCY = 0x7U << FLASH_ACR_LATENCY_Pos;
constexpr uint32_t FLASH_ACR_HLFCYA = 1U << 3;
constexpr uint32_t FLASH_ACR_PRFTBE = 1U << 4;
constexpr uint32_t FLASH_ACR_PRFTBS = 1U << 5;

// AFIO_MAPR
constexpr uint32_t AFIO_MAPR_SWJ_CFG_Pos = 24;
// The field is write-only and reads back undefined, so a read-modify-write of MAPR has to mask it
// out and supply the wanted value again.
constexpr uint32_t AFIO_MAPR_SWJ_CFG = 0x7U << AFIO_MAPR_SWJ_CFG_Pos;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_JTAGDISABLE = 0x2U << AFIO_MAPR_SWJ_CFG_Pos;

// SPI_CR1
constexpr uint32_t SPI_CR1_CPHA = 1U << 0;
constexpr uint32_t SPI_CR1_CPOL = 1U << 1;
constexpr uint32_t SPI_CR1_MSTR = 1U << 2;
constexpr uint32_t SPI_CR1_BR_Pos = 3;
// Divides the bus clock by 2 to the power of the field plus one: 0 gives 2, and 7 gives 256.
constexpr uint32_t SPI_CR1_BR = 0x7U << SPI_CR1_BR_Pos;
constexpr uint32_t SPI_CR1_SPE = 1U << 6;
constexpr uint32_t SPI_CR1_LSBFIRST = 1U << 7;
constexpr uint32_t SPI_CR1_SSI = 1U << 8;
constexpr uint32_t SPI_CR1_SSM = 1U << 9;
constexpr uint32_t SPI_CR1_RXONLY = 1U << 10;
constexpr uint32_t SPI_CR1_DFF = 1U << 11;
constexpr uint32_t SPI_CR1_CRCNEXT = 1U << 12;
constexpr uint32_t SPI_CR1_CRCEN = 1U << 13;
constexpr uint32_t SPI_CR1_BIDIOE = 1U << 14;
constexpr uint32_t SPI_CR1_BIDIMODE = 1U << 15;

// SPI_CR2
constexpr uint32_t SPI_CR2_RXDMAEN = 1U << 0;
constexpr uint32_t SPI_CR2_TXDMAEN = 1U << 1;
// With SSM clear, a master drives NSS low for as long as SPE is set; the display's chip select on
// PA4 relies on this.
constexpr uint32_t SPI_CR2_SSOE = 1U << 2;
constexpr uint32_t SPI_CR2_ERRIE = 1U << 5;
constexpr uint32_t SPI_CR2_RXNEIE = 1U << 6;
constexpr uint32_t SPI_CR2_TXEIE = 1U << 7;

// SPI_SR
constexpr uint32_t SPI_SR_RXNE = 1U << 0;
constexpr uint32_t SPI_SR_TXE = 1U << 1;
constexpr uint32_t SPI_SR_CRCERR = 1U << 4;
constexpr uint32_t SPI_SR_MODF = 1U << 5;
constexpr uint32_t SPI_SR_OVR = 1U << 6;
// TXE says that the buffer is free while the last frame may still be shifting out; BSY covers that
// frame too.
constexpr uint32_t SPI_SR_BSY = 1U << 7;

// SPI_I2SCFGR
constexpr uint32_t SPI_I2SCFGR_I2SMOD = 1U << 11;

// USART_SR
constexpr uint32_t USART_SR_RXNE = 1U << 5;
// TXE allows the next byte into DR, whereas TC means the line has gone quiet; the UART example
// waits on TC before it idles.
constexpr uint32_t USART_SR_TC = 1U << 6;
constexpr uint32_t USART_SR_TXE = 1U << 7;

// USART_CR1
constexpr uint32_t USART_CR1_RE = 1U << 2;
constexpr uint32_t USART_CR1_TE = 1U << 3;
constexpr uint32_t USART_CR1_RXNEIE = 1U << 5;
constexpr uint32_t USART_CR1_UE = 1U << 13;

// DBGMCU_CR
constexpr uint32_t DBGMCU_CR_TRACE_IOEN = 1U << 5;
constexpr uint32_t DBGMCU_CR_TRACE_MODE = 0x3U << 6;  // 00: asynchronous, SWO on PB3

// CoreDebug_DEMCR
constexpr uint32_t CoreDebug_DEMCR_TRCENA = 1U << 24;

// ITM_TCR and the lock key
constexpr uint32_t ITM_TCR_ITMENA = 1U << 0;
constexpr uint32_t ITM_TCR_SYNCENA = 1U << 2;
// The trace source ID goes in here and has to be non-zero; traceInit uses 1, which makes its TCR
// value 0x00010005.
constexpr uint32_t ITM_TCR_TRACEBUSID_Pos = 16;
constexpr uint32_t ITM_LAR_KEY = 0xC5ACCE55U;

// TPIU_SPPR and TPIU_FFCR
constexpr uint32_t TPIU_SPPR_MANCHESTER = 0x1U;
constexpr uint32_t TPIU_SPPR_NRZ = 0x2U;
// Left clear for SWO, since the formatter would wrap the ITM's packets in frames.
constexpr uint32_t TPIU_FFCR_ENFCONT = 1U << 1;
constexpr uint32_t TPIU_FFCR_TRIGIN = 1U << 8;

// SysTick_CTRL
constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1U << 0;
constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1U << 1;
constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1U << 2;
// Reading CTRL clears this flag, so a poll sees each wrap once.
constexpr uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1U << 16;
constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFU;

// SCB_AIRCR
constexpr uint32_t SCB_AIRCR_VECTKEY_Pos = 16;
constexpr uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFU << SCB_AIRCR_VECTKEY_Pos;
// The upper half reads back as a different value, so a read-modify-write has to clear VECTKEY_Msk
// before it puts this key in.
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAU << SCB_AIRCR_VECTKEY_Pos;
constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
constexpr uint32_t SCB_AIRCR_PRIGROUP_Msk = 0x7U << SCB_AIRCR_PRIGROUP_Pos;

// Core exception numbers, as IRQ numbers, and the device interrupts this board names.
enum IRQn_Type : int {
    // Adding 16 gives the exception number: SysTick is -1 + 16 = 15. Negative values have no NVIC
    // enable bit or IP byte, so they must not be used as an index there.
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    SPI1_IRQn = 35,
    USBWakeUp_IRQn = 42,
};

// The implemented bits are the top four of each priority byte, so a level is shifted left by 8 -
// 4: level 15 is stored as 0xF0. A lower number is more urgent.
constexpr uint32_t NVIC_PRIO_BITS = 4;
