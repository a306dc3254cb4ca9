// The way in, and the way from any trap into C++.
//
// exh_boot_entry runs at its physical address with paging off (in: EAX = the Multiboot magic,
// EBX = the information record). It fills the boot tables: six tables mapping the guest's
// 24 MiB at their own addresses (user, writable: they become the guest's boot view), and
// one table mapping this kernel's 4 MiB from 24 MiB, entered twice in the directory, at
// 24 MiB (so that the next instruction still runs once paging is on) and at 0xFC000000.
// No 4 MiB pages: CR4.PSE stays clear, so bit 7 of a guest's directory entry is ignored, as
// the guest protocol says.
#include "hv/hv.h"
#include "layout.h"
#include "multiboot/multiboot_header.h"
#include "x86/paging.h"
#include "x86/registers.h"
#include "x86/vectors.h"

#define TO_PHYS(x) ((x) - EXH_AREA + EXH_PHYS)

// Where the linker script places the kernel.
    .globl exh_phys, exh_area
    .set exh_phys, EXH_PHYS
    .set exh_area, EXH_AREA

    .section .exh.multiboot, "a"
    .balign 4
    .long MULTIBOOT_HEADER_MAGIC, 0, -MULTIBOOT_HEADER_MAGIC

    .section .exh.boot, "ax"
    .globl exh_boot_entry
exh_boot_entry:
    cli
    mov %eax, %ebp
    mov %ebx, %esi
    cld
    // The six guest tables: entry i maps frame i, present, writable, user.
    mov $TO_PHYS(exh_guest_tables), %edi
    mov $PTE_USER_RW, %eax
    mov $(6 * PAGING_ENTRIES), %ecx
1:  stosl
    add $X86_PAGE_SIZE, %eax
    loop 1b
    // The area's table: entry i maps 24 MiB + i * 4 KiB, supervisor, writable.
    mov $TO_PHYS(exh_area_table), %edi
    mov $(EXH_PHYS + PTE_SUPERVISOR_RW), %eax
    mov $PAGING_ENTRIES, %ecx
1:  stosl
    add $X86_PAGE_SIZE, %eax
    loop 1b
    // The directory.
    mov $TO_PHYS(exh_boot_directory), %edi
    mov $TO_PHYS(exh_guest_tables) + PTE_USER_RW, %eax
    xor %ecx, %ecx
1:  mov %eax, (%edi, %ecx, 4)
    add $X86_PAGE_SIZE, %eax
    inc %ecx
    cmp $6, %ecx
    jb 1b
    movl $TO_PHYS(exh_area_table) + PTE_SUPERVISOR_RW, 6 * 4(%edi)
    movl $TO_PHYS(exh_area_table) + PTE_SUPERVISOR_RW, (EXH_AREA >> PAGING_DIRECTORY_SHIFT) * 4(%edi)
    mov %edi, %cr3
    mov %cr0, %eax
    or $(X86_CR0_PG | X86_CR0_WP), %eax
    mov %eax, %cr0
    mov $exh_high_entry, %eax
    jmp *%eax

    .text
exh_high_entry:
    mov $(exh_stack + EXH_STACK_SIZE), %esp
    push %esi
    push %ebp
    call exh_main
1:  cli
    hlt
    jmp 1b

// One entry per vector the machine can raise (0 to 31) and the hypercall vector 0xDE. Each
// pushes an error code where the processor pushes none, then its vector, then the general
// registers, and hands exh_trap a pointer to that frame (exh_frame in main.cpp). exh_trap
// may change the frame; the way out restores it and returns with IRET, into whichever
// context the frame now names.
.macro TRAP vector, name
    .globl exh_trap\name
exh_trap\name:
    .if X86_VECTOR_HAS_ERROR_CODE(\vector) == 0
    push $0
    .endif
    push $\vector
    jmp exh_trap_common
.endm

    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
    TRAP \v, \v
    .endr
    TRAP HV_TRAP_VECTOR, _hypercall

exh_trap_common:
    pusha
    push %esp
    call exh_trap
    add $4, %esp
    popa
    add $8, %esp
    iret

// exh_load_tables(gdtr, idtr, tss selector): loads the three and reloads CS (EXH_SEL_CODE0) and the
// data segments (EXH_SEL_DATA0).
    .globl exh_load_tables
exh_load_tables:
    mov 4(%esp), %eax
    lgdt (%eax)
    mov 8(%esp), %eax
    lidt (%eax)
    ljmp $EXH_SEL_CODE0, $1f
1:  mov $EXH_SEL_DATA0, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    mov %ax, %ss
    mov 12(%esp), %eax
    ltr %ax
    ret

// exh_enter(frame): enters a guest context by the frame's IRET words, with the data
// segments set to the guest's selector (DPL 3, usable from both guest rings).
    .globl exh_enter
exh_enter:
    mov 4(%esp), %esp
    mov $EXH_SEL_DATA3, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    popa
    add $8, %esp
    iret

    .section .bss.exh_stack, "aw", @nobits
    .balign 16
    .globl exh_stack
exh_stack:
    .skip EXH_STACK_SIZE

    .section .bss.exh_tables, "aw", @nobits
    .balign X86_PAGE_SIZE
    .globl exh_boot_directory, exh_guest_tables, exh_area_table
exh_boot_directory:
    .skip X86_PAGE_SIZE
exh_guest_tables:
    .skip 6 * X86_PAGE_SIZE
exh_area_table:
    .skip X86_PAGE_SIZE
