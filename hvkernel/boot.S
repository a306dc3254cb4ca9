// The Multiboot header and the way in: from the loader's flat, unpaged machine into the
// hypervisor's area at HVK_AREA (layout.h).
#include "layout.h"
#include "multiboot/multiboot_header.h"
#include "x86/paging.h"
#include "x86/registers.h"

#define MULTIBOOT_HEADER_FLAGS 0x00000000
#define HVK_AREA_PDE (HVK_AREA >> PAGING_DIRECTORY_SHIFT) // 1008
// Present, writable, a 4 MiB page, supervisor only.
#define PDE_4M_KERNEL (PTE_PRESENT | PTE_WRITABLE | PDE_LARGE)

// The area's address for the linker script, which places the kernel there.
    .globl hvk_area
    .set hvk_area, HVK_AREA

    .section .hvk.multiboot, "a"
    .balign 4
    .globl hvk_multiboot_header
hvk_multiboot_header:
    .long MULTIBOOT_HEADER_MAGIC
    .long MULTIBOOT_HEADER_FLAGS
    .long -(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_HEADER_FLAGS)

// hvk_boot_entry: runs at its physical address with paging off.
//   in: EAX = Multiboot magic, EBX = physical address of the information record.
// Builds the boot directory (identity for this page's 4 MiB, the area over the first
// 64 MiB), turns on paging with 4 MiB pages and jumps to hvk_high_entry. EBP and ESI carry
// the loader's EAX and EBX across.
    .section .hvk.boot, "ax"
    .globl hvk_boot_entry
    .type hvk_boot_entry, @function
hvk_boot_entry:
    cli
    movl %eax, %ebp
    movl %ebx, %esi
    movl $(hvk_boot_directory - HVK_AREA), %edi
    movl $PAGING_ENTRIES, %ecx
    xorl %eax, %eax
    cld
    rep stosl
    movl $(hvk_boot_directory - HVK_AREA), %edi
    movl $PDE_4M_KERNEL, (%edi)
    movl $PDE_4M_KERNEL, %eax
    movl $HVK_AREA_PDE, %ecx
1:  movl %eax, (%edi,%ecx,4)
    addl $X86_LARGE_PAGE_SIZE, %eax
    incl %ecx
    cmpl $PAGING_ENTRIES, %ecx
    jb 1b
    movl %cr4, %eax
    orl $X86_CR4_PSE, %eax
    movl %eax, %cr4
    movl %edi, %cr3
    movl %cr0, %eax
    orl $X86_CR0_PG, %eax
    movl %eax, %cr0
    movl $hvk_high_entry, %eax
    jmp *%eax
    .size hvk_boot_entry, . - hvk_boot_entry

// hvk_high_entry: in the area now; EBP, ESI as above. hvk_main never returns.
    .text
    .type hvk_high_entry, @function
hvk_high_entry:
    movl $(hvk_stack + HVK_STACK_SIZE), %esp
    pushl %esi
    pushl %ebp
    call hvk_main
1:  cli
    hlt
    jmp 1b
    .size hvk_high_entry, . - hvk_high_entry

// The one stack of the hypervisor: start-up, then every trap from a guest context (the
// task-state segment's ESP0 is its top).
    .section .bss.hvk_stack, "aw", @nobits
    .balign 16
    .globl hvk_stack
hvk_stack:
    .skip HVK_STACK_SIZE
    .size hvk_stack, HVK_STACK_SIZE

    .section .bss.hvk_boot_directory, "aw", @nobits
    .balign X86_PAGE_SIZE
    .globl hvk_boot_directory
hvk_boot_directory:
    .skip X86_PAGE_SIZE
    .size hvk_boot_directory, X86_PAGE_SIZE
