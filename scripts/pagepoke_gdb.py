# What the gdb collector of the image on QEMU's own loader (scripts/qemu-log.py) uses:
# reading the ELF files, finding their marker and spin sites, reading registers and texts
# through the machine's current translation, and taking one simulator call at a marker.
#
# QEMU answers no simulator calls, so the collectors play the simulator's part: they stop
# the machine at every marker instruction (XCHG EBX,EBX, bytes 87 DB), read the operation
# from EBX and the text from ECX, move EIP past the marker by hand and let the machine go
# on. Under TCG a step over a breakpoint is sometimes reported without the instruction
# having run, which would log a line twice; moving EIP never does.

import struct

import gdb

MARKER = b"\x87\xdb"
MARKER_BASE = 0x0B2F0000
MARKER_OPS = 0x10000  # EBX - MARKER_BASE below this is a simulator call
TEXT_LIMIT = 4096  # the longest text read, terminator included
SPINS = (b"\xeb\xfe", b"\xe9\xfb\xff\xff\xff")

PT_LOAD = 1
PF_X = 1
SHT_SYMTAB = 2
STT_OBJECT = 1
STT_FUNC = 2


class Elf:
    """The parts of a 32-bit ELF file the collectors need: executable segments and symbols."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if len(d) < 52 or d[:4] != b"\x7fELF" or d[4] != 1:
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

    def symbol_at(self, address):
        """'name+0xoff' of the function or untyped label at or below address, or None."""
        best = None
        for (value, _size, stype, name) in self.symbols:
            if value <= address and stype in (0, STT_FUNC):
                best = (value, name)
        if best is None:
            return None
        off = address - best[0]
        return best[1] + ("+0x%x" % off if off else "")

    def describe(self, address):
        name = self.symbol_at(address)
        return "0x%08x" % address + (" (%s)" % name if name else "")

    def symbol(self, name):
        """(address, size) of a symbol."""
        for (value, size, _stype, sym) in self.symbols:
            if sym == name:
                return (value, size)
        raise gdb.GdbError("no symbol " + name)

    def has(self, name):
        return any(sym == name for (_v, _s, _t, sym) in self.symbols)

    def address_of(self, name):
        return self.symbol(name)[0]

    def sites(self):
        """Marker sites and spin sites at instruction starts of every sized function, decoded
        from the file's bytes; markers and spins outside any function or data object
        (assembly without .type) are taken as they are. gdb decodes the instructions from
        the file itself, so this runs before a target is attached."""
        gdb.execute("file " + self.path, to_string=True)
        arch = gdb.selected_inferior().architecture()
        markers = set()
        spins = set()
        covered = []
        for (value, size, stype, _name) in self.symbols:
            if size == 0 or stype not in (STT_FUNC, STT_OBJECT):
                continue
            covered.append((value, value + size))
            if stype != STT_FUNC or self.bytes_at(value, size) is None:
                continue
            for insn in arch.disassemble(value, value + size - 1):
                raw = self.bytes_at(insn["addr"], insn["length"])
                if raw == MARKER:
                    markers.add(insn["addr"])
                elif raw in SPINS:
                    spins.add(insn["addr"])
        for (vaddr, blob) in self.exec_segments:
            for (pattern, found) in ((MARKER, markers), (SPINS[0], spins)):
                i = blob.find(pattern)
                while i >= 0:
                    addr = vaddr + i
                    if not any(lo <= addr < hi for (lo, hi) in covered):
                        found.add(addr)
                    i = blob.find(pattern, i + 1)
        return markers, spins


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
