@ Shared by every test image: the vector table, weak handlers that spin, the start-up
@ copy of .data, and a log that handlers append to.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .isr_vector, "a", %progbits
    .global vectors
vectors:
    .word _estack
    .word Reset_Handler
    .word NMI_Handler
    .word HardFault_Handler
    .word MemManage_Handler
    .word BusFault_Handler
    .word UsageFault_Handler
    .word 0, 0, 0, 0
    .word SVC_Handler
    .word DebugMon_Handler
    .word 0
    .word PendSV_Handler
    .word SysTick_Handler
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42
    .word IRQ\n\()_Handler
    .endr

    .text
    .global Default_Handler
    .type Default_Handler, %function
    .thumb_func
Default_Handler:
    b Default_Handler

    .macro weak_default name
    .weak \name
    .thumb_set \name, Default_Handler
    .endm
    weak_default NMI_Handler
    weak_default HardFault_Handler
    weak_default MemManage_Handler
    weak_default BusFault_Handler
    weak_default UsageFault_Handler
    weak_default SVC_Handler
    weak_default DebugMon_Handler
    weak_default PendSV_Handler
    weak_default SysTick_Handler
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42
    weak_default IRQ\n\()_Handler
    .endr

@ Copies .data from its flash image and zeroes .bss; keeps r0-r3 free for the caller.
    .global init_memory
    .type init_memory, %function
    .thumb_func
init_memory:
    ldr r1, =_sidata
    ldr r2, =_sdata
    ldr r3, =_edata
1:  cmp r2, r3
    bhs 2f
    ldr r0, [r1], #4
    str r0, [r2], #4
    b 1b
2:  ldr r2, =_sbss
    ldr r3, =_ebss
    movs r0, #0
3:  cmp r2, r3
    bhs 4f
    str r0, [r2], #4
    b 3b
4:  bx lr

@ log_event(r0): appends r0 to log_buf; clobbers r1-r3 only.
    .global log_event
    .type log_event, %function
    .thumb_func
log_event:
    ldr r1, =log_count
    ldr r2, [r1]
    ldr r3, =log_buf
    str r0, [r3, r2, lsl #2]
    adds r2, #1
    and r2, r2, #63
    str r2, [r1]
    bx lr

    .bss
    .global log_count, log_buf
    .balign 4
log_count: .space 4
log_buf:   .space 4 * 64
