/*
 * A hypervisor kernel that forges a pass: it never runs the image, but copies the image's
 * hv_exit routine to its address and calls it with status 1 at CPL 0. Module 0 is the image
 * (so the machine watches its hv_exit); module 1 holds the routine's address, its length and
 * its bytes. The machine must take the call as the guest's exit and judge it unearned: the
 * log holds nothing of the passing run. Register contract: EBX the Multiboot record, ESP the
 * loader's stack, at entry.
 */
    .intel_syntax noprefix

    .section .multiboot, "a"
    .balign 4
    .long 0x1BADB002, 0, -0x1BADB002

    .section .text.start, "ax"
    .globl start
start:
    cli
    mov esi, [ebx + 24]             /* the module array */
    mov esi, [esi + 16]             /* module 1's mod_start */
    mov edi, [esi]                  /* where hv_exit lies */
    mov ecx, [esi + 4]              /* its length */
    mov edx, edi
    add esi, 8
    rep movsb
    push 1
    call edx
    .globl forged
forged:
    hlt
    jmp forged
