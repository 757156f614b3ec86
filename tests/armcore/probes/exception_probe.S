@ Probes of the exception model: one case per image (EXCEPTION_CASE_<name>), each
@ a thread that sets up a situation and a log of what the handlers saw, in the
@ order they saw it. The tests compare the log with what the chip does.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .equ ICSR, 0xE000ED04
    .equ AIRCR, 0xE000ED0C
    .equ CCR, 0xE000ED14
    .equ SHPR3, 0xE000ED20
    .equ SHCSR, 0xE000ED24
    .equ CFSR, 0xE000ED28
    .equ HFSR, 0xE000ED2C
    .equ BFAR, 0xE000ED38
    .equ SYST_CSR, 0xE000E010
    .equ ISER0, 0xE000E100
    .equ IABR0, 0xE000E300
    .equ IPR0, 0xE000E400
    .equ STIR, 0xE000EF00

@ log[n++] = \reg; clobbers r12 and lr's scratch r11 (the handlers do not return through them)
    .macro LOG reg
    ldr r12, =probe_log_count
    ldr r11, [r12]
    add r11, r11, #1            @ probe_log follows the count
    str \reg, [r12, r11, lsl #2]
    str r11, [r12]
    .endm
    .macro LOGI value
    ldr r10, =\value
    LOG r10
    .endm
    .macro STORE address, value
    ldr r0, =\address
    ldr r1, =\value
    str r1, [r0]
    .endm

@ r0 = probe_scratch + \offset, the scratch cleared, r1 = 0x11 and r2 = 0x22
    .macro SCRATCH offset
    ldr r3, =probe_scratch
    movs r1, #0
    str r1, [r3]
    str r1, [r3, #4]
    str r1, [r3, #8]
    add r0, r3, #\offset
    movs r1, #0x11
    movs r2, #0x22
    .endm
@ log the scratch's word \n
    .macro LOG_SCRATCH n
    ldr r3, =probe_scratch
    ldr r1, [r3, #4 * \n]
    LOG r1
    .endm

    .section .vectors, "ax"
    .global vectors
vectors:
    .word 0x20001000
    .word reset + 1
    .rept 14
    .word handler + 1
    .endr
    .rept 16
    .word handler + 1
    .endr

    .text
    .global reset
    .thumb_func
reset:
    ldr r0, =probe_log_count
    movs r1, #0
    str r1, [r0]

#if defined(EXCEPTION_CASE_basepri_group)
    @ No preemption bits: every priority is group 0, and so is BASEPRI 0x80.
    STORE AIRCR, 0x05FA0700
    STORE SHPR3, 0x30000000
    movs r0, #0x80
    msr basepri, r0
    STORE ICSR, 0x04000000      @ PENDSTSET
    isb
    LOGI 1                      @ SysTick is masked
    movs r0, #0
    msr basepri, r0
    isb
    LOGI 2
#elif defined(EXCEPTION_CASE_basepri_max)
    movs r0, #0x40
    msr basepri, r0
    movs r0, #0x80
    msr basepri_max, r0         @ a lower priority: ignored
    mrs r1, basepri
    LOG r1
    movs r0, #0x20
    msr basepri_max, r0
    mrs r1, basepri
    LOG r1
    STORE SHPR3, 0x20000000     @ SysTick at 0x20: masked by BASEPRI 0x20
    STORE ICSR, 0x04000000
    isb
    LOGI 1
    movs r0, #0
    msr basepri, r0
    isb
    LOGI 2
#elif defined(EXCEPTION_CASE_primask)
    cpsid i
    STORE ICSR, 0x10000000      @ PENDSVSET
    isb
    LOGI 1
    cpsie i
    isb
    LOGI 2
#elif defined(EXCEPTION_CASE_subpriority)
    @ Two group bits (7:6): SysTick 0x70 and PendSV 0x40 share group 0x40, so
    @ PendSV waits for SysTick's return although its priority is higher.
    STORE AIRCR, 0x05FA0500
    STORE SHPR3, 0x70400000
    STORE ICSR, 0x04000000
    isb
    LOGI 2
#elif defined(EXCEPTION_CASE_preemption)
    @ SysTick 0x70 (group 0x40), PendSV 0x30 (group 0x00): PendSV preempts.
    STORE AIRCR, 0x05FA0500
    STORE SHPR3, 0x70300000
    STORE ICSR, 0x04000000
    isb
    LOGI 2
#elif defined(EXCEPTION_CASE_tail_chain)
    @ Equal priorities pending together: the lower number first, the other
    @ tail-chained, both returning to the thread.
    cpsid i
    STORE SHPR3, 0x80800000
    STORE ICSR, 0x14000000      @ PENDSVSET, PENDSTSET
    cpsie i
    isb
    LOGI 2
#elif defined(EXCEPTION_CASE_interrupt)
    @ Interrupt line 5: enabled, priority 0x20, pended through STIR.
    STORE IPR0 + 4, 0x00002000
    STORE ISER0, 0x00000020
    STORE STIR, 5
    isb
    LOGI 2
#elif defined(EXCEPTION_CASE_priority_bits)
    STORE SHPR3, 0xFFFFFFFF
    ldr r0, =SHPR3
    ldr r1, [r0]
    LOG r1
#elif defined(EXCEPTION_CASE_undefined_escalates)
    .inst.n 0xde00              @ UDF: UsageFault disabled, so HardFault
    LOGI 2
#elif defined(EXCEPTION_CASE_undefined_usagefault)
    STORE SHCSR, 0x00040000     @ USGFAULTENA
    .inst.n 0xde00
    LOGI 2
#elif defined(EXCEPTION_CASE_fault_below_priority)
    @ UsageFault enabled at 0x80, raised in SysTick's handler at 0x40.
    STORE SHCSR, 0x00040000
    ldr r0, =0xE000ED18
    ldr r1, =0x00800000
    str r1, [r0]
    STORE SHPR3, 0x40000000
    STORE ICSR, 0x04000000
    isb
    LOGI 2
#elif defined(EXCEPTION_CASE_svc)
    svc #1
    cpsid i
    svc #2                      @ cannot be taken: HardFault
    cpsie i
    LOGI 2
#elif defined(EXCEPTION_CASE_breakpoint)
    bkpt #0
    LOGI 2
#elif defined(EXCEPTION_CASE_execute_never)
    ldr r0, =0x40000001
    blx r0                      @ MemManage IACCVIOL, escalated
    LOGI 2
#elif defined(EXCEPTION_CASE_arm_state)
    ldr r0, =target
    bic r0, r0, #1
    blx r0                      @ INVSTATE at the target
    LOGI 2
#elif defined(EXCEPTION_CASE_bad_return)
    STORE ICSR, 0x04000000      @ SysTick returns to a handler while nothing else is active
    isb
    LOGI 2
#elif defined(EXCEPTION_CASE_stack_overflow)
    ldr r0, =0x20000010
    mov sp, r0
    push {r0-r7}                @ below RAM
    LOGI 2
#elif defined(EXCEPTION_CASE_divide_trap)
    STORE CCR, 0x00000010       @ DIV_0_TRP
    isb
    movs r0, #100
    movs r1, #0
    udiv r2, r0, r1
    LOGI 2
#elif defined(EXCEPTION_CASE_divide_no_trap)
    movs r0, #100
    movs r1, #0
    udiv r2, r0, r1
    LOG r2
#elif defined(EXCEPTION_CASE_unaligned_trap)
    STORE CCR, 0x00000008       @ UNALIGN_TRP
    isb
    ldr r0, =probe_log + 61
    ldr r1, [r0]
    LOGI 2
#elif defined(EXCEPTION_CASE_unaligned_no_trap)
    ldr r0, =probe_log + 61
    ldr r1, [r0]                @ the chip reads it
    LOGI 2
#elif defined(EXCEPTION_CASE_faultmask)
    cpsid f
    .inst.n 0xde00              @ a fault even HardFault cannot preempt: lockup
    LOGI 2
#elif defined(EXCEPTION_CASE_nmi)
    cpsid f
    STORE ICSR, 0x80000000      @ NMIPENDSET: taken through FAULTMASK
    isb
    LOGI 2
#elif defined(EXCEPTION_CASE_masked_wait)
    ldr r0, =0xE000E014
    ldr r1, =7999
    str r1, [r0]
    STORE 0xE000E018, 0         @ the count is unknown at reset: cleared
    STORE SYST_CSR, 7
    cpsid i
    ldr r0, =probe_log + 64
1:  ldr r1, [r0]
    cmp r1, #0
    beq 1b
#elif defined(EXCEPTION_CASE_wfi)
    @ 100 ticks of 1000 cycles slept through with WFI.
    ldr r0, =0xE000E014
    ldr r1, =999
    str r1, [r0]
    STORE 0xE000E018, 0         @ the count is unknown at reset: cleared
    STORE SYST_CSR, 7
    ldr r4, =probe_ticks
1:  wfi
    ldr r1, [r4]
    cmp r1, #100
    blo 1b
    LOG r1
    STORE SYST_CSR, 0
#elif defined(EXCEPTION_CASE_ram_rewrite)
    @ A wait loop copied into RAM and run, then a counting loop of the same size
    @ copied over it: the core must see the new code, not take it for the wait.
    ldr r0, =probe_flag
    movs r1, #0
    str r1, [r0]
    ldr r0, =0xE000E014
    ldr r1, =999
    str r1, [r0]
    STORE 0xE000E018, 0
    STORE SYST_CSR, 7
    adr r5, wait_loop
    bl copy_to_ram
    ldr r0, =probe_flag
    ldr r4, =0x20000801
    blx r4                      @ waits for the third tick
    adr r5, count_loop
    bl copy_to_ram
    ldr r0, =probe_ticks
    movs r1, #0
    str r1, [r0]
    movs r2, #0
    ldr r3, =1000
    blx r4                      @ counts to 1000
    LOG r2
    ldr r0, =probe_ticks
    ldr r1, [r0]
    cmp r1, #50                 @ 1000 turns are a few ticks, not one a turn
    ite lo
    movlo r1, #1
    movhs r1, #0
    LOG r1
    STORE SYST_CSR, 0
#elif defined(EXCEPTION_CASE_unaligned_ldm)
    @ LDM, STM, LDRD, STRD and the exclusives fault on an unaligned address even
    @ with UNALIGN_TRP clear, before any register or memory changes.
    SCRATCH 2
    ldmia r0!, {r1, r2}
    LOG r1                      @ not loaded
    ldr r3, =probe_scratch
    sub r0, r0, r3
    LOG r0                      @ not written back
#elif defined(EXCEPTION_CASE_unaligned_stm)
    SCRATCH 2
    stmia.w r0, {r1, r2}
    LOG_SCRATCH 0               @ nothing stored
    LOG_SCRATCH 1
#elif defined(EXCEPTION_CASE_unaligned_ldrd)
    SCRATCH 2
    ldrd r1, r2, [r0]
    LOG r1
    LOG r2
#elif defined(EXCEPTION_CASE_unaligned_strd)
    SCRATCH 1
    strd r1, r2, [r0, #4]
    LOG_SCRATCH 1
    LOG_SCRATCH 2
#elif defined(EXCEPTION_CASE_unaligned_ldrex)
    SCRATCH 2
    ldrex r1, [r0]
    LOG r1
#elif defined(EXCEPTION_CASE_unaligned_strexh)
    SCRATCH 1
    ldrexh r4, [r3]             @ the monitor armed: an unchecked store would land
    strexh r2, r1, [r0]
    LOG r2                      @ no status written
    LOG_SCRATCH 0
#elif defined(EXCEPTION_CASE_unaligned_in_ram)
    @ Code in RAM is looked at again once rewritten: a routine with nothing to
    @ check runs, then an unaligned LDM written over it must fault.
    adr r5, harmless
    bl copy_to_ram
    ldr r4, =0x20000801
    blx r4
    adr r5, unaligned_load
    bl copy_to_ram
    SCRATCH 2
    blx r4
    LOG r1                      @ not loaded
#elif defined(EXCEPTION_CASE_tbh_trap)
    @ TBH reads a halfword: with UNALIGN_TRP set an odd table faults.
    STORE CCR, 0x00000008
    isb
    SCRATCH 1
    movs r1, #0
    tbh [r0, r1, lsl #1]
    LOGI 2
#elif defined(EXCEPTION_CASE_coprocessor)
    @ No coprocessor: each instruction of the coprocessor space, the
    @ floating-point ones of a -mfpu build among them, takes NOCP.
    ldr r0, =probe_scratch
    .inst.w 0xee000100          @ cdp p1, 0, c0, c0, c0, 0
    .inst.w 0xee000110          @ mcr p1, 0, r0, c0, c0, 0
    .inst.w 0xee100110          @ mrc p1, 0, r0, c0, c0, 0
    .inst.w 0xec410100          @ mcrr p1, 0, r0, r1, c0
    .inst.w 0xec510100          @ mrrc p1, 0, r0, r1, c0
    .inst.w 0xed900100          @ ldc p1, c0, [r0]
    .inst.w 0xed800100          @ stc p1, c0, [r0]
    .inst.w 0xee300a00          @ vadd.f32 s0, s0, s0
    .inst.w 0xed900a00          @ vldr s0, [r0]
    .inst.w 0xeef10a10          @ vmrs r0, fpscr
    .inst.w 0xee000a10          @ vmov s0, r0
    LOGI 2
#else
#error "no case"
#endif
    .global probe_done
    .type probe_done, %function
    .thumb_func
probe_done:
    b probe_done

    .thumb_func
target:
    bx lr

#if defined(EXCEPTION_CASE_ram_rewrite) || defined(EXCEPTION_CASE_unaligned_in_ram)
@ Copies the 8 bytes at r5 to 0x20000800.
copy_to_ram:
    ldr r6, =0x20000800
    ldr r7, [r5]
    str r7, [r6]
    ldr r7, [r5, #4]
    str r7, [r6, #4]
    dsb
    isb
    bx lr
    .balign 4
wait_loop:
    ldr r1, [r0]
    cmp r1, #0
    beq wait_loop
    bx lr
    .balign 4
count_loop:
    adds r2, #1
    cmp r2, r3
    bne count_loop
    bx lr
    .balign 4
harmless:
    movs r1, #0x33
    bx lr
    nop
    nop
    .balign 4
unaligned_load:
    ldmia r0!, {r1}
    bx lr
    nop
    nop
#endif

@ Every exception: log 0x1000 + its number, then what its case needs.
    .thumb_func
handler:
    mrs r9, ipsr
    add r10, r9, #0x1000
    LOG r10
#if defined(EXCEPTION_CASE_subpriority) || defined(EXCEPTION_CASE_preemption)
    cmp r9, #15
    bne 1f
    STORE ICSR, 0x10000000      @ PendSV pended inside SysTick
    isb
    LOGI 0x15
1:  LOG lr
    bx lr
#elif defined(EXCEPTION_CASE_tail_chain)
    LOG lr
    ldr r0, =ICSR
    ldr r1, [r0]
    and r1, r1, #0x800          @ RETTOBASE
    LOG r1
    bx lr
#elif defined(EXCEPTION_CASE_interrupt)
    ldr r0, =IABR0
    ldr r1, [r0]
    LOG r1
    bx lr
#elif defined(EXCEPTION_CASE_fault_below_priority)
    cmp r9, #15
    bne 1f
    .inst.n 0xde00
    LOGI 0x15
    bx lr
1:  ldr r0, =CFSR
    ldr r1, [r0]
    LOG r1
    ldr r0, =HFSR
    ldr r1, [r0]
    LOG r1
    ldr r0, [sp, #24]           @ on past the UDF
    adds r0, #2
    str r0, [sp, #24]
    bx lr
#elif defined(EXCEPTION_CASE_svc) || defined(EXCEPTION_CASE_nmi)
    ldr r0, =HFSR
    ldr r1, [r0]
    LOG r1
    bx lr
#elif defined(EXCEPTION_CASE_undefined_escalates) || defined(EXCEPTION_CASE_undefined_usagefault) || defined(EXCEPTION_CASE_breakpoint) || defined(EXCEPTION_CASE_divide_trap) || defined(EXCEPTION_CASE_unaligned_trap) || defined(EXCEPTION_CASE_unaligned_ldm) || defined(EXCEPTION_CASE_unaligned_stm) || defined(EXCEPTION_CASE_unaligned_ldrd) || defined(EXCEPTION_CASE_unaligned_strd) || defined(EXCEPTION_CASE_unaligned_ldrex) || defined(EXCEPTION_CASE_unaligned_strexh) || defined(EXCEPTION_CASE_unaligned_in_ram) || defined(EXCEPTION_CASE_tbh_trap)
    ldr r0, =CFSR
    ldr r1, [r0]
    LOG r1
    ldr r0, =HFSR
    ldr r1, [r0]
    LOG r1
    ldr r0, [sp, #24]           @ on past the faulting instruction
    ldrh r1, [r0]
    cmp r1, #0xe800
    ite hs
    addhs r0, #4
    addlo r0, #2
    str r0, [sp, #24]
    bx lr
#elif defined(EXCEPTION_CASE_coprocessor)
    @ Each fault logged and its status cleared (the bits clear by writing 1), on
    @ past the instruction.
    ldr r0, =CFSR
    ldr r1, [r0]
    LOG r1
    str r1, [r0]
    ldr r0, =HFSR
    ldr r1, [r0]
    LOG r1
    str r1, [r0]
    ldr r0, [sp, #24]
    adds r0, #4
    str r0, [sp, #24]
    bx lr
#elif defined(EXCEPTION_CASE_execute_never) || defined(EXCEPTION_CASE_arm_state)
    ldr r0, =CFSR
    ldr r1, [r0]
    LOG r1
    ldr r0, =HFSR
    ldr r1, [r0]
    LOG r1
    ldr r1, [sp, #24]           @ where it faulted, from the target's address
#if defined(EXCEPTION_CASE_arm_state)
    ldr r2, =target
    bic r2, r2, #1
    sub r1, r1, r2
#endif
    LOG r1
    ldr r0, [sp, #20]           @ back to the caller, in Thumb state
    bic r0, r0, #1
    str r0, [sp, #24]
    ldr r0, [sp, #28]
    orr r0, r0, #0x01000000
    str r0, [sp, #28]
    bx lr
#elif defined(EXCEPTION_CASE_bad_return)
    cmp r9, #15
    bne 1f
    ldr r0, =0xFFFFFFF1
    bx r0
1:  ldr r0, =CFSR
    ldr r1, [r0]
    LOG r1
    ldr r0, =HFSR
    ldr r1, [r0]
    LOG r1
    b probe_done
#elif defined(EXCEPTION_CASE_stack_overflow)
    ldr r0, =CFSR
    ldr r1, [r0]
    LOG r1
    ldr r0, =HFSR
    ldr r1, [r0]
    LOG r1
    ldr r0, =BFAR
    ldr r1, [r0]
    LOG r1
    mov r1, sp
    LOG r1
    b probe_done
#elif defined(EXCEPTION_CASE_wfi) || defined(EXCEPTION_CASE_ram_rewrite)
    ldr r0, =probe_ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    cmp r1, #3
    bne 1f
    ldr r0, =probe_flag
    str r1, [r0]
1:  ldr r12, =probe_log_count   @ the handler's entries are not logged
    ldr r11, [r12]
    subs r11, #1
    str r11, [r12]
    bx lr
#else
    bx lr
#endif
    .ltorg

    .bss
    .balign 4
    .global probe_log_count, probe_log
    .type probe_log_count, %object
    .size probe_log_count, 4
probe_log_count:
    .space 4
    .type probe_log, %object
    .size probe_log, 256
probe_log:
    .space 256
    .type probe_ticks, %object
    .size probe_ticks, 4
probe_ticks:
    .space 4
probe_flag:
    .space 4
    .balign 4
probe_scratch:
    .space 16
