@ Endless link traffic: SPI1 sends data bytes back to back for ever (HSI 8 MHz, SCK 1 MHz;
@ assembled with FASTEST defined, as flood_fastest.elf, at SPI1's fastest, PCLK2 / 2 =
@ 4 MHz), with RST high, A0 high and the hardware chip select low.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr r0, =0x40021018          @ RCC_APB2ENR: AFIO, GPIOA, SPI1
    ldr r1, =(1 << 0) | (1 << 2) | (1 << 12)
    str r1, [r0]
    ldr r0, =0x40010810          @ GPIOA_BSRR: RST (PA3) and A0 (PA6) high first
    ldr r1, =(1 << 3) | (1 << 6)
    str r1, [r0]
    ldr r0, =0x40010800          @ GPIOA_CRL: PA3, PA6 outputs; PA4, PA5, PA7 SPI1
    ldr r1, =0xB2BB2444
    str r1, [r0]
    ldr r0, =0x40013000          @ SPI1
    movs r1, #(1 << 2)           @ CR2: SSOE drives NSS
    str r1, [r0, #4]
    .ifdef FASTEST
    movs r1, #0x44               @ CR1: SPE, BR = PCLK / 2, MSTR
    .else
    movs r1, #0x54               @ CR1: SPE, BR = PCLK / 8, MSTR
    .endif
    str r1, [r0]
    movs r2, #0
    .global flood
flood:
1:  ldr r1, [r0, #8]             @ wait for TXE
    lsls r1, r1, #30
    bpl 1b
    strb r2, [r0, #12]
    adds r2, #1
    b flood
