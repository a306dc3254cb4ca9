#!/usr/bin/env bash
# The image under your own hypervisor kernel on QEMU, halted at the first instruction, with
# gdb attached through QEMU's gdb stub: the symbols of both the kernel and the image
# loaded, and breakpoints at the image's entry and at its hv_exit. `continue` runs to the
# guest's entry; quitting gdb ends QEMU. The machine is the runner's (TCG, 128 MiB, QEMU's
# isa-debug-exit device), but nobody answers the simulation log: a marker is a plain
# XCHG EBX, EBX here, and QEMU prints nothing.
#
#   scripts/debug-under.sh [--image FILE] KERNEL [WORD...] [-- GDB_ARGS...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
image=$(dirname "$here")/build/pagepoke
if [ $# -ge 2 ] && [ "$1" = --image ]; then image=$2; shift 2; fi
[ $# -ge 1 ] || { sed -n '2,9p' "$0"; exit 2; }
kernel=$1; shift
words=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do words+=("$1"); shift; done
[ $# -gt 0 ] && shift
for f in "$kernel" "$image"; do
  [ -f "$f" ] || { echo "debug-under: $f: No such file" >&2; exit 2; }
  [ "$(head -c 5 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c4601 ] \
    || { echo "debug-under: $f: not a 32-bit ELF file" >&2; exit 2; }
done
entry=$(od -An -tx4 -j24 -N4 "$image" | tr -d ' ')

. "$here/qemu-halted.sh"
qemu_start_halted 86400 -m 128 -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$kernel" -initrd "${image//,/,,}" -append "${words[*]}"

# Breakpoints are virtual addresses, checked in every address space: the one at the
# image's entry also stops where your kernel runs code of its own at that address.
gdb -nx -q -ex "set architecture i386" -ex "target remote $gdb_socket" \
  -ex "add-symbol-file $image" -ex "break *0x$entry" -ex "break hv_exit" "$@" "$kernel"
