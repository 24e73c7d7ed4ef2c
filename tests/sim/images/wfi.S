@ A wait on WFI with only SysTick to wake it: 50 ms ticks from the 8 MHz HSI, a WFI per
@ tick until five have come, each return from WFI counted. Then SysTick stops and
@ USART1 (115200 baud, TX only) says "ticks T wakes W", and the image idles; built
@ with SEMIHOSTING, it exits instead through SYS_EXIT_EXTENDED with W - T as its code.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .equ RCC_APB2ENR, 0x40021018
    .equ GPIOA_CRH,   0x40010804
    .equ USART1,      0x40013800
    .equ SYST_CSR,    0xE000E010
    .equ TICKS, 5

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    bl init_memory
    ldr r2, =SYST_CSR
    ldr r0, =399999             @ 50 ms at 8 MHz
    str r0, [r2, #4]
    movs r0, #0
    str r0, [r2, #8]
    movs r0, #7                 @ the core's clock, the interrupt, on
    str r0, [r2]
    ldr r4, =ticks
    ldr r5, =wakes
    .global wait_loop
wait_loop:
    wfi
    ldr r0, [r5]
    adds r0, #1
    str r0, [r5]
    ldr r0, [r4]
    cmp r0, #TICKS
    blo wait_loop
    ldr r2, =SYST_CSR
    movs r0, #0
    str r0, [r2]

    bl uart1_init
    ldr r0, =said_ticks
    bl uart_puts
    ldr r0, [r4]
    bl uart_number
    ldr r0, =said_wakes
    bl uart_puts
    ldr r0, [r5]
    bl uart_number
    movs r0, #'\n'
    bl uart_putc
    bl uart_flush
.ifdef SEMIHOSTING
    ldr r1, =exit_block
    ldr r0, =0x20026            @ ADP_Stopped_ApplicationExit
    str r0, [r1]
    ldr r0, [r5]
    ldr r2, [r4]
    subs r0, r0, r2
    str r0, [r1, #4]
    movs r0, #0x20              @ SYS_EXIT_EXTENDED
    bkpt 0xAB
.endif
    .global idle
idle:
    b idle

    .global SysTick_Handler
    .type SysTick_Handler, %function
    .thumb_func
SysTick_Handler:
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

@ uart1_init: clocks for port A and USART1, PA9 as alternate-function push-pull
@ output, the port on for sending (BRR 69: 115942 baud).
    .type uart1_init, %function
    .thumb_func
uart1_init:
    ldr r1, =RCC_APB2ENR
    ldr r2, [r1]
    ldr r3, =0x4004
    orrs r2, r3
    str r2, [r1]
    ldr r1, =GPIOA_CRH
    ldr r2, [r1]
    bic r2, r2, #0xF0
    orr r2, r2, #0xB0
    str r2, [r1]
    ldr r1, =USART1
    movs r0, #69
    str r0, [r1, #8]
    ldr r0, =0x2008             @ UE, TE
    str r0, [r1, #0x0C]
    bx lr

@ uart_putc(r0 = character): waits for TXE, then writes DR.
    .type uart_putc, %function
    .thumb_func
uart_putc:
    ldr r1, =USART1
1:  ldr r2, [r1]
    tst r2, #0x80
    beq 1b
    str r0, [r1, #4]
    bx lr

@ uart_puts(r0 = NUL-terminated string)
    .type uart_puts, %function
    .thumb_func
uart_puts:
    push {r4, lr}
    mov r4, r0
1:  ldrb r0, [r4], #1
    cbz r0, 2f
    bl uart_putc
    b 1b
2:  pop {r4, pc}

@ uart_number(r0): in decimal.
    .type uart_number, %function
    .thumb_func
uart_number:
    push {r4, r5, r6, lr}
    mov r4, r0
    ldr r5, =digits_end
    movs r0, #0
    strb r0, [r5]
    movs r6, #10
1:  udiv r0, r4, r6
    mls r1, r0, r6, r4
    adds r1, #'0'
    subs r5, #1
    strb r1, [r5]
    movs r4, r0
    cbz r4, 2f
    b 1b
2:  mov r0, r5
    bl uart_puts
    pop {r4, r5, r6, pc}

@ uart_flush: waits until the last frame is on the wire (TC).
    .type uart_flush, %function
    .thumb_func
uart_flush:
    ldr r1, =USART1
1:  ldr r2, [r1]
    tst r2, #0x40
    beq 1b
    bx lr

    .section .rodata
said_ticks: .asciz "ticks "
said_wakes: .asciz " wakes "

    .bss
    .balign 4
    .global ticks, wakes
ticks:      .space 4
wakes:      .space 4
exit_block: .space 8
digits:     .space 11
digits_end: .space 1
