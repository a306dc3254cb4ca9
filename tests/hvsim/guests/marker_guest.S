/*
 * Marker calls where the image did not put them, for the machine's marker tests: at CPL 3,
 * through a non-identity mapping, overwritten and written at run time, and in a loop that
 * never ends. Each scenario is a label the test starts at; each ends in a spin.
 */
    .intel_syntax noprefix
    .set MARKER, 0x0B2F0000
    .set HIGH_CODE, 0xC0000000  /* virtual address of the copied code page */
    .set LOW_TEXT, 0x00800000   /* virtual address of the text page */

    .section .text.start, "ax"
    .globl start
start:
    jmp start

    .text
/* A marker at CPL 3 whose text is read while CPL 3 runs; spins at user_spin in ring 3. */
    .globl user_marker, user_spin
user_marker:
    mov esp, offset stack_top
    lgdt [gdt_ptr]
    mov eax, 0x2B               /* SS: user data */
    push eax
    mov eax, offset user_stack_top
    push eax
    mov eax, 0x002              /* EFLAGS */
    push eax
    mov eax, 0x23               /* CS: user code */
    push eax
    mov eax, offset user_code
    push eax
    iretd
user_code:
    mov ebx, MARKER + 2
    mov ecx, offset text_user
    xchg ebx, ebx
user_spin:
    jmp user_spin

/* Paging with code at HIGH_CODE and the text at LOW_TEXT, both in frames elsewhere: the
 * marker runs at HIGH_CODE + 10 and names LOW_TEXT. Spins at HIGH_CODE + 12. */
    .globl paged_marker
paged_marker:
    mov esp, offset stack_top
    /* identity for the first 4 MiB, so this code keeps running */
    mov edi, offset low_table
    mov eax, 3
1:  mov [edi], eax
    add eax, 4096
    add edi, 4
    cmp edi, offset low_table + 4096
    jne 1b
    mov eax, offset low_table + 3
    mov [page_directory], eax
    /* LOW_TEXT (directory slot 2) -> text_frame */
    mov eax, offset text_frame + 3
    mov [text_table], eax
    mov eax, offset text_table + 3
    mov [page_directory + 2 * 4], eax
    /* HIGH_CODE (directory slot 0x300) -> code_frame */
    mov eax, offset code_frame + 3
    mov [code_table], eax
    mov eax, offset code_table + 3
    mov [page_directory + 0x300 * 4], eax
    /* the code: mov ebx, MARKER+2 / mov ecx, LOW_TEXT / xchg ebx, ebx / jmp $ */
    mov edi, offset code_frame
    mov byte ptr [edi], 0xBB
    mov dword ptr [edi + 1], MARKER + 2
    mov byte ptr [edi + 5], 0xB9
    mov dword ptr [edi + 6], LOW_TEXT
    mov word ptr [edi + 10], 0xDB87
    mov word ptr [edi + 12], 0xFEEB
    mov eax, offset page_directory
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax
    mov eax, HIGH_CODE
    jmp eax

/* The site logs once, is overwritten with two NOPs, and runs again without logging. */
    .globl overwrite, overwrite_spin
overwrite:
    mov esp, offset stack_top
    call patch_site
    mov word ptr [patch_marker], 0x9090
    call patch_site
overwrite_spin:
    jmp overwrite_spin

/* The site logs three times (the later two where the block starts at the marker, with no
 * stop), is overwritten with two NOPs (a block of the same size), and runs twice more
 * without logging. */
    .globl overwrite_after_loop, overwrite_after_loop_spin
overwrite_after_loop:
    mov esp, offset stack_top
    call patch_site
    call patch_site
    call patch_site
    mov word ptr [patch_marker], 0x9090
    call patch_site
    call patch_site
overwrite_after_loop_spin:
    jmp overwrite_after_loop_spin

/* Code written into a page that never ran: its marker logs. */
    .globl written, written_spin
written:
    mov esp, offset stack_top
    mov edi, offset code_frame
    mov byte ptr [edi], 0xBB
    mov dword ptr [edi + 1], MARKER + 2
    mov byte ptr [edi + 5], 0xB9
    mov dword ptr [edi + 6], offset text_written
    mov word ptr [edi + 10], 0xDB87
    mov byte ptr [edi + 12], 0xC3
    mov eax, offset code_frame
    call eax
written_spin:
    jmp written_spin

/* Operation 0 for ever: only the time budget ends it. */
    .globl marker_loop
marker_loop:
    mov ebx, MARKER
    xchg ebx, ebx
    jmp marker_loop

/* Logs text_site; the marker is patched by `overwrite`. Clobbers EBX, ECX. */
patch_site:
    mov ebx, MARKER + 2
    mov ecx, offset text_site
    .globl patch_marker
patch_marker:
    xchg ebx, ebx
    ret

    .rodata
text_user:    .asciz "from ring 3"
text_site:    .asciz "the site as loaded"
text_written: .asciz "written at run time"

    .data
    .balign 8
gdt:
    .quad 0
    .quad 0
    .quad 0x00CF9B000000FFFF    /* 0x10 code, ring 0 */
    .quad 0x00CF93000000FFFF    /* 0x18 data, ring 0 */
    .quad 0x00CFFB000000FFFF    /* 0x20 code, ring 3 */
    .quad 0x00CFF3000000FFFF    /* 0x28 data, ring 3 */
gdt_end:
gdt_ptr:
    .word gdt_end - gdt - 1
    .long gdt

    .balign 4096
    .globl text_frame
text_frame:
    .asciz "read through the mapping"
    .balign 4096
    .globl code_frame
code_frame:   .space 4096
page_directory: .space 4096
low_table:    .space 4096
text_table:   .space 4096
code_table:   .space 4096

    .bss
    .balign 16
    .space 4096
stack_top:
    .space 4096
user_stack_top:
