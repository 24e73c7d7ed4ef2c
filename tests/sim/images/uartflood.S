@ Endless USART traffic: the clock tree at 72 MHz from the external 8 MHz clock (HSE
@ bypass, PLL x 9, two flash wait states with prefetch), USART1 at PCLK2 / 16 = 4.5 Mbaud
@ sending one 64-character line back to back for ever on PA9, its receiver on and never
@ read (what comes in on RX overruns).
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr r0, =0x40022000          @ FLASH_ACR: LATENCY 2, prefetch on
    movs r1, #0x12
    str r1, [r0]
    ldr r0, =0x40021000          @ RCC
    ldr r1, [r0]                 @ CR: HSEON with HSEBYP, then wait for HSERDY
    ldr r2, =(1 << 16) | (1 << 18)
    orrs r1, r2
    str r1, [r0]
1:  ldr r1, [r0]
    lsls r1, r1, #14
    bpl 1b
    ldr r1, =(1 << 16) | (7 << 18) | (4 << 8)   @ CFGR: PLL from HSE x 9, PCLK1 = HCLK / 2
    str r1, [r0, #4]
    ldr r1, [r0]                 @ CR: PLLON, then wait for PLLRDY
    ldr r2, =(1 << 24)
    orrs r1, r2
    str r1, [r0]
2:  ldr r1, [r0]
    lsls r1, r1, #6
    bpl 2b
    ldr r1, [r0, #4]             @ CFGR: SYSCLK from the PLL, then wait for SWS
    movs r2, #2
    orrs r1, r2
    str r1, [r0, #4]
3:  ldr r1, [r0, #4]
    lsrs r1, r1, #2
    ands r1, r1, #3
    cmp r1, #2
    bne 3b
    ldr r1, =0x4005              @ APB2ENR: AFIO, GPIOA, USART1
    str r1, [r0, #0x18]
    ldr r0, =0x40010804          @ GPIOA_CRH: PA9 alternate function push-pull, 50 MHz
    ldr r1, =0x444444B4
    str r1, [r0]
    ldr r0, =0x40013800          @ USART1
    movs r1, #16                 @ BRR: 72 MHz / 16
    str r1, [r0, #8]
    ldr r1, =0x200C              @ CR1: UE, TE, RE
    str r1, [r0, #0xC]
    .global send
send:
    ldr r2, =text
4:  ldrb r3, [r2], #1
    cmp r3, #0
    beq send
5:  ldr r1, [r0]                 @ wait for TXE
    lsls r1, r1, #24
    bpl 5b
    str r3, [r0, #4]
    b 4b

    .section .rodata
text:
    .ascii "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFG\r\n"
    .byte 0
