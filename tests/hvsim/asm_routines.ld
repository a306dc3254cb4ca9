/* The image's assembly routines alone, linked at 1 MiB for asm_routines_test.cpp. */
ENTRY(sim_call)
SECTIONS
{
    . = 0x100000;
    .text : { *(.text .text.*) }
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
