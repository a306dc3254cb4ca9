"""The run: the machine's stops at the armed sites of both ELF files (the marker and the
image's hv_exit), the log they carry, and the endings of a machine that will not exit (a
budget, a dead processor, a bound of QEMU's memory, the machine's own stop).

A stop counts only for what is really there: a marker where the bytes at EIP, read through
the current translation, are 87 DB and EBX names a simulator operation; the guest's exit
where the bytes at EIP are the image's own hv_exit. The hypervisor may run code of its own
at the same virtual address in another address space; such a stop is stepped over."""

import struct
import time

from ..decode import MARKER, SPINS
from ..protocol import marker
from ..errors import RunnerError
from .rsp import Closed

HV_EXIT_BYTES = 16  # how much of hv_exit must match the image's to be the guest's
ENTRY_BYTES = 16  # how much of the kernel's entry must match the file's to be the kernel's
SAMPLE_SECONDS = 0.2  # a machine silent this long is looked at
EIP, EFLAGS_IF, HLT = 8, 0x200, 0xF4
CONTROL_REGISTERS = {"cr0": 19, "cr2": 20, "cr3": 21, "cr4": 22}  # QEMU's i386 numbering
SIGINT, SIGTRAP = 2, 5


def text_piece(address):
    """How much of a text to read at once from address: up to 256 bytes, within its page."""
    return min(256, 0x1000 - (address & 0xFFF))


class Budget:
    def __init__(self, seconds, stops, memory_bytes):
        self.seconds, self.stops, self.memory_bytes = seconds, stops, memory_bytes


class Log:
    """The simulator's records: log lines (each character one byte), the kernel-name
    report and every call, each line also handed to a watcher as it is written."""

    def __init__(self, on_line):
        self.lines = []
        self.kernel_name_reported = False
        self.kernel_name = None
        self.operations = []
        self.on_line = on_line


class Run:
    def __init__(self, pc, hv, guest, budget, log, decoder, running_to=None):
        """decoder: a decode.Decoder already started on both files; running_to: the
        address where the machine, already running, stops first (PC.run_to), or None when
        it waits halted at its first instruction."""
        self.pc, self.rsp, self.hv, self.guest = pc, None, hv, guest
        self.sim = marker()
        self.budget, self.log = budget, log
        self.stops = 0
        self.exit_status = None
        (guest_markers, _) = guest.sites(decoder.result(guest.path))
        (hv_markers, _) = hv.sites(decoder.result(hv.path))
        self.markers = guest_markers | hv_markers
        exit_symbol = guest.symbol("hv_exit")
        # A guest without hv_exit (a test's own) can only end by a budget or the machine.
        self.exit_at, self.exit_code = None, None
        if exit_symbol is not None:
            (self.exit_at, size) = exit_symbol
            self.exit_code = guest.bytes_at(self.exit_at, min(size or HV_EXIT_BYTES,
                                                              HV_EXIT_BYTES))
        self.armed = set(self.markers) | ({self.exit_at} if self.exit_code else set())
        # Where the loader enters the kernel, and the kernel's bytes there: the PC starts
        # watching its port writes at that stop (firmware and loader code that run at the
        # same address first are passed by).
        self.entry = hv.multiboot_entry()
        self.entry_code = hv.load_bytes(self.entry, ENTRY_BYTES)
        self.watching = False
        self.running_to = running_to
        if running_to is not None and running_to != self.entry:
            raise RunnerError("%s: the loader's entry 0x%08x is not the ELF reader's 0x%08x" % (
                hv.path, running_to, self.entry))
        self.resume_at = None  # where the machine goes on after a marker taken
        # The reads the last marker stop needed, asked for again with the registers of the
        # next stop: a log loop stops at the same site with the same text address, so its
        # stop takes one round trip. They are used only where they are what this stop needs.
        self.guess = []

    # -- reading the machine ----------------------------------------------------------------

    def read_text(self, address, first=None):
        """The zero-terminated text at address, or None if unreadable or unterminated; read
        page by page (a text may end just before an unmapped page). first: its first
        piece, text_piece(address) long, when already read."""
        if address == 0:
            return None
        out = b""
        while len(out) < self.sim.text_limit:
            at = address + len(out)
            if first is not None and not out:
                data = first
            else:
                data = self.rsp.read(at, min(text_piece(at), self.sim.text_limit - len(out)))
            if data is None:
                return None
            end = data.find(b"\0")
            if end >= 0:
                return (out + data[:end]).decode("latin-1")
            out += data
        return None

    def origin(self, address, around=None):
        """Whose code runs at address: the ELF file whose bytes around it are in memory.
        around: the 16 bytes from address - 8, when already read."""
        if around is None:
            around = self.rsp.read(address - 8, 16)
        for (name, elf) in (("guest", self.guest), ("hypervisor", self.hv)):
            for (vaddr, blob) in elf.exec_segments:
                lo, hi = max(vaddr, address - 8), min(vaddr + len(blob), address + 8)
                if not lo <= address < hi:
                    continue
                if around is not None:
                    found = around[lo - address + 8:hi - address + 8]
                else:  # the 16 bytes straddle an unmapped page: read just these
                    found = self.rsp.read(lo, hi - lo)
                if found == blob[lo - vaddr:hi - vaddr]:
                    return name, elf
        return None, None

    def where(self, eip, regs, note=""):
        """'0x00100010 (spin) in the guest's code, CPL 0', with note after the address."""
        name, elf = self.origin(eip)
        text = elf.describe(eip) if elf else "0x%08x" % eip
        return "%s%s in %s, CPL %d" % (
            text, note, "the %s's code" % name if name else "code of neither file",
            regs["cs"] & 3)

    def registers(self):
        regs = self.rsp.registers()
        for (name, number) in CONTROL_REGISTERS.items():
            regs[name] = self.rsp.register(number)
        return regs

    def screen(self):
        """The text screen, read by physical address, as the reference machine reports it."""
        cells = self.rsp.read_physical(0xB8000, 25 * 80 * 2)
        if cells is None:
            return {}
        text, attributes = [], []
        for r in range(25):
            row = cells[r * 160:(r + 1) * 160]
            text.append("".join(" " if c == 0 else chr(c) if 0x20 <= c < 0x7F else "."
                                for c in row[0::2]))
            attributes.append(list(row[1::2]))
        return {"screen": text, "screen_attributes": attributes}

    # -- one stop ---------------------------------------------------------------------------

    def take_marker(self, eip, regs, around, first):
        op = (regs["ebx"] - self.sim.base) & 0xFFFFFFFF
        text = (self.read_text(regs["ecx"], first)
                if op in (self.sim.op_log, self.sim.op_kernel_name) else None)
        name, _ = self.origin(eip, around)
        self.log.operations.append({"op": op, "ecx": regs["ecx"], "edx": regs["edx"],
                                    "eip": eip, "text": text, "origin": name})
        if op == self.sim.op_log:
            line = text if text is not None else "(unreadable)"
            self.log.lines.append(line)
            self.log.on_line(line)
        elif op == self.sim.op_kernel_name:
            self.log.kernel_name_reported = True
            self.log.kernel_name = text
        self.resume_at = eip + len(MARKER)

    def step_over(self, eip):
        """Runs the one instruction at an armed address that is not ours to take."""
        self.rsp.breakpoint(eip, False)
        try:
            self.rsp.step()
        finally:
            self.rsp.breakpoint(eip, True)

    def at_site(self, regs, guessed):
        """Takes a stop at an armed address: an ending (reason, detail) or None. guessed:
        the bytes of self.guess, read with the registers."""
        eip = regs["eip"]
        around, first = None, None
        if eip in self.markers:
            # The bytes around EIP (the marker, whose code) and a log call's text at once.
            op = (regs["ebx"] - self.sim.base) & 0xFFFFFFFF
            wanted = [(eip - 8, 16)]
            if op in (self.sim.op_log, self.sim.op_kernel_name) and regs["ecx"]:
                wanted.append((regs["ecx"], text_piece(regs["ecx"])))
            got = (guessed if wanted == self.guess else self.rsp.read_many(wanted)) + [None]
            self.guess = wanted
            (around, first) = (got[0], got[1])
        code = around[8:10] if around is not None else self.rsp.read(eip, 2)
        if (eip in self.markers and code == MARKER
                and self.sim.operation(regs["ebx"]) is not None):
            self.take_marker(eip, regs, around, first)
        elif eip == self.exit_at and self.rsp.read(eip, len(self.exit_code)) == self.exit_code:
            word = self.rsp.read(regs["esp"] + 4, 4)
            if word is None:
                return ("exit_unreadable", "hv_exit's argument at ESP+4 is unreadable at " +
                        self.where(eip, regs))
            (self.exit_status,) = struct.unpack("<i", word)
            return ("guest_exit", "hv_exit(%d)" % self.exit_status)
        else:
            self.step_over(eip)
        return None

    def dead(self, regs, before):
        """Whether the machine can do nothing any more, from two looks at it SAMPLE_SECONDS
        apart with no stop between: (reason, detail) or None."""
        eip = regs["eip"]
        if before is None or before["eip"] != eip:
            return None
        if not regs["eflags"] & EFLAGS_IF and self.rsp.read(eip - 1, 1) == bytes([HLT]):
            # Worded as the reference machine words a halt, then whose code and the CPL.
            return ("halt", self.where(eip - 1, regs, " with interrupts disabled,"))
        code = self.rsp.read(eip, 5)
        if code is not None and any(code.startswith(s) for s in SPINS):
            return ("spin", self.where(eip, regs))
        return None

    # -- the loop ---------------------------------------------------------------------------

    def run(self):
        """Runs the machine to its ending: (reason, detail), with the machine stopped
        unless it went away."""
        started = time.monotonic()
        if self.running_to is None:
            self.rsp = self.pc.connect()
            if self.entry_code is None or self.entry in self.armed:
                self.watch()
            elif not self.rsp.breakpoint(self.entry):
                raise RunnerError("%s's stub refused a breakpoint at 0x%08x" % (
                    self.pc.name, self.entry))
            self.arm()
            self.rsp.resume()
        else:
            # The firmware runs already, with only the kernel's entry armed; the sites are
            # armed when the machine stops there, before the kernel's first instruction.
            self.rsp = self.pc.rsp
        deadline = started + self.budget.seconds
        before = None  # the last look at a silent machine
        next_memory_look = started
        while True:
            try:
                now = time.monotonic()
                if now >= next_memory_look:
                    next_memory_look = now + SAMPLE_SECONDS
                    if self.pc.resident_bytes() > self.budget.memory_bytes:
                        return self.stop_now("memory_budget",
                                             "%s's resident memory passed %d MiB" % (
                                                 self.pc.name, self.budget.memory_bytes >> 20),
                                             resumed=True)
                if now >= deadline:
                    return self.stop_now("time_budget", "%g s of wall time" %
                                         self.budget.seconds, resumed=True)
                reply = self.rsp.reply(timeout=min(SAMPLE_SECONDS, deadline - now))
                sampled = reply is None
                if sampled:
                    self.rsp.interrupt()
                    reply = self.rsp.reply(timeout=5)
                    if reply is None:
                        return ("internal_error", "%s's stub did not stop the machine" %
                                self.pc.name)
                ending = self.take_stop(reply, sampled, before)
                if isinstance(ending, dict):
                    before = ending
                else:
                    before = None
                    if ending is not None:
                        return ending
                if self.stops >= self.budget.stops:
                    return self.stop_now("stop_budget", "%d stops" % self.budget.stops)
                self.rsp.resume(self.resume_at)
                self.resume_at = None
            except Closed:
                return self.pc.exit_ending()

    def take_stop(self, reply, sampled, before):
        """One stop reply: an ending, the registers of a silent machine to compare with
        the next look, or None to go on."""
        if reply[:1] in ("W", "X"):
            raise Closed("the machine is gone")
        signal = int(reply[1:3], 16) if reply[:1] in ("T", "S") else None
        guessed = []
        if signal == SIGTRAP and self.guess:
            (regs, guessed) = self.rsp.registers(self.guess)
        else:
            regs = self.rsp.registers()
        if signal == SIGTRAP and regs["eip"] == self.entry and not self.watching:
            if (self.entry_code is not None and
                    self.rsp.read(self.entry, len(self.entry_code)) != self.entry_code):
                self.step_over(self.entry)  # not the kernel's code (yet)
                return None
            self.rsp.breakpoint(self.entry, False)
            if self.running_to is not None:
                self.arm()
            self.watch()
            if regs["eip"] not in self.armed:
                return None
        if signal == SIGTRAP and regs["eip"] in self.armed:
            self.stops += 1
            return self.at_site(regs, guessed)
        if signal == SIGINT and sampled:
            return self.dead(regs, before) or regs
        (reason, detail) = self.pc.stop_cause()
        return (reason, detail + " at " + self.where(regs["eip"], regs))

    def arm(self):
        sites = sorted(self.armed)
        for (site, taken) in zip(sites, self.rsp.arm(sites)):
            if not taken:
                raise RunnerError("%s's stub refused a breakpoint at 0x%08x" % (self.pc.name,
                                                                                  site))

    def watch(self):
        self.pc.watch_port_writes()
        self.watching = True

    def stop_now(self, reason, detail, resumed=False):
        """Ends the run where the machine is, stopping it first when it runs; a marker just
        taken is passed, as the machine would go on."""
        if self.resume_at is not None:
            self.rsp.set_register(EIP, self.resume_at)
            self.resume_at = None
        if resumed:
            self.rsp.interrupt()
            if self.rsp.reply(timeout=5) is None:
                return (reason, detail)
        regs = self.rsp.registers()
        return (reason, detail + " at " + self.where(regs["eip"], regs))
