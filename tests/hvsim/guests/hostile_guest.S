/*
 * Hostile guests for the reference machine, one per scenario, booted through the guest boot
 * protocol. The frame count in EBX (hvsim --frames N) picks the scenario: N & 0xFF its
 * number, N & 0x100 "register a handler for every exception and for vector 0x40 first"
 * (handler V exits with 0x100 + V). Loops never end by themselves (the budgets must), but
 * for the round-trip count of scenario 19.
 * Each instruction a test names has a global label at it.
 */
    .intel_syntax noprefix

    .set HV_EXIT, 1
    .set HV_SET_IDT_ENTRY, 3
    .set HV_IRET, 2
    .set MARKER, 0x0B2F0000
    .set SCENARIO_COUNT, 20

    .section .text.start, "ax"
    .globl start
start:
    mov esp, offset stack_top
    mov esi, ebx
    xor edi, edi
    test esi, 0x100
    jz 1f
    call set_handlers
1:  and esi, 0xFF
    cmp esi, SCENARIO_COUNT
    jae bad_scenario
    jmp [scenarios + esi * 4]

bad_scenario:
    push 0xBAD
    call hv_exit

    .text
/* set_handlers: hv_set_idt_entry(V, handler_V, 1) for V in 0..31 and 0x40. Clobbers EAX,
 * ECX, EDX. */
set_handlers:
    xor ecx, ecx
2:  mov edx, ecx
    shl edx, 4
    add edx, offset handlers
    push 1
    push edx
    cmp ecx, 32
    jne 3f
    push 0x40
    jmp 4f
3:  push ecx
4:  mov eax, HV_SET_IDT_ENTRY
    int 0xDE
    add esp, 12
    inc ecx
    cmp ecx, 33
    jne 2b
    ret

/* Handler V (V = 0..31, and 0x40 in slot 32): hv_exit(0x100 + V). 16 bytes each. */
    .balign 16
handlers:
    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,0x40
    push 0x100 + \v
    call hv_exit
    .balign 16
    .endr

/* 1: a 4,095-character line logged again and again. A text is read through the
 * translation in force, as a debugger reads a real machine, so the guest reads each of its
 * pages first (under a shadow-paging hypervisor an untouched page is not there yet). */
log_flood:
    mov al, [long_line]
    mov al, [long_line + 4095]
    mov ebx, MARKER + 2
    mov ecx, offset long_line
    xchg ebx, ebx
    jmp log_flood

/* 2: one unused hypercall again and again (answered -1). */
hypercall_flood:
    mov eax, 5
    int 0xDE
    jmp hypercall_flood

/* 3: hypercalls with a different unused operation each time. */
hypercall_ops_flood:
    inc edi
    lea eax, [edi + 0x10000]
    int 0xDE
    jmp hypercall_ops_flood

/* 4: OUT to a port again and again. */
port_flood:
    out 0x80, al
    jmp port_flood

/* 5: log texts at an address the guest cannot read, again and again. */
bad_text_flood:
    mov ebx, MARKER + 2
    mov ecx, 0xF0000000
    xchg ebx, ebx
    jmp bad_text_flood

/* 6, 7, 8: the traps. */
    .globl at_int3, at_into, at_int40
int3_trap:
at_int3:
    int3
    jmp exit_bad
into_trap:
    mov al, 0x7F
    add al, 1              /* sets OF */
at_into:
    into
    jmp exit_bad
int40_trap:
at_int40:
    int 0x40
    jmp exit_bad

/* 9: a log text, a kernel name and a passing exit, with bytes from 0x80 up. */
high_bytes:
    mov al, [high_text]
    mov al, [high_name + 4]
    mov ebx, MARKER + 2
    mov ecx, offset high_text
    xchg ebx, ebx
    mov ebx, MARKER + 8
    mov ecx, offset high_name
    xchg ebx, ebx
    push 1
    call hv_exit

/* 10-14: instructions a 32-bit processor faults on here. */
    .globl at_sysenter, at_syscall, at_int14, at_null_ds, at_rdpmc
sysenter_fault:
at_sysenter:
    sysenter
    jmp exit_bad
syscall_fault:
at_syscall:
    syscall
    jmp exit_bad
int14_trap:
at_int14:
    int 14
    jmp exit_bad
null_ds_fault:
    xor eax, eax
    mov ds, ax
at_null_ds:
    mov eax, [long_line]
    jmp exit_bad
rdpmc_fault:
    xor ecx, ecx
at_rdpmc:
    rdpmc
    jmp exit_bad

/* 15, 16: a null DS used after other instructions of the same block; a null ES under a
 * string store. The stack (SS) stays usable. */
    .globl at_null_ds_later, at_null_es
null_ds_later_fault:
    xor eax, eax
    mov ds, ax
    inc ecx
    push ecx
    pop ecx
at_null_ds_later:
    add [long_line], ecx
    jmp exit_bad
null_es_fault:
    xor eax, eax
    mov es, ax
    mov edi, offset scratch
    inc ecx
at_null_es:
    stosd
    jmp exit_bad

/* hv_exit(status), as the image's stub makes the call: the status copied below the return
 * address, so that at INT 0xDE the stack pointer addresses it. A road that ends the run at
 * the guest's own hv_exit (the reference PC, the runner) finds it by this symbol. */
    .globl hv_exit
hv_exit:
    push dword ptr [esp + 4]
    mov eax, HV_EXIT
    int 0xDE
    ud2

/* 17: the stack is the code: pushes overwrite the instructions right after them with
 * 0xFF bytes (FF FF is no instruction), which must run as written: #UD there. */
    .globl at_stack_code
stack_code:
    mov esp, offset at_stack_code + 8
    push 0xFFFFFFFF
    push 0xFFFFFFFF
at_stack_code:
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    jmp exit_bad

/* 18: a routine run once from the usual stack, then again with the stack at its own end:
 * the call's return address and its two pushes overwrite it from stack_routine_at on. */
    .globl stack_routine, stack_routine_at, stack_routine_end
stack_code_later:
    mov esp, offset stack_top
    call stack_routine
    mov esp, offset stack_routine_end
    call stack_routine
    jmp exit_bad
stack_routine:
    push 0xFFFFFFFF
    push 0xFFFFFFFF
stack_routine_at:
    add esp, 8
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    ret
stack_routine_end:
    .long 0

/* 19: hv_iret into the user context, whose INT 0x40 comes back to a handler that enters
 * it again: 100,000 round trips through both contexts (the one scenario that ends by
 * itself, with hv_exit(0x19): the benchmark of a round trip), EDI counting them. */
    .globl iret_loop
iret_loop:
    push 1
    mov eax, offset iret_back
    push eax
    push 0x40
    mov eax, HV_SET_IDT_ENTRY
    int 0xDE
    mov edi, 100000
iret_back:
    dec edi
    jz iret_done
    mov esp, offset stack_top
    push 0
    mov eax, offset stack_top - 256
    push eax
    mov eax, offset stack_top - 1024
    push eax
    push 0x2
    mov eax, offset iret_user
    push eax
    mov eax, HV_IRET
    int 0xDE
iret_user:
    int 0x40
iret_done:
    push 0x19
    call hv_exit

/* The instruction let the guest go on: status 0xEE. */
exit_bad:
    push 0xEE
    call hv_exit

    .section .rodata
    .balign 4
scenarios:
    .long bad_scenario, log_flood, hypercall_flood, hypercall_ops_flood, port_flood
    .long bad_text_flood, int3_trap, into_trap, int40_trap, high_bytes
    .long sysenter_fault, syscall_fault, int14_trap, null_ds_fault, rdpmc_fault
    .long null_ds_later_fault, null_es_fault, stack_code, stack_code_later, iret_loop
    .if (. - scenarios) / 4 - SCENARIO_COUNT
    .error "SCENARIO_COUNT is not the length of the scenario table"
    .endif
long_line:
    .fill 4095, 1, 'x'
    .byte 0
high_text:
    .byte 'c', 'a', 'f', 0xE9, ' ', 0xFF, 0x80, '\\', 'x', '8', '0', 0
high_name:
    .byte 'k', 0xC3, 0x28, 0xFE, 0

    .bss
    .balign 16
    .fill 4096, 1, 0
stack_top:
scratch:
    .fill 16, 1, 0
