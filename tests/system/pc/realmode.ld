/* The real-mode PC test kernel, all of it in low memory (QEMU's loader copies a kernel as
 * one block from its lowest address to its highest, so a kernel with a part at 0x8000 cannot
 * have one above 1 MiB): its low part (the Multiboot header, the descriptor table and the
 * 16-bit code) at 0x8000, reaching over the place of the loader's record at 0x9500, and its
 * protected-mode part at 0x20000. */
ENTRY(start)
SECTIONS
{
    . = 0x8000;
    .low : { KEEP(*(.multiboot)) KEEP(*(.low)) }
    ASSERT(. <= 0x10000, "the low part must lie within its real-mode segment 0x0800")
    ASSERT(. > 0x9558, "the low part must reach over the loader's map and record")
    . = 0x20000;
    .text : { *(.text.start) *(.text*) }
    .rodata : { *(.rodata*) }
    . = ALIGN(4096);
    .data : { *(.data*) }
    .bss : { *(.bss*) *(COMMON) }
    ASSERT(. <= 0x9F000, "the kernel must end below the video memory")
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
