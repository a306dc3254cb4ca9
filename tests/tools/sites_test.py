#!/usr/bin/python3 -S
"""The marker and spin sites found by decoding only the functions that hold a site's bytes
(each from its own start) are those that decoding each whole file finds: sites_test.py
BUILD compares both for every kernel, image and guest of the build."""

import glob
import os
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "scripts"))

from pagepoke_tools.decode import Decoder  # noqa: E402
from pagepoke_tools.elf import Elf  # noqa: E402
from pagepoke_tools.errors import InputError  # noqa: E402


def main(build):
    paths = [os.path.join(build, name) for name in (
        "pagepoke", "pagepoke-suite", "hvkernel", "examplehv", "under/trusting-hv")]
    paths += sorted(glob.glob(os.path.join(build, "under", "*-guest")))
    paths += sorted(glob.glob(os.path.join(build, "tests", "hvsim", "guests", "*")))
    paths += sorted(glob.glob(os.path.join(build, "tests", "hvkernel", "*guest*")))
    failures, compared, with_sites = [], 0, 0
    for path in paths:
        try:
            elf = Elf(path)
        except InputError:
            continue  # not an ELF file of ours (a folder, a map)
        elf.known_sites = None  # decode now, whatever was kept of the file
        (_, ranges) = elf.decode_request()
        ranged = Decoder([(path, ranges)]).result(path)
        whole = Decoder([(path, None)]).result(path)
        elf.known_sites = None
        by_ranges = elf.sites(ranged)
        elf.known_sites = None
        by_whole = elf.sites(whole)
        compared += 1
        with_sites += bool(by_whole[0] or by_whole[1])
        if by_ranges != by_whole:
            failures.append("%s: %r by function, %r by file" % (path, by_ranges, by_whole))
    if compared < 20 or with_sites < 10:
        failures.append("only %d files compared, %d with sites" % (compared, with_sites))
    for f in failures:
        print("FAIL: " + f)
    print("%d files compared, %d with sites, %d failures" % (compared, with_sites,
                                                               len(failures)))
    return 1 if failures else 0


sys.exit(main(sys.argv[1]))
