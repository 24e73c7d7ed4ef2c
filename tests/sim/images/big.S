@ More code than the chip's 64 KB of flash.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text
    .global Reset_Handler
    .thumb_func
Reset_Handler:
    b Reset_Handler
    .space 66 * 1024
