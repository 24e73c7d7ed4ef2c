/* A program for newlib's semihosting run-time (--specs=rdimon.specs): printf to the
   host's console, and main's return value as the exit code. Only the reset vector and
   the copy of .data are its own; newlib's _start asks the host for the heap and stack
   (SYS_HEAPINFO), zeroes .bss, runs main and passes its result to exit(). */
#include <stdint.h>
#include <stdio.h>

extern uint32_t _sidata[], _sdata[], _edata[], _estack[];
extern void _start(void);

void Reset_Handler(void) {
    for (uint32_t *from = _sidata, *to = _sdata; to < _edata;) *to++ = *from++;
    _start();
}

__attribute__((section(".isr_vector"), used)) static void (*const vectors[])(void) = {
    (void (*)(void))_estack, Reset_Handler};

int main(void) {
    printf("main returns %d\n", EXIT_CODE);
    return EXIT_CODE;
}
