/*
 * Marker calls in bulk, for the machine's benchmark: `sites` runs 65,536 distinct marker
 * sites once each, `one_site` runs one site 65,536 times; both spin at their end.
 */
    .intel_syntax noprefix
    .set MARKER, 0x0B2F0000

    .section .text.start, "ax"
    .globl start
start:
    jmp start

    .text
    .globl sites, sites_done
sites:
    mov ebx, MARKER
    .rept 65536
    xchg ebx, ebx
    .endr
sites_done:
    jmp sites_done

    .globl one_site, one_site_done
one_site:
    mov ebx, MARKER
    mov ecx, 65536
1:  xchg ebx, ebx
    dec ecx
    jnz 1b
one_site_done:
    jmp one_site_done
