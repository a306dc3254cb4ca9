// The paging test's two stacks, for the context that hv_iret enters: the user stack, and
// directly above it the stack for traps out of that context. Only their tops are used.
// They share one section so that nothing can come between them; the linker script checks
// the adjacency.
#include "payload/stacks.h"

    .section .bss.test_stacks, "aw", @nobits
    .balign 16
    .globl test_user_stack
    .type test_user_stack, @object
test_user_stack:
    .skip TEST_STACK_SIZE
    .size test_user_stack, TEST_STACK_SIZE

    .globl test_trap_stack
    .type test_trap_stack, @object
test_trap_stack:
    .skip TEST_STACK_SIZE
    .size test_trap_stack, TEST_STACK_SIZE
