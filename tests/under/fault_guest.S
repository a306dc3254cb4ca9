// A guest whose first instruction is invalid: under a kernel with no handler for it the
// machine triple-faults, and the runner must say so rather than wait for its budget.
    .text
    .globl _start
_start:
    ud2
