// Placeholders for the guest boot until the hypervisor provides add_guest_options and
// run_guest (see hvsim/hypervisor.h); the hypervisor's sources replace this file.
#include <cstdio>

#include "hvsim/hypervisor.h"

namespace hvsim {

void add_guest_options(CLI::App &, GuestOptions &) {}

int run_guest(const RunOptions &, const GuestOptions &) {
    std::fputs("hvsim: guest mode not available (use --host)\n", stderr);
    return 2;
}

} // namespace hvsim
