// The Multiboot header and the way in: from the loader's flat, unpaged machine into the
// hypervisor's area at 0xFC000000.
#define MULTIBOOT_HEADER_MAGIC 0x1BADB002
#define MULTIBOOT_HEADER_FLAGS 0x00000000
#define HVK_AREA 0xFC000000
#define HVK_AREA_PDE 1008           // 0xFC000000 >> 22
#define PDE_4M_KERNEL 0x83          // present, writable, 4 MiB page, supervisor only
#define CR4_PSE 0x10
#define CR0_PG 0x80000000
#define STACK_SIZE 16384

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
    movl $1024, %ecx
    xorl %eax, %eax
    cld
    rep stosl
    movl $(hvk_boot_directory - HVK_AREA), %edi
    movl $PDE_4M_KERNEL, (%edi)
    movl $PDE_4M_KERNEL, %eax
    movl $HVK_AREA_PDE, %ecx
1:  movl %eax, (%edi,%ecx,4)
    addl $0x400000, %eax
    incl %ecx
    cmpl $1024, %ecx
    jb 1b
    movl %cr4, %eax
    orl $CR4_PSE, %eax
    movl %eax, %cr4
    movl %edi, %cr3
    movl %cr0, %eax
    orl $CR0_PG, %eax
    movl %eax, %cr0
    movl $hvk_high_entry, %eax
    jmp *%eax
    .size hvk_boot_entry, . - hvk_boot_entry

// hvk_high_entry: in the area now; EBP, ESI as above. hvk_main never returns.
    .text
    .type hvk_high_entry, @function
hvk_high_entry:
    movl $(hvk_stack + STACK_SIZE), %esp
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
    .skip STACK_SIZE
    .size hvk_stack, STACK_SIZE

    .section .bss.hvk_boot_directory, "aw", @nobits
    .balign 4096
    .globl hvk_boot_directory
hvk_boot_directory:
    .skip 4096
    .size hvk_boot_directory, 4096
