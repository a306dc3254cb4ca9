#!/usr/bin/python3 -S
"""What the tools keep of a file they read (scripts/pagepoke_tools/cache.py) is what a fresh
reading gives, and only for the same bytes: cache_test.py IMAGE reads a copy of the image
afresh and again from its record, changes one byte of a symbol's name and reads it again,
spoils a record and cuts the file short."""

import os
import shutil
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "scripts"))

from pagepoke_tools import cache  # noqa: E402
from pagepoke_tools.elf import Elf  # noqa: E402
from pagepoke_tools.errors import InputError  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def reading(elf):
    return (elf.entry, elf.exec_segments, elf.load_segments, elf.symbols, elf.sites())


def record_path(path):
    with open(path, "rb") as f:
        return os.path.join(cache.FOLDER, cache.key(f.read()) + ".json")


def main(image):
    work = tempfile.mkdtemp(prefix="cache-test.")
    try:
        copy = os.path.join(work, "image")
        shutil.copyfile(image, copy)
        if os.path.exists(record_path(copy)):
            os.remove(record_path(copy))
        fresh = Elf(copy)
        check(fresh.known_sites is None, "a file without a record is read afresh")
        first = reading(fresh)
        check(os.path.exists(record_path(copy)), "the reading is kept")
        kept = Elf(copy)
        check(kept.known_sites is not None, "the second reading comes from the record")
        check(reading(kept) == first, "the record gives what the fresh reading gave")

        # One byte of a symbol's name changed (wherever the name stands): other bytes, another
        # reading.
        with open(copy, "rb") as f:
            data = bytearray(f.read())
        check(b"\0payload_main\0" in data, "the image names payload_main")
        data = bytearray(data.replace(b"\0payload_main\0", b"\0qayload_main\0"))
        with open(copy, "wb") as f:
            f.write(data)
        changed = Elf(copy)
        names = [name for (_, _, _, name) in changed.symbols]
        check("qayload_main" in names and "payload_main" not in names,
              "a changed file is read afresh: %r" % [n for n in names if "ayload_main" in n])

        # A spoilt record is as if there were none.
        with open(record_path(copy), "w") as f:
            f.write("{not json")
        spoilt = Elf(copy)
        check(spoilt.known_sites is None and spoilt.symbols == changed.symbols,
              "a spoilt record is read afresh")

        # A file the reader refuses leaves no record.
        with open(copy, "wb") as f:
            f.write(bytes(data[:len(data) - 600]))
        try:
            Elf(copy)
            failures.append("a cut file is refused")
        except InputError:
            pass
        check(not os.path.exists(record_path(copy)), "a refused file leaves no record")
    finally:
        shutil.rmtree(work)
    for f in failures:
        print("FAIL: " + f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


sys.exit(main(sys.argv[1]))
