/*
 * A PC test kernel for QEMU's isa-debug-exit: it writes the port and then halts with
 * interrupts off, so a machine without the device ends in a halt. What to write comes from
 * the first Multiboot module: a 16-bit port, an 8-bit width (1, 2 or 4) and a padding
 * byte, then the 32-bit value. Without a module it writes the byte 0x01 to port 0xF4.
 * Register contract: EBX the Multiboot record at entry, as the loader hands it over.
 */
    .intel_syntax noprefix

    .section .multiboot, "a"
    .balign 4
    .long 0x1BADB002, 0, -0x1BADB002

    .section .text.start, "ax"
    .globl start
start:
    cli
    mov dx, 0xF4
    mov ecx, 1
    mov eax, 1
    test dword ptr [ebx], 0x8       /* flags: mods_count and mods_addr are valid */
    jz write
    cmp dword ptr [ebx + 20], 0
    je write
    mov esi, [ebx + 24]             /* the module array */
    mov esi, [esi]                  /* mod_start */
    movzx edx, word ptr [esi]
    movzx ecx, byte ptr [esi + 2]
    mov eax, [esi + 4]
write:
    cmp ecx, 1
    je byte_write
    cmp ecx, 2
    je word_write
    out dx, eax
    jmp done
byte_write:
    out dx, al
    jmp done
word_write:
    out dx, ax
    .globl done
done:
    hlt
    jmp done
