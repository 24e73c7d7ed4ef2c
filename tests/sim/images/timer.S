@ The millisecond tick and a delay that busy-waits on it, as the platform's timebase
@ does; from reset: 1 ms ticks at 72 MHz, `delay_count` delays of one tick, then idle.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    bl init_memory
    ldr r0, =71999
    movs r1, #7
    bl start_systick
    ldr r4, =delay_count
    ldr r4, [r4]
1:  movs r0, #1
    bl delay
    ldr r0, =delays_done
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    subs r4, #1
    bne 1b
    .global idle
idle:
    b idle

@ start_systick(r0 = LOAD, r1 = CTRL)
    .global start_systick
    .type start_systick, %function
    .thumb_func
start_systick:
    ldr r2, =0xE000E010
    str r0, [r2, #4]
    movs r3, #0
    str r3, [r2, #8]
    str r1, [r2]
    bx lr

    .global SysTick_Handler
    .type SysTick_Handler, %function
    .thumb_func
SysTick_Handler:
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .global NMI_Handler
    .type NMI_Handler, %function
    .thumb_func
NMI_Handler:
    bx lr

    .global get_tick
    .type get_tick, %function
    .thumb_func
get_tick:
    ldr r0, =ticks
    ldr r0, [r0]
    bx lr

@ delay(r0 = ticks): returns once the tick has advanced by r0 + 1.
    .global delay
    .type delay, %function
    .thumb_func
delay:
    push {r4, r5, lr}
    adds r4, r0, #1
    bl get_tick
    mov r5, r0
1:  bl get_tick
    subs r0, r0, r5
    cmp r0, r4
    bcc 1b
    pop {r4, r5, pc}
    .size delay, . - delay

@ wait_forever: polls memory that nothing writes.
    .global wait_forever
    .type wait_forever, %function
    .thumb_func
wait_forever:
    ldr r0, =never_set
1:  ldr r1, [r0]
    cmp r1, #0
    beq 1b
    bx lr

@ sum4(a, b, c, d) and a caller that needs the stack.
    .global sum4
    .type sum4, %function
    .thumb_func
sum4:
    adds r0, r0, r1
    adds r0, r0, r2
    adds r0, r0, r3
    bx lr

    .global sum_twice
    .type sum_twice, %function
    .thumb_func
sum_twice:
    push {r4, lr}
    mov r4, r0
    bl sum4
    add r0, r0, r4
    pop {r4, pc}

@ pc_operands(): the PC read by data processing (MOV and ADD of a register) in the
@ middle of straight-line code; returns the sum of the two reads.
    .global pc_operands
    .type pc_operands, %function
    .thumb_func
pc_operands:
    movs r1, #0
    mov r0, pc                  @ its address + 4
    add r1, pc                  @ likewise
    adds r0, r0, r1
    bx lr

@ read_val_twice(): two reads of SysTick VAL four instructions apart; returns the first
@ minus the second.
    .global read_val_twice
    .type read_val_twice, %function
    .thumb_func
read_val_twice:
    ldr r2, =0xE000E018
    ldr r0, [r2]
    nop
    nop
    nop
    ldr r1, [r2]
    subs r0, r0, r1
    bx lr

@ touch_io(r0 = address): a read, then a write of 0x5A three instructions later.
    .global touch_io, touch_io_read, touch_io_write
    .type touch_io, %function
    .thumb_func
touch_io:
    movs r2, #0x5A
touch_io_read:
    ldr r1, [r0]
    nop
    nop
touch_io_write:
    str r2, [r0]
    bx lr

@ deref_twice(r0 = address of a word holding an I/O address): the I/O read is the
@ fourth instruction, after a load into its own base register.
    .global deref_twice
    .type deref_twice, %function
    .thumb_func
deref_twice:
    mov r3, r0
    ldr r3, [r3]
    nop
    ldr r3, [r3]
    bx lr

@ sleep_once: waits for an interrupt.
    .global sleep_once
    .type sleep_once, %function
    .thumb_func
sleep_once:
    wfi
    bx lr

    .data
    .balign 4
    .global delay_count
delay_count: .word 2900

    .bss
    .balign 4
    .global ticks, delays_done, never_set
ticks:       .space 4
delays_done: .space 4
never_set:   .space 4
