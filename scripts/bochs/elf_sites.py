# The marker, spin and port-output sites of ELF files as JSON, for the Bochs road
# (scripts/bochs_road.py), which runs outside gdb: gdb decodes the instructions here, with
# the same rules as the QEMU collectors (pagepoke_gdb.Elf.sites).
#
#   gdb -nx -batch -x scripts/bochs/elf_sites.py   with PAGEPOKE_SCRIPTS (scripts/),
#   PAGEPOKE_SITES_FILES (paths, one per line) and PAGEPOKE_SITES_OUT (the JSON file)
#
# The JSON maps each path to {"markers": [...], "spins": [...], "outs": [...]}; outs are the
# OUT instructions of the files' functions (QEMU's debug-exit device is a port).

import json
import os
import sys

import gdb

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.environ["PAGEPOKE_SCRIPTS"])
from pagepoke_gdb import STT_FUNC, Elf  # noqa: E402

OUT_OPCODES = (0xE6, 0xE7, 0xEE, 0xEF)


def out_sites(elf):
    """OUT instructions of every function; an assembly function without a size reaches to
    the next symbol (port helpers are often written so)."""
    arch = gdb.selected_inferior().architecture()
    starts = sorted({value for (value, _size, _stype, _name) in elf.symbols})
    found = set()
    for (value, size, stype, _name) in elf.symbols:
        if stype not in (0, STT_FUNC):
            continue
        if size == 0:
            later = [s for s in starts if s > value]
            size = min(later[0] - value if later else 64, 64)
        if elf.bytes_at(value, size) is None:
            continue
        try:
            insns = arch.disassemble(value, value + size - 1)
        except gdb.MemoryError:  # a label inside data gdb does not load from the file
            continue
        for insn in insns:
            raw = elf.bytes_at(insn["addr"], insn["length"])
            body = raw[1:] if raw[:1] == b"\x66" else raw
            if body[:1] and body[0] in OUT_OPCODES:
                found.add(insn["addr"])
    return sorted(found)


def main():
    gdb.execute("set architecture i386", to_string=True)
    result = {}
    for path in os.environ["PAGEPOKE_SITES_FILES"].splitlines():
        elf = Elf(path)
        (markers, spins) = elf.sites()
        result[path] = {"markers": sorted(markers), "spins": sorted(spins),
                        "outs": out_sites(elf)}
    with open(os.environ["PAGEPOKE_SITES_OUT"], "w") as f:
        json.dump(result, f)


try:
    main()
except Exception as error:  # noqa: BLE001 - any failure must reach the caller as a status
    print("elf_sites: " + str(error))
    gdb.execute("quit 3")
