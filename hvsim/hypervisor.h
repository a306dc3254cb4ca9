// The guest boot's entry points for the hvsim program. The program (hvsim/main.cpp) owns the
// options every run shares (RunOptions); the hypervisor adds its own options to the command
// line and runs a guest boot when --host is not given.
//
// For the hypervisor's author: fill GuestOptions with the hypervisor's options, define both
// functions in the hypervisor's sources and delete hvsim/guest_unavailable.cpp, which holds
// the placeholders the program links until then. hvsim/report.h prints a Result the way the
// host boot does (log, summary, --screen, --trace, --json).
#pragma once

#include "hvsim/run_options.h"

namespace CLI {
class App;
}

namespace hvsim {

struct GuestOptions {};

// Registers the guest boot's options on the program's command line.
void add_guest_options(CLI::App &app, GuestOptions &options);
// Boots run.image as a guest and prints the outcome; returns the program's exit status.
int run_guest(const RunOptions &run, const GuestOptions &options);

} // namespace hvsim
