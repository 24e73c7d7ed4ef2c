@ Exception entry and return: what the core stacks, the EXC_RETURN values it hands the
@ handler, and that the interrupted code gets its registers back.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .thumb_func
Reset_Handler:
    b Reset_Handler

@ frame_test(r0 = 0 or 4: bytes below an 8-byte aligned SP, r1 = 1: use PSP)
@ Loads known values, takes SVC, and stores the registers it has after the return.
    .global frame_test
    .type frame_test, %function
    .thumb_func
frame_test:
    push {r4-r7, lr}
    mov r7, sp
    bic r6, r7, #7
    subs r6, r6, #64            @ room below the pushed registers
    subs r6, r6, r0
    cbz r1, 1f
    msr psp, r6                 @ thread code on the process stack
    movs r4, #2
    msr control, r4
    isb
    b 2f
1:  mov sp, r6
2:  ldr r4, =sp_before
    str r6, [r4]
    ldr r4, =0xA0000000         @ N and C
    msr APSR_nzcvq, r4
    ldr r0, =0xA0A0A0A0
    ldr r1, =0xA1A1A1A1
    ldr r2, =0xA2A2A2A2
    ldr r3, =0xA3A3A3A3
    ldr r4, =0xACACACAC
    mov r12, r4
    ldr lr, =0xAEAEAEAE
    svc #0x42
    .global svc_return
svc_return:
    ldr r4, =after
    stmia r4!, {r0-r3}
    str r12, [r4], #4
    str lr, [r4], #4
    mrs r5, APSR
    str r5, [r4], #4
    mov r5, sp
    str r5, [r4], #4
    mrs r5, control
    str r5, [r4], #4
    movs r5, #0
    msr control, r5             @ back to the main stack
    isb
    mov sp, r7
    pop {r4-r7, pc}

    .global SVC_Handler
    .type SVC_Handler, %function
    .thumb_func
SVC_Handler:
    ldr r0, =handler_sp
    mov r1, sp
    str r1, [r0]
    ldr r0, =handler_lr
    str lr, [r0]
    ldr r0, =handler_ipsr
    mrs r1, IPSR
    str r1, [r0]
    ldr r0, =handler_psp
    mrs r1, psp
    str r1, [r0]
    ldr r0, =nest
    ldr r0, [r0]
    cbz r0, svc_done
    ldr r0, =0xE000ED04         @ ICSR
    mov r1, #0x80000000         @ NMIPENDSET
    str r1, [r0]
    .global nmi_pended
nmi_pended:
    b nmi_resume
    .global nmi_resume
nmi_resume:
    nop
svc_done:
    bx lr

    .global NMI_Handler
    .type NMI_Handler, %function
    .thumb_func
NMI_Handler:
    ldr r0, =nmi_sp
    mov r1, sp
    str r1, [r0]
    ldr r0, =nmi_lr
    str lr, [r0]
    bx lr

    .bss
    .balign 4
    .global sp_before, after, handler_sp, handler_lr, handler_ipsr, handler_psp, nest, nmi_sp, nmi_lr
sp_before:    .space 4
after:        .space 4 * 10
handler_sp:   .space 4
handler_lr:   .space 4
handler_ipsr: .space 4
handler_psp:  .space 4
nest:         .space 4
nmi_sp:       .space 4
nmi_lr:       .space 4
