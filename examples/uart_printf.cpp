// printf through USART1 with newlib-nano: the C library's output ends in _write, which
// sends it out of USART1 at 115,200 baud, 8N1, on PA9 (TX). It runs on the 8 MHz HSI the
// chip starts on, with no clock set-up.
//
// Build: `make` builds the examples with the firmware, into build/examples/.
// Run:   build/vboard build/examples/uart_printf.elf
//        The text shows on the terminal and lands in build/uart1.log (and the report).
// Copy:  uart1Init() and _write() into a program; with the demo's 72 MHz clock tree,
//        PCLK2 is 72 MHz and kPclk2 below becomes 72000000U.
#include <cstdio>

#include "stm32f1xx_hal.h"

namespace {

constexpr uint32_t kPclk2 = HSI_VALUE;  // HCLK and PCLK2 run undivided from the HSI
constexpr uint32_t kBaud = 115200U;
constexpr uint32_t kPa9Shift = (9U - 8U) * 4U;  // PA9's field in GPIOA_CRH
constexpr uint32_t kAfPushPull2MHz = 0xAU;

void uart1Init() {
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_USART1_CLK_ENABLE();
    // PA9 an alternate-function output; PA10, its RX, stays a floating input.
    GPIOA->CRH = (GPIOA->CRH & ~(0xFU << kPa9Shift)) | (kAfPushPull2MHz << kPa9Shift);
    // BRR is PCLK over the baud rate, rounded: 69 gives 115,942 baud, 0.6 % fast.
    USART1->BRR = (kPclk2 + kBaud / 2U) / kBaud;
    USART1->CR1 = USART_CR1_UE | USART_CR1_TE;
}

void put(char c) {
    while ((USART1->SR & USART_SR_TXE) == 0U) {
    }
    USART1->DR = static_cast<uint8_t>(c);
}

}  // namespace

// Where newlib's stdout ends: every byte out of USART1, a line end as CR LF, as a
// terminal wants it.
extern "C" int _write(int, const char* data, int size) {
    for (int i = 0; i < size; ++i) {
        if (data[i] == '\n') put('\r');
        put(data[i]);
    }
    return size;
}

int main() {
    uart1Init();
    // Unbuffered: each printf goes out at once, and newlib allocates no buffer for it.
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("uart_printf: printf through USART1\n");
    for (int i = 1; i <= 3; ++i) printf("%d squared is %d\n", i, i * i);
    printf("hex 0x%04X, padded [%5d], text [%s]\n", 0xBEEFU, 42, "ok");
    // The last character leaves the shift register before the core idles.
    while ((USART1->SR & USART_SR_TC) == 0U) {
    }
    for (;;) {
        __asm__ volatile("");
    }
}
