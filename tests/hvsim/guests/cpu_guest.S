/*
 * The processor model's system instructions, one entry each (the test starts the guest at
 * the label); each ends in a jump to itself, with what it read in registers.
 */
    .intel_syntax noprefix
    .section .multiboot, "a"
    .balign 4
    .long 0x1BADB002, 0, -0x1BADB002

    .section .text.start, "ax"
    .globl start, timestamps, tsc_written, apic_base, cr4_pse, cr4_la57, la57_insn, rdtscp_insn
start:
/* ESI:EDI and EDX:EAX: two time-stamp counter reads 10 instructions apart. */
timestamps:
    rdtsc
    mov esi, eax
    mov edi, edx
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    rdtsc
1:  jmp 1b
/* IA32_TIME_STAMP_COUNTER := 2^32 + 5, then RDTSC: EDX:EAX just above it. */
tsc_written:
    mov ecx, 0x10
    mov edx, 1
    mov eax, 5
    wrmsr
    rdtsc
2:  jmp 2b
/* EDX:EAX = IA32_APIC_BASE. */
apic_base:
    mov ecx, 0x1B
    rdmsr
3:  jmp 3b
/* CR4.PSE, offered: EBX = CR4 after. */
cr4_pse:
    mov eax, cr4
    or eax, 0x10
    mov cr4, eax
    mov ebx, cr4
4:  jmp 4b
/* CR4.LA57, not offered: #GP(0) at the MOV. */
cr4_la57:
    mov eax, cr4
    or eax, 0x1000
la57_insn:
    mov cr4, eax
5:  jmp 5b
/* RDTSCP with IA32_TSC_AUX = 7: ECX = 7, EDX:EAX the clock. */
rdtscp_insn:
    mov ecx, 0xC0000103
    xor edx, edx
    mov eax, 7
    wrmsr
    rdtscp
6:  jmp 6b
