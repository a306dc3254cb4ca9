/*
 * Code coherence across the mappings of one frame. The guest maps the frame of `routine`
 * at CODE (and, as every low page, at its own address) and at ALIAS, calls CODE, patches
 * the routine's immediate through the address in x_via (0: ALIAS), asks for CODE to be
 * invalidated when x_invalidate is non-zero, calls CODE again and exits with the second
 * result: NEW once the engine runs the patched bytes, OLD while it runs stale code.
 * Register contract: none on entry (the guest boot protocol's registers are not used).
 */
    .intel_syntax noprefix
    .set HV_EXIT, 1
    .set HV_SET_PAGE_DIRECTORY, 6
    .set HV_INVALIDATE_PAGE, 7
    .set CODE, 0x40000000         /* directory entry 0x100, table entry 0 */
    .set ALIAS, 0x40001000        /* the same frame, table entry 1 */
    .set OLD, 0x15E
    .set NEW, 0x5E5E

    .section .text.start, "ax"
    .globl start
start:
    mov esp, offset stack_top
    /* Low 4 MiB at their own addresses; CODE and ALIAS onto the routine's frame. */
    xor ecx, ecx
1:  mov eax, ecx
    shl eax, 12
    or eax, 7
    mov [low_table + 4 * ecx], eax
    inc ecx
    cmp ecx, 1024
    jne 1b
    mov dword ptr [pd], offset low_table + 7
    mov dword ptr [pd + 4 * 0x100], offset high_table + 7
    mov dword ptr [high_table], offset routine + 7
    mov dword ptr [high_table + 4], offset routine + 7
    push 0
    mov eax, offset pd
    push eax
    mov eax, HV_SET_PAGE_DIRECTORY
    int 0xDE
    add esp, 8

    mov eax, CODE
    call eax
    mov edx, [x_via]
    test edx, edx
    jnz 2f
    mov edx, ALIAS + 1            /* routine_imm, one byte into the routine */
2:  mov dword ptr [edx], NEW
    cmp dword ptr [x_invalidate], 0
    je 3f
    mov eax, CODE
    push eax
    mov eax, HV_INVALIDATE_PAGE
    int 0xDE
    add esp, 4
3:  mov eax, CODE
    call eax
    push eax
    mov eax, HV_EXIT
    int 0xDE

/* The routine CODE runs: EAX = its immediate. */
    .balign 4096
    .globl routine, routine_imm
routine:
    .byte 0xB8                    /* mov eax, imm32 */
routine_imm:
    .long OLD
    ret

    .data
    .balign 4096
pd:         .fill 1024, 4, 0
low_table:  .fill 1024, 4, 0
high_table: .fill 1024, 4, 0
    .globl x_via, x_invalidate
x_via:        .long 0
x_invalidate: .long 1
    .bss
    .balign 16
stack:      .skip 4096
stack_top:
