// The paging test's two stacks for the context hv_iret enters (payload/stacks.S lays them
// out): the user stack, and directly above it the stack for traps out of that context.
// The suite uses the same two. Assembly includes this header for the size.
#pragma once

#define TEST_STACK_SIZE 4096

#ifndef __ASSEMBLER__
#include <stdint.h>

extern "C" {
extern uint8_t test_user_stack[TEST_STACK_SIZE];
extern uint8_t test_trap_stack[TEST_STACK_SIZE];
}
#endif
