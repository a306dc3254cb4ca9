"""The parts of a 32-bit ELF file the tools need: executable segments, symbols, and the
marker and spin sites at instruction starts. The file is read with Debian's pyelftools;
what it cannot read, or what points past the file's end, is refused in one line. What a
file held is kept (cache.py), so that the same bytes are read once."""

import io
import struct

from . import cache
from . import paths  # noqa: F401 - puts Debian's pyelftools on the path
from .decode import MARKER, SPINS, Decoder
from .entry import loader_entry
from .errors import InputError

STT_NOTYPE, STT_OBJECT, STT_FUNC = 0, 1, 2
SYMBOL_TYPES = {"STT_NOTYPE": STT_NOTYPE, "STT_OBJECT": STT_OBJECT, "STT_FUNC": STT_FUNC}
# What a malformed file makes pyelftools (or the checks below) raise, besides its own
# ELFError and ConstructError.
MALFORMED = (struct.error, ValueError, IndexError, KeyError, TypeError, OverflowError,
             UnicodeDecodeError, AttributeError, RecursionError, MemoryError)


class Malformed(Exception):
    pass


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
        self.digest = cache.key(d)
        self.known_sites = None  # (markers, spins) of an earlier reading
        record = cache.load(self.digest)
        if record is not None:
            self._take(record)
            return
        from elftools.common.exceptions import ELFError
        from elftools.construct.core import ConstructError

        try:
            self._parse()
        except (Malformed, ELFError, ConstructError, *MALFORMED):
            raise InputError("%s: a truncated or malformed ELF file (its headers point past "
                             "its %d bytes)" % (path, len(d))) from None
        self._keep()

    def _keep(self):
        record = {"entry": self.entry, "exec": self._exec, "load": self._load,
                  "symbols": self.symbols}
        if self.known_sites is not None:
            record["sites"] = [sorted(found) for found in self.known_sites]
        cache.store(self.digest, record)

    def _take(self, record):
        self.entry = record["entry"]
        self._exec, self._load = record["exec"], record["load"]
        self.exec_segments = [(v, self.data[o:o + n]) for (v, o, n) in self._exec]
        self.load_segments = [(p, self.data[o:o + n]) for (p, o, n) in self._load]
        self.symbols = [tuple(s) for s in record["symbols"]]
        if "sites" in record:
            self.known_sites = tuple(set(found) for found in record["sites"])

    def _within(self, offset, size):
        if offset + size > len(self.data):
            raise Malformed

    def _parse(self):
        from elftools.elf.constants import P_FLAGS
        from elftools.elf.elffile import ELFFile

        elf = ELFFile(io.BytesIO(self.data))
        if elf["e_machine"] != "EM_386":
            raise InputError("%s: not an i386 program (machine %d)" % (
                self.path, struct.unpack_from("<H", self.data, 18)[0]))
        self.entry = elf["e_entry"]
        self.exec_segments = []  # (vaddr, file bytes)
        self.load_segments = []  # (paddr, file bytes): what a loader copies where
        self._exec, self._load = [], []  # the same as (address, file offset, size)
        self._within(elf["e_phoff"], elf["e_phnum"] * elf["e_phentsize"])
        for segment in elf.iter_segments():
            if segment["p_type"] != "PT_LOAD":
                continue
            self._within(segment["p_offset"], segment["p_filesz"])
            blob = self.data[segment["p_offset"]:segment["p_offset"] + segment["p_filesz"]]
            self.load_segments.append((segment["p_paddr"], blob))
            self._load.append((segment["p_paddr"], segment["p_offset"], len(blob)))
            if segment["p_flags"] & P_FLAGS.PF_X:
                self.exec_segments.append((segment["p_vaddr"], blob))
                self._exec.append((segment["p_vaddr"], segment["p_offset"], len(blob)))
        self.symbols = []  # (address, size, type, name)
        if elf["e_shoff"]:
            self._within(elf["e_shoff"], elf["e_shnum"] * elf["e_shentsize"])
        for section in elf.iter_sections() if elf["e_shoff"] else ():
            if section["sh_type"] != "SHT_SYMTAB":
                continue
            self._within(section["sh_offset"], section["sh_size"])
            strtab = elf.get_section(section["sh_link"])
            self._within(strtab["sh_offset"], strtab["sh_size"])
            for symbol in section.iter_symbols():
                if symbol["st_shndx"] == "SHN_UNDEF" or symbol["st_name"] == 0:
                    continue
                if symbol["st_name"] >= strtab["sh_size"]:
                    raise Malformed
                stype = symbol["st_info"]["type"]
                self.symbols.append((symbol["st_value"], symbol["st_size"],
                                     SYMBOL_TYPES.get(stype, -1) if isinstance(stype, str)
                                     else stype, symbol.name))
        self.symbols.sort()

    def multiboot_entry(self):
        """Where a Multiboot loader enters the kernel (entry.py)."""
        return loader_entry(self.data)

    def load_bytes(self, address, length):
        """The file's bytes a loader puts at a physical address (a segment's paddr), or
        None."""
        for (paddr, blob) in self.load_segments:
            if paddr <= address and address + length <= paddr + len(blob):
                return blob[address - paddr:address - paddr + length]
        return None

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
            if value <= address and stype in (STT_NOTYPE, STT_FUNC):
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

    def decode_request(self):
        """(path, ranges) for the Decoder: the sized functions that hold a marker's or a
        spin's bytes anywhere, the only ones whose instruction starts the sites need."""
        if self.known_sites is not None:
            return (self.path, [])  # nothing left to decode
        (functions, _) = self.sized_functions()
        ranges = set()
        for (vaddr, blob) in self.exec_segments:
            for pattern in (MARKER, *SPINS):
                i = blob.find(pattern)
                while i >= 0:
                    ranges.update((lo, hi) for (lo, hi) in functions if lo <= vaddr + i < hi)
                    i = blob.find(pattern, i + 1)
        return (self.path, sorted(ranges))

    def sites(self, decoded=None):
        """Marker sites and spin sites: at instruction starts inside every sized function
        (decoded by objdump), and wherever the bytes are outside any function or data
        object (assembly without .type). decoded: the candidates objdump found, when a
        Decoder already ran it."""
        if self.known_sites is not None:
            return tuple(set(found) for found in self.known_sites)
        markers, spins = set(), set()
        (functions, covered) = self.sized_functions()
        if functions:
            if decoded is None:
                decoded = Decoder([self.decode_request()]).result(self.path)
            for (addr, raw) in decoded:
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
        self.known_sites = (set(markers), set(spins))
        self._keep()
        return markers, spins
