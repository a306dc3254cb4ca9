// The way in, and the way from any trap into C++.
//
// exh_boot_entry runs at its physical address with paging off (in: EAX = the Multiboot magic,
// EBX = the information record). It fills the boot tables: six tables mapping the guest's
// 24 MiB at their own addresses (user, writable: they become the guest's boot view), and
// one table mapping this kernel's 4 MiB from 24 MiB, entered twice in the directory, at
// 24 MiB (so that the next instruction still runs once paging is on) and at 0xFC000000.
// No 4 MiB pages: CR4.PSE stays clear, so bit 7 of a guest's directory entry is ignored, as
// the guest protocol says.
#define MULTIBOOT_HEADER_MAGIC 0x1BADB002
#define EXH_PHYS 0x1800000
#define EXH_AREA 0xFC000000
#define TO_PHYS(x) ((x) - EXH_AREA + EXH_PHYS)
#define CR0_PG 0x80000000
#define CR0_WP 0x00010000
#define STACK_SIZE 16384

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
    mov $7, %eax
    mov $(6 * 1024), %ecx
1:  stosl
    add $0x1000, %eax
    loop 1b
    // The area's table: entry i maps 24 MiB + i * 4 KiB, supervisor, writable.
    mov $TO_PHYS(exh_area_table), %edi
    mov $(EXH_PHYS + 3), %eax
    mov $1024, %ecx
1:  stosl
    add $0x1000, %eax
    loop 1b
    // The directory.
    mov $TO_PHYS(exh_boot_directory), %edi
    mov $TO_PHYS(exh_guest_tables) + 7, %eax
    xor %ecx, %ecx
1:  mov %eax, (%edi, %ecx, 4)
    add $0x1000, %eax
    inc %ecx
    cmp $6, %ecx
    jb 1b
    movl $TO_PHYS(exh_area_table) + 3, 6 * 4(%edi)
    movl $TO_PHYS(exh_area_table) + 3, (EXH_AREA >> 22) * 4(%edi)
    mov %edi, %cr3
    mov %cr0, %eax
    or $(CR0_PG | CR0_WP), %eax
    mov %eax, %cr0
    mov $exh_high_entry, %eax
    jmp *%eax

    .text
exh_high_entry:
    mov $(exh_stack + STACK_SIZE), %esp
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
.macro TRAP vector, has_error
    .globl exh_trap\vector
exh_trap\vector:
    .if \has_error == 0
    push $0
    .endif
    push $\vector
    jmp exh_trap_common
.endm

    TRAP 0, 0
    TRAP 1, 0
    TRAP 2, 0
    TRAP 3, 0
    TRAP 4, 0
    TRAP 5, 0
    TRAP 6, 0
    TRAP 7, 0
    TRAP 8, 1
    TRAP 9, 0
    TRAP 10, 1
    TRAP 11, 1
    TRAP 12, 1
    TRAP 13, 1
    TRAP 14, 1
    TRAP 15, 0
    TRAP 16, 0
    TRAP 17, 1
    TRAP 18, 0
    TRAP 19, 0
    TRAP 0xDE, 0

exh_trap_common:
    pusha
    push %esp
    call exh_trap
    add $4, %esp
    popa
    add $8, %esp
    iret

// exh_load_tables(gdtr, idtr, tss selector): loads the three and reloads CS (0x08) and the
// data segments (0x10).
    .globl exh_load_tables
exh_load_tables:
    mov 4(%esp), %eax
    lgdt (%eax)
    mov 8(%esp), %eax
    lidt (%eax)
    ljmp $0x08, $1f
1:  mov $0x10, %ax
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
    mov $0x33, %ax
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
    .skip STACK_SIZE

    .section .bss.exh_tables, "aw", @nobits
    .balign 4096
    .globl exh_boot_directory, exh_guest_tables, exh_area_table
exh_boot_directory:
    .skip 4096
exh_guest_tables:
    .skip 6 * 4096
exh_area_table:
    .skip 4096
