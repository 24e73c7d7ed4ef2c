@ Architectural traps and hints: unaligned multiple and exclusive accesses, the CCR
@ traps, unprivileged stores to the system control space, WFE/YIELD/SEV, code written
@ into RAM and run there. HardFault records what it was entered with and spins.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .thumb_func
Reset_Handler:
    b Reset_Handler

    .global HardFault_Handler, HardFault_spin
    .type HardFault_Handler, %function
    .thumb_func
HardFault_Handler:
    ldr r0, =recorded
    ldr r1, [sp, #24]
    str r1, [r0]                @ stacked PC
    ldr r2, =0xE000ED28
    ldr r3, [r2]
    str r3, [r0, #4]            @ CFSR
    ldr r3, [r2, #16]
    str r3, [r0, #8]            @ BFAR
HardFault_spin:
    b HardFault_spin

@ PendSV: a handler that loses its stack pointer before returning.
    .global PendSV_Handler
    .type PendSV_Handler, %function
    .thumb_func
PendSV_Handler:
    ldr r0, =0x30000000
    msr msp, r0
    bx lr

    .macro scenario name
    .global \name, \name\()_at
    .type \name, %function
    .thumb_func
\name:
    .endm

@ Each takes an odd RAM address in r0.
    scenario unaligned_ldrd
unaligned_ldrd_at:
    ldrd r2, r3, [r0]
    bx lr

    scenario unaligned_strd
unaligned_strd_at:
    strd r2, r3, [r0]
    bx lr

    scenario unaligned_ldm
unaligned_ldm_at:
    ldm r0, {r2, r3}
    bx lr

    scenario unaligned_stm
unaligned_stm_at:
    stm r0, {r2, r3}
    bx lr

    scenario unaligned_ldrex
unaligned_ldrex_at:
    ldrex r2, [r0]
    bx lr

    scenario unaligned_ldr
unaligned_ldr_at:
    ldr r0, [r0]
    bx lr

    scenario unaligned_strh
unaligned_strh_at:
    strh r1, [r0]
    bx lr

@ r0 / r1, unsigned and signed: returns the unsigned quotient plus the signed one.
    scenario divide
divide_at:
    udiv r2, r0, r1
    sdiv r3, r0, r1
    add r0, r2, r3
    bx lr

@ Drops privilege, then stores r1 to the address in r0 (a system register).
    scenario unprivileged_store
    mrs r2, control
    orr r2, r2, #1
    msr control, r2
    isb
    cpsid i                     @ ignored without privilege
unprivileged_store_at:
    str r1, [r0]
    bx lr

@ The same store with privilege.
    scenario privileged_store
privileged_store_at:
    str r1, [r0]
    bx lr

@ Hints: YIELD does nothing, SEV sets the event that the first WFE consumes.
    scenario hints
    yield
    sev
hints_at:
    wfe
    movs r0, #7
    bx lr

@ Sleeps for ever: nothing is enabled that could wake it.
    scenario sleep_forever
sleep_forever_at:
    wfi
    b sleep_forever_at

@ Polls the word at r0 until it is non-zero; returns it.
    scenario poll
poll_at:
    ldr r1, [r0]
    cmp r1, #0
    beq poll_at
    movs r0, r1
    bx lr

@ Counts for ever: never a spin.
    scenario count_forever
count_forever_at:
    adds r0, #1
    b count_forever_at

@ Writes `movs r0, #1; bx lr` to RAM and calls it, then patches it to `movs r0, #2`
@ and calls it again: returns 1 * 16 + 2 when the second call ran the new code.
    scenario ram_code
    push {r4, lr}
    ldr r4, =ram_buffer
    ldr r1, =0x47702001         @ movs r0, #1 ; bx lr
    str r1, [r4]
    dsb
    isb
    adds r1, r4, #1
    blx r1
    lsls r3, r0, #4
    movs r2, #2
    strb r2, [r4]               @ the immediate of movs: now #2
    adds r1, r4, #1
    push {r3}
ram_code_at:
    blx r1
    pop {r3}
    add r0, r0, r3
    pop {r4, pc}

@ Loads and stores for the observers: a RAM word, a flash word, an I/O read.
    scenario accesses
    ldr r1, =ram_word
    ldr r2, [r1]
    adds r2, #1
    str r2, [r1]
    ldr r3, =flash_word
    ldr r3, [r3]
    ldr r1, =0xE000E010         @ SYST_CSR
    ldr r1, [r1]
accesses_at:
    bkpt #0xAB
    movs r0, r2
    bx lr

    .balign 4
    .global flash_word
flash_word: .word 0x12345678
    .ltorg

    .data
    .balign 4
    .global ram_word
ram_word: .word 41

    .bss
    .balign 256
    .global zero_table
zero_table: .space 256
    .global recorded, ram_buffer
recorded: .space 12
    .balign 4
ram_buffer: .space 8
