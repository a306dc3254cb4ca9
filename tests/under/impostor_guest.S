// A guest whose marker sites and hv_exit are not what the file says by the time they run,
// as happens when a hypervisor runs its own code at the guest's addresses in another
// address space: the runner must take none of them. It logs one real line, then reaches
//   - a plain XCHG EBX, EBX with EBX outside the simulator's range (no call),
//   - a marker site it has overwritten with two NOPs (no call),
//   - hv_exit(1), whose first bytes it has overwritten with a jump to its spin (no exit),
// and spins, so that only the runner's budget ends the run.
    .set SIM_LOG, 0x0B2F0002
    .text
    .globl _start
_start:
    mov $stack_top, %esp
    xor %edx, %edx
    xor %eax, %eax
    mov $SIM_LOG, %ebx
    mov $real_text, %ecx
    .byte 0x87, 0xDB

    mov $0x12345678, %ebx
    mov $plain_text, %ecx
    .byte 0x87, 0xDB

    movw $0x9090, overwritten_site
    mov $SIM_LOG, %ebx
    mov $overwritten_text, %ecx
overwritten_site:
    .byte 0x87, 0xDB

    mov $spin, %eax
    sub $(hv_exit + 5), %eax
    movb $0xE9, hv_exit
    mov %eax, hv_exit + 1
    push $1
    call hv_exit

    // Far from every byte it changes: the runner tells whose code it is by the bytes.
    .balign 64
spin:
    jmp spin

    .balign 64
    .globl hv_exit
    .type hv_exit, @function
hv_exit:
    push %ebp
    mov %esp, %ebp
    mov $1, %eax
    int $0xDE
    ud2
    .size hv_exit, . - hv_exit

    .section .rodata
real_text:
    .asciz "the one real line"
plain_text:
    .asciz "a plain XCHG EBX, EBX"
overwritten_text:
    .asciz "an overwritten marker"

    .bss
    .balign 16
    .skip 1024
stack_top:
