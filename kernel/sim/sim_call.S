// The marker call to the machine simulator.
//
// uint32_t sim_call(uint32_t op, uint32_t arg1, uint32_t arg2)
//   in:  op, arg1, arg2 on the stack (cdecl)
//   out: EAX = the simulator's answer, 0 when no simulator is listening
//   The marker sees EBX = op, ECX = arg1, EDX = arg2, EAX = 0. EBX is callee-saved, so it
//   is restored; ECX and EDX are clobbered as cdecl allows.
    .text
    .globl sim_call
    .type sim_call, @function
sim_call:
    push %ebx
    mov 8(%esp), %ebx
    mov 12(%esp), %ecx
    mov 16(%esp), %edx
    xor %eax, %eax
    // XCHG EBX,EBX spelled as bytes: the simulator looks for exactly 87 DB, and an
    // assembler is free to choose another encoding of the same exchange.
    .byte 0x87, 0xDB
    pop %ebx
    ret
    .size sim_call, . - sim_call
