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

sock_dir=$(mktemp -d /tmp/pagepoke-debug.XXXXXX)
qemu_pid=""
cleanup() {
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true; fi
  rm -rf "$sock_dir"
}
trap cleanup EXIT

# TCG, not KVM: software breakpoints survive the loader copying the image.
qemu-system-i386 -machine pc -accel tcg -m 32 -display none -serial none -parallel none \
  -monitor none -net none -action reboot=shutdown,shutdown=pause \
  -S -gdb "unix:$sock_dir/gdb.sock,server=on,wait=off" -kernel "$image" -append "$append" &
qemu_pid=$!
for _ in $(seq 100); do
  [ -S "$sock_dir/gdb.sock" ] && break
  sleep 0.05
done

gdb -nx -q -ex "set architecture i386" -ex "target remote $sock_dir/gdb.sock" \
  -ex "break boot_entry" "$@" "$image"
