// The processor's exception vectors: their numbers, which of them push an error code, and
// the names a diagnostic calls them by. Assembly includes it for the numbers and for
// X86_VECTOR_HAS_ERROR_CODE (the trap entries of hvkernel and examplehv).
#pragma once

#define X86_VECTOR_DIVIDE_ERROR 0
#define X86_VECTOR_DEBUG 1
#define X86_VECTOR_BREAKPOINT 3
#define X86_VECTOR_OVERFLOW 4
#define X86_VECTOR_INVALID_OPCODE 6
#define X86_VECTOR_DOUBLE_FAULT 8
#define X86_VECTOR_INVALID_TSS 10
#define X86_VECTOR_SEGMENT_NOT_PRESENT 11
#define X86_VECTOR_STACK_FAULT 12
#define X86_VECTOR_GENERAL_PROTECTION 13
#define X86_VECTOR_PAGE_FAULT 14
#define X86_VECTOR_ALIGNMENT_CHECK 17
#define X86_VECTOR_EXCEPTIONS 20 // 0 to 19 are the exceptions a 32-bit processor raises

// The vectors whose exceptions push an error code (double fault, invalid TSS, segment not
// present, stack fault, general protection, page fault, alignment check). A plain
// expression, so that assembly uses it too.
#define X86_VECTOR_HAS_ERROR_CODE(v)                                                               \
    ((v) == X86_VECTOR_DOUBLE_FAULT ||                                                             \
     ((v) >= X86_VECTOR_INVALID_TSS && (v) <= X86_VECTOR_PAGE_FAULT) ||                            \
     (v) == X86_VECTOR_ALIGNMENT_CHECK)

#ifndef __ASSEMBLER__
#include <stdint.h>

// The name a diagnostic gives the vector, or a null pointer for one it calls by number.
constexpr const char *x86_vector_name(uint32_t vector) {
    switch (vector) {
    case X86_VECTOR_DIVIDE_ERROR:
        return "divide error";
    case X86_VECTOR_INVALID_OPCODE:
        return "invalid opcode";
    case X86_VECTOR_GENERAL_PROTECTION:
        return "general protection fault";
    case X86_VECTOR_PAGE_FAULT:
        return "page fault";
    default:
        return nullptr;
    }
}

constexpr bool x86_vector_has_error_code(uint32_t vector) {
    return X86_VECTOR_HAS_ERROR_CODE(vector);
}

static_assert(x86_vector_has_error_code(8) && !x86_vector_has_error_code(9));
static_assert(x86_vector_has_error_code(10) && x86_vector_has_error_code(14));
static_assert(!x86_vector_has_error_code(15) && !x86_vector_has_error_code(16));
static_assert(x86_vector_has_error_code(17) && !x86_vector_has_error_code(18));
static_assert(!x86_vector_has_error_code(0) && !x86_vector_has_error_code(0xDE));
#endif // __ASSEMBLER__
