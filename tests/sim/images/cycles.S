@ Instruction timing: each `time_<name>` runs its code between two reads of the SysTick
@ counter (started by the test at HCLK with LOAD 0xFFFFFF) and returns the count down.
@ The reads are framed by nops so that none pipelines with its neighbours.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .thumb_func
Reset_Handler:
    b Reset_Handler

    .global PendSV_Handler, SysTick_Handler, pendsv_return, systick_return
    .type PendSV_Handler, %function
    .thumb_func
PendSV_Handler:
pendsv_return:
    bx lr
    .type SysTick_Handler, %function
    .thumb_func
SysTick_Handler:
systick_return:
    bx lr

    .macro timed name
    .global time_\name
    .type time_\name, %function
    .balign 8
    .thumb_func
time_\name:
    push {r4-r7}
    movs r4, #3
    movs r5, #5
    mov r6, sp
    ldr r2, =0xE000E018
    nop
    ldr r0, [r2]
    nop
    .endm
    .macro done
    nop
    ldr r1, [r2]
    nop
    subs r0, r0, r1
    pop {r4-r7}
    bx lr
    .ltorg
    .endm

    timed empty
    done

    timed alu
    adds r3, #1
    adds r3, #1
    adds r3, #1
    adds r3, #1
    done

    timed mul
    muls r3, r4
    done

    timed mla
    mla r3, r4, r5, r3
    done

    timed umull_short
    umull r3, r7, r4, r5
    done

    timed umull_long
    mvn r7, #0
    umull r3, r7, r4, r7
    done

    timed udiv_small
    udiv r3, r4, r5            @ 3 / 5: the divisor is larger
    done

    timed udiv_large
    mvn r3, #0
    udiv r3, r3, r4            @ 0xFFFFFFFF / 3: 31 quotient bits
    done

    timed ldr
    ldr r3, [r6]
    done

    timed ldr_pair
    ldr r3, [r6]
    ldr r7, [r6, #4]
    done

    @ r0 holds the first count: kept in r3 around a load into r0.
    timed ldr_pair_r0
    mov r3, r0
    ldr r0, [r6]
    ldr r7, [r6, #4]
    mov r0, r3
    done

    timed ldr_dependent
    ldr r3, =time_empty
    ldr r7, [r3]
    done

    timed ldm
    ldm r6, {r3, r4, r5, r7}
    done

    timed branch
    b 1f
1:  done

    timed branch_not_taken
    cmp r4, r4
    bne 1f
1:  done

@ Fetch timing from flash: 32 and 64 nops from a line boundary; a loop of 16 and 48
@ rounds of a two-instruction loop that fits in one line.
    .macro nops n
    .rept \n
    nop
    .endr
    .endm

    timed nops32
    .balign 8
    nops 32
    done

    timed nops64
    .balign 8
    nops 64
    done

    timed loop16
    movs r3, #16
    .balign 8
1:  subs r3, #1
    bne 1b
    done

    timed loop48
    movs r3, #48
    .balign 8
1:  subs r3, #1
    bne 1b
    done

    .global spin
    .thumb_func
spin:
    b spin
