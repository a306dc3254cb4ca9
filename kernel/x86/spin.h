// The machine's final resting state: a jump to itself with nothing after it.
#pragma once

#ifdef PAGEPOKE_HOST
// The host build of the unit tests cannot spin; its double ends the test's run instead.
extern "C" [[noreturn]] void host_spin_forever(void);
#define KERNEL_SPIN_FOREVER() host_spin_forever()
#else
// A literal `jmp .` (EB FE): the reference machine recognises it as a spin, and it
// neither halts nor touches memory, so a stopped machine keeps its state for inspection.
#define KERNEL_SPIN_FOREVER()                                                                      \
    do {                                                                                           \
        __asm__ volatile("1: jmp 1b");                                                             \
        __builtin_unreachable();                                                                   \
    } while (0)
#endif
