// The fatal texts of a loader boot: the log line of a double fault and the two screen
// fills. The assembly routines take their addresses; nothing else reads them.

#include "boot/boot.h"

extern "C" {

const char boot_double_fault_text[] = "\n***** Double fault!\n";
constinit const boot_cell_string<sizeof("Double fault! ")> boot_double_fault_cells =
    boot_make_cells("Double fault! ");
constinit const boot_cell_string<sizeof("Kernel cannot return()! ")> boot_return_cells =
    boot_make_cells("Kernel cannot return()! ");

} // extern "C"

static_assert(sizeof(boot_double_fault_cells.bytes) == 28 + 1);
static_assert(sizeof(boot_return_cells.bytes) == 48 + 1);
