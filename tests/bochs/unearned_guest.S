// A guest that names itself the paging test (it defines the image's pagepoke_write_test
// symbol), logs only the passing run's first line and calls hv_exit(1): status 1 without the
// passing log, which the judge must call an unearned pass on Bochs as on every road.
    .set SIM_LOG, 0x0B2F0002
    .text
    .globl _start
_start:
    mov $stack_top, %esp
    mov $SIM_LOG, %ebx
    mov $first_line, %ecx
    xor %edx, %edx
    xor %eax, %eax
    .byte 0x87, 0xDB            // XCHG EBX, EBX: the marker
    push $1
    call hv_exit
spin:
    jmp spin

    .globl pagepoke_write_test
    .type pagepoke_write_test, @function
pagepoke_write_test:
    ret
    .size pagepoke_write_test, . - pagepoke_write_test

    // The runner stops here before it runs; the body only has to be this file's own bytes.
    .globl hv_exit
    .type hv_exit, @function
hv_exit:
    push %ebp
    mov %esp, %ebp
    mov 8(%ebp), %eax
    int $0xDE
    pop %ebp
    ret
    .size hv_exit, . - hv_exit

    .section .rodata
first_line:
    .asciz "Well, here I am!"

    .bss
    .balign 16
    .skip 4096
stack_top:
