# Collects the simulation log of a loader boot on QEMU, run inside gdb (gdb -batch -x).
#
# QEMU answers no simulator calls, so this script plays the simulator's part: it stops the
# machine at every marker instruction (XCHG EBX,EBX, bytes 87 DB), reads the operation from
# EBX and the text from ECX, steps EIP over the marker itself and lets the machine go on.
# The run ends when the machine reaches one of the image's spins (a jump to itself); the
# script then saves the screen and writes what it saw as JSON.
#
# Environment:
#   PAGEPOKE_IMAGE   the image (ELF with symbols)
#   PAGEPOKE_SOCKET  QEMU's gdb stub, a unix socket
#   PAGEPOKE_OUT     directory for result.json, summary.txt (the log lines and how the run
#                    ended, for people), screen.bin and screen-entry.bin (the screen when
#                    the image is entered)
#   PAGEPOKE_AT      optional SYMBOL:ACTION, done once when SYMBOL is reached:
#                    "ud2" writes an invalid instruction there (an exception in the
#                    middle of the run), "return" makes the routine return 0 at once
#
# Two facts of QEMU's TCG gdb stub shape the loop: a step over a breakpoint is sometimes
# reported without the instruction having run (the same log line would come twice), so EIP
# is moved past the marker by hand; and a loader may run its own code at the image's entry
# address first (GRUB does), so the markers are armed only once the entry is reached with
# the Multiboot magic in EAX.

import json
import os
import struct

import gdb

MULTIBOOT_MAGIC = 0x2BADB002
MARKER_BASE = 0x0B2F0000
TEXT_LIMIT = 4096  # the longest text read, terminator included
MAX_STOPS = 200000  # a runaway image ends the run instead of looping for ever
VGA = 0xB8000
VGA_BYTES = 80 * 25 * 2

PT_LOAD = 1
PF_X = 1
SHT_SYMTAB = 2
STT_OBJECT = 1
STT_FUNC = 2


class Elf:
    """The parts of a 32-bit ELF file this script needs: executable segments and symbols."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1:
            raise gdb.GdbError(path + ": not a 32-bit ELF file")
        (self.entry, phoff, shoff) = struct.unpack_from("<III", d, 24)
        (phentsize, phnum, shentsize, shnum) = struct.unpack_from("<HHHH", d, 42)
        self.exec_segments = []  # (vaddr, file bytes)
        for i in range(phnum):
            (ptype, off, vaddr, _paddr, filesz, _memsz, flags, _align) = struct.unpack_from(
                "<IIIIIIII", d, phoff + i * phentsize)
            if ptype == PT_LOAD and flags & PF_X:
                self.exec_segments.append((vaddr, d[off:off + filesz]))
        self.symbols = []  # (address, size, type, name)
        sections = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize)
                    for i in range(shnum)]
        for sh in sections:
            if sh[1] != SHT_SYMTAB:
                continue
            strtab = sections[sh[6]]
            for j in range(sh[5] // 16):
                (name, value, size, info, _other, shndx) = struct.unpack_from(
                    "<IIIBBH", d, sh[4] + j * 16)
                if shndx == 0 or name == 0:
                    continue
                start = strtab[4] + name
                text = d[start:d.index(b"\0", start)].decode("ascii", "replace")
                self.symbols.append((value, size, info & 0xF, text))
        self.symbols.sort()

    def bytes_at(self, address, length):
        """The file's bytes of an executable segment at a load address, or None."""
        for (vaddr, blob) in self.exec_segments:
            if vaddr <= address and address + length <= vaddr + len(blob):
                return blob[address - vaddr:address - vaddr + length]
        return None

    def describe(self, address):
        best = None
        for (value, _size, stype, name) in self.symbols:
            if value <= address and stype in (0, STT_FUNC):
                best = (value, name)
        if best is None:
            return "0x%08x" % address
        off = address - best[0]
        return "0x%08x (%s%s)" % (address, best[1], "+0x%x" % off if off else "")

    def address_of(self, name):
        for (value, _size, _stype, sym) in self.symbols:
            if sym == name:
                return value
        raise gdb.GdbError("no symbol " + name)


def find_sites(elf, arch):
    """Marker sites and spin sites at instruction starts of every sized function; markers
    outside any function or data object (assembly without .type) are taken as they are."""
    markers = set()
    spins = set()
    covered = []
    for (value, size, stype, _name) in elf.symbols:
        if size == 0 or stype not in (STT_FUNC, STT_OBJECT):
            continue
        covered.append((value, value + size))
        if stype != STT_FUNC:
            continue
        for insn in arch.disassemble(value, value + size - 1):
            addr = insn["addr"]
            raw = bytes(gdb.selected_inferior().read_memory(addr, insn["length"]))
            if raw == b"\x87\xdb":
                markers.add(addr)
            elif raw in (b"\xeb\xfe", b"\xe9\xfb\xff\xff\xff"):
                spins.add(addr)
    for (vaddr, blob) in elf.exec_segments:
        for (pattern, sites) in ((b"\x87\xdb", markers), (b"\xeb\xfe", spins)):
            i = blob.find(pattern)
            while i >= 0:
                addr = vaddr + i
                if not any(lo <= addr < hi for (lo, hi) in covered):
                    sites.add(addr)
                i = blob.find(pattern, i + 1)
    return markers, spins


def reg(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF


def read_text(address):
    """The zero-terminated text at address, or None when it is unreadable or unterminated."""
    if address == 0:
        return None
    inferior = gdb.selected_inferior()
    out = b""
    while len(out) < TEXT_LIMIT:
        chunk = min(256, TEXT_LIMIT - len(out))
        try:
            data = bytes(inferior.read_memory(address + len(out), chunk))
        except gdb.MemoryError:
            return None
        end = data.find(b"\0")
        if end >= 0:
            return (out + data[:end]).decode("latin-1")
        out += data
    return None


def read_info(ebx):
    """The Multiboot record's fields that the image reads, as the loader built them."""
    words = struct.unpack("<7I", bytes(gdb.selected_inferior().read_memory(ebx, 28)))
    info = dict(zip(("flags", "mem_lower", "mem_upper", "boot_device", "cmdline",
                     "mods_count", "mods_addr"), words))
    info["cmdline_text"] = read_text(info["cmdline"]) if info["flags"] & 0x4 else None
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


def main():
    image = os.environ["PAGEPOKE_IMAGE"]
    out_dir = os.environ["PAGEPOKE_OUT"]
    elf = Elf(image)

    gdb.execute("set confirm off")
    gdb.execute("set pagination off")
    gdb.execute("set architecture i386")
    gdb.execute("file " + image)
    gdb.execute("target remote " + os.environ["PAGEPOKE_SOCKET"])

    result = {"log": [], "kernel_name_reported": False, "kernel_name": None,
              "sim_ops": [], "entry_stops": 0}

    entry = gdb.Breakpoint("*0x%x" % elf.entry, internal=True)
    while True:
        gdb.execute("continue")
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

    action_at = None
    action = None
    if os.environ.get("PAGEPOKE_AT"):
        (symbol, action) = os.environ["PAGEPOKE_AT"].split(":")
        if action not in ("ud2", "return"):
            raise gdb.GdbError("unknown action " + action)
        action_at = elf.address_of(symbol)
        action_bp = gdb.Breakpoint("*0x%x" % action_at, internal=True)

    markers, spins = find_sites(elf, gdb.selected_inferior().architecture())
    result["marker_sites"] = sorted(markers)
    result["spin_sites"] = sorted(spins)
    for site in markers | spins:
        gdb.Breakpoint("*0x%x" % site, internal=True)

    end = {"reason": "stop limit"}
    for _ in range(MAX_STOPS):
        gdb.execute("continue")
        eip = reg("eip")
        if eip in markers:
            op = (reg("ebx") - MARKER_BASE) & 0xFFFFFFFF
            ecx = reg("ecx")
            result["sim_ops"].append({"op": op, "ecx": ecx, "edx": reg("edx"), "eip": eip})
            if op == 2:
                text = read_text(ecx)
                result["log"].append(text if text is not None else "(unreadable)")
            elif op == 8:
                result["kernel_name_reported"] = True
                result["kernel_name"] = read_text(ecx)
            gdb.execute("set $eip = 0x%x" % (eip + 2))
            continue
        if eip == action_at and action is not None:
            do_action(action)
            result["action_done"] = action
            action_bp.delete()
            action = None
            continue
        end = {"reason": "spin" if eip in spins else "unexpected stop"}
        break

    eip = reg("eip")
    end.update({"eip": eip, "where": elf.describe(eip)})
    result["end"] = end
    result["registers"] = {name: reg(name) for name in (
        "eax", "ebx", "ecx", "edx", "esp", "eip", "eflags", "cs", "ds", "es", "fs", "gs",
        "ss", "cr0")}
    gdb.execute("dump binary memory %s 0x%x 0x%x" % (
        os.path.join(out_dir, "screen.bin"), VGA, VGA + VGA_BYTES))
    with open(os.path.join(out_dir, "result.json"), "w") as f:
        json.dump(result, f, indent=1)
    with open(os.path.join(out_dir, "summary.txt"), "w") as f:
        for line in result["log"]:
            f.write(line + "\n")
        name = result["kernel_name"]
        f.write("end: %s at %s, kernel name %s\n" % (
            end["reason"], end["where"],
            repr(name) if result["kernel_name_reported"] else "not reported"))
    # The results are written: QEMU may already be going away (its stub then drops the
    # connection while answering), which must not turn a finished run into a failure.
    try:
        gdb.execute("kill")
    except Exception:  # noqa: BLE001 - a dropped connection at the very end is harmless
        pass


try:
    main()
except Exception as error:  # noqa: BLE001 - any failure must reach the caller as a status
    print("qemu-log: " + str(error))
    try:
        gdb.execute("kill")
    finally:
        gdb.execute("quit 1")
