@ Start-up for the compute image: the vector table, .data and .bss set up, main.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .section .isr_vector, "a", %progbits
    .word _estack
    .word Reset_Handler
    .rept 14
    .word Fault_Handler
    .endr

    .text
    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr r1, =_sidata
    ldr r2, =_sdata
    ldr r3, =_edata
1:  cmp r2, r3
    bhs 2f
    ldr r0, [r1], #4
    str r0, [r2], #4
    b 1b
2:  ldr r2, =_sbss
    ldr r3, =_ebss
    movs r0, #0
3:  cmp r2, r3
    bhs 4f
    str r0, [r2], #4
    b 3b
4:  bl main
5:  b 5b

    .type Fault_Handler, %function
    .thumb_func
Fault_Handler:
    b Fault_Handler
