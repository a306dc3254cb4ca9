/*
 * 65,536 executed marker sites: XCHG EBX, EBX with EBX outside the marker range, so each is
 * a plain instruction, in a loop that never ends. Booted as a guest; only the time budget
 * ends it.
 */
    .intel_syntax noprefix

    .section .text.start, "ax"
    .globl start
start:
    xor ebx, ebx
sites:
    .rept 65536
    xchg ebx, ebx
    .endr
    jmp sites
