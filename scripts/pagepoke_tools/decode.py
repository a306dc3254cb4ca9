"""objdump's reading of a file's instructions: where the marker and spin instructions
start (the sites), and every instruction (the Bochs road's OUT sites)."""

import re
import subprocess

from .errors import InputError

MARKER = b"\x87\xdb"  # XCHG EBX, EBX
SPINS = (b"\xeb\xfe", b"\xe9\xfb\xff\xff\xff")  # a jump to itself, short and near

# An instruction objdump decodes whose bytes are the marker or a spin, alone on its line:
# only those lines matter, so one scan of the whole text finds them (a Python loop over every
# line costs more than objdump itself).
CANDIDATE = re.compile(r"^ *([0-9a-f]+):\t(87 db|eb fe|e9 fb ff ff ff) *(?:\t|$)", re.M)


OBJDUMP = ["objdump", "-d", "-w", "--insn-width=16"]
MOST_RANGES = 16  # more functions to decode than this: one run over the whole file


class Decoder:
    """objdump over several files at once, each range in its own process, so that the
    runner waits for the slowest, not for their sum; started where it is made, read by
    result(). A range is a function, decoded from its own start: the sites need only the
    instruction starts of the functions that hold a marker's or a spin's bytes, a few in a
    kernel, and objdump takes far longer over a whole kernel than over those."""

    def __init__(self, requests):
        """requests: (path, ranges) pairs, ranges a list of (start, end) or None for the
        whole file."""
        self.running = {}
        for (path, ranges) in requests:
            if path in self.running:
                continue
            if ranges is not None and len(ranges) > MOST_RANGES:
                ranges = None
            commands = [OBJDUMP + [path]] if ranges is None else [
                OBJDUMP + ["--start-address=0x%x" % lo, "--stop-address=0x%x" % hi, path]
                for (lo, hi) in ranges]
            self.running[path] = []
            for command in commands:
                try:
                    self.running[path].append(subprocess.Popen(
                        command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE))
                except FileNotFoundError:
                    self.close()
                    raise InputError("objdump is needed to find the marker sites (binutils)") \
                        from None

    def result(self, path):
        """(address, bytes) of each marker or spin instruction objdump decodes in the
        file's ranges."""
        found = []
        for p in self.running.get(path, []):
            (out, err) = p.communicate()
            if p.returncode != 0:
                raise InputError("%s: objdump cannot decode it: %s" % (
                    path, err.decode("latin-1").strip().splitlines()[-1:] or ""))
            found += [(int(m.group(1), 16), bytes.fromhex(m.group(2).replace(" ", "")))
                      for m in CANDIDATE.finditer(out.decode("latin-1"))]
        return found

    def close(self):
        for runs in self.running.values():
            for p in runs:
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
