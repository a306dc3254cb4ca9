# The verdict collector of scripts/pagepoke-under, run inside gdb (gdb -batch -x): the image
# as the first module of someone else's hypervisor kernel on QEMU, with no help from that
# hypervisor.
#
# gdb's breakpoints in QEMU's TCG stub are virtual addresses checked at every privilege
# level and in every address space. The collector arms the marker sites of both ELF files
# and the image's hv_exit routine, and takes a stop only for what really is there: a marker
# where the bytes at EIP, read through the current translation, are 87 DB and EBX names a
# simulator operation; the guest's exit where the bytes at EIP are the image's own hv_exit
# (the hypervisor may run code of its own at the same virtual address in another address
# space). The status is hv_exit's argument, the word above the return address on the
# guest's stack. This assumes flat guest segments and the guest's code at its own link
# addresses.
#
# Environment:
#   PAGEPOKE_HV, PAGEPOKE_IMAGE   the hypervisor kernel and the image (ELF files)
#   PAGEPOKE_SOCKET               QEMU's gdb stub, a unix socket
#   PAGEPOKE_SCRIPTS              this folder (for pagepoke_gdb.py)
#   PAGEPOKE_RESULT               where the result goes as JSON
#   PAGEPOKE_SECONDS, PAGEPOKE_STOPS  the budget: wall time and machine stops
#   PAGEPOKE_LIVE_FD              descriptor that gets each log line as it is written
#   PAGEPOKE_HVSIM, PAGEPOKE_PROBE  the reference machine and its exit-status guest, which
#                                 word a failing status the way the reference machine does

import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import gdb

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.environ["PAGEPOKE_SCRIPTS"])
from pagepoke_gdb import (Elf, Log, is_marker_call, kill_quietly, read_bytes, reg,  # noqa: E402
                          registers, screen_fields, start_gdb)

HV_EXIT_BYTES = 16  # how much of hv_exit must match the image's to be the guest's


class Budget:
    """Wall time, enforced by interrupting the machine from a timer thread."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.expired = False
        self.timer = threading.Timer(seconds, self.expire)
        self.timer.daemon = True

    def expire(self):
        self.expired = True
        os.kill(os.getpid(), signal.SIGINT)  # gdb turns it into an interrupt of the target


def origin(address, hv, guest):
    """Whose code runs at address: the ELF file whose bytes around it are in memory."""
    for (name, elf) in (("guest", guest), ("hypervisor", hv)):
        for (vaddr, blob) in elf.exec_segments:
            lo = max(vaddr, address - 8)
            hi = min(vaddr + len(blob), address + 8)
            if lo <= address < hi and read_bytes(lo, hi - lo) == blob[lo - vaddr:hi - vaddr]:
                return name, elf
    return None, None


def where(hv, guest):
    eip = reg("eip")
    name, elf = origin(eip, hv, guest)
    text = elf.describe(eip) if elf else "0x%08x" % eip
    return "%s in %s, CPL %d" % (
        text, "the %s's code" % name if name else "code of neither file", reg("cs") & 3)


def status_words(status):
    """The reference machine's verdict line for a guest that exits with status."""
    if status == 1:
        return "guest exited with status 1 (pass)"
    probe = subprocess.run([os.environ["PAGEPOKE_HVSIM"], os.environ["PAGEPOKE_PROBE"],
                            "--frames", str(status & 0xFFFFFFFF)],
                           capture_output=True, text=True, timeout=60)
    lines = probe.stdout.splitlines()
    if not lines or not lines[-1].startswith("guest exited with status %d " % status):
        raise gdb.GdbError("the reference machine did not word status %d: %s" % (
            status, (probe.stdout + probe.stderr).strip()))
    return lines[-1]


def main():
    hv = Elf(os.environ["PAGEPOKE_HV"])
    guest = Elf(os.environ["PAGEPOKE_IMAGE"])
    # A guest without hv_exit (a test's own) can only end by the budget or the machine.
    (exit_at, exit_size) = guest.symbol("hv_exit") if guest.has("hv_exit") else (None, 0)
    exit_code = None
    if exit_at is not None:
        exit_code = guest.bytes_at(exit_at, min(exit_size or HV_EXIT_BYTES, HV_EXIT_BYTES))
        if exit_code is None:
            raise gdb.GdbError("the image's hv_exit is not in an executable segment")
    live_fd = os.environ.get("PAGEPOKE_LIVE_FD")
    log = Log(os.fdopen(int(live_fd), "w") if live_fd else None)
    budget = Budget(float(os.environ["PAGEPOKE_SECONDS"]))
    max_stops = int(os.environ["PAGEPOKE_STOPS"])

    start_gdb()
    (guest_markers, _) = guest.sites()
    (hv_markers, _) = hv.sites()
    markers = guest_markers | hv_markers
    gdb.execute("target remote " + os.environ["PAGEPOKE_SOCKET"], to_string=True)
    for site in markers | ({exit_at} if exit_at is not None else set()):
        gdb.Breakpoint("*0x%x" % site, internal=True)

    stop_signals = []
    gdb.events.stop.connect(
        lambda event: stop_signals.append(getattr(event, "stop_signal", None)))
    started = time.monotonic()
    budget.timer.start()
    result = {"exit_status": None}
    wall_time = ("time_budget", "%g s of wall time" % budget.seconds)

    def classify():
        """Takes one stop: (reason, detail) when it ends the run, else None."""
        eip = reg("eip")
        if eip in markers and is_marker_call():
            name, _ = origin(eip, hv, guest)
            log.take_marker(eip, origin=name)
        elif eip == exit_at and read_bytes(eip, len(exit_code)) == exit_code:
            word = read_bytes(reg("esp") + 4, 4)
            if word is None:
                return ("exit_unreadable", "hv_exit's argument at ESP+4 is unreadable")
            (status,) = struct.unpack("<i", word)
            result["exit_status"] = status
            return ("guest_exit", "hv_exit(%d)" % status)
        elif eip not in markers and eip != exit_at:
            # QEMU reports its shutdown, which a triple fault becomes, as SIGQUIT.
            if stop_signals and stop_signals[-1] == "SIGQUIT":
                return ("machine_stopped",
                        "the machine shut down (a triple fault or a shutdown request)")
            return ("machine_stopped", "QEMU stopped the machine (%s)" % (
                stop_signals[-1] if stop_signals else "no signal"))
        return None

    stops = 0
    ending = None
    while ending is None:
        # The budget's interrupt may land in gdb's wait or in this loop's own code.
        try:
            gdb.execute("continue", to_string=True)
            stops += 1
            ending = wall_time if budget.expired else classify()
        except KeyboardInterrupt:
            if not budget.expired:
                raise
            ending = wall_time
        except gdb.error as error:
            ending = wall_time if budget.expired else (
                "qemu_exited", "QEMU ended the run (%s)" % str(error).strip())
        if ending is None and stops >= max_stops:
            ending = ("stop_budget", "%d stops" % max_stops)
    (reason, detail) = ending
    budget.timer.cancel()

    if reason == "guest_exit":
        summary = status_words(result["exit_status"])
    else:
        if reason != "qemu_exited":
            detail += " at " + where(hv, guest)
        summary = "guest did not exit (fail: %s: %s)" % (reason, detail)
    result.update(log.fields())
    result.update({"reason": reason, "detail": detail, "summary": summary,
                   "pass": reason == "guest_exit" and result["exit_status"] == 1,
                   "diagnostics": [], "seconds": time.monotonic() - started, "stops": stops})
    if reason != "qemu_exited":
        result["registers"] = registers()
        result.update(screen_fields())
    with open(os.environ["PAGEPOKE_RESULT"], "w") as f:
        json.dump(result, f, indent=2)
    if log.live is not None:
        log.live.write(summary + "\n")
        log.live.flush()
    kill_quietly()


try:
    main()
except Exception as error:  # noqa: BLE001 - any failure must reach the caller as a status
    print("pagepoke-under: " + str(error))
    kill_quietly()
    gdb.execute("quit 3")
