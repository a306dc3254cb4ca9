// A guest that exits at once with the status it finds in EBX. The runner has the reference
// machine word a guest's exit status by running this guest with that status as its frame
// count (hvsim GUEST --frames S), so the meanings live in one table, the reference
// machine's.
//
// in: EBX = the status to exit with; nothing else is read.
    .text
    .globl _start
_start:
    mov $exit_status_stack_top, %esp
    push %ebx
    mov $1, %eax
    int $0xDE
    ud2

    .bss
    .balign 16
    .skip 256
exit_status_stack_top:
