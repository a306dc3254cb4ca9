#!/usr/bin/env python3
# The Bochs road of scripts/pagepoke-under (--pc bochs): the image as module 0 of someone
# else's hypervisor kernel on Bochs, a second PC model beside QEMU, with the same log,
# verdict line, JSON and exit status as the QEMU road (scripts/under.py).
#
#   python3 scripts/bochs_road.py --hv KERNEL --image IMAGE --hvsim HVSIM
#       [--json OUT] [--timeout SECS] [--max-stops N] [--mem MIB] [--serial FILE]
#       [-- WORD...]
#
# Bochs has no Multiboot loader: the kernel boots from a GRUB ISO made for the run (menu
# timeout 0). Debian's Bochs has its internal debugger and no gdb stub, so this drives the
# debugger on a pseudo-terminal (the term display needs one): linear breakpoints at the
# marker sites of both ELF files, at the image's hv_exit, at the spin sites and at the
# hypervisor's OUT instructions; at each stop it reads registers and memory through the
# current translation, with the QEMU road's rules: a marker counts only where the bytes at
# EIP are 87 DB and EBX names a simulator operation (then EIP moves past it), the exit only
# where the bytes at EIP are the image's own hv_exit (status at ESP+4). A dead machine ends
# at once: a jump to itself, HLT with interrupts off (Bochs logs it and runs on), a triple
# fault (Bochs resets), a write to QEMU's debug-exit port 0xF4 (Bochs has no such device).
# Exit status: 0 pass, 1 any other end, 2 usage or input error (one line on stderr).

import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import types

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# pagepoke_gdb's ELF reader and text rules need nothing of gdb but its error type.
sys.modules.setdefault("gdb", types.SimpleNamespace(GdbError=RuntimeError))
from pagepoke_gdb import (MARKER, MARKER_BASE, MARKER_OPS, SPINS, TEXT_LIMIT,  # noqa: E402
                          Elf, escape_line, json_text)

HV_EXIT_BYTES = 16  # how much of hv_exit must match the image's to be the guest's
DEBUG_EXIT_PORT = 0xF4  # QEMU's isa-debug-exit as the runner sets it up: four ports
DEBUG_EXIT_SIZE = 4
LINEAR_BREAKPOINTS = 16  # Bochs's BX_DBG_MAX_LIN_BPOINTS in Debian's build
RESET_VECTOR = 0xFFFFFFF0  # where the processor starts again after a reset
PROMPT = re.compile(rb"<bochs:\d+> ")
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
# What Bochs writes to its log when the machine is dead but the simulation runs on. (After
# a triple fault Bochs resets the machine: the breakpoint at the reset vector ends the run.)
HALTED = re.compile(r"HLT instruction with IF=0")
TRIPLE_FAULT = re.compile(r"3rd \(\d+\) exception with no resolution")
BOCHS_EXITS = re.compile(r"Bochs is exiting with the following message:\s*\n\[[^\]]*\] ([^\n]*)")
VERDICT_SHAPED = ("guest exited", "guest did not exit")


class InputError(Exception):
    """Bad input: one line on stderr, exit status 2."""


class RoadError(Exception):
    """Bochs did something this driver does not understand: exit status 1."""


DUMP_FIELDS = re.compile(r"\b(EAX|EBX|ECX|EDX|ESP|EBP|ESI|EDI|EIP|CR0|CR2|CR3|CR4)=(?:0x)?([0-9a-f]{8})")
DUMP_SEGMENTS = re.compile(r"\|\s+(CS|DS|ES|FS|GS|SS):([0-9a-f]{4})\(")


def logged_registers(text):
    """The last register dump Bochs wrote to its log before text ends (it writes one with
    every panic-level event, a triple fault among them), or None."""
    start = text.rfind("CPU is in protected mode")
    if start < 0:
        start = text.rfind("CS.mode")
    if start < 0:
        return None
    regs = {}
    for (name, value) in DUMP_FIELDS.findall(text[start:]) + DUMP_SEGMENTS.findall(text[start:]):
        regs[name.lower()] = int(value, 16)
    return regs if "eip" in regs and "cs" in regs else None


def word_list(line):
    return [int(t, 16) for t in re.findall(r"\t0x([0-9a-fA-F]+)", line)]


class Bochs:
    """One Bochs process with its internal debugger on a pseudo-terminal."""

    def __init__(self, workdir, config):
        self.log_path = os.path.join(workdir, "bochs.log")
        self.log_offset = 0
        self.log_tail = ""
        self.fault_dump = None  # the registers Bochs logged with a triple fault
        (master, slave) = pty.openpty()
        self.master = master
        self.proc = subprocess.Popen(["bochs", "-q", "-f", config], stdin=slave, stdout=slave,
                                     stderr=slave, cwd=workdir, start_new_session=True)
        os.close(slave)
        self.buffer = b""
        self.transcript = []  # the last outputs, for a failure's report
        self.commands = 0
        try:
            self.wait_prompt(30)
        except (RoadError, InputError):
            self.quit()
            raise

    def read_some(self, seconds):
        (ready, _, _) = select.select([self.master], [], [], seconds)
        if not ready:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError:
            data = b""
        if not data:
            return False
        self.buffer += data
        return True

    def take_prompt(self):
        found = PROMPT.search(self.buffer)
        if not found:
            return None
        out = ANSI.sub(b"", self.buffer[:found.start()]).decode("latin-1").replace("\r", "")
        self.buffer = self.buffer[found.end():]
        self.transcript = (self.transcript + [out])[-4:]
        return out

    def wait_prompt(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            out = self.take_prompt()
            if out is not None:
                return out
            if time.monotonic() > deadline or not self.read_some(0.2):
                text = ANSI.sub(b"", self.buffer).decode("latin-1")
                refused = BOCHS_EXITS.search(text)
                if refused:  # the machine's configuration: --mem out of Bochs's range
                    raise InputError("Bochs refused the machine: " + refused.group(1).strip())
                raise RoadError("Bochs gave no debugger prompt: " + text[-300:].strip())

    def command(self, text, seconds=30):
        self.commands += 1
        os.write(self.master, text.encode() + b"\n")
        out = self.wait_prompt(seconds)
        # The terminal echoes the command on the first line.
        return out.split("\n", 1)[1] if "\n" in out else ""

    def new_log(self):
        """What Bochs has logged since the last look, after the tail of what came before."""
        try:
            with open(self.log_path, "r", encoding="latin-1") as f:
                f.seek(self.log_offset)
                new = f.read()
        except OSError:
            new = ""
        self.log_offset += len(new)
        text = self.log_tail + new
        self.log_tail = text[-4000:]
        found = TRIPLE_FAULT.search(text)
        if found and self.fault_dump is None:
            # Kept at once: the reset that follows logs more than the tail holds.
            self.fault_dump = logged_registers(text[:found.start()])
        return text

    def dead_machine(self):
        """(reason, detail) when Bochs has logged a halted machine since the last look."""
        if HALTED.search(self.new_log()):
            return ("halt", "HLT with interrupts disabled")
        return None

    def triple_fault(self):
        """The registers Bochs logged with a triple fault, or None when it logged none."""
        self.new_log()
        return self.fault_dump

    def cont(self, deadline):
        """Lets the machine run: ("stop", output) at a breakpoint, (reason, detail) when it
        died or the deadline passed (the machine is then stopped at a prompt)."""
        self.commands += 1
        os.write(self.master, b"c\n")
        ending = None
        interrupted = 0.0
        while True:
            out = self.take_prompt()
            if out is not None:
                return ending if ending else ("stop", out)
            if ending is None:
                ending = self.dead_machine()
                if ending is None and time.monotonic() > deadline:
                    ending = ("time_budget", None)
            # The debugger's Ctrl-C, again while no prompt comes.
            if ending is not None and time.monotonic() - interrupted > 1:
                os.kill(self.proc.pid, signal.SIGINT)
                interrupted = time.monotonic()
            if not self.read_some(0.05):
                raise RoadError("Bochs ended by itself: " + "".join(self.transcript)[-300:])
            if ending is not None and time.monotonic() > deadline + 10:
                raise RoadError("Bochs does not stop")

    def registers(self):
        """The general registers, EIP and EFLAGS (32 bits of Bochs's 64-bit names)."""
        out = self.command("r")
        regs = {}
        for m in re.finditer(r"^r(ax|bx|cx|dx|si|di|bp|sp|ip): [0-9a-f]{8}_([0-9a-f]{8})",
                             out, re.M):
            regs["e" + m.group(1)] = int(m.group(2), 16)
        m = re.search(r"^eflags 0x([0-9a-f]+)", out, re.M)
        if len(regs) != 9 or m is None:
            raise RoadError("unexpected register dump: " + out.strip()[:200])
        regs["eflags"] = int(m.group(1), 16)
        return regs

    def all_registers(self):
        regs = self.registers()
        for m in re.finditer(r"^(cs|ds|es|fs|gs|ss):0x([0-9a-f]+)", self.command("sreg"), re.M):
            regs[m.group(1)] = int(m.group(2), 16)
        creg = self.command("creg")
        for name in ("cr0", "cr3", "cr4"):
            m = re.search(name.upper() + r"=0x([0-9a-f]+)", creg)
            regs[name] = int(m.group(1), 16) & 0xFFFFFFFF if m else 0
        m = re.search(r"CR2=page fault laddr=0x([0-9a-f]+)", creg)
        regs["cr2"] = int(m.group(1), 16) & 0xFFFFFFFF if m else 0
        return regs

    def read(self, address, length, physical=False):
        """length bytes at a linear address through the current translation (or a physical
        one), or None when any of it is unreadable."""
        out = self.command("%s /%dbx 0x%x" % ("xp" if physical else "x", length,
                                               address & 0xFFFFFFFF))
        if "not available" in out or "rror" in out:
            return None
        data = []
        for line in out.splitlines():
            if re.match(r"^0x[0-9a-f]+ <", line):
                data += word_list(line)
        return bytes(data) if len(data) == length else None

    def quit(self):
        try:
            os.write(self.master, b"q\n")
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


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


def live_line(text):
    """A log line as printed: one that reads like a verdict gets the prefix 'log: '."""
    line = escape_line(text)
    return "log: " + line if line.startswith(VERDICT_SHAPED) else line


class Road:
    def __init__(self, args):
        self.args = args
        self.hv = Elf(args.hv)
        self.guest = Elf(args.image)
        self.lines = []
        self.operations = []
        self.kernel_name_reported = False
        self.kernel_name = None
        self.diagnostics = []
        self.exit_at = None
        self.exit_code = None
        if self.guest.has("hv_exit"):
            (self.exit_at, size) = self.guest.symbol("hv_exit")
            self.exit_code = self.guest.bytes_at(
                self.exit_at, min(size or HV_EXIT_BYTES, HV_EXIT_BYTES))
            if self.exit_code is None:
                raise InputError("%s: hv_exit is not in an executable segment" % args.image)

    def sites(self, work):
        out = os.path.join(work, "sites.json")
        env = dict(os.environ, PAGEPOKE_SCRIPTS=HERE, PAGEPOKE_SITES_OUT=out,
                   PAGEPOKE_SITES_FILES="%s\n%s" % (self.args.image, self.args.hv))
        run = subprocess.run(["gdb", "-nx", "-batch", "-x", os.path.join(HERE, "elf_sites.py")],
                             env=env, capture_output=True, text=True, timeout=60)
        if run.returncode != 0 or not os.path.exists(out):
            raise InputError("cannot decode the ELF files: " +
                             (run.stdout + run.stderr).strip().splitlines()[-1:][0]
                             if (run.stdout + run.stderr).strip() else "gdb failed")
        with open(out) as f:
            found = json.load(f)
        (guest, hv) = (found[self.args.image], found[self.args.hv])
        self.markers = set(guest["markers"]) | set(hv["markers"])
        self.spins = set(guest["spins"]) | set(hv["spins"])
        self.outs = set(guest["outs"]) | set(hv["outs"])

    def iso(self, work):
        quoted = "".join(" '%s'" % w.replace("'", "'\\''") for w in self.args.words)
        cfg = os.path.join(work, "grub.cfg")
        with open(cfg, "w") as f:
            f.write("set timeout=0\nset default=0\n"
                    'menuentry "the hypervisor with the image as its guest" {\n'
                    "    multiboot /boot/hypervisor%s\n"
                    "    module /boot/pagepoke pagepoke\n    boot\n}\n" % quoted)
        iso = os.path.join(work, "boot.iso")
        run = subprocess.run(["bash", os.path.join(HERE, "make-iso.sh"), self.args.image, iso,
                              cfg, "hypervisor=" + self.args.hv],
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            raise InputError("cannot build the ISO: " + run.stderr.strip()[-200:])
        return iso

    def config(self, work, iso):
        path = os.path.join(work, "bochsrc")
        with open(path, "w") as f:
            f.write("\n".join([
                "megs: %d" % self.args.mem,
                "romimage: file=/usr/share/bochs/BIOS-bochs-latest",
                "vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest",
                "ata0-master: type=cdrom, path=%s, status=inserted" % iso,
                "boot: cdrom",
                "display_library: term",  # needs a terminal: the pseudo-terminal is one
                # Port 0xE9 would write to the debugger's terminal, where a guest could
                # forge a prompt: it stays off.
                "port_e9_hack: enabled=0",
                "com1: enabled=1, mode=file, dev=%s" % os.path.join(work, "com1.out"),
                "log: bochs.log",
                "sound: driver=dummy",
                "speaker: enabled=0",
                # Virtual time follows the instruction count: the firmware's waits cost
                # fewer real seconds at a lower rate.
                "clock: sync=none",
                "cpu: ips=20000000",
                ""]))
        return path

    def arm(self, bochs):
        """Breakpoints: the exit and the markers must fit; the spins and the hypervisor's
        port writes take the slots that are left."""
        required = sorted(self.markers) + ([self.exit_at] if self.exit_at is not None else []) \
            + [RESET_VECTOR]
        optional = sorted(self.outs) + sorted(self.spins)
        if len(required) > LINEAR_BREAKPOINTS:
            raise InputError("%d marker and exit sites, more than Bochs's %d breakpoints" % (
                len(required), LINEAR_BREAKPOINTS))
        room = LINEAR_BREAKPOINTS - len(required)
        if len(optional) > room:
            self.diagnostics.append("%d of %d spin and port-write sites left unarmed "
                                    "(Bochs has %d breakpoints)" % (
                                        len(optional) - room, len(optional),
                                        LINEAR_BREAKPOINTS))
        for site in required + optional[:room]:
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
        iso = self.iso(work)
        bochs = Bochs(work, self.config(work, iso))
        booted = time.monotonic()
        try:
            self.arm(bochs)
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
                # Bochs has reset the machine: the registers are those it logged at the fault.
                regs.update(self.fault_registers)
            if reason == "halt" and bochs.read(regs["eip"] - 1, 1) == b"\xf4":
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
        """The text screen as the reference machine reports it (see pagepoke_gdb)."""
        cells = bochs.read(0xB8000, 25 * 80 * 2, physical=True)
        if cells is None:
            return {}
        text, attributes = [], []
        for r in range(25):
            row = cells[r * 160:(r + 1) * 160]
            text.append("".join(" " if c == 0 else chr(c) if 0x20 <= c < 0x7F else "."
                                for c in row[0::2]))
            attributes.append(list(row[1::2]))
        return {"screen": text, "screen_attributes": attributes}


def is_elf32(path):
    try:
        with open(path, "rb") as f:
            return f.read(5) == b"\x7fELF\x01"
    except OSError:
        return False


def parse(argv):
    parser = argparse.ArgumentParser(prog="bochs_road.py", add_help=True)
    parser.add_argument("--hv", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--hvsim", required=True)
    parser.add_argument("--json")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--max-stops", type=int, default=100000)
    parser.add_argument("--mem", type=int, default=128)
    parser.add_argument("--serial")
    parser.add_argument("words", nargs="*")

    def refuse(message):
        raise InputError(message)
    parser.error = refuse
    args = parser.parse_args(argv)
    for path in (args.hv, args.image):
        if not is_elf32(path):
            raise InputError("%s: not a 32-bit ELF file" % path)
    if not shutil.which("bochs"):
        raise InputError("bochs is not installed (scripts/install-deps.sh)")
    if args.timeout <= 0 or args.max_stops < 1 or args.mem < 1:
        raise InputError("--timeout, --max-stops and --mem need positive values")
    return args


def main(argv):
    # A signal ends the run like any other failure: Bochs (in a session of its own) goes
    # with the work folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return Road(parse(argv)).run()
    except InputError as error:
        print("pagepoke-under: " + str(error), file=sys.stderr)
        return 2
    except (RoadError, OSError, subprocess.SubprocessError) as error:
        print("pagepoke-under: the Bochs road failed: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
