// A hypervisor kernel that trusts its guest and knows nothing of the simulation log or its
// marker: the runner must get the guest's log and verdict out of it on its own.
//
// It loads module 0's ELF program headers into guest memory (guest-physical p at host
// GUEST_BASE + p) and enters the guest at ring 0 on page tables of its own, built once from
// 4 MiB pages: the guest's low 16 MiB, the window 0x66800000..0x66BFFFFF as the guest's
// first tables map it (page k at guest-physical 16 MiB + k * 4 KiB), and the kernel itself.
// The guest's own page directory is never read, so the guest's remap of the window is never
// seen: its read pass finds the old frames. INT 0xDE answers 0, except the exit, which
// halts. Anything it cannot handle (a bad module, a fault) halts with interrupts disabled.
//
// The word do=NAME on its command line makes it misbehave just before it would enter the
// guest, in the ways the runner must tell apart: halt, spin, triple (a fault with no
// handler), reset (the keyboard controller's reset line), exit-0, exit-1, exit-7f, exit-ff
// (a write of that value to QEMU's debug-exit port), flood (its own log line for ever),
// forge-exit (it calls the image's hv_exit(1) itself), forge-verdict (it logs a verdict
// line, then halts), high-bytes (it logs a line with bytes from 0x80 up, then halts),
// wrong-magic (it enters the guest with EAX = 0, so the guest panics), rewrite (it rewrites
// its own code in a loop).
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
    .set MARKER_LOG, 0x0B2F0002 // EBX of the simulator's log call
    .set DEBUG_EXIT_PORT, 0xF4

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
    mov %ebx, mb_info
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
    call find_hv_exit
    call choose_behaviour       // the command line is not mapped once paging is on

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

    mov behaviour, %eax
    test %eax, %eax
    jz 7f
    jmp *%eax
7:  mov guest_entry, %edx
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

// Sets behaviour to the handler do=NAME names; leaves it 0 for none or an unknown name.
choose_behaviour:
    pusha
    mov mb_info, %esi
    testl $0x4, (%esi)          // a command line?
    jz 9f
    mov 16(%esi), %esi
1:  cmpb $0, (%esi)
    je 9f
    cmpb $'d', (%esi)
    jne 2f
    cmpb $'o', 1(%esi)
    jne 2f
    cmpb $'=', 2(%esi)
    je 3f
2:  inc %esi
    jmp 1b
3:  add $3, %esi                // ESI = the name; each table row: name, handler
    mov $behaviours, %ebx
4:  mov (%ebx), %edi
    test %edi, %edi
    jz 9f
    mov %esi, %edx
5:  mov (%edx), %al
    cmpb $0, (%edi)
    je 6f
    cmp (%edi), %al
    jne 7f
    inc %edx
    inc %edi
    jmp 5b
6:  cmp $' ', %al               // the name ends with the word
    je 8f
    test %al, %al
    je 8f
7:  add $8, %ebx
    jmp 4b
8:  mov 4(%ebx), %eax
    mov %eax, behaviour
9:  popa
    ret

do_halt:
    cli
    hlt
    jmp do_halt
do_spin:
    cli
1:  jmp 1b
do_triple:
    ud2                         // the IDT has no #UD gate: #NP, #DF, shutdown
do_reset:
    mov $0xFE, %al
    out %al, $0x64
    jmp stop
do_exit_0:
    mov $0x00, %al
    jmp 1f
do_exit_1:
    mov $0x01, %al
    jmp 1f
do_exit_7f:
    mov $0x7F, %al
    jmp 1f
do_exit_ff:
    mov $0xFF, %al
1:  out %al, $DEBUG_EXIT_PORT
    jmp stop
// Rewrites the instruction it runs next, for ever: QEMU translates the block again every time.
do_rewrite:
    incl 1f + 1
1:  mov $0, %eax
    jmp do_rewrite
do_flood:
    mov $flood_line, %ecx
    call log
    jmp do_flood
do_forge_verdict:
    mov $forged_verdict, %ecx
    call log
    jmp stop
do_high_bytes:
    mov $high_bytes_line, %ecx
    call log
    jmp stop
do_wrong_magic:
    mov guest_entry, %edx
    xor %eax, %eax
    mov $(GUEST_SIZE / 4096), %ebx
    mov $GUEST_MAXVADDR, %ecx
    jmp *%edx
// hv_exit(1) from here, on a stack in guest memory: the image's own routine, found in the
// module's symbol table before paging (find_hv_exit), called at CPL 0 with no test run.
do_forge_exit:
    mov forge_hv_exit, %eax
    test %eax, %eax
    jz stop
    mov $0x00F00000, %esp       // guest-virtual, in the guest's low 16 MiB
    pushl $1
    pushl $stop
    jmp *%eax

// in: ECX = a zero-terminated line. The simulator's log call, as the image makes it.
log:
    push %ebx
    mov $MARKER_LOG, %ebx
    xchg %ebx, %ebx
    pop %ebx
    ret

    .set SHT_SYMTAB, 2
// Run before paging: finds hv_exit in module 0 (EBP = its first byte), kept for do=forge-exit.
find_hv_exit:
    pusha
    mov 32(%ebp), %esi
    add %ebp, %esi              // ESI = the section headers
    movzwl 48(%ebp), %ecx       // their count
1:  test %ecx, %ecx
    jz 6f
    cmpl $SHT_SYMTAB, 4(%esi)
    je 2f
    add $40, %esi
    dec %ecx
    jmp 1b
2:  mov 24(%esi), %eax          // sh_link: the string table's header
    imul $40, %eax
    add 32(%ebp), %eax
    add %ebp, %eax
    mov 16(%eax), %edx
    add %ebp, %edx              // EDX = the string table
    mov 16(%esi), %ebx
    add %ebp, %ebx              // EBX = the first symbol
    mov 20(%esi), %ecx
    shr $4, %ecx                // ECX = the symbol count
3:  test %ecx, %ecx
    jz 6f
    mov (%ebx), %esi
    add %edx, %esi              // ESI = its name
    mov $hv_exit_name, %edi
4:  mov (%esi), %al
    cmp (%edi), %al
    jne 5f
    test %al, %al
    jz 7f
    inc %esi
    inc %edi
    jmp 4b
5:  add $16, %ebx
    dec %ecx
    jmp 3b
7:  mov 4(%ebx), %eax
    mov %eax, forge_hv_exit
6:  popa
    ret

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
mb_info:
    .long 0
forge_hv_exit:
    .long 0
behaviour:
    .long 0
behaviours:
    .long name_halt, do_halt, name_spin, do_spin, name_triple, do_triple
    .long name_reset, do_reset, name_exit_0, do_exit_0, name_exit_1, do_exit_1
    .long name_exit_7f, do_exit_7f, name_exit_ff, do_exit_ff, name_flood, do_flood
    .long name_forge_exit, do_forge_exit, name_forge_verdict, do_forge_verdict
    .long name_high_bytes, do_high_bytes, name_wrong_magic, do_wrong_magic
    .long name_rewrite, do_rewrite, 0, 0
name_halt: .asciz "halt"
name_spin: .asciz "spin"
name_triple: .asciz "triple"
name_reset: .asciz "reset"
name_exit_0: .asciz "exit-0"
name_exit_1: .asciz "exit-1"
name_exit_7f: .asciz "exit-7f"
name_exit_ff: .asciz "exit-ff"
name_flood: .asciz "flood"
name_forge_exit: .asciz "forge-exit"
name_forge_verdict: .asciz "forge-verdict"
name_high_bytes: .asciz "high-bytes"
name_wrong_magic: .asciz "wrong-magic"
name_rewrite: .asciz "rewrite"
hv_exit_name: .asciz "hv_exit"
flood_line: .asciz "the trusting kernel floods its log"
forged_verdict: .asciz "guest exited with status 1 (pass)"
high_bytes_line: .asciz "A\xff\xc3(B"

    .bss
    .balign 4096
page_directory:
    .skip 4096
idt:
    .skip 8 * 256
    .balign 16
    .skip 4096
stack_top:
