@ Code and data in a RAM section of their own (.ramimg, loaded straight into RAM, as a
@ debugger's `load` writes it), called from flash; then stores and loads of every width
@ and of several words over small variables, for watchpoints on parts of them.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .ramimg, "awx", %progbits
    .global ram_sum
    .type ram_sum, %function
    .thumb_func
ram_sum:                        @ r0 + r1 + 0x100
    adds r0, r0, r1
    add r0, r0, #0x100
    bx lr
    .balign 4
    .global ram_table
ram_table: .word 0x11223344, 0x55667788

    .text
    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    bl init_memory
    movs r0, #5
    movs r1, #7
    ldr r2, =ram_sum
    blx r2
    .global after_call
after_call:
    ldr r1, =result
    str r0, [r1]                @ a word over result: 0x0000010C
    .global after_str
after_str:
    ldr r3, =ram_table
    ldrd r4, r5, [r3]           @ two words read at once
    .global after_ldrd
after_ldrd:
    ldr r1, =pair
    stm r1, {r4, r5}            @ and stored as a multiple
    .global after_stm
after_stm:
    ldr r1, =halves
    movw r0, #0xCDAB
    strh r0, [r1, #2]           @ a halfword over the second half
    .global after_strh
after_strh:
    ldrb r2, [r1, #3]           @ a byte of it read back
    .global idle
idle:
    b idle

    .bss
    .balign 4
    .global result, pair, halves
result: .space 4
pair:   .space 8
halves: .space 4
