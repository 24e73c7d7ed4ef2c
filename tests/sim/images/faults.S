@ Faults: each scenario function faults at its label `<name>_at`; the fault handlers
@ record what they were entered with and spin. With `lockup_mode` set they fault again.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .thumb_func
Reset_Handler:
    b Reset_Handler

    .macro fault_handler name, number
    .global \name
    .type \name, %function
    .thumb_func
\name:
    ldr r0, =fault_handler
    movs r1, #\number
    str r1, [r0]
    ldr r1, [sp, #24]
    str r1, [r0, #4]            @ stacked PC
    str lr, [r0, #8]
    ldr r2, =0xE000ED28         @ CFSR, HFSR, DFSR, MMFAR, BFAR
    ldr r3, [r2]
    str r3, [r0, #12]
    ldr r3, [r2, #4]
    str r3, [r0, #16]
    ldr r3, [r2, #16]
    str r3, [r0, #20]
    ldr r1, =lockup_mode
    ldr r1, [r1]
    cbz r1, 1f
    ldr r1, =0x30000000
    ldr r1, [r1]                @ a fault where none can be taken
1:  .global \name\()_spin
\name\()_spin:
    b \name\()_spin
    .endm
    fault_handler HardFault_Handler, 3
    fault_handler MemManage_Handler, 4
    fault_handler BusFault_Handler, 5
    fault_handler UsageFault_Handler, 6

    .macro scenario name
    .global \name, \name\()_at
    .type \name, %function
    .thumb_func
\name:
    .endm

    scenario read_unmapped
    ldr r0, =0x30000000
    nop
read_unmapped_at:
    ldr r1, [r0]
    bx lr

    scenario write_unmapped
    ldr r0, =0x30000004
write_unmapped_at:
    str r1, [r0]
    bx lr

    scenario write_flash
    ldr r0, =0x08000100
write_flash_at:
    str r1, [r0]
    bx lr

    scenario undefined16
    nop
undefined16_at:
    udf #7
    bx lr

    scenario undefined32
    nop
undefined32_at:
    udf.w #7
    bx lr

    scenario coprocessor
    nop
coprocessor_at:
    mrc p15, 0, r0, c0, c0, 0
    bx lr

    scenario breakpoint
    nop
breakpoint_at:
    bkpt #1
    bx lr

    scenario fetch_unmapped
    ldr r0, =fetch_unmapped_at + 1
    bx r0
    .equ fetch_unmapped_at, 0x30000000

    scenario execute_never
    ldr r0, =execute_never_at + 1
    bx r0
    .equ execute_never_at, 0xE0100000

    scenario even_branch
    ldr r0, =even_branch_at
    bx r0
even_branch_at:
    nop
    bx lr

    scenario bad_return
    nop
bad_return_at:
    svc #1                      @ the handler returns with a bad EXC_RETURN
    bx lr

    scenario masked_svc
    cpsid i
masked_svc_at:
    svc #2                      @ SVCall cannot pre-empt priority 0
    cpsie i
    bx lr

    .global SVC_Handler
    .type SVC_Handler, %function
    .thumb_func
SVC_Handler:
    ldr lr, =0xFFFFFFE1
    .global bad_return_branch
bad_return_branch:
    bx lr

    .bss
    .balign 4
    .global fault_handler, lockup_mode
fault_handler: .space 4 * 6     @ number, stacked PC, LR, CFSR, HFSR, BFAR
lockup_mode:   .space 4
