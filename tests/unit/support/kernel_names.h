// Forced into every kernel source of the host build (and included by support/kernel.h):
// the kernel's routines that share a name with the host C library get a name of their own,
// so that the test process keeps the host's printf, strlen, memcpy ... The image keeps the
// real names. support/kernel_names_end.h takes the renaming back for test code.
#pragma once

#define printf kernel_printf
#define vprintf kernel_vprintf
#define puts kernel_puts
#define putchar kernel_putchar
#define sprintf kernel_sprintf
#define snprintf kernel_snprintf
#define vsprintf kernel_vsprintf
#define vsnprintf kernel_vsnprintf
#define strlen kernel_strlen
#define strchr kernel_strchr
#define strtok kernel_strtok
#define memcpy kernel_memcpy
#define bcopy kernel_bcopy
