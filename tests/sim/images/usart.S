@ A console on USART1 at 115200 baud from the 8 MHz HSI (BRR 69): prints a greeting,
@ echoes what it receives (taken by the receive interrupt), and on '.' says goodbye,
@ switches its receiver off and idles. Its pieces are callable on their own.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .equ RCC_APB2ENR, 0x40021018
    .equ GPIOA_CRH,   0x40010804
    .equ USART1,      0x40013800
    .equ SR, 0x00
    .equ DR, 0x04
    .equ BRR, 0x08
    .equ CR1, 0x0C
    .equ NVIC_ISER1,  0xE000E104
    .equ TXE, 0x80
    .equ TC, 0x40
    .equ RXNE, 0x20
    .equ CR1_ON, 0x202C          @ UE, TE, RE, RXNEIE
    .equ CR1_TX_ONLY, 0x2008     @ UE, TE

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    bl init_memory
    movs r0, #69
    bl uart1_init
    ldr r0, =greeting
    bl uart_puts
@ With interrupts masked between the check and the sleep, a character that arrives in
@ between still wakes the core.
echo:
    cpsid i
    bl rx_take
    cmp r0, #0
    bge 1f
    wfi
    cpsie i
    b echo
1:  cpsie i
    mov r4, r0
    bl uart_putc
    cmp r4, #'.'
    bne echo
    ldr r0, =goodbye
    bl uart_puts
    bl uart_flush
    ldr r1, =USART1
    ldr r0, =CR1_TX_ONLY
    str r0, [r1, #CR1]
    .global idle
idle:
    b idle

@ uart1_init(r0 = BRR): clocks for port A, AFIO and USART1, PA9 as alternate-function
@ push-pull output (PA10 stays a floating input), the port on with its receive
@ interrupt, and IRQ 37 enabled.
    .global uart1_init
    .type uart1_init, %function
    .thumb_func
uart1_init:
    ldr r1, =RCC_APB2ENR
    ldr r2, [r1]
    ldr r3, =0x4005
    orrs r2, r3
    str r2, [r1]
    ldr r1, =GPIOA_CRH
    ldr r2, [r1]
    bic r2, r2, #0xF0
    orr r2, r2, #0xB0
    str r2, [r1]
    ldr r1, =USART1
    str r0, [r1, #BRR]
    ldr r0, =CR1_ON
    str r0, [r1, #CR1]
    ldr r1, =NVIC_ISER1
    movs r0, #(1 << 5)
    str r0, [r1]
    bx lr

@ uart_putc(r0 = character): waits for TXE, then writes DR.
    .global uart_putc
    .type uart_putc, %function
    .thumb_func
uart_putc:
    ldr r1, =USART1
1:  ldr r2, [r1, #SR]
    tst r2, #TXE
    beq 1b
    str r0, [r1, #DR]
    bx lr

@ uart_puts(r0 = NUL-terminated string)
    .global uart_puts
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

@ uart_flush: waits until the last frame is on the wire (TC).
    .global uart_flush
    .type uart_flush, %function
    .thumb_func
uart_flush:
    ldr r1, =USART1
1:  ldr r2, [r1, #SR]
    tst r2, #TC
    beq 1b
    bx lr

@ rx_take: the oldest received character, or -1 when none waits (call it with
@ interrupts masked).
    .global rx_take
    .type rx_take, %function
    .thumb_func
rx_take:
    ldr r1, =rx_head
    ldr r2, [r1]
    ldr r3, [r1, #4]
    cmp r2, r3
    beq 1f
    ldr r0, =rx_buf
    ldrb r0, [r0, r3]
    adds r3, #1
    and r3, r3, #63
    str r3, [r1, #4]
    bx lr
1:  movs r0, #0
    subs r0, #1
    bx lr

@ The receive interrupt: SR then DR (which clears RXNE and ORE), into the ring;
@ overruns are counted.
    .global IRQ37_Handler
    .type IRQ37_Handler, %function
    .thumb_func
IRQ37_Handler:
    ldr r1, =USART1
    ldr r2, [r1, #SR]
    ldr r0, [r1, #DR]
    tst r2, #0x08
    beq 1f
    ldr r3, =overruns
    ldr r12, [r3]
    add r12, r12, #1
    str r12, [r3]
1:  tst r2, #RXNE
    beq 2f
    ldr r1, =rx_head
    ldr r2, [r1]
    ldr r3, =rx_buf
    strb r0, [r3, r2]
    adds r2, #1
    and r2, r2, #63
    str r2, [r1]
    ldr r3, =received
    ldr r2, [r3]
    adds r2, #1
    str r2, [r3]
2:  bx lr

    .section .rodata
greeting: .asciz "hello\r\n"
goodbye:  .asciz "\r\nbye\r\n"

    .bss
    .balign 4
    .global rx_head, rx_tail, rx_buf, received, overruns
rx_head:  .space 4
rx_tail:  .space 4
rx_buf:   .space 64
received: .space 4
overruns: .space 4
