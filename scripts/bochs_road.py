#!/usr/bin/env python3
# The Bochs road of scripts/pagepoke-under (--pc bochs): the image as module 0 of someone
# else's hypervisor kernel on Bochs, a second PC model beside QEMU, with the same log,
# verdict line, JSON and exit status as the QEMU road (scripts/under.py). Its parts are in
# scripts/bochs/: the debugger, the machine (ISO and bochsrc), the road, the sites.
#
#   python3 scripts/bochs_road.py --hv KERNEL --image IMAGE --hvsim HVSIM
#       [--json OUT] [--timeout SECS] [--max-stops N] [--mem MIB] [--serial FILE]
#       [-- WORD...]
#
# Bochs has no Multiboot loader: the kernel boots from a GRUB ISO made for the run (menu
# timeout 0). Debian's Bochs has its internal debugger and no gdb stub, so this drives the
# debugger on a pseudo-terminal (the term display needs one): linear breakpoints at the
# marker sites of both ELF files, at the image's hv_exit, at the spin sites and at the
# hypervisor's OUT instructions; at each stop it reads registers and memory through the
# current translation, with the QEMU road's rules: a marker counts only where the bytes at
# EIP are 87 DB and EBX names a simulator operation (then EIP moves past it), the exit only
# where the bytes at EIP are the image's own hv_exit (status at ESP+4). A dead machine ends
# at once: a jump to itself, HLT with interrupts off (Bochs logs it and runs on), a triple
# fault (Bochs resets), a write to QEMU's debug-exit port 0xF4 (Bochs has no such device).
# Exit status: 0 pass, 1 any other end, 2 usage or input error (one line on stderr).

import argparse
import os
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "bochs"))
from errors import InputError, RoadError  # noqa: E402
from road import Road  # noqa: E402


def is_elf32(path):
    try:
        with open(path, "rb") as f:
            return f.read(5) == b"\x7fELF\x01"
    except OSError:
        return False


def parse(argv):
    parser = argparse.ArgumentParser(prog="bochs_road.py", add_help=True)
    parser.add_argument("--hv", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--hvsim", required=True)
    parser.add_argument("--json")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--max-stops", type=int, default=100000)
    parser.add_argument("--mem", type=int, default=128)
    parser.add_argument("--serial")
    parser.add_argument("words", nargs="*")

    def refuse(message):
        raise InputError(message)
    parser.error = refuse
    args = parser.parse_args(argv)
    for path in (args.hv, args.image):
        if not is_elf32(path):
            raise InputError("%s: not a 32-bit ELF file" % path)
    if not shutil.which("bochs"):
        raise InputError("bochs is not installed (scripts/install-deps.sh)")
    if args.timeout <= 0 or args.max_stops < 1 or args.mem < 1:
        raise InputError("--timeout, --max-stops and --mem need positive values")
    return args


def main(argv):
    # A signal ends the run like any other failure: Bochs (in a session of its own) goes
    # with the work folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return Road(parse(argv)).run()
    except InputError as error:
        print("pagepoke-under: " + str(error), file=sys.stderr)
        return 2
    except (RoadError, OSError, subprocess.SubprocessError) as error:
        print("pagepoke-under: the Bochs road failed: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
