# What the gdb collector of the image on QEMU's own loader (scripts/qemu-log.py) uses:
# reading the ELF files, finding their marker and spin sites, reading registers and texts
# through the machine's current translation, and taking one simulator call at a marker.
#
# QEMU answers no simulator calls, so the collectors play the simulator's part: they stop
# the machine at every marker instruction (XCHG EBX,EBX, bytes 87 DB), read the operation
# from EBX and the text from ECX, move EIP past the marker by hand and let the machine go
# on. Under TCG a step over a breakpoint is sometimes reported without the instruction
# having run, which would log a line twice; moving EIP never does.

import os
import sys

import gdb

# The ELF reading is the runner's (scripts/under/elf.py), one reader for both collectors.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "under"))
import elf as runner_elf  # noqa: E402
from elf import MARKER, SPINS  # noqa: E402,F401
from errors import InputError  # noqa: E402

MARKER_BASE = 0x0B2F0000
MARKER_OPS = 0x10000  # EBX - MARKER_BASE below this is a simulator call
TEXT_LIMIT = 4096  # the longest text read, terminator included


class Elf(runner_elf.Elf):
    """The runner's ELF reader, its refusals as gdb errors (which end the collector with
    its message)."""

    def __init__(self, path):
        try:
            super().__init__(path)
        except InputError as error:
            raise gdb.GdbError(str(error)) from None

    def sites(self, decoded=None):
        try:
            return super().sites(decoded)
        except InputError as error:
            raise gdb.GdbError(str(error)) from None

    def address_of(self, name):
        found = self.symbol(name)
        if found is None:
            raise gdb.GdbError("no symbol " + name)
        return found[0]


def start_gdb():
    gdb.execute("set confirm off")
    gdb.execute("set pagination off")
    gdb.execute("set architecture i386")


def reg(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF


def read_bytes(address, length):
    """length bytes at a virtual address through the current translation, or None."""
    try:
        return bytes(gdb.selected_inferior().read_memory(address, length))
    except gdb.MemoryError:
        return None


def read_physical(address, length):
    """length bytes at a physical address (QEMU's stub reads virtual ones by default), or
    None."""
    gdb.execute("maint packet Qqemu.PhyMemMode:1", to_string=True)
    try:
        return read_bytes(address, length)
    finally:
        gdb.execute("maint packet Qqemu.PhyMemMode:0", to_string=True)


VGA = 0xB8000
SCREEN_ROWS, SCREEN_COLUMNS = 25, 80


def screen_fields():
    """The text screen as the reference machine reports it: 25 lines of 80 characters (0 as
    a space, other unprintable bytes as '.') and their attribute bytes."""
    cells = read_physical(VGA, SCREEN_ROWS * SCREEN_COLUMNS * 2)
    if cells is None:
        return {}
    text, attributes = [], []
    for r in range(SCREEN_ROWS):
        row = cells[r * SCREEN_COLUMNS * 2:(r + 1) * SCREEN_COLUMNS * 2]
        text.append("".join(" " if c == 0 else chr(c) if 0x20 <= c < 0x7F else "."
                            for c in row[0::2]))
        attributes.append(list(row[1::2]))
    return {"screen": text, "screen_attributes": attributes}


def read_text(address):
    """The zero-terminated text at address, or None when it is unreadable or unterminated."""
    if address == 0:
        return None
    out = b""
    while len(out) < TEXT_LIMIT:
        data = read_bytes(address + len(out), min(256, TEXT_LIMIT - len(out)))
        if data is None:
            return None
        end = data.find(b"\0")
        if end >= 0:
            return (out + data[:end]).decode("latin-1")
        out += data
    return None


def escape_line(text):
    """A log text as one printable line, escaped the way the reference machine prints it."""
    out = []
    for ch in text:
        c = ord(ch)
        if ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\\":
            out.append("\\\\")
        elif c < 0x20 or c == 0x7F:
            out.append("\\x%02x" % c)
        else:
            out.append(ch)
    return "".join(out)


def json_text(text):
    """Texts from the machine may hold any bytes; JSON strings keep only ASCII as it is."""
    return text if all(ord(c) < 0x80 for c in text) else escape_line(text)


class Log:
    """The simulator's records of one run: the log lines, the kernel-name report and every
    call, with an optional live copy of each line for a person watching."""

    def __init__(self, live=None):
        self.lines = []
        self.kernel_name_reported = False
        self.kernel_name = None
        self.operations = []
        self.live = live

    def take_marker(self, eip, **extra):
        """Records the simulator call the machine stopped at (EIP at the marker) and moves
        EIP past the marker. The caller has checked the bytes and EBX."""
        op = (reg("ebx") - MARKER_BASE) & 0xFFFFFFFF
        ecx = reg("ecx")
        text = read_text(ecx) if op in (2, 8) else None
        record = {"op": op, "ecx": ecx, "edx": reg("edx"), "eip": eip,
                  "text": json_text(text) if text is not None else None}
        record.update(extra)
        self.operations.append(record)
        if op == 2:
            line = text if text is not None else "(unreadable)"
            self.lines.append(line)
            if self.live is not None:
                self.live.write(escape_line(line) + "\n")
                self.live.flush()
        elif op == 8:
            self.kernel_name_reported = True
            self.kernel_name = text
        gdb.execute("set $eip = 0x%x" % (eip + 2))

    def fields(self):
        return {"log": [json_text(line) for line in self.lines],
                "kernel_name_reported": self.kernel_name_reported,
                "kernel_name": json_text(self.kernel_name) if self.kernel_name is not None
                else None,
                "simulator_operations": self.operations}


def is_marker_call():
    """Whether the machine stopped at a real simulator call: the bytes at EIP, read through
    the current translation, are the marker and EBX names an operation."""
    return (read_bytes(reg("eip"), 2) == MARKER
            and (reg("ebx") - MARKER_BASE) & 0xFFFFFFFF < MARKER_OPS)


def registers():
    return {name: reg(name) for name in (
        "eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp", "eip", "eflags", "cs", "ds",
        "es", "fs", "gs", "ss", "cr0", "cr2", "cr3", "cr4")}


def kill_quietly():
    # QEMU may already be going away (its stub then drops the connection while answering),
    # which must not turn a finished run into a failure.
    try:
        gdb.execute("kill", to_string=True)
    except Exception:  # noqa: BLE001 - a dropped connection at the very end is harmless
        pass
