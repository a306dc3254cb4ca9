"""The gdb side of qemu-log: loaded into gdb, it adds the command

  pagepoke-collect --image FILE --socket PATH --out DIR [--at SYMBOL:ACTION]
                   [--live-fd N] [--keep]

which attaches to QEMU's stub, plays the simulator's part at every marker instruction of
the image and ends when the machine reaches one of the image's spins (a jump to itself);
it then saves the screen and writes what it saw (DIR/result.json, DIR/summary.txt,
DIR/screen.bin and DIR/screen-entry.bin).

QEMU answers no simulator calls, so the collector stops the machine at every marker
(XCHG EBX,EBX), reads the operation from EBX and the text from ECX, moves EIP past the
marker by hand and lets the machine go on. Under TCG a step over a breakpoint is sometimes
reported without the instruction having run, which would log a line twice; moving EIP
never does. A loader may run its own code at the image's entry address first (GRUB does),
so the markers are armed only once the entry is reached with the Multiboot magic in EAX.

--at SYMBOL:ACTION is done once when SYMBOL is reached: "ud2" writes an invalid instruction
there (an exception in the middle of the run), "return" makes the routine return 0 at
once. --live-fd N gets each log line as it is written; --keep leaves QEMU running after
the end (a watched display)."""

import json
import os
import struct

import gdb

from ..decode import MARKER
from ..elf import Elf
from ..errors import InputError
from ..protocol import marker
from ..text import escape_line

MULTIBOOT_MAGIC = 0x2BADB002  # EAX when a Multiboot loader enters the kernel
MAX_STOPS = 200000  # a runaway image ends the run instead of looping for ever
VGA = 0xB8000
SCREEN_ROWS, SCREEN_COLUMNS = 25, 80
VGA_BYTES = SCREEN_ROWS * SCREEN_COLUMNS * 2
ACTIONS = ("ud2", "return")


class Usage(Exception):
    pass


def reg(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF


def read_bytes(address, length):
    """length bytes at a virtual address through the current translation, or None."""
    try:
        return bytes(gdb.selected_inferior().read_memory(address, length))
    except gdb.MemoryError:
        return None


def read_text(address, limit):
    """The zero-terminated text at address, or None when it is unreadable or unterminated."""
    if address == 0:
        return None
    out = b""
    while len(out) < limit:
        data = read_bytes(address + len(out), min(256, limit - len(out)))
        if data is None:
            return None
        end = data.find(b"\0")
        if end >= 0:
            return (out + data[:end]).decode("latin-1")
        out += data
    return None


def registers():
    return {name: reg(name) for name in (
        "eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp", "eip", "eflags", "cs", "ds",
        "es", "fs", "gs", "ss", "cr0", "cr2", "cr3", "cr4")}


class Log:
    """The simulator's records of one run: the log lines, the kernel-name report and every
    call, with an optional live copy of each line for a person watching. Texts keep each
    byte as one character, as the reference machine's JSON does."""

    def __init__(self, live=None):
        self.sim = marker()
        self.lines = []
        self.kernel_name_reported = False
        self.kernel_name = None
        self.operations = []
        self.live = live

    def is_call(self, eip):
        """Whether the machine stopped at a real simulator call: the bytes at EIP, read
        through the current translation, are the marker and EBX names an operation."""
        return read_bytes(eip, 2) == MARKER and self.sim.operation(reg("ebx")) is not None

    def take_marker(self, eip):
        """Records the simulator call the machine stopped at (EIP at the marker) and moves
        EIP past the marker."""
        op = (reg("ebx") - self.sim.base) & 0xFFFFFFFF
        ecx = reg("ecx")
        text = (read_text(ecx, self.sim.text_limit)
                if op in (self.sim.op_log, self.sim.op_kernel_name) else None)
        self.operations.append({"op": op, "ecx": ecx, "edx": reg("edx"), "eip": eip,
                                "text": text})
        if op == self.sim.op_log:
            line = text if text is not None else "(unreadable)"
            self.lines.append(line)
            if self.live is not None:
                self.live.write(escape_line(line) + "\n")
                self.live.flush()
        elif op == self.sim.op_kernel_name:
            self.kernel_name_reported = True
            self.kernel_name = text
        gdb.execute("set $eip = 0x%x" % (eip + 2))

    def fields(self):
        return {"log": self.lines, "kernel_name_reported": self.kernel_name_reported,
                "kernel_name": self.kernel_name, "simulator_operations": self.operations}


def read_info(ebx):
    """The Multiboot record's fields that the image reads, as the loader built them."""
    words = struct.unpack("<7I", bytes(gdb.selected_inferior().read_memory(ebx, 28)))
    info = dict(zip(("flags", "mem_lower", "mem_upper", "boot_device", "cmdline",
                     "mods_count", "mods_addr"), words))
    info["cmdline_text"] = (read_text(info["cmdline"], marker().text_limit)
                            if info["flags"] & 0x4 else None)
    return info


def do_action(action):
    inferior = gdb.selected_inferior()
    if action == "ud2":
        inferior.write_memory(reg("eip"), b"\x0f\x0b")
    else:
        esp = reg("esp")
        (ret,) = struct.unpack("<I", bytes(inferior.read_memory(esp, 4)))
        gdb.execute("set $esp = 0x%x" % (esp + 4))
        gdb.execute("set $eax = 0")
        gdb.execute("set $eip = 0x%x" % ret)


def parse(words):
    o = {"image": None, "socket": None, "out": None, "at": None, "live_fd": None,
         "keep": False}
    i = 0
    while i < len(words):
        name = words[i]
        i += 1
        if name == "--keep":
            o["keep"] = True
            continue
        key = {"--image": "image", "--socket": "socket", "--out": "out", "--at": "at",
               "--live-fd": "live_fd"}.get(name)
        if key is None or i >= len(words):
            raise Usage("pagepoke-collect: unknown option or missing value: " + name)
        o[key] = words[i]
        i += 1
    for key in ("image", "socket", "out"):
        if o[key] is None:
            raise Usage("pagepoke-collect needs --" + key)
    if o["at"] is not None:
        (symbol, _, action) = o["at"].partition(":")
        if action not in ACTIONS:
            raise Usage("--at SYMBOL:ACTION: the action is ud2 or return, not '%s'" % action)
        o["at"] = (symbol, action)
    return o


def collect(o):
    elf = Elf(o["image"])
    out_dir = o["out"]
    log = Log(os.fdopen(int(o["live_fd"]), "w") if o["live_fd"] else None)
    markers, spins = elf.sites()
    action_at, action = None, None
    if o["at"] is not None:
        found = elf.symbol(o["at"][0])
        if found is None:
            raise InputError("%s: no symbol %s" % (elf.path, o["at"][0]))
        (action_at, action) = (found[0], o["at"][1])

    gdb.execute("set confirm off")
    gdb.execute("set pagination off")
    gdb.execute("set architecture i386")
    gdb.execute("target remote " + o["socket"], to_string=True)

    result = {"entry_stops": 0}
    entry = gdb.Breakpoint("*0x%x" % elf.entry, internal=True)
    while True:
        gdb.execute("continue", to_string=True)
        if reg("eip") == elf.entry:
            result["entry_stops"] += 1
            # The image itself, not loader code that ran there before it was copied in.
            code = bytes(gdb.selected_inferior().read_memory(elf.entry, 16))
            if reg("eax") == MULTIBOOT_MAGIC and code == elf.bytes_at(elf.entry, 16):
                break
        else:
            raise gdb.GdbError("stopped at %s before the entry" % elf.describe(reg("eip")))
    entry.delete()
    result["entry"] = {"eax": reg("eax"), "ebx": reg("ebx"), "eflags": reg("eflags"),
                       "cr0": reg("cr0")}
    result["info"] = read_info(reg("ebx"))
    gdb.execute("dump binary memory %s 0x%x 0x%x" % (
        os.path.join(out_dir, "screen-entry.bin"), VGA, VGA + VGA_BYTES))

    if action_at is not None:
        action_bp = gdb.Breakpoint("*0x%x" % action_at, internal=True)
    result["marker_sites"] = sorted(markers)
    result["spin_sites"] = sorted(spins)
    for site in markers | spins:
        gdb.Breakpoint("*0x%x" % site, internal=True)

    reason = "stop limit"
    for _ in range(MAX_STOPS):
        gdb.execute("continue", to_string=True)
        eip = reg("eip")
        if eip in markers:
            log.take_marker(eip)
            continue
        if eip == action_at and action is not None:
            do_action(action)
            result["action_done"] = action
            action_bp.delete()
            action = None
            continue
        reason = "spin" if eip in spins else "unexpected stop"
        break

    eip = reg("eip")
    result.update(log.fields())
    result["reason"] = reason
    result["end"] = {"eip": eip, "where": elf.describe(eip)}
    result["registers"] = registers()
    gdb.execute("dump binary memory %s 0x%x 0x%x" % (
        os.path.join(out_dir, "screen.bin"), VGA, VGA + VGA_BYTES))
    with open(os.path.join(out_dir, "result.json"), "w") as f:
        json.dump(result, f, indent=1)
    with open(os.path.join(out_dir, "summary.txt"), "w") as f:
        for line in log.lines:
            f.write(escape_line(line) + "\n")
        f.write("end: %s at %s, kernel name %s\n" % (
            reason, result["end"]["where"],
            repr(log.kernel_name) if log.kernel_name_reported else "not reported"))
    if o["keep"]:
        gdb.execute("detach", to_string=True)  # the machine stays on screen, spinning
    else:
        kill_quietly()


def kill_quietly():
    # QEMU may already be going away (its stub then drops the connection while answering),
    # which must not turn a finished run into a failure.
    try:
        gdb.execute("kill", to_string=True)
    except Exception:  # noqa: BLE001 - a dropped connection at the very end is harmless
        pass


class Collect(gdb.Command):
    """pagepoke-collect --image FILE --socket PATH --out DIR [--at SYMBOL:ACTION]
    [--live-fd N] [--keep]: the image's log on QEMU, as qemu-log runs it."""

    def __init__(self):
        super().__init__("pagepoke-collect", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        try:
            collect(parse(gdb.string_to_argv(argument)))
        except Exception as error:  # noqa: BLE001 - any failure reaches the caller as a status
            print("qemu-log: " + str(error))
            kill_quietly()
            gdb.execute("quit 1")


Collect()
