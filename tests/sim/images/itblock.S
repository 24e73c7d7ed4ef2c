@ Code across a 1 KB page boundary: once inside an IT block, once in plain code. PendSV
@ records the return address it was stacked with.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .thumb_func
Reset_Handler:
    b Reset_Handler

    .global PendSV_Handler
    .type PendSV_Handler, %function
    .thumb_func
PendSV_Handler:
    ldr r0, [sp, #24]
    ldr r1, =stacked_pc
    str r0, [r1]
    bx lr
    .ltorg

    .balign 1024
    .space 1024 - 8
    .global it_straddle, it_inside, it_end, it_after
    .type it_straddle, %function
    .thumb_func
it_straddle:                    @ 8 bytes before the boundary
    cmp r0, r0
    itttt eq
    addeq r1, #1
    addeq r2, #1
it_inside:                      @ the boundary: inside the IT block
    addeq r3, #1
    addeq r4, #1
it_end:
    b it_after
it_after:
    bx lr

    .balign 1024
    .space 1024 - 8
    .global plain_straddle, plain_inside, plain_after
    .type plain_straddle, %function
    .thumb_func
plain_straddle:
    cmp r0, r0
    nop
    adds r1, #1
    adds r2, #1
plain_inside:
    adds r3, #1
    adds r4, #1
    b plain_after
plain_after:
    bx lr

    .bss
    .balign 4
    .global stacked_pc
stacked_pc: .space 4
