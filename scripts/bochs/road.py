"""The run on Bochs: the sites to arm, each stop taken by the QEMU road's rules, the
ending, and the result with the judge's verdict."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import types

from debugger import Bochs
from errors import InputError, RoadError
from machine import bochs_config, grub_iso

HERE = os.path.dirname(os.path.realpath(__file__))
SCRIPTS = os.path.dirname(HERE)
sys.path.insert(0, SCRIPTS)
# pagepoke_gdb's ELF reader and text rules need nothing of gdb but its error type.
sys.modules.setdefault("gdb", types.SimpleNamespace(GdbError=RuntimeError))
from pagepoke_gdb import (MARKER, MARKER_BASE, MARKER_OPS, PT_LOAD, SPINS,  # noqa: E402
                          TEXT_LIMIT, Elf, escape_line, json_text)

HV_EXIT_BYTES = 16  # how much of hv_exit must match the image's to be the guest's
DEBUG_EXIT_PORT = 0xF4  # QEMU's isa-debug-exit as the QEMU road sets it up: four ports
DEBUG_EXIT_SIZE = 4
LINEAR_BREAKPOINTS = 16  # Bochs's BX_DBG_MAX_LIN_BPOINTS in Debian's build
RESET_VECTOR = 0xFFFFFFF0  # where the processor starts again after a reset
EM_386 = 3
MULTIBOOT_HEADER_MAGIC = 0x1BADB002
MULTIBOOT_MAGIC = 0x2BADB002  # EAX when GRUB enters the kernel
MULTIBOOT_AOUT_KLUDGE = 1 << 16  # the header gives the load and entry addresses
MULTIBOOT_SEARCH = 8192  # the header lies in the file's first 8 KiB
VGA = 0xB8000
SCREEN_ROWS, SCREEN_COLUMNS = 25, 80
VERDICT_SHAPED = ("guest exited", "guest did not exit")


def read_text(bochs, address):
    """The zero-terminated text at address, or None when unreadable or unterminated."""
    if address == 0:
        return None
    out = b""
    while len(out) < TEXT_LIMIT:
        data = bochs.read(address + len(out), min(256, TEXT_LIMIT - len(out)))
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


def load_elf(path):
    """The ELF file of an i386 program, or InputError naming what is wrong with it."""
    try:
        elf = Elf(path)
    except OSError as error:
        raise InputError("%s: %s" % (path, error.strerror)) from None
    except (RuntimeError, struct.error, ValueError, IndexError):
        raise InputError("%s: a truncated or malformed ELF file" % path) from None
    (machine,) = struct.unpack_from("<H", elf.data, 18)
    if machine != EM_386:
        raise InputError("%s: not an i386 program (machine %d)" % (path, machine))
    return elf


def multiboot_entry(elf):
    """Where GRUB enters a Multiboot kernel: the header's entry address when the header
    gives its own addresses (flag 16), else the ELF file's entry."""
    for offset in range(0, min(len(elf.data), MULTIBOOT_SEARCH) - 11, 4):
        (magic, flags, checksum) = struct.unpack_from("<III", elf.data, offset)
        if magic == MULTIBOOT_HEADER_MAGIC and (magic + flags + checksum) & 0xFFFFFFFF == 0:
            if flags & MULTIBOOT_AOUT_KLUDGE and offset + 32 <= len(elf.data):
                return struct.unpack_from("<I", elf.data, offset + 28)[0]
            break
    return elf.entry


def file_bytes(elf, address, length):
    """The file's bytes GRUB loads at a physical address (a segment's paddr), or None."""
    (phoff,) = struct.unpack_from("<I", elf.data, 28)
    (phentsize, phnum) = struct.unpack_from("<HH", elf.data, 42)
    for i in range(phnum):
        (ptype, off, _vaddr, paddr, filesz, _memsz, _flags, _align) = struct.unpack_from(
            "<IIIIIIII", elf.data, phoff + i * phentsize)
        if ptype == PT_LOAD and paddr <= address and address + length <= paddr + filesz:
            return elf.data[off + address - paddr:off + address - paddr + length]
    return None


def live_line(text):
    """A log line as printed: one that reads like a verdict gets the prefix 'log: '."""
    line = escape_line(text)
    return "log: " + line if line.startswith(VERDICT_SHAPED) else line


class Road:
    """One run: args are the command line's (bochs_road.parse)."""

    def __init__(self, args):
        self.args = args
        self.hv = load_elf(args.hv)
        self.guest = load_elf(args.image)
        self.lines = []
        self.operations = []
        self.kernel_name_reported = False
        self.kernel_name = None
        self.diagnostics = []
        self.exit_at = None
        self.exit_code = None
        self.entered = False
        self.entry = multiboot_entry(self.hv)
        self.entry_code = file_bytes(self.hv, self.entry, 4)
        if self.entry_code is None:
            raise InputError("%s: its entry 0x%x is not in a loaded segment" % (
                args.hv, self.entry))
        if self.guest.has("hv_exit"):
            (self.exit_at, size) = self.guest.symbol("hv_exit")
            self.exit_code = self.guest.bytes_at(
                self.exit_at, min(size or HV_EXIT_BYTES, HV_EXIT_BYTES))
            if self.exit_code is None:
                raise InputError("%s: hv_exit is not in an executable segment" % args.image)

    def sites(self, work):
        out = os.path.join(work, "sites.json")
        env = dict(os.environ, PAGEPOKE_SCRIPTS=SCRIPTS, PAGEPOKE_SITES_OUT=out,
                   PAGEPOKE_SITES_FILES="%s\n%s" % (self.args.image, self.args.hv))
        run = subprocess.run(["gdb", "-nx", "-batch", "-x", os.path.join(HERE, "elf_sites.py")],
                             env=env, capture_output=True, text=True, timeout=60)
        if run.returncode != 0 or not os.path.exists(out):
            said = (run.stdout + run.stderr).strip().splitlines()
            raise InputError("cannot decode the ELF files: " + (said[-1] if said else "gdb failed"))
        with open(out) as f:
            found = json.load(f)
        (guest, hv) = (found[self.args.image], found[self.args.hv])
        self.markers = set(guest["markers"]) | set(hv["markers"])
        self.spins = set(guest["spins"]) | set(hv["spins"])
        self.outs = set(guest["outs"]) | set(hv["outs"])

    def arm_boot(self, bochs):
        """The first two breakpoints, while the firmware and GRUB run: the reset vector
        (number 1) and the kernel's entry (number 2). The others wait for the kernel, since
        GRUB's own code runs at addresses of the files too (at 1 MiB, a REP MOVSB that
        stops at every byte)."""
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
            raise RoadError("Bochs refused a breakpoint at 0x%x: %s" % (site, out.strip()))

    def origin(self, bochs, address):
        """Whose code runs at address: the ELF file whose bytes around it are in memory."""
        for (name, elf) in (("guest", self.guest), ("hypervisor", self.hv)):
            for (vaddr, blob) in elf.exec_segments:
                lo = max(vaddr, address - 8)
                hi = min(vaddr + len(blob), address + 8)
                if lo <= address < hi and bochs.read(lo, hi - lo) == blob[lo - vaddr:hi - vaddr]:
                    return name, elf
        return None, None

    def where(self, bochs, regs):
        eip = regs["eip"]
        (name, elf) = self.origin(bochs, eip)
        text = elf.describe(eip) if elf else "0x%08x" % eip
        return "%s in %s, CPL %d" % (
            text, "the %s's code" % name if name else "code of neither file", regs["cs"] & 3)

    def take_marker(self, bochs, regs, eip):
        op = (regs["ebx"] - MARKER_BASE) & 0xFFFFFFFF
        ecx = regs["ecx"]
        text = read_text(bochs, ecx) if op in (2, 8) else None
        (name, _) = self.origin(bochs, eip)
        self.operations.append({"op": op, "ecx": ecx, "edx": regs["edx"], "eip": eip,
                                "text": json_text(text) if text is not None else None,
                                "origin": name})
        if op == 2:
            line = text if text is not None else "(unreadable)"
            self.lines.append(line)
            print(live_line(line), flush=True)
        elif op == 8:
            self.kernel_name_reported = True
            self.kernel_name = text
        bochs.command("set eip = 0x%x" % (eip + 2))

    def classify(self, bochs):
        """Takes one stop: (reason, detail) when it ends the run, else None."""
        regs = bochs.registers()
        eip = regs["eip"]
        if eip == 0xFFF0 and bochs.command("sreg").find("cs:0xf000") >= 0:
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
                    and (regs["ebx"] - MARKER_BASE) & 0xFFFFFFFF < MARKER_OPS):
                self.take_marker(bochs, regs, eip)
            return None
        if eip == self.exit_at and bochs.read(eip, len(self.exit_code)) == self.exit_code:
            word = bochs.read(regs["esp"] + 4, 4)
            if word is None:
                return ("exit_unreadable", "hv_exit's argument at ESP+4 is unreadable")
            (status,) = struct.unpack("<i", word)
            self.exit_status = status
            return ("guest_exit", "hv_exit(%d)" % status)
        if eip in self.outs:
            (name, elf) = self.origin(bochs, eip)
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
            return ("spin", "")
        return None

    def judge(self, result, work):
        """(summary, pass, reason) from the reference machine's judge, which knows each
        image's passing run and takes a hypervisor's own last diagnosis as the verdict."""
        ending = os.path.join(work, "ending.json")
        verdict = os.path.join(work, "verdict.json")
        with open(ending, "w") as f:
            json.dump({k: result[k] for k in ("reason", "detail", "exit_status", "log")}, f)
        run = subprocess.run([self.args.hvsim, "verdict", self.args.image, "--result", ending,
                              "--json", verdict], capture_output=True, text=True, timeout=60)
        if run.returncode not in (0, 1) or not os.path.exists(verdict):
            raise RoadError("the judge (%s verdict) refused the result: %s" % (
                self.args.hvsim, (run.stderr or run.stdout).strip()))
        with open(verdict) as f:
            v = json.load(f)
        return v["summary"], v["pass"], v["reason"]

    def run(self):
        work = tempfile.mkdtemp(prefix="pagepoke-bochs.")
        try:
            return self.run_in(work)
        finally:
            serial = os.path.join(work, "com1.out")
            if self.args.serial and os.path.exists(serial):
                shutil.copyfile(serial, self.args.serial)
            if not os.environ.get("PAGEPOKE_BOCHS_KEEP"):  # a folder to look into
                shutil.rmtree(work, ignore_errors=True)

    def run_in(self, work):
        started = time.monotonic()
        self.sites(work)
        iso = grub_iso(work, self.args.image, self.args.hv, self.args.words)
        bochs = Bochs(work, bochs_config(work, iso, self.args.mem))
        booted = time.monotonic()
        try:
            self.arm_boot(bochs)
            deadline = started + self.args.timeout
            stops = 0
            ending = None
            self.exit_status = None
            while ending is None:
                (kind, detail) = bochs.cont(deadline)
                if kind == "time_budget":
                    ending = ("time_budget", "%g s of wall time" % self.args.timeout)
                elif kind != "stop":
                    ending = (kind, detail)
                else:
                    stops += 1
                    ending = self.classify(bochs)
                    if ending is None and stops >= self.args.max_stops:
                        ending = ("stop_budget", "%d stops" % self.args.max_stops)
            regs = bochs.all_registers()
            (reason, detail) = ending
            if reason == "triple_fault":
                # Bochs has reset the machine: the registers are those it logged at the fault,
                # and the memory no longer shows whose code ran there.
                regs.update(self.fault_registers)
                detail += " at 0x%08x, CPL %d (the machine was reset since)" % (
                    regs["eip"], regs["cs"] & 3)
            elif reason == "halt" and bochs.read(regs["eip"] - 1, 1) == b"\xf4":
                detail += " at " + self.where(bochs, dict(regs, eip=regs["eip"] - 1))
            elif reason == "spin":
                detail = self.where(bochs, regs)
            elif reason not in ("guest_exit", "debug_exit"):
                detail += " at " + self.where(bochs, regs)
            screen = self.screen(bochs)
            seconds = time.monotonic() - started
            commands = bochs.commands
        finally:
            bochs.quit()
        result = {
            "exit_status": self.exit_status, "reason": reason, "detail": detail,
            "log": [json_text(line) for line in self.lines],
            "kernel_name_reported": self.kernel_name_reported,
            "kernel_name": json_text(self.kernel_name) if self.kernel_name is not None
            else None,
            "simulator_operations": self.operations, "diagnostics": self.diagnostics,
            "seconds": seconds, "boot_seconds": booted - started, "stops": stops,
            "debugger_commands": commands, "registers": regs, "pc": "bochs"}
        result.update(screen)
        # The judge's reason: unearned_pass, or a hypervisor's own diagnosis, may stand where
        # the machine's ending was.
        (summary, passed, judged) = self.judge(result, work)
        result.update({"summary": summary, "pass": passed, "reason": judged})
        serial = os.path.join(work, "com1.out")
        if os.path.exists(serial):
            with open(serial, "rb") as f:
                result["serial"] = json_text(f.read().decode("latin-1"))
        if self.args.json:
            with open(self.args.json, "w") as f:
                json.dump(result, f, indent=2)
        print(summary, flush=True)
        return 0 if result["pass"] else 1

    @staticmethod
    def screen(bochs):
        """The text screen as the reference machine reports it (as pagepoke_gdb reads it)."""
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
