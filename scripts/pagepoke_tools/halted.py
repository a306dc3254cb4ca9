"""QEMU started halted at its first instruction with a gdb stub on a unix socket of its
own, for the tools that attach gdb (qemu-log, pagepoke-debug); ended with the tool.

Nothing that could print is attached unless a display is asked for (gtk: a window,
curses: this terminal), a triple fault pauses the machine (gdb then sees the state)
instead of rebooting it, and TCG is used: under KVM software breakpoints are lost when the
loader copies the image."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

from .errors import RunnerError

DISPLAYS = ("none", "gtk", "curses")
STUB_SECONDS = 5.0  # how long QEMU may take to open its stub


def _die_with_parent():
    import ctypes

    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class HaltedQemu:
    def __init__(self, seconds, args, display="none", stderr=None):
        """seconds: the wall time QEMU may run; args: the machine's own arguments (memory,
        boot, devices, log)."""
        # A unix socket path must stay short; the caller's output folder may not be.
        self.folder = tempfile.mkdtemp(prefix="pagepoke-gdb.")
        self.socket = os.path.join(self.folder, "gdb.sock")
        command = ["qemu-system-i386", "-machine", "pc", "-accel", "tcg",
                   "-display", display, "-serial", "none", "-parallel", "none",
                   "-monitor", "none", "-net", "none",
                   "-action", "reboot=shutdown,shutdown=pause",
                   "-S", "-gdb", "unix:%s,server=on,wait=off" % self.socket] + list(args)
        self.deadline = time.monotonic() + seconds
        try:
            # A curses display needs this terminal: QEMU then stays in its process group.
            self.process = subprocess.Popen(
                command, stdin=None if display == "curses" else subprocess.DEVNULL,
                stderr=stderr, preexec_fn=_die_with_parent,
                # Ctrl-C at gdb must not end QEMU (unless it shares the terminal).
                start_new_session=display != "curses")
        except FileNotFoundError:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise RunnerError("qemu-system-i386 is not installed") from None
        started = time.monotonic()
        while not os.path.exists(self.socket):
            if self.process.poll() is not None:
                self.close()
                raise RunnerError("QEMU exited at start")
            if time.monotonic() - started > STUB_SECONDS:
                self.close()
                raise RunnerError("QEMU's gdb stub did not come up")
            time.sleep(0.005)

    def left(self):
        """Seconds of the wall-time bound that are left."""
        return max(0.0, self.deadline - time.monotonic())

    def wait(self):
        """Waits for QEMU to end by itself, within the bound."""
        try:
            self.process.wait(self.left())
        except subprocess.TimeoutExpired:
            pass

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
