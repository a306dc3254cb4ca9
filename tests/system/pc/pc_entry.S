/*
 * The PC test kernels' machine part: the Multiboot header, the entry, the trap stubs and
 * the few instructions C++ cannot spell. Register contracts are cdecl unless said.
 */
    .intel_syntax noprefix

    .section .multiboot, "a"
    .balign 4
    .long 0x1BADB002
    .long 0x00000003             /* page-aligned modules, memory information */
    .long -(0x1BADB002 + 0x00000003)

    .section .text.start, "ax"
    .globl start
/* in: EAX = the loader's magic, EBX = its record. Never returns. */
start:
    mov esp, offset boot_stack_top
    push ebx
    push eax
    call kernel_main
1:  jmp 1b

    .text
/* void sim_log(const char *text): one simulation-log line through the marker. */
    .globl sim_log
    .type sim_log, @function
sim_log:
    push ebx
    mov ebx, 0x0B2F0002
    mov ecx, [esp + 8]
    .byte 0x87, 0xDB
    pop ebx
    ret
    .size sim_log, . - sim_log

/* The trap stubs: each pushes a zero where the processor pushes no error code, then the
 * vector, then the general registers, and hands trap(TrapFrame *) the lot. */
    .macro stub vector, has_error
    .globl trap_\vector
trap_\vector:
    .if \has_error == 0
    push 0
    .endif
    push \vector
    jmp trap_common
    .endm
    stub 8, 1
    stub 11, 1
    stub 13, 1
    stub 14, 1
    stub 32, 0
    stub 128, 0
    stub 129, 0
    stub 130, 0
    stub 2, 0
    stub 64, 0
    stub 65, 0
    stub 80, 0
    stub 81, 0
    stub 96, 0
    stub 97, 0
    stub 112, 0
    stub 255, 0

trap_common:
    pushad
    push esp
    call trap
    add esp, 4
    popad
    add esp, 8
    iretd

/* void load_tables(const void *gdtr, const void *idtr, uint16_t tss): the descriptor
 * tables and the task register; reloads every segment register with the kernel's. */
    .globl load_tables
    .type load_tables, @function
load_tables:
    mov eax, [esp + 4]
    lgdt [eax]
    mov eax, [esp + 8]
    lidt [eax]
    mov eax, 0x10
    mov ds, ax
    mov es, ax
    mov fs, ax
    mov gs, ax
    mov ss, ax
    mov ecx, offset reloaded
    push 0x08
    push ecx
    retf
reloaded:
    mov eax, [esp + 12]
    ltr ax
    ret
    .size load_tables, . - load_tables

/* void enter_ring3(void (*code)(), uint32_t stack): IRET to ring 3 (CS 0x1B, SS 0x23)
 * with IOPL 0 and interrupts as they are. Does not return. */
    .globl enter_ring3
    .type enter_ring3, @function
enter_ring3:
    mov ecx, [esp + 4]
    mov edx, [esp + 8]
    mov eax, 0x23
    mov ds, ax
    mov es, ax
    push 0x23
    push edx
    pushfd
    and dword ptr [esp], ~0x3000
    push 0x1B
    push ecx
    iretd
    .size enter_ring3, . - enter_ring3

/* Small instructions: control registers, ports, INVLPG, CPUID, interrupts. */
    .globl read_cr0, write_cr0, read_cr2, write_cr3, read_cr4, write_cr4, invlpg
read_cr0: mov eax, cr0
    ret
write_cr0: mov eax, [esp + 4]
    mov cr0, eax
    ret
read_cr2: mov eax, cr2
    ret
write_cr3: mov eax, [esp + 4]
    mov cr3, eax
    ret
read_cr4: mov eax, cr4
    ret
write_cr4: mov eax, [esp + 4]
write_cr4_insn:
    mov cr4, eax
    ret
invlpg: mov eax, [esp + 4]
    invlpg [eax]
    ret
    .globl write_cr4_insn, rdtsc, cpuid
    .globl outb, inb, outw, inw, outl, inl, rdmsr, cpuid_edx, sti_hlt, sti, cli
outb: mov edx, [esp + 4]
    mov eax, [esp + 8]
    out dx, al
    ret
inb: mov edx, [esp + 4]
    xor eax, eax
    in al, dx
    ret
outw: mov edx, [esp + 4]
    mov eax, [esp + 8]
    out dx, ax
    ret
inw: mov edx, [esp + 4]
    xor eax, eax
    in ax, dx
    ret
outl: mov edx, [esp + 4]
    mov eax, [esp + 8]
    out dx, eax
    ret
inl: mov edx, [esp + 4]
    in eax, dx
    ret
/* uint64_t rdmsr(uint32_t msr): EDX:EAX as the processor reads it. */
rdmsr: mov ecx, [esp + 4]
    rdmsr
    ret
/* uint64_t rdtsc(void) */
rdtsc: rdtsc
    ret
/* void cpuid(uint32_t leaf, uint32_t out[4]): EAX, EBX, ECX, EDX of the leaf, subleaf 0. */
cpuid: push ebx
    push edi
    mov eax, [esp + 12]
    mov edi, [esp + 16]
    xor ecx, ecx
    cpuid
    mov [edi], eax
    mov [edi + 4], ebx
    mov [edi + 8], ecx
    mov [edi + 12], edx
    pop edi
    pop ebx
    ret
cpuid_edx: push ebx
    mov eax, [esp + 8]
    cpuid
    mov eax, edx
    pop ebx
    ret
sti_hlt: sti
    hlt
    ret
sti: sti
    ret
cli: cli
    ret

/* Faulting instructions at known addresses, each followed by its recovery point: the trap
 * handler moves EIP from the fault's *_at to its *_done. EAX holds the address to read or
 * write (read_at, write_at); the INT scenarios take none. */
    .globl read_at, read_at_done, write_at, write_at_done
read_at: mov eax, [esp + 4]
read_at_insn:
    mov eax, [eax]
read_at_done:
    ret
write_at: mov eax, [esp + 4]
write_at_insn:
    mov dword ptr [eax], 0x5A5A5A5A
write_at_done:
    ret
    .globl int40, int40_done, int41, int41_done, int50, int50_done
int40: int 0x40
int40_done: ret
int41: int 0x41
int41_done: ret
int50: int 0x50
int50_done: ret
/* Ring 3 starts here: INT 0x80 first, on the stack exactly as IRET left it, then
 * user_main. */
    .globl user_entry
user_entry:
    int 0x80
    call user_main
    .globl int81, int82, read_cs, load_idt, spin
int82: int 0x82
    ret
read_cs: mov eax, cs
    ret
/* void spin(void): the end of a run, a jump to itself. */
    .type spin, @function
spin: jmp spin
    .size spin, . - spin
int81: int 0x81
    ret
load_idt: mov eax, [esp + 4]
    lidt [eax]
    ret
    .globl read_at_insn, write_at_insn

    .bss
    .balign 16
    .space 16384
boot_stack_top:
