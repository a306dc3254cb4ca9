/*
 * The hypervisor's test guest. Booted through the guest boot protocol; `start` records what
 * the hypervisor handed over and exits with 0x600D. Every other `sc_` routine is a scenario
 * a test starts by setting EIP to its label after boot, with its inputs written into the
 * `x_` words first. Each scenario ends in hv_exit with the status its comment names, or in
 * a diagnostic of the hypervisor. Handlers: on_fault exits 0x55 when entered on the stack
 * it was promised (`expect_esp`) and 0x56 otherwise; on_tick exits 0x20; on_divide 0x30.
 *
 * Register contract of every helper: arguments in EAX/EDX, clobbers EAX, ECX, EDX.
 */
    .intel_syntax noprefix

    .set HV_EXIT, 1
    .set HV_IRET, 2
    .set HV_SET_IDT_ENTRY, 3
    .set HV_SET_PAGE_DIRECTORY, 6
    .set HV_INVALIDATE_PAGE, 7
    .set X_BASE, 0x40000000       /* the scenario table's window: directory entry 0x100 */
    .set PROBE, 0x9F1             /* an unaligned word inside the page */
    .set MARK_A, 0xAAAA0001       /* first word of frame_a */
    .set MARK_B, 0xBBBB0002       /* first word of frame_b */

/* hv_exit(status in EAX); never returns. */
    .macro EXIT
    push eax
    mov eax, HV_EXIT
    int 0xDE
    .endm

    .section .text.start, "ax"
    .globl start
start:
    mov esp, offset stack_top
    mov [entry_eax], eax
    mov [entry_ebx], ebx
    mov [entry_ecx], ecx
    mov [entry_cs], cs
    mov [entry_ss], ss
    mov [entry_ds], ds
    pushfd
    pop dword ptr [entry_eflags]
    mov eax, 0x600D
    EXIT

    .text
/* set_directory(EAX = directory). */
set_directory:
    push 0
    push eax
    mov eax, HV_SET_PAGE_DIRECTORY
    int 0xDE
    add esp, 8
    ret

/* set_handler(EAX = vector, EDX = handler). */
set_handler:
    push 1
    push edx
    push eax
    mov eax, HV_SET_IDT_ENTRY
    int 0xDE
    add esp, 12
    ret

/* invalidate(EAX = virtual address). */
invalidate:
    push eax
    mov eax, HV_INVALIDATE_PAGE
    int 0xDE
    add esp, 4
    ret

/* user_iret(EAX = entry, EDX = EFLAGS): into the user context on user_stack_top, traps on
 * trap_stack_top. Returns only if the hypervisor returns. */
user_iret:
    mov dword ptr [expect_esp], offset trap_stack_top
    push 0
    mov ecx, offset trap_stack_top
    push ecx
    mov ecx, offset user_stack_top
    push ecx
    push edx
    push eax
    mov eax, HV_IRET
    int 0xDE
    add esp, 20
    ret

/* build_tables: pd maps the low 16 MiB identity with flags 7 through lt (entry i of lt
 * names frame i - x_shift), and X_BASE through the word x_pde (0: xt with flags 7); xt's
 * first four entries are x_pte0..3. */
build_tables:
    xor ecx, ecx
1:  mov eax, ecx
    sub eax, [x_shift]
    shl eax, 12
    or eax, 7
    mov [lt + ecx * 4], eax
    inc ecx
    cmp ecx, 4096
    jb 1b
    cmp dword ptr [x_shift], 0
    je 2f
    mov dword ptr [lt], 0
2:  xor ecx, ecx
3:  mov eax, ecx
    shl eax, 12
    add eax, offset lt + 7
    mov [pd + ecx * 4], eax
    inc ecx
    cmp ecx, 4
    jb 3b
    mov eax, [x_pde]
    test eax, eax
    jnz 4f
    mov eax, offset xt + 7
4:  mov [pd + 0x100 * 4], eax
    xor ecx, ecx
5:  mov eax, [x_pte + ecx * 4]
    mov [xt + ecx * 4], eax
    inc ecx
    cmp ecx, 4
    jb 5b
    ret

/* paging_on: build_tables, then pd installed. */
paging_on:
    call build_tables
    mov eax, offset pd
    jmp set_directory

/* fault_handler_on: on_fault registered for vector 14 (on_fault_cr2 when x_handler is 2). */
fault_handler_on:
    mov eax, 14
    mov edx, offset on_fault
    cmp dword ptr [x_handler], 2
    jne set_handler
    mov edx, offset on_fault_cr2
    jmp set_handler

/* marks: EAX = bit 0 when EBX is MARK_A, bit 1 when ECX is MARK_B. */
marks:
    xor eax, eax
    cmp ebx, MARK_A
    jne 1f
    or eax, 1
1:  cmp ecx, MARK_B
    jne 2f
    or eax, 2
2:  ret

/* Handlers: entered with nothing to pop. */
    .globl on_fault
on_fault:
    mov eax, 0x55
    cmp esp, [expect_esp]
    je 1f
    mov eax, 0x56
1:  EXIT
    .globl on_fault_cr2
on_fault_cr2:
    mov esi, cr2
    mov eax, esi
    EXIT
    .globl on_tick
on_tick:
    mov eax, 0x20
    cmp esp, [expect_esp]
    je 1f
    mov eax, 0x21
1:  EXIT
    .globl on_divide
on_divide:
    mov eax, 0x30
    EXIT

/* One hypercall x_op with arguments x_arg0..2; exits with what EAX came back as. */
    .globl sc_call
sc_call:
    mov esp, offset stack_top
    push dword ptr [x_arg + 8]
    push dword ptr [x_arg + 4]
    push dword ptr [x_arg]
    mov eax, [x_op]
    int 0xDE
    add esp, 12
    EXIT

/* hv_exit with the stack pointer at x_esp. */
    .globl sc_exit_at
sc_exit_at:
    mov esp, [x_esp]
    mov eax, HV_EXIT
    int 0xDE

/* One access to X_BASE + PROBE (a write when x_write, from the user context when x_user)
 * through the tables of build_tables, with on_fault registered when x_handler. Exits 1
 * when the access completes. */
    .globl sc_access
sc_access:
    mov esp, offset stack_top
    call paging_on
    cmp dword ptr [x_handler], 0
    je 1f
    call fault_handler_on
1:  cmp dword ptr [x_user], 0
    je 2f
    mov eax, offset access_once
    mov edx, 0x2
    call user_iret
2:  mov [expect_esp], esp
    .globl access_once
access_once:
    cmp dword ptr [x_write], 0
    jne 3f
    .globl access_read
access_read:
    mov eax, [X_BASE + PROBE]
    jmp 4f
    .globl access_write
3:
access_write:
    mov dword ptr [X_BASE + PROBE], 0x77
4:  mov eax, 1
    EXIT

/* Writes 0x12345678 at X_BASE + 8 and exits with the word at X_BASE + 0x1000 + 8 (the tests
 * map both pages to one frame); on_fault registered. */
    .globl sc_alias
sc_alias:
    mov esp, offset stack_top
    call paging_on
    call fault_handler_on
    mov [expect_esp], esp
    mov dword ptr [X_BASE + 8], 0x12345678
    mov eax, [X_BASE + 0x1000 + 8]
    EXIT

/* Exits with the first word at X_BASE (for tables the test prepared, e.g. shifted). */
    .globl sc_first_word
sc_first_word:
    mov esp, offset stack_top
    call paging_on
    mov eax, [X_BASE]
    EXIT

/* X_BASE maps frame_a; read it, remap to frame_b without invalidating, read, invalidate,
 * read. Exits with bit 0: the second read still saw frame_a; bit 1: the third saw frame_b.
 * on_fault registered. */
    .globl sc_stale
sc_stale:
    mov esp, offset stack_top
    mov dword ptr [x_pte], offset frame_a + 7
    call paging_on
    call fault_handler_on
    mov [expect_esp], esp
    mov eax, [X_BASE]
    mov dword ptr [xt], offset frame_b + 7
    mov ebx, [X_BASE]
    mov eax, X_BASE
    call invalidate
    mov ecx, [X_BASE]
    call marks
    EXIT

/* X_BASE maps frame_a; 32 times: invalidate it and read it at one instruction, so that
 * every read refills the same page at the same address. Exits with the number of reads
 * that did not see MARK_A. */
    .globl sc_refill_loop
sc_refill_loop:
    mov esp, offset stack_top
    mov dword ptr [x_pte], offset frame_a + 7
    call paging_on
    mov esi, 32
    xor edi, edi
1:  mov eax, X_BASE
    call invalidate
    mov eax, [X_BASE]
    cmp eax, MARK_A
    je 2f
    inc edi
2:  dec esi
    jnz 1b
    mov eax, edi
    EXIT

/* X_BASE maps frame_a through pd; then pd2 maps it to frame_b and is installed, with no
 * invalidation. Exits with bit 0: the first read saw frame_a; bit 1: the second frame_b. */
    .globl sc_new_directory
sc_new_directory:
    mov esp, offset stack_top
    mov dword ptr [x_pte], offset frame_a + 7
    call paging_on
    mov ebx, [X_BASE]
    xor ecx, ecx
1:  mov eax, [pd + ecx * 4]
    mov [pd2 + ecx * 4], eax
    inc ecx
    cmp ecx, 1024
    jb 1b
    mov dword ptr [pd2 + 0x100 * 4], offset xt2 + 7
    mov dword ptr [xt2], offset frame_b + 7
    mov eax, offset pd2
    call set_directory
    mov ecx, [X_BASE]
    call marks
    EXIT

/* Accessed and dirty bits: xt[0] read, xt[1] written, xt[2] untouched, xt[3] read and then
 * written. Exits 1. */
    .globl sc_accessed_dirty
sc_accessed_dirty:
    mov esp, offset stack_top
    call paging_on
    mov eax, [X_BASE]
    mov dword ptr [X_BASE + 0x1000], 1
    mov eax, [X_BASE + 0x3000]
    mov dword ptr [X_BASE + 0x3000], 2
    mov eax, 1
    EXIT

/* pd[0x300] names pd itself (flags 3). Reads pd[0x300] through the recursive window and,
 * when x_write, first stores x_arg0 into pd[0x100] through it and touches X_BASE. Exits
 * with the word read. */
    .globl sc_recursive
sc_recursive:
    mov esp, offset stack_top
    call build_tables
    mov dword ptr [pd + 0x300 * 4], offset pd + 3
    mov eax, offset pd
    call set_directory
    cmp dword ptr [x_write], 0
    je 1f
    mov eax, [x_arg]
    mov [0xC0300000 + 0x100 * 4], eax
    mov eax, [X_BASE]
1:  mov eax, [0xC0300000 + 0x300 * 4]
    EXIT

/* Privileged instructions in the kernel context: one each. */
    .globl sc_lgdt, sc_hlt, sc_mov_cr3, sc_invlpg, sc_ltr
sc_lgdt:
    lgdt [entry_eax]
sc_hlt:
    hlt
sc_mov_cr3:
    mov cr3, eax
sc_invlpg:
    invlpg [0x1000]
sc_ltr:
    ltr ax

/* CLI, STI and PUSHF in the kernel context. Exits with bit 0: IF clear after CLI; bit 1: IF
 * set after STI; bit 2: IOPL 3. */
    .globl sc_kernel_flags
sc_kernel_flags:
    mov esp, offset stack_top
    cli
    pushfd
    pop ebx
    sti
    pushfd
    pop ecx
    cli
    xor eax, eax
    test ebx, 0x200
    jnz 1f
    or eax, 1
1:  test ecx, 0x200
    jz 2f
    or eax, 2
2:  and ecx, 0x3000
    cmp ecx, 0x3000
    jne 3f
    or eax, 4
3:  EXIT

/* CLI (or OUT) in the user context, entered before any directory. */
    .globl sc_user_cli, sc_user_out
sc_user_cli:
    mov esp, offset stack_top
    mov eax, offset user_cli
    mov edx, 0x2
    call user_iret
    mov eax, 0x12
    EXIT
    .globl user_cli
user_cli:
    cli
sc_user_out:
    mov esp, offset stack_top
    mov eax, offset user_out
    mov edx, 0x2
    call user_iret
    mov eax, 0x12
    EXIT
user_out:
    mov al, 1
    .globl user_out_insn
user_out_insn:
    out 0x80, al
    mov eax, 1
    EXIT

/* From the user context: the hypercall x_op with arguments x_arg0..2 (sc_call). */
    .globl sc_user_call
sc_user_call:
    mov esp, offset stack_top
    mov eax, offset sc_call
    mov edx, 0x2
    call user_iret

/* MOV from CR2 in the user context. */
    .globl sc_user_cr2
sc_user_cr2:
    mov esp, offset stack_top
    mov eax, offset on_fault_cr2
    mov edx, 0x2
    call user_iret

/* hv_iret with EFLAGS x_arg0; the user code exits with the EFLAGS it found, or 0xBAD when
 * its stack is not user_stack_top. Exits 0x12 if hv_iret returns. */
    .globl sc_iret
sc_iret:
    mov esp, offset stack_top
    mov eax, offset user_flags
    mov edx, [x_arg]
    call user_iret
    mov eax, 0x12
    EXIT
user_flags:
    pushfd
    pop eax
    cmp esp, offset user_stack_top
    je 1f
    mov eax, 0xBAD
1:  EXIT

/* Divide by zero, with on_divide registered when x_handler. */
    .globl sc_divide
sc_divide:
    mov esp, offset stack_top
    cmp dword ptr [x_handler], 0
    je 1f
    xor eax, eax
    mov edx, offset on_divide
    call set_handler
1:  xor ecx, ecx
    xor edx, edx
    .globl divide_insn
divide_insn:
    div ecx

/* Reads one word in each of the 96 pages from 0xFE000000, above every guest address; each
 * read faults into on_fault_next, which counts it in faults and goes on with the next.
 * Exits with the count. */
    .globl sc_scan_top
sc_scan_top:
    mov esp, offset stack_top
    mov eax, 14
    mov edx, offset on_fault_next
    call set_handler
    mov esi, 0xFE000000
scan_top_next:
    mov dword ptr [resume_at], offset scan_top_resume
    mov eax, [esi]
scan_top_resume:
    add esi, 0x1000
    cmp esi, 0xFE000000 + 96 * 0x1000
    jb scan_top_next
    mov eax, [faults]
    EXIT
on_fault_next:
    inc dword ptr [faults]
    mov eax, [resume_at]
    jmp eax

/* The handler for vector 14 at x_arg0 (the test's choice), then a read of X_BASE, which
 * the boot view does not map. */
    .globl sc_bad_handler, bad_handler_read
sc_bad_handler:
    mov esp, offset stack_top
    mov eax, 14
    mov edx, [x_arg]
    call set_handler
bad_handler_read:
    mov eax, [X_BASE]
    mov eax, 1
    EXIT

/* Timer: on_tick registered; a loop of many blocks with EFLAGS x_arg0 (IF or not), in the
 * user context when x_user; exits 1. */
    .globl sc_tick
sc_tick:
    mov esp, offset stack_top
    mov eax, 0x20
    mov edx, offset on_tick
    call set_handler
    cmp dword ptr [x_user], 0
    je 1f
    mov eax, offset spin_a_while
    mov edx, [x_arg]
    call user_iret
1:  test dword ptr [x_arg], 0x200
    jz spin_a_while
    sti
    mov [expect_esp], esp
spin_a_while:
    mov ecx, 3000000
2:  dec ecx
    jnz 2b
    mov eax, 1
    EXIT

/* Timer: on_tick registered, interrupts off, one invalidation; exits 1. */
    .globl sc_tick_invalidate
sc_tick_invalidate:
    mov esp, offset stack_top
    mov eax, 0x20
    mov edx, offset on_tick
    call set_handler
    cli
    push X_BASE
    mov [expect_esp], esp
    mov eax, HV_INVALIDATE_PAGE
    int 0xDE
    mov eax, 1
    EXIT

/* Installs pd as it stands (the test fills it) and reads each of the 16 addresses at
 * x_scan, writing each back when x_write; exits 1 when all went through. */
    .globl sc_scan
sc_scan:
    mov esp, offset stack_top
    call fault_handler_on
    mov eax, offset pd
    call set_directory
    mov [expect_esp], esp
    xor ecx, ecx
1:  mov eax, [x_scan + ecx * 4]
    mov edx, [eax]
    cmp dword ptr [x_write], 0
    je 2f
    mov [eax], edx
2:  inc ecx
    cmp ecx, 16
    jb 1b
    mov eax, 1
    EXIT

/* 32768 pages from X_BASE (128 MiB) over the 4096 frames from 16 MiB, each frame seen at
 * eight addresses: page i stores i at word i / 4096 of its page, then every page is read
 * back. Exits with the number of words that differed. */
    .globl sc_many_pages
sc_many_pages:
    mov esp, offset stack_top
    call build_tables
    xor ecx, ecx
1:  mov eax, ecx
    and eax, 4095
    add eax, 0x1000
    shl eax, 12
    or eax, 7
    mov [mt + ecx * 4], eax
    inc ecx
    cmp ecx, 32768
    jb 1b
    xor ecx, ecx
2:  mov eax, ecx
    shl eax, 12
    add eax, offset mt + 7
    mov [pd + 0x100 * 4 + ecx * 4], eax
    inc ecx
    cmp ecx, 32
    jb 2b
    mov eax, offset pd
    call set_directory
    xor ecx, ecx
3:  call many_address
    mov [eax], ecx
    inc ecx
    cmp ecx, 32768
    jb 3b
    xor ecx, ecx
    xor edx, edx
4:  call many_address
    cmp [eax], ecx
    je 5f
    inc edx
5:  inc ecx
    cmp ecx, 32768
    jb 4b
    mov eax, edx
    EXIT
/* many_address: EAX = X_BASE + ECX * 4096 + (ECX / 4096) * 4. */
many_address:
    mov eax, ecx
    shr eax, 12
    shl eax, 2
    push ecx
    shl ecx, 12
    add eax, ecx
    pop ecx
    add eax, X_BASE
    ret

/* Code remapped under a running guest: X_BASE maps code_one's frame and is called; then
 * code_two's frame, invalidated, called again. Exits with 16 * first + second result. */
    .globl sc_remap_code
sc_remap_code:
    mov esp, offset stack_top
    mov dword ptr [x_pte], offset code_one + 7
    call paging_on
    mov eax, X_BASE
    call eax
    mov ebx, eax
    mov dword ptr [xt], offset code_two + 7
    mov eax, X_BASE
    call invalidate
    mov eax, X_BASE
    call eax
    shl ebx, 4
    or eax, ebx
    EXIT

/* What the machine reads of the guest's space follows the guest's translation, not the
 * host mapping left from the last access: X_BASE maps code_one and is called, then maps
 * code_two and is invalidated but not touched again before remapped_untouched. There the
 * simulator is asked to log the name at X_BASE + (name_two - code_two) ("two"), then texts at a page
 * the guest does not map and at the hypervisor's area (both unreadable). Exits 1. */
    .globl sc_log_remapped, remapped_untouched
sc_log_remapped:
    mov esp, offset stack_top
    mov dword ptr [x_pte], offset code_one + 7
    call paging_on
    mov eax, X_BASE
    call eax
    mov dword ptr [xt], offset code_two + 7
    mov eax, X_BASE
    call invalidate
remapped_untouched:
    mov ebx, 0x0B2F0002
    mov ecx, offset name_two
    sub ecx, offset code_two - X_BASE
    xchg ebx, ebx
    mov ecx, X_BASE + 0x1000
    xchg ebx, ebx
    mov ecx, 0xFC000000
    xchg ebx, ebx
    mov eax, 1
    EXIT

    .balign 4096
code_one:
    mov eax, 1
    ret
name_one: .asciz "one"
    .balign 4096
code_two:
    mov eax, 2
    ret
name_two: .asciz "two"
    .balign 4096

    .data
    .globl entry_eax, entry_ebx, entry_ecx, entry_eflags, entry_cs, entry_ss, entry_ds
entry_eax: .long 0
entry_ebx: .long 0
entry_ecx: .long 0
entry_eflags: .long 0
entry_cs: .long 0
entry_ss: .long 0
entry_ds: .long 0
    .globl x_op, x_arg, x_esp, x_pde, x_pte, x_write, x_user, x_handler, x_shift
x_op: .long 0
x_arg: .long 0, 0, 0
x_esp: .long 0
x_pde: .long 0
x_pte: .long 0, 0, 0, 0
x_write: .long 0
x_user: .long 0
x_handler: .long 0
x_shift: .long 0
    .globl x_scan
x_scan: .fill 16, 4, 0
expect_esp: .long 0
resume_at: .long 0
faults: .long 0

    .balign 4096
    .globl frame_a, frame_b
frame_a: .long MARK_A
    .balign 4096
frame_b: .long MARK_B
    .balign 4096

    .bss
    .balign 4096
    .globl pd, pd2, lt, xt, xt2
pd: .skip 4096
pd2: .skip 4096
lt: .skip 16384
xt: .skip 4096
xt2: .skip 4096
mt: .skip 131072
stack: .skip 8192
    .globl stack_top
stack_top:
user_stack: .skip 4096
    .globl user_stack_top
user_stack_top:
trap_stack: .skip 4096
    .globl trap_stack_top
trap_stack_top:
