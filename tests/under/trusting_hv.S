// A hypervisor kernel that trusts its guest and knows nothing of the simulation log or its
// marker: the runner must get the guest's log and verdict out of it on its own.
//
// It loads module 0's ELF program headers into guest memory (guest-physical p at host
// GUEST_BASE + p) and enters the guest at ring 0 on page tables of its own, built once from
// 4 MiB pages: the guest's low 16 MiB, the window 0x66800000..0x66BFFFFF as the guest's
// first tables map it (page k at guest-physical 16 MiB + k * 4 KiB), and the kernel itself.
// The guest's own page directory is never read, so the guest's remap of the window is never
// seen: its read pass finds the old frames. INT 0xDE answers 0, except the exit, which
// halts. Anything it cannot handle (a bad module, a fault) halts or resets the machine,
// which leaves the ending to the runner's budget.
//
//   0x01000000  guest memory, 20 MiB (guest-physical 0 .. 0x013FFFFF)
//   0x04000000  this kernel, mapped at its own address
    .set MB_MAGIC, 0x1BADB002
    .set MB_LOADED, 0x2BADB002
    .set GUEST_MAGIC, 0x2C7D0A4B
    .set GUEST_BASE, 0x01000000
    .set GUEST_SIZE, 0x01400000
    .set GUEST_MAXVADDR, 0x66BFFFFF
    .set PDE_4M, 0x83 // present, writable, 4 MiB page
    .set HV_CALL_VECTOR, 0xDE

    .section .multiboot, "a"
    .balign 4
    .long MB_MAGIC, 0, -MB_MAGIC

    .text
    .globl _start
// in: EAX = the Multiboot magic, EBX = the Multiboot record; paging off, interrupts off.
_start:
    mov $stack_top, %esp
    cmp $MB_LOADED, %eax
    jne stop
    lgdt gdt_pointer
    ljmp $0x08, $1f
1:  mov $0x10, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs

    // Module 0 must exist, start with the ELF magic and lie outside guest memory.
    testl $0x8, (%ebx)
    jz stop
    cmpl $0, 20(%ebx)
    je stop
    mov 24(%ebx), %eax
    mov (%eax), %ebp            // EBP = the module's first byte, kept to the entry
    mov 4(%eax), %eax           // its end
    cmp $GUEST_BASE, %eax
    jbe 2f
    cmp $(GUEST_BASE + GUEST_SIZE), %ebp
    jb stop
2:  cmpl $0x464C457F, (%ebp)
    jne stop

    // Every PT_LOAD header: p_filesz bytes from the file, zeros up to p_memsz.
    mov 28(%ebp), %ebx
    add %ebp, %ebx              // EBX = the program header
    movzwl 44(%ebp), %edx       // EDX = headers left
3:  test %edx, %edx
    jz 5f
    cmpl $1, (%ebx)
    jne 4f
    mov 4(%ebx), %esi
    add %ebp, %esi
    mov 12(%ebx), %edi
    add $GUEST_BASE, %edi
    mov 16(%ebx), %ecx
    cld
    rep movsb
    mov 20(%ebx), %ecx
    sub 16(%ebx), %ecx
    xor %eax, %eax
    rep stosb
4:  movzwl 42(%ebp), %eax
    add %eax, %ebx
    dec %edx
    jmp 3b
5:  mov 24(%ebp), %eax          // the module is not mapped once paging is on
    mov %eax, guest_entry

    // The page directory: every entry a 4 MiB page or absent.
    mov $page_directory, %edi
    mov $1024, %ecx
    xor %eax, %eax
    rep stosl
    mov $(GUEST_BASE | PDE_4M), %eax
    mov $page_directory, %edi
    mov $4, %ecx
6:  mov %eax, (%edi)
    add $0x400000, %eax
    add $4, %edi
    loop 6b
    movl $((GUEST_BASE + 0x1000000) | PDE_4M), page_directory + 4 * (0x66800000 >> 22)
    movl $(0x04000000 | PDE_4M), page_directory + 4 * (0x04000000 >> 22)
    mov %cr4, %eax
    or $0x10, %eax              // PSE
    mov %eax, %cr4
    mov $page_directory, %eax
    mov %eax, %cr3
    mov %cr0, %eax
    or $0x80000000, %eax
    mov %eax, %cr0

    // The one gate: INT 0xDE from the guest (ring 0 here, DPL 3 so any ring may call).
    mov $hypercall, %eax
    mov %ax, idt + 8 * HV_CALL_VECTOR
    movw $0x08, idt + 8 * HV_CALL_VECTOR + 2
    movw $0xEE00, idt + 8 * HV_CALL_VECTOR + 4
    shr $16, %eax
    mov %ax, idt + 8 * HV_CALL_VECTOR + 6
    lidt idt_pointer

    mov guest_entry, %edx
    mov $GUEST_MAGIC, %eax
    mov $(GUEST_SIZE / 4096), %ebx
    mov $GUEST_MAXVADDR, %ecx
    jmp *%edx

// in: EAX = the operation. Out: EAX = 0; the exit (1) never returns.
hypercall:
    cmp $1, %eax
    je stop
    xor %eax, %eax
    iret

stop:
    cli
    hlt
    jmp stop

    .data
    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF    // 0x08: flat code, ring 0
    .quad 0x00CF92000000FFFF    // 0x10: flat data, ring 0
gdt_end:
gdt_pointer:
    .word gdt_end - gdt - 1
    .long gdt
idt_pointer:
    .word 8 * 256 - 1
    .long idt
guest_entry:
    .long 0

    .bss
    .balign 4096
page_directory:
    .skip 4096
idt:
    .skip 8 * 256
    .balign 16
    .skip 4096
stack_top:
