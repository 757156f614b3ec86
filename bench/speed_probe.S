@ The speed probe: one fixed, deterministic loop of plain Thumb-2 work (loads
@ and stores into RAM, shifts, a multiply, a call and its return, a counted
@ branch), run the same on the board's ARM core and under QEMU by
@ bench/qemu_speed.py. LOOPS is given when it is assembled.
@
@ At the end the checksum goes to probe_log (armcore_probe_run prints it) and to
@ QEMU's semihosting exit (SYS_EXIT_EXTENDED, its low byte as QEMU's exit
@ status), so the two runs are known to have done the same work. On the board,
@ with no debugger, the BKPT is a HardFault, whose handler sleeps with every
@ interrupt masked: the core halts there.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .vectors, "a"
    .word 0x20001000            @ initial stack pointer: 4 KB of RAM
    .word reset
    .word halt                  @ NMI
    .word halt                  @ HardFault

    .text
    .thumb_func
    .global reset
reset:
    ldr r4, =LOOPS
    ldr r5, =buffer
    movs r0, #1
1:  and r1, r4, #15
    ldr r2, [r5, r1, lsl #2]
    add r2, r2, r0
    eor r0, r0, r2, ror #7
    str r2, [r5, r1, lsl #2]
    bl mix
    subs r4, r4, #1
    bne 1b
    ldr r1, =probe_log
    str r0, [r1]
    ldr r1, =probe_log_count
    movs r2, #1
    str r2, [r1]
    ldr r1, =exit_block
    ldr r2, =0x20026            @ ADP_Stopped_ApplicationExit
    and r3, r0, #0xff           @ the exit status
    strd r2, r3, [r1]
    movs r0, #0x20              @ SYS_EXIT_EXTENDED
    bkpt 0xab
    .thumb_func
    .global halt
halt:
    cpsid i
    wfi
    b halt

    .thumb_func
mix:
    mul r3, r0, r4
    add r0, r0, r3, lsr #3
    bx lr

    .bss
    .align 3
buffer: .space 64
exit_block: .space 8
    .global probe_log_count, probe_log
    .type probe_log_count, %object
    .size probe_log_count, 4
probe_log_count: .space 4
    .type probe_log, %object
    .size probe_log, 4
probe_log: .space 4
