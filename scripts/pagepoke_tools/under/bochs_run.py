"""A run on Bochs (--pc bochs): the sites to arm, each stop taken by the QEMU road's rules,
and the ending, for the runner's judge (main.py) to word.

Bochs has no Multiboot loader: the kernel boots from the run's GRUB ISO. Its debugger has
16 linear breakpoints, checked in every address space. While the firmware and GRUB run only
the reset vector and the kernel's Multiboot entry are armed, since GRUB's own code runs at
addresses of the files too (a REP MOVSB of GRUB's at a guest's spin site stopped at every
byte). When GRUB enters the kernel the road arms the marker sites of both files and the
image's hv_exit, then, while slots last, the spins and the OUT instructions. A stop counts
only where the bytes at EIP, through the current translation, are the marker (and EBX a
simulator operation) or the image's own hv_exit. A dead machine ends at once: a jump to
itself, HLT with interrupts off (Bochs logs it and runs on), a stop at the reset vector
(a triple fault when Bochs logged one), a write to QEMU's debug-exit ports (Bochs has no
such device)."""

import os
import shutil
import struct
import time

from . import collect
from .bochs import Bochs, bochs_config, logged_registers
from ..decode import MARKER, SPINS, instructions
from ..protocol import marker
from ..errors import InputError, RunnerError

HV_EXIT_BYTES = 16  # how much of hv_exit must match the image's to be the guest's
DEBUG_EXIT_PORT = 0xF4  # QEMU's isa-debug-exit as the QEMU road sets it up: four ports
DEBUG_EXIT_SIZE = 4
OUT_OPCODES = (0xE6, 0xE7, 0xEE, 0xEF)  # OUT imm8 / DX, byte or word
LINEAR_BREAKPOINTS = 16  # Bochs's BX_DBG_MAX_LIN_BPOINTS in Debian's build
RESET_VECTOR = 0xFFFFFFF0  # where the processor starts again after a reset
MULTIBOOT_MAGIC = 0x2BADB002  # EAX when GRUB enters the kernel
VGA = 0xB8000
SCREEN_ROWS, SCREEN_COLUMNS = 25, 80


def out_sites(elf):
    """The OUT instructions objdump decodes in the file (a write to a port)."""
    found = set()
    for (addr, raw) in instructions(elf.path):
        body = raw[1:] if raw[:1] == b"\x66" else raw  # an operand-size prefix
        if body[:1] and body[0] in OUT_OPCODES:
            found.add(addr)
    return found


def read_text(bochs, address, limit):
    """The zero-terminated text at address, or None when unreadable or unterminated."""
    if address == 0:
        return None
    out = b""
    while len(out) < limit:
        data = bochs.read(address + len(out), min(256, limit - len(out)))
        if data is None:
            # The text may end before a page that is not mapped: read byte by byte.
            data = bochs.read(address + len(out), 1)
            if data is None:
                return None
        end = data.find(b"\0")
        if end >= 0:
            return (out + data[:end]).decode("latin-1")
        out += data
    return None


class BochsRun:
    def __init__(self, o, hv, guest, log):
        self.o = o
        self.hv = hv
        self.guest = guest
        self.log = log
        self.sim = marker()
        self.diagnostics = []
        self.exit_status = None
        self.fault_registers = None
        self.entered = False
        self.entry = hv.multiboot_entry()
        self.entry_code = hv.load_bytes(self.entry, 4)
        if self.entry_code is None:
            raise InputError("%s: its entry 0x%x is not in a loaded segment" % (
                hv.path, self.entry))
        self.exit_at, self.exit_code = None, None
        found = guest.symbol("hv_exit")
        if found is not None:
            (self.exit_at, size) = found
            self.exit_code = guest.bytes_at(self.exit_at,
                                            min(size or HV_EXIT_BYTES, HV_EXIT_BYTES))
            if self.exit_code is None:
                raise InputError("%s: hv_exit is not in an executable segment" % guest.path)
        (guest_markers, guest_spins) = guest.sites()
        (hv_markers, hv_spins) = hv.sites()
        self.markers = guest_markers | hv_markers
        self.spins = guest_spins | hv_spins
        self.outs = out_sites(guest) | out_sites(hv)

    # -- breakpoints ------------------------------------------------------------------------

    def arm_boot(self, bochs):
        """Breakpoint 1 at the reset vector, 2 at the kernel's entry."""
        for site in (RESET_VECTOR, self.entry):
            self.breakpoint(bochs, site)

    def arm_kernel(self, bochs):
        """At the kernel's entry: the exit and the markers must fit; the spins and the port
        writes take the slots that are left."""
        bochs.command("d 2")
        required = sorted(self.markers) + ([self.exit_at] if self.exit_at is not None else [])
        optional = sorted(self.outs) + sorted(self.spins)
        room = LINEAR_BREAKPOINTS - 1  # the reset vector's stays
        if len(required) > room:
            raise InputError("%d marker and exit sites, more than Bochs's %d breakpoints" % (
                len(required), room))
        room -= len(required)
        if len(optional) > room:
            self.diagnostics.append("%d of %d spin and port-write sites left unarmed "
                                    "(Bochs has %d breakpoints)" % (
                                        len(optional) - room, len(optional),
                                        LINEAR_BREAKPOINTS))
        for site in required + optional[:room]:
            self.breakpoint(bochs, site)
        self.entered = True

    @staticmethod
    def breakpoint(bochs, site):
        out = bochs.command("lb 0x%x" % site)
        if "rror" in out:
            raise RunnerError("Bochs refused a breakpoint at 0x%x: %s" % (site, out.strip()))

    # -- reading the machine ----------------------------------------------------------------

    def origin(self, bochs, address):
        """Whose code runs at address: the ELF file whose bytes around it are in memory."""
        for (name, elf) in (("guest", self.guest), ("hypervisor", self.hv)):
            for (vaddr, blob) in elf.exec_segments:
                lo = max(vaddr, address - 8)
                hi = min(vaddr + len(blob), address + 8)
                if lo <= address < hi and bochs.read(lo, hi - lo) == blob[lo - vaddr:hi - vaddr]:
                    return name, elf
        return None, None

    def where(self, bochs, eip, regs):
        (name, elf) = self.origin(bochs, eip)
        text = elf.describe(eip) if elf else "0x%08x" % eip
        return "%s in %s, CPL %d" % (
            text, "the %s's code" % name if name else "code of neither file", regs["cs"] & 3)

    @staticmethod
    def screen(bochs):
        """The text screen, read by physical address, as the reference machine reports it."""
        width = SCREEN_COLUMNS * 2
        cells = bochs.read(VGA, SCREEN_ROWS * width, physical=True)
        if cells is None:
            return {}
        text, attributes = [], []
        for r in range(SCREEN_ROWS):
            row = cells[r * width:(r + 1) * width]
            text.append("".join(" " if c == 0 else chr(c) if 0x20 <= c < 0x7F else "."
                                for c in row[0::2]))
            attributes.append(list(row[1::2]))
        return {"screen": text, "screen_attributes": attributes}

    # -- one stop ---------------------------------------------------------------------------

    def take_marker(self, bochs, regs, eip):
        op = (regs["ebx"] - self.sim.base) & 0xFFFFFFFF
        text = (read_text(bochs, regs["ecx"], self.sim.text_limit)
                if op in (self.sim.op_log, self.sim.op_kernel_name) else None)
        (name, _) = self.origin(bochs, eip)
        self.log.operations.append({"op": op, "ecx": regs["ecx"], "edx": regs["edx"],
                                    "eip": eip, "text": text, "origin": name})
        if op == self.sim.op_log:
            line = text if text is not None else "(unreadable)"
            self.log.lines.append(line)
            self.log.on_line(line)
        elif op == self.sim.op_kernel_name:
            self.log.kernel_name_reported = True
            self.log.kernel_name = text
        bochs.command("set eip = 0x%x" % (eip + len(MARKER)))

    def at_stop(self, bochs):
        """Takes one stop: (reason, detail) when it ends the run, else None."""
        regs = bochs.registers()
        eip = regs["eip"]
        if eip == RESET_VECTOR & 0xFFFF and bochs.command("sreg").find("cs:0xf000") >= 0:
            self.fault_registers = bochs.triple_fault()
            if self.fault_registers is not None:
                return ("triple_fault", "the processor shut down on a fault while delivering "
                        "a double fault")
            return ("reset", "the machine was reset (through the keyboard controller, port "
                    "0xCF9 or a processor reset)")
        if not self.entered:
            # GRUB's jump to the kernel: the Multiboot magic in EAX, the kernel's own bytes.
            if (eip == self.entry and regs["eax"] == MULTIBOOT_MAGIC
                    and bochs.read(eip, 4) == self.entry_code):
                self.arm_kernel(bochs)
            return None
        if eip in self.markers:
            if (bochs.read(eip, 2) == MARKER
                    and self.sim.operation(regs["ebx"]) is not None):
                self.take_marker(bochs, regs, eip)
            return None
        if eip == self.exit_at and bochs.read(eip, len(self.exit_code)) == self.exit_code:
            word = bochs.read(regs["esp"] + 4, 4)
            if word is None:
                return ("exit_unreadable", "hv_exit's argument at ESP+4 is unreadable")
            (self.exit_status,) = struct.unpack("<i", word)
            return ("guest_exit", "hv_exit(%d)" % self.exit_status)
        if eip in self.outs:
            (_, elf) = self.origin(bochs, eip)
            code = elf.bytes_at(eip, 2) if elf else None
            if code is None or bochs.read(eip, 2) != code:
                return None
            body = code[1:] if code[0] == 0x66 else code
            port = body[1] if body[0] in (0xE6, 0xE7) else regs["edx"] & 0xFFFF
            if DEBUG_EXIT_PORT <= port < DEBUG_EXIT_PORT + DEBUG_EXIT_SIZE:
                # QEMU's device ends QEMU here; Bochs has none, so the write ends the run.
                value = regs["eax"] & 0xFF
                return ("debug_exit", "the kernel wrote 0x%x to the debug-exit port 0x%x: QEMU "
                        "exits with status %d" % (value, port, ((value << 1) | 1) & 0xFF))
            return None
        if eip in self.spins and (bochs.read(eip, 2) == SPINS[0]
                                  or bochs.read(eip, 5) == SPINS[1]):
            return ("spin", "")  # the detail is where, once the segments are read
        return None

    # -- the loop ---------------------------------------------------------------------------

    def run(self, bochs, started):
        """Runs the machine to its ending: (reason, detail, registers, stops); the registers
        are None when Bochs has gone and logged none."""
        self.arm_boot(bochs)
        deadline = started + self.o.seconds
        stops = 0
        ending = None
        while ending is None:
            (kind, detail) = bochs.cont(deadline)
            if kind == "time_budget":
                ending = ("time_budget", "%g s of wall time" % self.o.seconds)
            elif kind != "stop":
                ending = (kind, detail)
            else:
                stops += 1
                ending = self.at_stop(bochs)
                if ending is None and stops >= self.o.stops:
                    ending = ("stop_budget", "%d stops" % self.o.stops)
        (reason, detail) = ending
        if bochs.gone:
            # Only what Bochs logged on its way out is left of the machine.
            return (reason, detail, logged_registers(bochs.new_log()), stops)
        regs = bochs.all_registers()
        if reason == "triple_fault":
            # Bochs has reset the machine: the registers are those it logged at the fault,
            # and the memory no longer shows whose code ran there.
            regs.update(self.fault_registers)
            detail += " at 0x%08x, CPL %d (the machine was reset since)" % (
                regs["eip"], regs["cs"] & 3)
        elif reason == "halt" and bochs.read(regs["eip"] - 1, 1) == b"\xf4":
            detail += " at " + self.where(bochs, regs["eip"] - 1, regs)
        elif reason == "spin":
            detail = self.where(bochs, regs["eip"], regs)
        elif reason in ("time_budget", "stop_budget", "halt", "reset", "exit_unreadable"):
            detail += " at " + self.where(bochs, regs["eip"], regs)
        return (reason, detail, regs, stops)


def collect_run(o, hv, guest, work, iso, on_line):
    """The run's result (without the judge's verdict), as main.collect_run gives QEMU's."""
    log = collect.Log(on_line)
    started = time.monotonic()
    run = BochsRun(o, hv, guest, log)
    bochs = Bochs(work, bochs_config(work, iso, o.mem_bytes >> 20))
    booted = time.monotonic()
    try:
        (reason, detail, regs, stops) = run.run(bochs, started)
        screen = {} if bochs.gone else run.screen(bochs)
        commands = bochs.commands
    finally:
        bochs.quit()
    result = {"reason": reason, "detail": detail, "exit_status": run.exit_status}
    if regs:
        result["registers"] = regs
    result.update(screen)
    result.update({"log": log.lines, "kernel_name_reported": log.kernel_name_reported,
                   "kernel_name": log.kernel_name, "simulator_operations": log.operations,
                   "diagnostics": run.diagnostics, "stops": stops,
                   "seconds": time.monotonic() - started, "pc": "bochs",
                   "boot_seconds": booted - started, "debugger_commands": commands})
    serial = os.path.join(work, "com1.out")
    if os.path.exists(serial):
        with open(serial, "rb") as f:
            result["serial"] = f.read().decode("latin-1")
        if o.serial:
            shutil.copyfile(serial, o.serial)
    return result
