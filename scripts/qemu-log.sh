#!/usr/bin/env bash
# Boots the image on a real Multiboot loader under QEMU, headless, and collects what a
# simulator would have seen: the log lines and the kernel name (through gdb at every marker
# instruction), the screen and the final registers.
#
#   scripts/qemu-log.sh [options] OUT_DIR
#     --image FILE     the image with its symbols (default build/pagepoke)
#     --iso FILE       boot this ISO (GRUB) instead of QEMU's own loader (-kernel)
#     --append TEXT    QEMU's -append (only with QEMU's loader)
#     --initrd TEXT    QEMU's -initrd: "file args,file2" (only with QEMU's loader)
#     --mem MIB        guest memory (default 32)
#     --cpu MODEL      QEMU's -cpu (default QEMU's own, qemu32)
#     --smp N          QEMU's -smp (default 1)
#     --com1           a COM1 UART on the machine, its output dropped (default none)
#     --timeout SECS   wall-time bound of the whole run (default 60)
#     --at SYM:ACTION  once SYM is reached: "ud2" (raise an exception there) or
#                      "return" (make the routine return at once)
#     --live           print each log line as the image writes it (QEMU_DISPLAY=gtk or
#                      curses shows QEMU's screen beside it)
#
# Writes OUT_DIR/result.json (see scripts/qemu-log.py), OUT_DIR/summary.txt (what is
# printed), OUT_DIR/screen.bin (the 4000 bytes at 0xB8000 at the end; screen-entry.bin at
# the entry), OUT_DIR/qemu.log (QEMU's exception and reset trace), OUT_DIR/qemu.stderr and
# OUT_DIR/gdb.log. Prints the log lines, one per line, then how the run ended; exits 0 once
# the machine reached a spin, 1 when the run failed or timed out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
image=build/pagepoke
iso=""
append=""
initrd=""
have_append=0
mem=32
cpu=""
smp=""
com1=0
timeout=60
at=""
live=0
out=""

while [ $# -gt 0 ]; do
  case "$1" in
    --image) image=$2; shift 2 ;;
    --iso) iso=$2; shift 2 ;;
    --append) append=$2; have_append=1; shift 2 ;;
    --initrd) initrd=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --com1) com1=1; shift ;;
    --timeout) timeout=$2; shift 2 ;;
    --at) at=$2; shift 2 ;;
    --live) live=1; shift ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    -*) echo "qemu-log: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
[ -n "$out" ] || { echo "qemu-log: no output directory" >&2; exit 1; }
[ -f "$image" ] || { echo "qemu-log: no image $image" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/result.json" "$out/summary.txt" "$out/screen.bin" "$out/screen-entry.bin"

boot=(-kernel "$image")
if [ -n "$iso" ]; then
  boot=(-cdrom "$iso" -boot d)
else
  [ "$have_append" -eq 1 ] && boot+=(-append "$append")
  [ -n "$initrd" ] && boot+=(-initrd "$initrd")
fi
[ -n "$cpu" ] && boot+=(-cpu "$cpu")
[ -n "$smp" ] && boot+=(-smp "$smp")
[ "$com1" -eq 1 ] && boot+=(-chardev null,id=com1 -device isa-serial,chardev=com1,iobase=0x3f8,irq=4)

. "$here/qemu-halted.sh"
qemu_start_halted "$timeout" -m "$mem" -d int,cpu_reset -D "$out/qemu.log" "${boot[@]}" 2>"$out/qemu.stderr" \
  || { echo "qemu-log: cannot start QEMU:" >&2; cat "$out/qemu.stderr" >&2; exit 1; }

# With --live the collector writes each line to descriptor 3, this script's output.
live_fd=""
[ "$live" -eq 1 ] && live_fd=3
# A watched display stays until its window is closed or the time is up.
keep=""
[ "$live" -eq 1 ] && [ "${QEMU_DISPLAY:-none}" != none ] && keep=1
status=0
PAGEPOKE_IMAGE=$(realpath "$image") PAGEPOKE_SOCKET="$gdb_socket" PAGEPOKE_OUT="$out" \
PAGEPOKE_AT="$at" PAGEPOKE_SCRIPTS="$here" PAGEPOKE_LIVE_FD="$live_fd" PAGEPOKE_KEEP="$keep" \
  timeout --kill-after=5 "$timeout" gdb -nx -batch -x "$here/qemu-log.py" 3>&1 >"$out/gdb.log" 2>&1 \
  || status=$?
if [ "$status" -ne 0 ] || [ ! -f "$out/result.json" ]; then
  echo "qemu-log: the run failed (status $status); see $out/gdb.log:" >&2
  tail -n 5 "$out/gdb.log" >&2
  exit 1
fi
if [ "$live" -eq 1 ]; then tail -n 1 "$out/summary.txt"; else cat "$out/summary.txt"; fi
if [ -n "$keep" ]; then
  echo "qemu-log: close QEMU's window (or quit it) to end"
  wait "$qemu_pid" || true
fi
tail -n 1 "$out/summary.txt" | grep -q '^end: spin '
