@ Calls and returns of every form the shadow call stack has to follow: the returns by
@ BX LR, POP, LDR PC, MOV PC, POP.W, BX of another register; BLX; a tail call; a jump
@ back to an outer frame (longjmp); a POP of an outer frame's return address; nested
@ exceptions; and recursion deeper than the stack keeps.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .macro func name
    .global \name
    .type \name, %function
    .thumb_func
\name:
    .endm
    .macro mark name
    .global \name
\name:
    .endm

func Reset_Handler
    b Reset_Handler
    .size Reset_Handler, . - Reset_Handler

@ start(r0 = which): calls the scenario in the table with r0 = its argument.
func start
    push {r4, lr}
    ldr r1, =scenarios
    ldr r2, [r1, r0, lsl #3]
    adds r1, #4
    ldr r0, [r1, r0, lsl #3]
    blx r2
mark start_done
    pop {r4, pc}
    .ltorg
    .size start, . - start

    .balign 4
scenarios:
    .word forms, 0
    .word tail_caller, 0
    .word jmp_outer, 0
    .word skip_outer, 0
    .word exc_caller, 0
    .word recurse, 100

func forms
    push {r4, lr}
    bl ret_bx
mark after_bx
    bl ret_pop
mark after_pop
    bl ret_ldr
mark after_ldr
    bl ret_mov
mark after_mov
    bl ret_popw
mark after_popw
    bl ret_reg
mark after_reg
    ldr r2, =ret_bx
    blx r2
mark after_blx
    pop {r4, pc}
    .ltorg
    .size forms, . - forms

func ret_bx
mark in_bx
    bx lr
    .size ret_bx, . - ret_bx

func ret_pop
    push {r4, lr}
mark in_pop
    pop {r4, pc}
    .size ret_pop, . - ret_pop

func ret_ldr
    str lr, [sp, #-4]!
mark in_ldr
    ldr pc, [sp], #4
    .size ret_ldr, . - ret_ldr

func ret_mov
mark in_mov
    mov pc, lr
    .size ret_mov, . - ret_mov

func ret_popw
    push.w {r4-r11, lr}
mark in_popw
    pop.w {r4-r11, pc}
    .size ret_popw, . - ret_popw

func ret_reg
    mov r3, lr
    movs r0, #0
mark in_reg
    bx r3
    .size ret_reg, . - ret_reg

@ A tail call: tailer jumps to tail_target, which returns to tailer's caller.
func tail_caller
    push {r4, lr}
    bl tailer
mark after_tail
    pop {r4, pc}
    .size tail_caller, . - tail_caller

func tailer
    movs r0, #1
    b tail_target
    .size tailer, . - tailer

func tail_target
mark in_tail
    bx lr
    .size tail_target, . - tail_target

@ longjmp: jmp_inner puts back jmp_outer's SP and jumps to a place in jmp_outer, past
@ jmp_mid (called at that very SP) and itself.
func jmp_outer
    push {r4-r7, lr}
    mov r7, sp
    ldr r6, =landing
    orr r6, r6, #1
    bl jmp_mid
    b .                         @ jmp_mid never returns
mark landing
    pop {r4-r7, pc}
    .ltorg
    .size jmp_outer, . - jmp_outer

func jmp_mid
    push {r4, lr}
    bl jmp_inner
    pop {r4, pc}
    .size jmp_mid, . - jmp_mid

func jmp_inner
    push {r4, lr}
mark in_jmp
    mov sp, r7
    bx r6
    .size jmp_inner, . - jmp_inner

@ skip_inner pops skip_mid's saved LR: the return goes straight to skip_outer.
func skip_outer
    push {r4, lr}
    bl skip_mid
mark after_skip
    pop {r4, pc}
    .size skip_outer, . - skip_outer

func skip_mid
    push {lr}
    bl skip_inner
    b .
    .size skip_mid, . - skip_mid

func skip_inner
mark in_skip
    pop {pc}
    .size skip_inner, . - skip_inner

@ An SVC whose handler calls a function that pends NMI.
func exc_caller
    push {r4, lr}
    bl exc_fn
mark after_exc
    pop {r4, pc}
    .size exc_caller, . - exc_caller

func exc_fn
    push {r4, lr}
    svc #1
mark after_svc
    pop {r4, pc}
    .size exc_fn, . - exc_fn

func SVC_Handler
    push {r4, lr}
    bl svc_work
mark after_work
    pop {r4, pc}
    .size SVC_Handler, . - SVC_Handler

func svc_work
    ldr r0, =0xE000ED04         @ ICSR
    mov r1, #0x80000000         @ NMIPENDSET
    str r1, [r0]
mark in_svc_work
    bx lr
    .ltorg
    .size svc_work, . - svc_work

func NMI_Handler
mark in_nmi
    bx lr
    .size NMI_Handler, . - NMI_Handler

@ Sleeps for ever, but for interrupts.
func sleeper
    wfi
    b sleeper
    .size sleeper, . - sleeper

@ recurse(n): n + 1 nested calls of itself.
func recurse
    push {r4, lr}
    cbz r0, 1f
    subs r0, #1
    bl recurse
mark rec_back
1:  pop {r4, pc}
    .size recurse, . - recurse
