// hvk_zero(void *at, uint32_t bytes) (zero.h): REP STOSL over the whole words, REP STOSB
// over the rest.
    .text
    .globl hvk_zero
    .type hvk_zero, @function
hvk_zero:
    pushl %edi
    movl 8(%esp), %edi
    movl 12(%esp), %ecx
    movl %ecx, %edx
    shrl $2, %ecx
    xorl %eax, %eax
    cld
    rep stosl
    movl %edx, %ecx
    andl $3, %ecx
    rep stosb
    popl %edi
    ret
    .size hvk_zero, . - hvk_zero
