"""Bochs as the runner's second PC (--pc bochs): its configuration, and one Bochs process
with its internal debugger on a pseudo-terminal (commands and their answers, running to the
next stop, registers and memory, and what Bochs's log says of a dead machine).

Debian's Bochs has its debugger built in and no gdb stub. The terminal display needs a
terminal, and the debugger reads its commands from the same one: the road holds the
pseudo-terminal's other end, writes a command, and reads up to the next prompt. Nothing
the guest controls reaches that terminal (the screen is not drawn there while the debugger
runs, COM1 goes to a file and port 0xE9 is off), so a prompt cannot be forged."""

import os
import pty
import re
import select
import signal
import subprocess
import time

from ..errors import InputError, RunnerError

PROMPT = re.compile(rb"<bochs:\d+> ")
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
# What Bochs writes to its log when the machine is dead but the simulation runs on. (After
# a triple fault Bochs resets the machine: the road's breakpoint at the reset vector ends
# the run, and the registers at the fault are those Bochs logged.)
# Each at the start of a line of the processor's own: a guest's text on the BIOS's debug
# ports (0x400-0x403) reaches the log too, but after Bochs's "[BIOS  ]".
HALTED = re.compile(r"^\d+i\[CPU\d+ *\] WARNING: HLT instruction with IF=0", re.M)
TRIPLE_FAULT = re.compile(r"^\d+e\[CPU\d+ *\] exception\(\): 3rd \(\d+\) exception with no "
                          r"resolution", re.M)
BOCHS_EXITS = re.compile(r"Bochs is exiting with the following message:\s*\n\[[^\]]*\] ([^\n]*)")
DUMP_FIELDS = re.compile(
    r"\b(EAX|EBX|ECX|EDX|ESP|EBP|ESI|EDI|EIP|CR0|CR2|CR3|CR4)=(?:0x)?([0-9a-f]{8})")
DUMP_SEGMENTS = re.compile(r"\|\s+(CS|DS|ES|FS|GS|SS):([0-9a-f]{4})\(")
DUMP_FLAGS = re.compile(r"\| IOPL=(\d) ([A-Za-z ]+)")
EFLAGS_BITS = ((0, "cf"), (2, "pf"), (4, "af"), (6, "zf"), (7, "sf"), (8, "tf"), (9, "if"),
               (10, "df"), (11, "of"), (14, "nt"), (16, "rf"), (17, "vm"), (18, "ac"),
               (19, "vif"), (20, "vip"), (21, "id"))
LOG_TAIL = 4000  # what is kept of the log already read, for a message cut in two


def logged_registers(text):
    """The last register dump Bochs wrote to its log before text ends (it writes one with
    every event of error level and above, a triple fault among them), or None."""
    start = text.rfind("CPU is in protected mode")
    if start < 0:
        start = text.rfind("CS.mode")
    if start < 0:
        return None
    regs = {}
    for (name, value) in DUMP_FIELDS.findall(text[start:]) + DUMP_SEGMENTS.findall(text[start:]):
        regs[name.lower()] = int(value, 16)
    flags = DUMP_FLAGS.search(text[start:])
    if flags:
        # The dump names every flag, upper case when it is set.
        regs["eflags"] = 2 | int(flags.group(1)) << 12 | sum(
            1 << bit for (bit, word) in EFLAGS_BITS if re.search(r"\b%s\b" % word.upper(),
                                                                flags.group(2)))
    return regs if "eip" in regs and "cs" in regs else None


def memory_bytes(line):
    """The bytes of one line of x or xp output ('0x... <bogus+ 0>:\t0x87\t0xdb...')."""
    return [int(t, 16) for t in re.findall(r"\t0x([0-9a-fA-F]+)", line)]


def bochs_config(work, iso, mem_mib):
    """bochsrc for a headless run from the ISO; COM1 goes to work/com1.out, the log to
    work/bochs.log."""
    path = os.path.join(work, "bochsrc")
    with open(path, "w") as f:
        f.write("\n".join([
            "megs: %d" % mem_mib,
            "romimage: file=/usr/share/bochs/BIOS-bochs-latest",
            "vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest",
            "ata0-master: type=cdrom, path=%s, status=inserted" % iso,
            "boot: cdrom",
            "display_library: term",  # needs a terminal: the pseudo-terminal is one
            # Port 0xE9 would write to the debugger's terminal, where a guest could forge a
            # prompt: it stays off.
            "port_e9_hack: enabled=0",
            "com1: enabled=1, mode=file, dev=%s" % os.path.join(work, "com1.out"),
            "log: bochs.log",
            # A panic ends Bochs with its message (the default asks on the terminal).
            "panic: action=fatal",
            "sound: driver=dummy",
            "speaker: enabled=0",
            # Virtual time follows the instruction count, so that a run does not depend on
            # the host's speed; the firmware's waits are counted in it.
            "clock: sync=none",
            "cpu: ips=20000000",
            ""]))
    return path


class Bochs:
    """One Bochs process with its internal debugger on a pseudo-terminal."""

    def __init__(self, workdir, config):
        self.log_path = os.path.join(workdir, "bochs.log")
        self.log_offset = 0
        self.log_tail = ""
        self.fault_dump = None  # the registers Bochs logged with a triple fault
        (master, slave) = pty.openpty()
        self.master = master
        try:
            self.proc = subprocess.Popen(["bochs", "-q", "-f", config], stdin=slave,
                                         stdout=slave, stderr=slave, cwd=workdir,
                                         start_new_session=True)
        except FileNotFoundError:
            os.close(master)
            raise InputError("bochs is needed for --pc bochs (scripts/install-deps.sh)") from None
        finally:
            os.close(slave)
        self.buffer = b""
        self.transcript = []  # the last outputs, for a failure's report
        self.commands = 0
        self.gone = False  # the process ended by itself
        try:
            self.wait_prompt(30)
        except (RunnerError, InputError):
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
                raise RunnerError("Bochs gave no debugger prompt: " + text[-300:].strip())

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
        self.log_tail = text[-LOG_TAIL:]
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
        died or the deadline passed (the machine is then stopped at a prompt) or when Bochs
        ended (gone is then set)."""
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
                # Bochs has gone: a panic (its shutdown port, for one) ends the process.
                self.gone = True
                text = ANSI.sub(b"", self.buffer).decode("latin-1")
                said = BOCHS_EXITS.search(text)
                return ("machine_stopped", "Bochs ended the run (%s)" % (
                    said.group(1).strip() if said else "no message"))
            if ending is not None and time.monotonic() > deadline + 10:
                raise RunnerError("Bochs does not stop: " +
                                  ANSI.sub(b"", self.buffer[-300:]).decode("latin-1").strip())

    def registers(self):
        """The general registers, EIP and EFLAGS (32 bits of Bochs's 64-bit names)."""
        out = self.command("r")
        regs = {}
        for m in re.finditer(r"^r(ax|bx|cx|dx|si|di|bp|sp|ip): [0-9a-f]{8}_([0-9a-f]{8})",
                             out, re.M):
            regs["e" + m.group(1)] = int(m.group(2), 16)
        m = re.search(r"^eflags 0x([0-9a-f]+)", out, re.M)
        if len(regs) != 9 or m is None:
            raise RunnerError("unexpected register dump: " + out.strip()[:200])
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
                data += memory_bytes(line)
        return bytes(data) if len(data) == length else None

    def quit(self):
        try:
            os.write(self.master, b"q\n")
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
