@ Exits twice, as a test library does for hosts both with and without the extended
@ exit: SYS_EXIT_EXTENDED with code 5, then SYS_EXIT with success; and a loop that never
@ exits at all.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    bl init_memory
    ldr r1, =block
    ldr r0, =0x20026            @ ADP_Stopped_ApplicationExit
    str r0, [r1]
    movs r0, #5
    str r0, [r1, #4]
    movs r0, #0x20              @ SYS_EXIT_EXTENDED
    bkpt 0xAB
    .global after_first_exit
after_first_exit:
    movs r0, #0x18              @ SYS_EXIT
    ldr r1, =0x20026
    bkpt 0xAB
1:  b 1b

@ Counts for ever: never a spin, never an exit.
    .global count_forever
    .type count_forever, %function
    .thumb_func
count_forever:
    adds r0, #1
    b count_forever

    .bss
    .balign 4
block: .space 8
