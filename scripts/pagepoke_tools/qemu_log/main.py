"""qemu-log: boots the image on a real Multiboot loader under QEMU, headless, and collects
what a simulator would have seen: the log lines and the kernel name (through gdb at every
marker instruction), the screen and the final registers.

Usage: scripts/qemu-log [OPTION...] OUT_DIR

Options:
  --image FILE     the image with its symbols (default build/pagepoke)
  --iso FILE       boot this ISO (GRUB) instead of QEMU's own loader (-kernel)
  --append TEXT    QEMU's -append (only with QEMU's loader)
  --initrd TEXT    QEMU's -initrd: "file args,file2" (only with QEMU's loader)
  --mem MIB        guest memory (default 32)
  --cpu MODEL      QEMU's -cpu (default QEMU's own, qemu32)
  --smp N          QEMU's -smp (default 1)
  --com1           a COM1 UART on the machine, its output dropped (default none)
  --timeout SECS   wall-time bound of the whole run (default 60)
  --at SYM:ACTION  once SYM is reached: "ud2" (raise an exception there) or "return" (make
                   the routine return at once)
  --live           print each log line as the image writes it
  --display NAME   QEMU's screen: none (default), gtk (a window) or curses (this
                   terminal); with --live the run then lasts until QEMU is closed, within
                   the timeout
  -h, --help       this text

Writes OUT_DIR/result.json, OUT_DIR/summary.txt (what is printed), OUT_DIR/screen.bin (the
4000 bytes at 0xB8000 at the end; screen-entry.bin at the entry), OUT_DIR/qemu.log (QEMU's
exception and reset trace), OUT_DIR/qemu.stderr and OUT_DIR/gdb.log. Prints the log lines,
one per line, then how the run ended; exits 0 once the machine reached a spin, 1 when the
run failed or timed out, 2 for a usage or input error (one line)."""

import os
import signal
import subprocess
import sys

from ..elf import Elf
from ..errors import InputError, RunnerError
from ..halted import DISPLAYS, HaltedQemu
from ..paths import BUILD, SCRIPTS

RESULTS = ("result.json", "summary.txt", "screen.bin", "screen-entry.bin")
GDB_GRACE_SECONDS = 5


class Options:
    def __init__(self):
        self.image = os.path.join(BUILD, "pagepoke")
        self.iso = None
        self.append = None
        self.initrd = None
        self.mem = "32"
        self.cpu = None
        self.smp = None
        self.com1 = False
        self.timeout = 60.0
        self.at = None
        self.live = False
        self.display = "none"
        self.out = None
        self.help = False


VALUED = {"--image": "image", "--iso": "iso", "--append": "append", "--initrd": "initrd",
          "--mem": "mem", "--cpu": "cpu", "--smp": "smp", "--timeout": "timeout", "--at": "at",
          "--display": "display"}
FLAGS = {"--com1": "com1", "--live": "live", "--help": "help", "-h": "help"}


def parse(args):
    o = Options()
    i = 0
    while i < len(args):
        word = args[i]
        i += 1
        if word in VALUED:
            if i >= len(args):
                raise InputError("%s needs a value" % word)
            setattr(o, VALUED[word], args[i])
            i += 1
        elif word in FLAGS:
            setattr(o, FLAGS[word], True)
        elif word.startswith("-"):
            raise InputError("unknown option %s" % word)
        else:
            o.out = word
    if o.help:
        return o
    if o.out is None:
        raise InputError("no output directory")
    Elf(o.image)  # a file that is no image is refused here, before QEMU reads it
    if o.display not in DISPLAYS:
        raise InputError("--display is none, gtk or curses, not '%s'" % o.display)
    try:
        o.timeout = float(o.timeout)
    except ValueError:
        raise InputError("--timeout needs seconds, not '%s'" % o.timeout) from None
    return o


def gdb_word(text):
    """One word of a gdb command line, as gdb's argument splitter reads it back."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def machine_args(o):
    boot = ["-kernel", o.image]
    if o.iso:
        boot = ["-cdrom", o.iso, "-boot", "d"]
    else:
        if o.append is not None:
            boot += ["-append", o.append]
        if o.initrd:
            boot += ["-initrd", o.initrd]
    if o.cpu:
        boot += ["-cpu", o.cpu]
    if o.smp:
        boot += ["-smp", o.smp]
    if o.com1:
        boot += ["-chardev", "null,id=com1", "-device",
                 "isa-serial,chardev=com1,iobase=0x3f8,irq=4"]
    return ["-m", o.mem, "-d", "int,cpu_reset", "-D", os.path.join(o.out, "qemu.log")] + boot


def run(o):
    os.makedirs(o.out, exist_ok=True)
    o.out = os.path.abspath(o.out)
    for name in RESULTS:
        try:
            os.remove(os.path.join(o.out, name))
        except FileNotFoundError:
            pass
    # A watched display stays until its window is closed or the time is up.
    keep = o.live and o.display != "none"
    with open(os.path.join(o.out, "qemu.stderr"), "w") as qemu_errors:
        try:
            qemu = HaltedQemu(o.timeout, machine_args(o), o.display, stderr=qemu_errors)
        except RunnerError as error:
            qemu_errors.flush()
            with open(qemu_errors.name) as f:
                sys.stderr.write("qemu-log: cannot start QEMU: %s\n%s" % (error, f.read()))
            return 1
        with qemu:
            command = ["--image", os.path.realpath(o.image), "--socket", qemu.socket,
                       "--out", o.out]
            command += ["--at", o.at] if o.at else []
            command += ["--keep"] if keep else []
            live_fds = ()
            if o.live:
                sys.stdout.flush()
                live_fds = (os.dup(sys.stdout.fileno()),)
                command += ["--live-fd", str(live_fds[0])]
            gdb = ["gdb", "-nx", "-batch",
                   "-ex", "python import sys; sys.pycache_prefix = %r; "
                          "sys.dont_write_bytecode = False; sys.path.insert(0, %r)" % (
                              os.path.join(BUILD, "pycache"), SCRIPTS),
                   "-ex", "python import pagepoke_tools.qemu_log.collector",
                   "-ex", "pagepoke-collect " + " ".join(gdb_word(w) for w in command)]
            status = 0
            with open(os.path.join(o.out, "gdb.log"), "w") as gdb_log:
                p = subprocess.Popen(gdb, stdin=subprocess.DEVNULL, stdout=gdb_log,
                                     stderr=subprocess.STDOUT, pass_fds=live_fds)
                for fd in live_fds:
                    os.close(fd)
                try:
                    status = p.wait(max(0.0, qemu.left()))
                except subprocess.TimeoutExpired:
                    p.terminate()
                    try:
                        p.wait(GDB_GRACE_SECONDS)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
                    status = 124  # as timeout(1) reports a run it ended
            result = os.path.join(o.out, "result.json")
            if status != 0 or not os.path.exists(result):
                with open(os.path.join(o.out, "gdb.log"), errors="replace") as f:
                    tail = f.read().splitlines()[-5:]
                sys.stderr.write("qemu-log: the run failed (status %d); see %s/gdb.log:\n%s" % (
                    status, o.out, "".join(line + "\n" for line in tail)))
                return 1
            with open(os.path.join(o.out, "summary.txt")) as f:
                summary = f.read().splitlines()
            for line in summary[-1:] if o.live else summary:
                print(line)
            sys.stdout.flush()
            if keep:
                print("qemu-log: close QEMU's window (or quit it) to end", flush=True)
                qemu.wait()
            return 0 if summary and summary[-1].startswith("end: spin ") else 1


def main(args, usage=__doc__):
    try:
        o = parse(args)
    except InputError as error:
        print("qemu-log: %s" % error, file=sys.stderr)
        return 2
    if o.help:
        print(usage.strip())
        return 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return run(o)
