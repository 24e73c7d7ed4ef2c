@ Pre-emption and tail order: each of IRQ0-IRQ3 logs its entry (0x10 + n), pends the
@ interrupts its `actions` word names, and logs its exit (0x20 + n).
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

    .global Reset_Handler
    .thumb_func
Reset_Handler:
    b Reset_Handler

@ pend_irqs(r0 = ISPR0 mask): pends, then passes a block boundary so that what
@ pre-empts thread code is taken before the return.
    .global pend_irqs
    .type pend_irqs, %function
    .thumb_func
pend_irqs:
    ldr r1, =0xE000E200
    str r0, [r1]
    b 1f
1:  bx lr

@ pend_masked(r0 = ISPR0 mask): pends with PRIMASK set, then unmasks.
    .global pend_masked
    .type pend_masked, %function
    .thumb_func
pend_masked:
    cpsid i
    ldr r1, =0xE000E200
    str r0, [r1]
    b 1f
1:  cpsie i
    b 2f
2:  bx lr

    .macro irq n
    .global IRQ\n\()_Handler
    .type IRQ\n\()_Handler, %function
    .thumb_func
IRQ\n\()_Handler:
    push {r4, lr}
    movs r0, #(0x10 + \n)
    bl log_event
    ldr r0, =actions
    ldr r0, [r0, #(4 * \n)]
    cbz r0, 1f
    ldr r1, =0xE000E200
    str r0, [r1]
    b 1f
1:  movs r0, #(0x20 + \n)
    bl log_event
    pop {r4, pc}
    .endm
    irq 0
    irq 1
    irq 2
    irq 3

    .bss
    .balign 4
    .global actions
actions: .space 4 * 4
