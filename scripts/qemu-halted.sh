# Sourced by qemu-log.sh and qemu-debug.sh: starts qemu-system-i386 halted at its first
# instruction with a gdb stub on a unix socket of its own, and ends it when the script
# exits.
#
#   qemu_start_halted TIMEOUT_SECS QEMU_ARGS...   sets qemu_pid and gdb_socket
#
# Nothing that could print is attached (QEMU_DISPLAY=gtk|curses shows the screen; default
# none), a triple fault pauses the machine (gdb then sees
# the state) instead of rebooting it, and TCG is used: under KVM software breakpoints are
# lost when the loader copies the image.

# A unix socket path must stay short; the caller's output directory may not be.
qemu_sock_dir=$(mktemp -d /tmp/pagepoke-gdb.XXXXXX)
gdb_socket=$qemu_sock_dir/gdb.sock
qemu_pid=""

qemu_stop() {
  if [ -n "$qemu_pid" ]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  rm -rf "$qemu_sock_dir"
}
trap qemu_stop EXIT

qemu_start_halted() {
  local limit=$1; shift
  # A curses display needs this terminal, which timeout's own process group would lose.
  local fg=()
  [ "${QEMU_DISPLAY:-none}" = curses ] && fg=(--foreground)
  timeout "${fg[@]}" --kill-after=5 "$limit" qemu-system-i386 -machine pc -accel tcg \
    -display "${QEMU_DISPLAY:-none}" -serial none -parallel none -monitor none -net none \
    -action reboot=shutdown,shutdown=pause \
    -S -gdb "unix:$gdb_socket,server=on,wait=off" "$@" &
  qemu_pid=$!
  for _ in $(seq 100); do
    [ -S "$gdb_socket" ] && return 0
    kill -0 "$qemu_pid" 2>/dev/null || { echo "QEMU exited at start" >&2; return 1; }
    sleep 0.05
  done
  echo "QEMU's gdb stub did not come up" >&2
  return 1
}
