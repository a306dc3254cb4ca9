"""The QEMU PC of the runner: its command line, its start halted with a gdb stub on a unix
socket, what its log says about how the machine stopped, its exit status and its resident
memory. Another PC sits beside this one with the same methods."""

import ctypes
import os
import re
import signal
import subprocess
import time

from ..errors import RunnerError
from .rsp import Closed, Rsp

DEBUG_EXIT_PORT = 0xF4
TB_CACHE_MIB = 64  # QEMU's default translation cache is 1 GiB
DEBUG_EXIT_WRITE = re.compile(
    r"addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size \d+ name 'isa-debug-exit'")


def _die_with_parent():
    # QEMU must not outlive a runner that is killed.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class QemuPc:
    name = "QEMU"

    def __init__(self, work, mem_mib, boot_args):
        self.work = work
        self.socket = os.path.join(work, "gdb.sock")
        self.log_pipe = os.path.join(work, "qemu-log")
        os.mkfifo(self.log_pipe)
        # QEMU opens its log at start and blocks until a reader has the pipe open. grep keeps
        # the few lines that matter: a reader in this process would hold QEMU up whenever
        # Python is busy (QEMU's log gets every port and VGA write).
        self.log_lines = os.path.join(work, "qemu-log-lines")
        with open(self.log_lines, "wb") as out:
            self.log_filter = subprocess.Popen(
                ["grep", "-a", "--line-buffered", "-e", "isa-debug-exit", "-e", "Triple fault",
                 "-e", "qemu_system_shutdown_request", self.log_pipe],
                stdin=subprocess.DEVNULL, stdout=out, preexec_fn=_die_with_parent)
        self.command = [
            "qemu-system-i386", "-machine", "pc", "-accel", "tcg,tb-size=%d" % TB_CACHE_MIB,
            "-m", "%dM" % mem_mib, "-display", "none", "-serial", "none", "-parallel", "none",
            "-monitor", "none", "-net", "none",
            # A reset or a triple fault pauses the machine, where the stub still sees it.
            "-action", "reboot=shutdown,shutdown=pause",
            "-device", "isa-debug-exit,iobase=0x%x,iosize=0x04" % DEBUG_EXIT_PORT,
            # Resets and shutdown requests reach the log: a triple fault, a power-off. Port
            # writes (the debug-exit value) join them once the kernel is entered
            # (watch_port_writes): the firmware's tens of thousands of VGA writes before it
            # would cost more than the whole boot.
            "-d", "cpu_reset", "-D", self.log_pipe, "-trace", "qemu_system_shutdown_request",
            "-S", "-gdb", "unix:%s,server=on,wait=off" % self.socket] + boot_args
        self.stderr = open(os.path.join(work, "qemu.stderr"), "w+")
        try:
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                            stdout=self.stderr, stderr=self.stderr,
                                            preexec_fn=_die_with_parent)
        except FileNotFoundError:
            raise RunnerError("qemu-system-i386 is not installed") from None
        self.rsp = None

    def connect(self):
        """Attaches to the stub of the machine, which waits halted at its first
        instruction; the caller may do other work between the start and this. Once
        attached, the same client again."""
        if self.rsp is not None:
            return self.rsp
        try:
            self.rsp = Rsp(self.socket, alive=lambda: self.process.poll() is None)
        except (OSError, Closed):  # Closed: QEMU went during the first exchange
            raise RunnerError("QEMU did not start: " + self.errors()) from None
        return self.rsp

    def run_to(self, address):
        """Attaches to the stub and lets the machine run until it reaches address (the
        kernel's entry), where it stops; whether the stub took the breakpoint."""
        rsp = self.connect()
        try:
            if not rsp.breakpoint(address):
                return False
            rsp.resume()
        except Closed:
            return False  # QEMU went: the run's loop finds out how
        return True

    def watch_port_writes(self):
        """From now on every device write reaches the log, the debug-exit value with it."""
        if self.rsp.monitor("trace-event memory_region_ops_write on") is None:
            raise RunnerError("QEMU's stub refused to trace the device writes")

    def _log(self):
        """What QEMU's log said: ((port, value) of a debug-exit write or None, triple fault,
        shutdown request)."""
        value, triple, shutdown = None, False, False
        with open(self.log_lines, "rb") as f:
            for raw in f:
                if b"isa-debug-exit" in raw:
                    m = DEBUG_EXIT_WRITE.search(raw.decode("latin-1"))
                    if m:
                        value = (int(m.group(1), 16), int(m.group(2), 16))  # the port itself
                elif raw.startswith(b"Triple fault"):
                    triple = True
                elif b"qemu_system_shutdown_request" in raw:
                    shutdown = True
        return value, triple, shutdown

    def errors(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return " ".join(self.stderr.read().split())[-400:]

    def resident_bytes(self):
        try:
            with open("/proc/%d/status" % self.process.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def stop_cause(self):
        """Why the machine paused by itself: (reason, detail)."""
        # The log line is written before the machine pauses; grep passes it on at once.
        deadline = time.monotonic() + 0.2
        (_, triple, shutdown) = self._log()
        while not (triple or shutdown) and time.monotonic() < deadline:
            time.sleep(0.02)
            (_, triple, shutdown) = self._log()
        if triple:
            return ("triple_fault", "the processor shut down on a fault while delivering a "
                    "double fault")
        if shutdown:
            return ("machine_stopped", "the machine was powered off (a shutdown request)")
        return ("reset", "the machine was reset (through the keyboard controller, port "
                "0xCF9 or a processor reset)")

    def exit_ending(self):
        """Why QEMU went away by itself: (reason, detail)."""
        try:
            status = self.process.wait(5)
        except subprocess.TimeoutExpired:
            return ("qemu_exited", "QEMU closed its gdb stub and did not exit")
        try:
            self.log_filter.wait(2)  # the log's end: QEMU has gone
        except subprocess.TimeoutExpired:
            pass
        if status < 0:
            return ("qemu_exited", "QEMU was killed by signal %d" % -status)
        (value, _, _) = self._log()
        if value is not None:
            (port, written) = value
            # As the reference PC words it: QEMU's exit((value << 1) | 1), as a process status.
            code = ((written << 1) | 1) & 0xFF
            return ("debug_exit", "the kernel wrote 0x%x to port 0x%x (isa-debug-exit): QEMU "
                    "exits with status %d" % (written, port, code) +
                    ("" if code == status else " (its process status is %d)" % status))
        return ("qemu_exited", "QEMU exited with status %d: %s" % (status, self.errors()))

    def kill(self):
        """Ends QEMU without waiting for it to go (close waits)."""
        if self.process.poll() is None:
            self.process.kill()

    def close(self):
        self.kill()
        self.process.wait()
        if self.log_filter.poll() is None:
            self.log_filter.kill()
        self.log_filter.wait()
        if self.rsp is not None:
            self.rsp.close()
        self.stderr.close()
