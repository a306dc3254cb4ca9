"""The parts of a 32-bit ELF file the runner needs: executable segments, symbols, and the
marker and spin sites at instruction starts."""

import re
import struct
import subprocess

from errors import InputError

MARKER = b"\x87\xdb"  # XCHG EBX, EBX
SPINS = (b"\xeb\xfe", b"\xe9\xfb\xff\xff\xff")  # a jump to itself, short and near

EM_386 = 3
PT_LOAD = 1
PF_X = 1
SHT_SYMTAB = 2
STT_OBJECT = 1
STT_FUNC = 2


class Elf:
    def __init__(self, path):
        self.path = path
        try:
            with open(path, "rb") as f:
                self.data = f.read()
        except FileNotFoundError:
            raise InputError("%s: No such file" % path) from None
        except IsADirectoryError:
            raise InputError("%s: is a folder, not a file" % path) from None
        except OSError as error:
            raise InputError("%s: %s" % (path, error.strerror)) from None
        d = self.data
        if len(d) < 52 or d[:4] != b"\x7fELF" or d[4] != 1:
            raise InputError("%s: not a 32-bit ELF file" % path)
        machine = struct.unpack_from("<H", d, 18)[0]
        if machine != EM_386:
            raise InputError("%s: not an i386 program (machine %d)" % (path, machine))
        try:
            self._parse()
        except (struct.error, IndexError, ValueError):
            raise InputError("%s: a truncated or malformed ELF file (its headers point past "
                             "its %d bytes)" % (path, len(d))) from None

    def _parse(self):
        d = self.data
        (self.entry, phoff, shoff) = struct.unpack_from("<III", d, 24)
        (phentsize, phnum, shentsize, shnum) = struct.unpack_from("<HHHH", d, 42)
        self.exec_segments = []  # (vaddr, file bytes)
        for i in range(phnum):
            (ptype, off, vaddr, _paddr, filesz, _memsz, flags, _align) = struct.unpack_from(
                "<IIIIIIII", d, phoff + i * phentsize)
            if ptype == PT_LOAD and flags & PF_X:
                if off + filesz > len(d):
                    raise ValueError("segment past the end")
                self.exec_segments.append((vaddr, d[off:off + filesz]))
        self.symbols = []  # (address, size, type, name)
        sections = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize)
                    for i in range(shnum)] if shoff else []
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
        """(address, size) of a symbol, or None."""
        for (value, size, _stype, sym) in self.symbols:
            if sym == name:
                return (value, size)
        return None

    def sized_functions(self):
        """(start, end) of every sized function, and of every sized function or object."""
        functions, covered = [], []
        for (value, size, stype, _name) in self.symbols:
            if size and stype in (STT_FUNC, STT_OBJECT):
                covered.append((value, value + size))
                if stype == STT_FUNC:
                    functions.append((value, value + size))
        return functions, covered

    def sites(self, decoded=None):
        """Marker sites and spin sites: at instruction starts inside every sized function
        (decoded by objdump), and wherever the bytes are outside any function or data
        object (assembly without .type). decoded: the candidates objdump found, when a
        Decoder already ran it."""
        markers, spins = set(), set()
        (functions, covered) = self.sized_functions()
        if functions:
            for (addr, raw) in decoded if decoded is not None else Decoder([self]).result(self):
                if any(lo <= addr < hi for (lo, hi) in functions):
                    (markers if raw == MARKER else spins).add(addr)
        for (vaddr, blob) in self.exec_segments:
            for (pattern, found) in ((MARKER, markers), (SPINS[0], spins)):
                i = blob.find(pattern)
                while i >= 0:
                    addr = vaddr + i
                    if not any(lo <= addr < hi for (lo, hi) in covered):
                        found.add(addr)
                    i = blob.find(pattern, i + 1)
        return markers, spins


# An instruction objdump decodes whose bytes are the marker or a spin, alone on its line:
# only those lines matter, so one scan of the whole text finds them (a Python loop over every
# line costs more than objdump itself).
CANDIDATE = re.compile(r"^ *([0-9a-f]+):\t(87 db|eb fe|e9 fb ff ff ff) *(?:\t|$)", re.M)


class Decoder:
    """objdump over several files at once, each in its own process, so that the runner waits
    for the slowest, not for their sum; started where it is made, read by result()."""

    def __init__(self, elves):
        self.running = {}
        for elf in elves:
            if elf.path in self.running or not elf.sized_functions()[0]:
                continue  # no sized function: the byte scan alone finds its sites
            try:
                self.running[elf.path] = subprocess.Popen(
                    ["objdump", "-d", "-w", "--insn-width=16", elf.path],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            except FileNotFoundError:
                self.close()
                raise InputError("objdump is needed to find the marker sites (binutils)") \
                    from None

    def result(self, elf):
        """(address, bytes) of each marker or spin instruction objdump decodes in elf's
        executable sections."""
        p = self.running.get(elf.path)
        if p is None:
            return []
        (out, err) = p.communicate()
        if p.returncode != 0:
            raise InputError("%s: objdump cannot decode it: %s" % (
                elf.path, err.decode("latin-1").strip().splitlines()[-1:] or ""))
        return [(int(m.group(1), 16), bytes.fromhex(m.group(2).replace(" ", "")))
                for m in CANDIDATE.finditer(out.decode("latin-1"))]

    def close(self):
        for p in self.running.values():
            if p.poll() is None:
                p.kill()
            p.wait()


INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*(?:\t|$)")


def instructions(path):
    """(address, bytes) of every instruction objdump decodes in the executable sections."""
    try:
        out = subprocess.run(["objdump", "-d", "-w", "--insn-width=16", path],
                             capture_output=True, text=True, check=True).stdout
    except FileNotFoundError:
        raise InputError("objdump is needed to find the marker sites (binutils)") from None
    except subprocess.CalledProcessError as error:
        raise InputError("%s: objdump cannot decode it: %s" % (
            path, error.stderr.strip().splitlines()[-1:] or "")) from None
    for line in out.splitlines():
        m = INSTRUCTION.match(line)
        if m:
            yield int(m.group(1), 16), bytes.fromhex(m.group(2).replace(" ", ""))
