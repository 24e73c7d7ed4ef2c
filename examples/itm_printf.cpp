// printf through the ITM's stimulus port 0, where a debug probe reads it on SWO (PB3)
// without a USART: the C library's output ends in _write, which hands it to the ITM.
// Without a debugger to do it, the program sets the trace up itself: DEMCR TRCENA, the
// trace pin (DBGMCU), SWO at 2 Mbit/s NRZ from the 8 MHz HSI (TPIU), then the ITM: its
// lock, TCR and port 0 in TER.
//
// Build: `make` builds the examples with the firmware, into build/examples/.
// Run:   build/vboard build/examples/itm_printf.elf
//        The text shows on the terminal and lands in build/itm.log (and the report).
// On a board: a probe's SWO viewer at 2 Mbit/s with an 8 MHz core clock (for example
//        `st-trace --clock=8m --trace=2m`, or OpenOCD's `itm port 0 on`); a debugger
//        that sets up the trace itself needs only _write().
#include <cstdio>

#include "stm32f1xx_hal.h"

namespace {

constexpr uint32_t kTraceClock = HSI_VALUE;  // the trace clock is HCLK
constexpr uint32_t kSwoBitRate = 2000000U;

void traceInit() {
    CoreDebug->DEMCR = CoreDebug->DEMCR | CoreDebug_DEMCR_TRCENA;
    // Asynchronous trace: TRACESWO on PB3.
    DBGMCU->CR = (DBGMCU->CR & ~DBGMCU_CR_TRACE_MODE) | DBGMCU_CR_TRACE_IOEN;
    TPIU->CSPSR = 1U;  // a one-bit port
    TPIU->ACPR = kTraceClock / kSwoBitRate - 1U;
    TPIU->SPPR = TPIU_SPPR_NRZ;
    TPIU->FFCR = TPIU_FFCR_TRIGIN;  // no formatter: SWO carries the ITM's packets as they are
    ITM->LAR = ITM_LAR_KEY;
    ITM->TCR = (1U << ITM_TCR_TRACEBUSID_Pos) | ITM_TCR_SYNCENA | ITM_TCR_ITMENA;
    ITM->TPR = 0U;  // every port open to unprivileged code too
    ITM->TER = 1U;  // port 0
}

}  // namespace

// Where newlib's stdout ends: each byte a one-byte write to port 0 once the ITM can take
// it. With the ITM or the port off (a debugger may switch them) the text goes nowhere
// rather than waiting for ever.
extern "C" int _write(int, const char* data, int size) {
    if ((ITM->TCR & ITM_TCR_ITMENA) == 0U || (ITM->TER & 1U) == 0U) return size;
    for (int i = 0; i < size; ++i) {
        while ((ITM->PORT[0].u32 & 1U) == 0U) {
        }
        ITM->PORT[0].u8 = static_cast<uint8_t>(data[i]);
    }
    return size;
}

int main() {
    traceInit();
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("itm_printf: printf through ITM port 0\n");
    for (int i = 1; i <= 3; ++i) printf("%d cubed is %d\n", i, i * i * i);
    printf("hex 0x%04X, padded [%5d], text [%s]\n", 0xCAFEU, 7, "ok");
    for (;;) {
        __asm__ volatile("");
    }
}
