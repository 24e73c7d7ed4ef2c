@ Semihosting from the image's side, as newlib's ARM syscalls make the calls: a greeting
@ through SYS_WRITE0, the console opened for reading and writing, one line read and
@ echoed back after a prefix, then SYS_EXIT_EXTENDED with the digit the line starts with
@ as the exit code.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    bl init_memory
    movs r0, #0x04              @ SYS_WRITE0
    ldr r1, =greeting
    bkpt 0xAB
    movs r0, #0x01              @ SYS_OPEN ":tt" for reading
    ldr r1, =open_read
    bkpt 0xAB
    mov r5, r0
    movs r0, #0x01              @ SYS_OPEN ":tt" for writing
    ldr r1, =open_write
    bkpt 0xAB
    mov r6, r0

    ldr r1, =block              @ SYS_READ(in, line, 64)
    str r5, [r1]
    ldr r2, =line
    str r2, [r1, #4]
    movs r2, #64
    str r2, [r1, #8]
    movs r0, #0x06
    bkpt 0xAB
    rsb r7, r0, #64             @ the bytes read

    ldr r1, =block              @ SYS_WRITE(out, prefix, 6)
    str r6, [r1]
    ldr r2, =prefix
    str r2, [r1, #4]
    movs r2, #6
    str r2, [r1, #8]
    movs r0, #0x05
    bkpt 0xAB
    ldr r1, =block              @ SYS_WRITE(out, line, read)
    ldr r2, =line
    str r2, [r1, #4]
    str r7, [r1, #8]
    movs r0, #0x05
    bkpt 0xAB

    ldr r2, =line               @ exit code: the line's first character as a digit
    ldrb r2, [r2]
    subs r2, #'0'
    ldr r1, =block
    ldr r3, =0x20026            @ ADP_Stopped_ApplicationExit
    str r3, [r1]
    str r2, [r1, #4]
    movs r0, #0x20              @ SYS_EXIT_EXTENDED
    bkpt 0xAB
    .global after_exit
after_exit:
    b after_exit

    .section .rodata
greeting:   .asciz "semihosting test\n"
prefix:     .ascii "echo: "
tt:         .asciz ":tt"
    .align 2
open_read:  .word tt, 0, 3
open_write: .word tt, 4, 3

    .bss
    .align 2
block:      .space 12
line:       .space 64
