"""pagepoke-debug: the image on QEMU halted at the first instruction, with gdb attached
through QEMU's gdb stub and the symbols loaded; quitting gdb ends QEMU.

Usage: scripts/pagepoke-debug [OPTION...] [KERNEL [WORD...]] [-- GDB_ARG...]

Without KERNEL the image boots on QEMU's own Multiboot loader (32 MiB) and gdb has a
breakpoint at boot_entry; `continue` runs to it. With KERNEL, your Multiboot hypervisor
kernel boots with the image as its first module and WORDs as its command line, on the
runner's machine (TCG, 128 MiB, QEMU's isa-debug-exit device); gdb has both files'
symbols and breakpoints at the image's entry and at its hv_exit. Nobody answers the
simulation log there: a marker is a plain XCHG EBX, EBX, and QEMU prints nothing.
Breakpoints are virtual addresses, checked in every address space: the one at the image's
entry also stops where your kernel runs code of its own at that address.

Options:
  --image FILE     the image (default build/pagepoke)
  --append TEXT    the image's command line on QEMU's loader (without KERNEL)
  --display NAME   QEMU's screen: none (default), gtk (a window) or curses (this terminal)
  -h, --help       this text
Every word after "--" goes to gdb.
Exit status: gdb's; 2 a usage or input error (one line)."""

import os
import signal
import subprocess
import sys

from .elf import Elf
from .errors import InputError, RunnerError
from .halted import DISPLAYS, HaltedQemu
from .paths import BUILD

DEBUG_EXIT = "isa-debug-exit,iobase=0xf4,iosize=0x04"  # the runner's machine has it too
A_DAY = 86400


class Options:
    def __init__(self):
        self.image = os.path.join(BUILD, "pagepoke")
        self.append = ""
        self.display = "none"
        self.kernel = None
        self.words = []
        self.gdb_args = []
        self.help = False


def parse(args):
    o = Options()
    i = 0
    while i < len(args):
        word = args[i]
        i += 1
        if word == "--":
            o.gdb_args = args[i:]
            break
        if o.kernel is None and word in ("--image", "--append", "--display"):
            if i >= len(args):
                raise InputError("%s needs a value" % word)
            setattr(o, word[2:], args[i])
            i += 1
        elif o.kernel is None and word in ("-h", "--help"):
            o.help = True
        elif o.kernel is None and word.startswith("-"):
            raise InputError("unknown option %s" % word)
        elif o.kernel is None:
            o.kernel = word
        else:
            o.words.append(word)
    if o.display not in DISPLAYS:
        raise InputError("--display is none, gtk or curses, not '%s'" % o.display)
    return o


def commands(o, image, socket):
    """QEMU's machine arguments and gdb's command line."""
    gdb = ["gdb", "-nx", "-q", "-ex", "set architecture i386", "-ex", "target remote " + socket]
    if o.kernel is None:
        machine = ["-m", "32", "-kernel", o.image, "-append", o.append]
        return machine, gdb + ["-ex", "break boot_entry"] + o.gdb_args + [o.image]
    # -initrd takes "file args,file2": a comma in the path is written twice.
    machine = ["-m", "128", "-device", DEBUG_EXIT, "-kernel", o.kernel,
               "-initrd", o.image.replace(",", ",,"), "-append", " ".join(o.words)]
    return machine, gdb + ["-ex", "add-symbol-file " + o.image,
                           "-ex", "break *0x%x" % image.entry,
                           "-ex", "break hv_exit"] + o.gdb_args + [o.kernel]


def main(args, usage=__doc__):
    try:
        o = parse(args)
        if o.help:
            print(usage.strip())
            return 0
        image = Elf(o.image)
        if o.kernel is not None:
            Elf(o.kernel)
    except InputError as error:
        print("pagepoke-debug: %s" % error, file=sys.stderr)
        return 2
    machine, gdb = commands(o, image, "SOCKET")
    try:
        qemu = HaltedQemu(A_DAY, machine, o.display)
    except RunnerError as error:
        print("pagepoke-debug: %s" % error, file=sys.stderr)
        return 1
    with qemu:
        gdb[gdb.index("target remote SOCKET")] = "target remote " + qemu.socket
        # Ctrl-C belongs to gdb (it stops the machine), not to this program.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        return subprocess.call(gdb, preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                                       signal.SIG_DFL))
