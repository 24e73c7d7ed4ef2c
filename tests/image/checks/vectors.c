/* A vector table and a reset routine, compiled both for the Cortex-M3 and with the
   compiler's defaults (ARM code). */
extern unsigned int _estack[];

void Reset_Handler(void) {
    for (;;) {
    }
}

__attribute__((section(".isr_vector"), used)) void* const vectors[2] = {_estack, (void*)Reset_Handler};
