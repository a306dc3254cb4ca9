/* The trusting test hypervisor: one loadable segment at 64 MiB, the Multiboot header first,
 * far from the guest memory it sets up at 16 MiB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS {
    . = 0x04000000;
    .text : { KEEP(*(.multiboot)) *(.text*) *(.rodata*) }
    .data : { *(.data*) }
    .bss : { *(.bss*) *(COMMON) }
}
