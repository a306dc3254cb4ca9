// The processor helpers that need an instruction C++ cannot express. All are cdecl:
// arguments on the stack, result in EAX (EDX:EAX for 64 bits), EAX/ECX/EDX free to clobber
// unless a routine says otherwise.
#include "x86/descriptor.h"

    .text

.macro FUNC name
    .globl \name
    .type \name, @function
\name:
.endm

// At the entry of a (base, limit) routine: reserves 8 bytes and builds the 6-byte
// descriptor-table register image at (%esp), the 16-bit limit then the 32-bit base. The
// routine drops it with `add $8, %esp`. Clobbers EAX.
.macro TABLE_REGISTER_IMAGE
    sub $8, %esp
    mov 16(%esp), %eax
    mov %ax, (%esp)
    mov 12(%esp), %eax
    mov %eax, 2(%esp)
.endm

// x86_load_gdt(base, limit): builds the 6-byte register image on the stack, loads GDTR,
// reloads CS with X86_KERNEL_CS by a far jump and DS/ES/FS/GS/SS with X86_KERNEL_DS. ESP
// keeps its value.
FUNC x86_load_gdt
    TABLE_REGISTER_IMAGE
    lgdt (%esp)
    ljmp $X86_KERNEL_CS, $1f
1:  mov $X86_KERNEL_DS, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %fs
    mov %eax, %gs
    mov %eax, %ss
    add $8, %esp
    ret

// x86_load_idt(base, limit): as x86_load_gdt for IDTR; no segment register changes.
FUNC x86_load_idt
    TABLE_REGISTER_IMAGE
    lidt (%esp)
    add $8, %esp
    ret

// x86_gdt_base(), x86_idt_base(): EAX = the base stored by SGDT / SIDT.
FUNC x86_gdt_base
    sub $8, %esp
    sgdt (%esp)
    mov 2(%esp), %eax
    add $8, %esp
    ret

FUNC x86_idt_base
    sub $8, %esp
    sidt (%esp)
    mov 2(%esp), %eax
    add $8, %esp
    ret

FUNC x86_disable_interrupts
    cli
    ret

FUNC x86_enable_interrupts
    sti
    ret

// x86_read_tsc(): EDX:EAX = the time-stamp counter, the 64-bit cdecl result as it stands.
FUNC x86_read_tsc
    rdtsc
    ret

// x86_inN(port): EAX = the value read, zero-extended to 32 bits.
FUNC x86_in8
    mov 4(%esp), %edx
    xor %eax, %eax
    inb %dx, %al
    ret

FUNC x86_in16
    mov 4(%esp), %edx
    xor %eax, %eax
    inw %dx, %ax
    ret

FUNC x86_in32
    mov 4(%esp), %edx
    inl %dx, %eax
    ret

// x86_outN(port, value): sends the value's low 8, 16 or 32 bits.
FUNC x86_out8
    mov 4(%esp), %edx
    mov 8(%esp), %eax
    outb %al, %dx
    ret

FUNC x86_out16
    mov 4(%esp), %edx
    mov 8(%esp), %eax
    outw %ax, %dx
    ret

FUNC x86_out32
    mov 4(%esp), %edx
    mov 8(%esp), %eax
    outl %eax, %dx
    ret

// x86_io_delay(): two reads of the unused port 0x80. Every register keeps its value, EAX
// included, so it can stand between any two port accesses.
FUNC x86_io_delay
    push %eax
    inb $0x80, %al
    inb $0x80, %al
    pop %eax
    ret

FUNC x86_get_cr0
    mov %cr0, %eax
    ret

FUNC x86_get_cr2
    mov %cr2, %eax
    ret

FUNC x86_get_cr3
    mov %cr3, %eax
    ret

FUNC x86_get_cr4
    mov %cr4, %eax
    ret

// x86_set_cr0(value): writes CR0, then far-jumps to the next instruction through a 6-byte
// pointer built on the stack (offset, then the current CS), so that a mode change takes
// effect before the return.
FUNC x86_set_cr0
    mov 4(%esp), %eax
    mov %eax, %cr0
    sub $8, %esp
    movl $1f, (%esp)
    movw %cs, 4(%esp)
    ljmpl *(%esp)
1:  add $8, %esp
    ret

FUNC x86_set_cr2
    mov 4(%esp), %eax
    mov %eax, %cr2
    ret

FUNC x86_set_cr3
    mov 4(%esp), %eax
    mov %eax, %cr3
    ret

FUNC x86_set_cr4
    mov 4(%esp), %eax
    mov %eax, %cr4
    ret

FUNC x86_get_eflags
    pushf
    pop %eax
    ret

FUNC x86_set_eflags
    push 4(%esp)
    popf
    ret

// x86_load_tr(selector): LTR with the selector's low 16 bits.
FUNC x86_load_tr
    mov 4(%esp), %eax
    ltr %ax
    ret
