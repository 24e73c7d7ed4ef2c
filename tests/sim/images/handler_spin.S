@ A handler that never returns, but is no fault handler: the SVC handler spins after an
@ SVC from thread mode, or the PendSV handler after PendSV is set (when `spin_pendsv`
@ holds 1: RAM is left as loaded, so a test writes it before running).
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr r0, =spin_pendsv
    ldr r0, [r0]
    cbnz r0, 1f
    svc #0
    b .
1:  ldr r0, =0xE000ED04          @ ICSR: PENDSVSET
    ldr r1, =(1 << 28)
    str r1, [r0]
    b .

    .global SVC_Handler
    .type SVC_Handler, %function
    .thumb_func
SVC_Handler:
    b SVC_Handler
    .size SVC_Handler, . - SVC_Handler

    .global PendSV_Handler
    .type PendSV_Handler, %function
    .thumb_func
PendSV_Handler:
    b PendSV_Handler
    .size PendSV_Handler, . - PendSV_Handler

    .bss
    .global spin_pendsv
    .balign 4
spin_pendsv: .space 4
