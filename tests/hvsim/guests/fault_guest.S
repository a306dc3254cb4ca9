/*
 * Exceptions in a host boot: each scenario installs this guest's own GDT, TSS and IDT
 * (init), adds the gates it needs and raises a fault. The tests start a scenario by setting
 * EIP to its label after boot and read the handlers' records afterwards.
 */
    .intel_syntax noprefix

    .section .text.start, "ax"
    .globl start
start:
    nop
    jmp start

    .text
/* Starts a scenario: its own stack and tables, and a gate for \vector to \handler with
 * type and attribute byte \access << 8. */
.macro begin_with_gate vector, handler, access
    mov esp, offset stack_top
    call init
    mov ecx, \vector
    mov eax, offset \handler
    mov edx, \access
    call set_gate
.endm

/* init: loads the GDT (0x08 TSS, 0x10/0x18 kernel code/data, 0x20 double-fault TSS,
 * 0x28/0x30 user code/data), reloads the segments, loads the empty IDT and the task
 * register. Needs a stack; clobbers EAX, EDI. */
init:
    lgdt [gdt_ptr]
    mov eax, 0x10
    push eax
    mov eax, offset reload_done
    push eax
    retf
reload_done:
    mov ax, 0x18
    mov ds, ax
    mov es, ax
    mov fs, ax
    mov gs, ax
    mov ss, ax
    lidt [idt_ptr]
    lea edi, [gdt + 0x08]
    mov eax, offset main_tss
    call set_tss
    lea edi, [gdt + 0x20]
    mov eax, offset df_tss
    call set_tss
    mov ax, 0x08
    ltr ax
    ret

/* set_tss: EDI = GDT entry, EAX = TSS base; writes an available 32-bit TSS descriptor of
 * limit 0x67. Clobbers EAX. */
set_tss:
    mov word ptr [edi], 0x67
    mov [edi + 2], ax
    shr eax, 16
    mov [edi + 4], al
    mov byte ptr [edi + 5], 0x89
    mov byte ptr [edi + 6], 0
    mov [edi + 7], ah
    ret

/* set_gate: ECX = vector, EAX = handler, DX = type and attribute byte << 8; selector 0x10.
 * Clobbers EAX, EDI. */
set_gate:
    lea edi, [idt + ecx * 8]
    mov [edi], ax
    mov word ptr [edi + 2], 0x10
    mov [edi + 4], dx
    shr eax, 16
    mov [edi + 6], ax
    ret

/* Handlers. Each records what the processor pushed and spins. */
df_handler:
    mov eax, [esp]
    mov [saved_error], eax
    mov eax, [esp + 4]
    mov [saved_eip], eax
    pushfd
    pop dword ptr [handler_eflags]
    .globl df_spin
df_spin:
    jmp df_spin

df_task:
    mov eax, [esp]
    mov [saved_error], eax
    xor eax, eax
    str ax
    mov [saved_tr], eax
    movzx eax, word ptr [df_tss]
    mov [saved_link], eax
    pushfd
    pop dword ptr [handler_eflags]
    .globl df_task_spin
df_task_spin:
    jmp df_task_spin

gp_handler:
    mov eax, [esp]
    mov [saved_error], eax
    mov eax, [esp + 4]
    mov [saved_eip], eax
    .globl gp_spin
gp_spin:
    jmp gp_spin

/* Counts an invalid opcode and returns past its two bytes. */
ud_handler:
    inc dword ptr [counter]
    add dword ptr [esp], 2
    iretd

/* Counts a general-protection fault and returns past MOV DS, AX (66 8E D8). */
gp_skip_handler:
    inc dword ptr [counter]
    mov eax, [esp]
    mov [saved_error], eax
    add dword ptr [esp + 4], 3
    add esp, 4
    iretd

/* Scenarios. */
    .globl df_interrupt_gate, df_ud2
df_interrupt_gate:
    begin_with_gate 8, df_handler, 0x8E00
df_ud2:
    ud2

    .globl df_task_gate, task_ud2
df_task_gate:
    mov esp, offset stack_top
    call init
    lea edi, [idt + 8 * 8]
    mov dword ptr [edi], 0x00200000
    mov dword ptr [edi + 4], 0x00008500
task_ud2:
    ud2

    .globl triple, triple_ud2
triple:
    mov esp, offset stack_top
    call init
triple_ud2:
    ud2

    .globl gp_gate, gp_load
gp_gate:
    begin_with_gate 13, gp_handler, 0x8E00
    mov ax, 0x1238
gp_load:
    mov ds, ax
    jmp gp_load

    .globl ud_three, ud_done
ud_three:
    begin_with_gate 6, ud_handler, 0x8F00
    ud2
    ud2
    ud2
ud_done:
    jmp ud_done

    .globl gp_three, gp_done
gp_three:
    begin_with_gate 13, gp_skip_handler, 0x8E00
    mov ax, 0x1238
    mov ds, ax
    mov ds, ax
    mov ds, ax
gp_done:
    jmp gp_done

    .globl idle_df, idle
idle_df:
    begin_with_gate 8, df_handler, 0x8E00
idle:
    nop
    jmp idle

/* paging_on: identity-maps the first 4 MiB through one page table and turns paging on.
 * Clobbers EAX, EDI. */
paging_on:
    mov edi, offset page_table
    mov eax, 3
fill_table:
    mov [edi], eax
    add eax, 4096
    add edi, 4
    cmp edi, offset page_table + 4096
    jne fill_table
    mov eax, offset page_table
    or eax, 3
    mov [page_directory], eax
    mov eax, offset page_directory
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax
    ret

pf_handler:
    mov eax, [esp]
    mov [saved_error], eax
    mov eax, cr2
    mov [saved_cr2], eax
    .globl pf_spin
pf_spin:
    jmp pf_spin

/* Paging on, with gates for #GP and #PF; then idles until the test moves EIP to
 * paging_gp_fault or touch. */
    .globl paging_gp, paging_idle, paging_gp_fault, touch, touch_done
paging_gp:
    begin_with_gate 13, gp_handler, 0x8E00
    mov ecx, 14
    mov eax, offset pf_handler
    mov edx, 0x8E00
    call set_gate
    call paging_on
paging_idle:
    nop
    jmp paging_idle
paging_gp_fault:
    mov ax, 0x1238
    mov ds, ax
    jmp paging_gp_fault
touch:
    mov eax, [probe_page]
touch_done:
    nop
    jmp touch_done

/* Stores CS as the code runs, for the privilege switch made from the host. */
    .globl store_cs, store_cs_done
store_cs:
    mov eax, cs
    mov [saved_cs], eax
store_cs_done:
    jmp store_cs_done

    .data
    .balign 8
gdt:
    .quad 0
    .quad 0                     /* 0x08 TSS, filled by init */
    .quad 0x00CF9B000000FFFF    /* 0x10 */
    .quad 0x00CF93000000FFFF    /* 0x18 */
    .quad 0                     /* 0x20 double-fault TSS, filled by init */
    .quad 0x00CFFB000000FFFF    /* 0x28 user code */
    .quad 0x00CFF3000000FFFF    /* 0x30 user data */
gdt_end:
gdt_ptr:
    .word gdt_end - gdt - 1
    .long gdt
    .balign 4
idt_ptr:
    .word 256 * 8 - 1
    .long idt

    .balign 8
    .globl df_tss
df_tss:
    .word 0, 0                  /* back link */
    .long 0                     /* esp0 */
    .word 0, 0
    .long 0
    .word 0, 0
    .long 0
    .word 0, 0
    .long 0                     /* cr3 */
    .long df_task               /* eip */
    .long 0x2                   /* eflags */
    .long 0, 0, 0, 0            /* eax ecx edx ebx */
    .long df_stack_top          /* esp */
    .long 0, 0, 0               /* ebp esi edi */
    .word 0x18, 0, 0x10, 0, 0x18, 0, 0x18, 0, 0x18, 0, 0x18, 0
    .word 0, 0                  /* ldt */
    .word 0, 0x68               /* trap, I/O map base */

    .bss
    .balign 8
    .globl idt, main_tss
idt:        .fill 256 * 8, 1, 0
main_tss:   .fill 0x68, 1, 0
    .balign 4
    .globl saved_error, saved_eip, saved_tr, saved_link, saved_cs, handler_eflags, counter
    .globl saved_cr2
saved_error: .long 0
saved_eip:  .long 0
saved_tr:   .long 0
saved_link: .long 0
saved_cs:   .long 0
handler_eflags: .long 0
counter:    .long 0
saved_cr2:  .long 0
    .balign 16
            .fill 2048, 1, 0
stack_top:
            .fill 1024, 1, 0
df_stack_top:
    .balign 4096
    .globl page_directory, page_table, probe_page
page_directory: .fill 4096, 1, 0
page_table: .fill 4096, 1, 0
probe_page: .fill 4096, 1, 0
