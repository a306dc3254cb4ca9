// vga_fill_message(cells): fills the 80x25 text screen at 0xB8000 with copies of a
// zero-terminated cell string (character, attribute, character, attribute ...).
//
// The first copy always goes at the top-left cell; a further copy is written only while it
// would end strictly before the end of the screen, so a length that divides 4000 leaves
// one whole copy out (a 2-byte string gives 1999 copies). Copies run on across row ends,
// the cells after the last copy keep their contents, and the hardware cursor stays where
// it was. An empty string writes nothing, and a string longer than the screen is cut at
// the screen's end: the routine never writes outside the 4000 bytes of the text buffer.
//
// The copy goes through ES, which is given the data segment's selector (DS) for the copy
// and gets its old value back afterwards, so that whatever the caller's ES holds neither
// matters to the copy nor changes.
// Arguments on the stack (cdecl); EAX, ECX and EDX are clobbered, EBX, ESI, EDI, EBP and
// ES are preserved, and the direction flag is left clear.

#define VGA_TEXT_BASE 0xB8000
#define VGA_TEXT_BYTES 4000 // 80 x 25 cells of 2 bytes

    .section .boot.vga, "ax"
    .globl vga_fill_message
    .type vga_fill_message, @function
vga_fill_message:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %es

    pushl 8(%ebp)
    call strlen                 // a cell string holds no zero byte before its end
    addl $4, %esp
    testl %eax, %eax
    jz 3f
    cmpl $VGA_TEXT_BYTES, %eax
    jbe 1f
    movl $VGA_TEXT_BYTES, %eax
1:
    movw %ds, %dx
    movw %dx, %es
    cld
    movl $VGA_TEXT_BASE, %edi
    movl $(VGA_TEXT_BASE + VGA_TEXT_BYTES), %ebx
    subl %eax, %ebx             // EBX = the last start: the screen's end minus one copy
2:
    movl 8(%ebp), %esi
    movl %eax, %ecx
    rep movsb                   // DS:ESI -> ES:EDI, EDI ends one copy further on
    cmpl %ebx, %edi
    jb 2b
3:
    popl %es
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size vga_fill_message, . - vga_fill_message
