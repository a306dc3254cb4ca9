#!/usr/bin/env bash
# Starts the image on QEMU's own Multiboot loader halted at the first instruction, with gdb
# attached through QEMU's gdb stub, the image's symbols loaded and a breakpoint at
# boot_entry. `continue` runs to the entry; quitting gdb ends QEMU.
#
#   scripts/qemu-debug.sh IMAGE [APPEND] [-- GDB_ARGS...]
set -euo pipefail

[ $# -ge 1 ] || { sed -n '2,7p' "$0"; exit 1; }
image=$1; shift
append=""
if [ $# -gt 0 ] && [ "$1" != "--" ]; then append=$1; shift; fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift

. "$(dirname "$0")/qemu-halted.sh"
qemu_start_halted 86400 -m 32 -kernel "$image" -append "$append"

gdb -nx -q -ex "set architecture i386" -ex "target remote $gdb_socket" \
  -ex "break boot_entry" "$@" "$image"
