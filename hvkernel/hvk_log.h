// hvkernel's own log lines: the simulation log through the marker (what the runner
// collects) and the same line on the first serial port, so that a plain QEMU run with
// -serial shows them too.
#pragma once

void hvk_log(const char *format, ...) __attribute__((__format__(__printf__, 1, 2)));
