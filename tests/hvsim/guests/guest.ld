/* The test guests: linked at 1 MiB like the image, code first (after a Multiboot header,
 * for the guests the hvsim program boots), then data and bss. */
ENTRY(start)
SECTIONS
{
    . = 0x100000;
    .text : { KEEP(*(.multiboot)) *(.text.start) *(.text*) }
    .rodata : { *(.rodata*) }
    . = ALIGN(4096);
    .data : { *(.data*) }
    .bss : { *(.bss*) *(COMMON) }
    guest_end = .;
    /DISCARD/ : { *(.comment) *(.note*) }
}
