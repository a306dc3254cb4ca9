/*
 * A small guest for the machine's own tests. The entry records what the loader handed
 * over and spins; every other routine is a scenario a test starts by setting EIP to its
 * label after boot. Register contract of each scenario: none on entry, ends as its comment
 * says.
 */
    .intel_syntax noprefix
    .set MARKER, 0x0B2F0000

    /* The header the hvsim program's host boot asks for. */
    .section .multiboot, "a"
    .balign 4
    .long 0x1BADB002, 0, -0x1BADB002

    .section .text.start, "ax"
    .globl start
start:
    mov [entry_eax], eax
    mov [entry_ebx], ebx
    mov [entry_esp], esp
    mov [entry_cs], cs
    mov [entry_ds], ds
    mov [entry_es], es
    mov [entry_ss], ss
    pushfd
    pop dword ptr [entry_eflags]
    mov eax, cr0
    mov [entry_cr0], eax
    .globl entry_spin
entry_spin:
    jmp entry_spin

    .text
/* Simulator calls: log texts at and over the length limit, broken texts, the kernel name
 * and a plain operation; then spins at markers_done. */
    .globl markers
markers:
    mov esp, offset stack_top
    mov ebx, MARKER + 2
    mov ecx, offset hello
    mov eax, 0x11111111
    xchg ebx, ebx
    mov [after_log_eax], eax
    mov ecx, offset longest
    xchg ebx, ebx
    mov ecx, offset too_long
    xchg ebx, ebx
    mov ecx, 0xFFFFFFF0
    xchg ebx, ebx
    /* 87 DB inside an immediate is no call. */
    mov eax, 0x0000DB87
    mov ebx, MARKER + 8
    xor ecx, ecx
    xchg ebx, ebx
    .globl null_name_done
null_name_done:
    mov ecx, offset name
    xchg ebx, ebx
    mov ebx, MARKER + 0
    mov eax, 0x22222222
    mov ecx, 5
    mov edx, 6
    xchg ebx, ebx
    mov [op0_eax], eax
    mov ebx, MARKER + 9
    xchg ebx, ebx
    .globl markers_done
markers_done:
    jmp markers_done

/* Port I/O in every size, an IN nobody answers, a string OUT; then CLI; HLT. */
    .globl ports
ports:
    mov al, 0x11
    out 0x20, al
    mov ax, 0xBEEF
    mov dx, 0xA0
    out dx, ax
    mov eax, 0x12345678
    mov dx, 0x1234
    out dx, eax
    in al, 0x60
    mov [in_byte], al
    in eax, dx
    mov [in_long], eax
    mov esi, offset three_bytes
    mov ecx, 3
    mov dx, 0x80
    rep outsb
    cli
    .globl ports_halt
ports_halt:
    hlt
    jmp entry_spin

/* Port accesses and simulator calls interleaved: OUT, log "hello, machine", OUT, OUT,
 * operation 0; then spins at far_spin. */
    .globl trace_order
trace_order:
    mov al, 1
    out 0x80, al
    mov ebx, MARKER + 2
    mov ecx, offset hello
    xchg ebx, ebx
    mov al, 2
    out 0x80, al
    out 0x80, al
    mov ebx, MARKER + 0
    xchg ebx, ebx
    jmp far_spin

/* Two cells at the screen's corners: "Hi" in light magenta top left, 'Z' white on blue
 * bottom right; then spins. */
    .globl screen_write
screen_write:
    mov word ptr [0xB8000], 0x0D48
    mov word ptr [0xB8002], 0x0D69
    mov word ptr [0xB8000 + 3998], 0x1F5A
    jmp far_spin

/* A loop that never spins on one instruction: ends only by a budget. */
    .globl busy_loop
busy_loop:
    inc eax
    add [counter], eax
    jmp busy_loop

/* The five-byte jump to itself. */
    .globl far_spin
far_spin:
    .byte 0xE9
    .long -5

/* Calls probe_routine, which never returns by itself, and keeps what it returned. */
    .globl call_probe
call_probe:
    mov esp, offset stack_top
    call probe_routine
    mov [probe_result], eax
    .globl probe_done
probe_done:
    jmp probe_done
    .globl probe_routine
probe_routine:
    inc dword ptr [counter]
    jmp probe_routine

/* A loop over memory for run_until on code already translated: loop_mark runs 3 times. */
    .globl loop_three
loop_three:
    mov ecx, 3
    .globl loop_mark
loop_mark:
    inc dword ptr [counter]
    dec ecx
    jnz loop_mark
    .globl loop_exit
loop_exit:
    jmp far_spin

    .section .rodata
hello:      .asciz "hello, machine"
name:       .asciz "kernel-name"
three_bytes: .byte 1, 2, 3

    .data
    .globl longest, too_long
longest:    .fill 4095, 1, 'a'
            .byte 0
too_long:   .fill 4096, 1, 'b'
            .byte 0

    .bss
    .balign 4
    .globl entry_eax, entry_ebx, entry_esp, entry_cs, entry_ds, entry_es, entry_ss
    .globl entry_eflags, entry_cr0, after_log_eax, op0_eax, in_byte, in_long, counter
    .globl probe_result
entry_eax:  .long 0
entry_ebx:  .long 0
entry_esp:  .long 0
entry_cs:   .long 0
entry_ds:   .long 0
entry_es:   .long 0
entry_ss:   .long 0
entry_eflags: .long 0
entry_cr0:  .long 0
after_log_eax: .long 0
op0_eax:    .long 0
in_byte:    .long 0
in_long:    .long 0
counter:    .long 0
probe_result: .long 0
    .balign 16
stack:      .fill 1024, 1, 0
stack_top:
