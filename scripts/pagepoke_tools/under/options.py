"""The runner's command line: its own options anywhere before "--", the kernel path, and
the kernel's words (every other word, and all after "--")."""

import os
import re

from ..errors import InputError

HELP_HINT = " (--help for usage)"
PCS = ("qemu", "bochs")


def size_bytes(option, text):
    """'128M', '65536K', '1G', '128' (MiB, as QEMU's -m reads a bare number)."""
    m = re.fullmatch(r"([0-9]+)([KkMmGg](?:i?[Bb])?)?", text)
    if not m:
        raise InputError("%s needs a size: MiB, or with a K, M or G suffix, not '%s'" % (
            option, text))
    shift = {"k": 10, "m": 20, "g": 30}[(m.group(2) or "m")[0].lower()]
    return int(m.group(1)) << shift


def duration_seconds(option, text):
    """'10', '2.5s', '500ms', '2min'."""
    m = re.fullmatch(r"([0-9]+(?:\.[0-9]+)?)(ms|s|min)?", text)
    if not m:
        raise InputError("%s needs a duration: seconds, or with a unit ms, s or min, not "
                         "'%s'" % (option, text))
    seconds = float(m.group(1)) * {"ms": 0.001, "s": 1, "min": 60}[m.group(2) or "s"]
    if seconds <= 0:
        raise InputError("%s needs a duration above zero, not '%s'" % (option, text))
    return seconds


def pc_name(option, text):
    if text not in PCS:
        raise InputError("%s is qemu or bochs, not '%s'" % (option, text))
    return text


def count(option, text):
    if not re.fullmatch(r"[1-9][0-9]*", text):
        raise InputError("%s needs a count of 1 or more, not '%s'" % (option, text))
    return int(text)


class Options:
    def __init__(self, root):
        self.image = os.path.join(root, "build", "pagepoke")
        self.hvsim = os.path.join(root, "build", "hvsim")
        self.iso = False
        self.json = None
        self.tap = False
        self.junit = None
        self.seconds = 60.0
        self.stops = 100000
        self.mem_bytes = 128 << 20
        self.max_memory = 1 << 30
        self.kernel = None
        self.words = []
        self.help = False
        self.pc = "qemu"
        self.serial = None


VALUED = {
    "--image": lambda o, n, v: setattr(o, "image", v),
    "--json": lambda o, n, v: setattr(o, "json", v),
    "--junit": lambda o, n, v: setattr(o, "junit", v),
    "--timeout": lambda o, n, v: setattr(o, "seconds", duration_seconds(n, v)),
    "--max-stops": lambda o, n, v: setattr(o, "stops", count(n, v)),
    "--mem": lambda o, n, v: setattr(o, "mem_bytes", size_bytes(n, v)),
    "--max-memory": lambda o, n, v: setattr(o, "max_memory", size_bytes(n, v)),
    "--pc": lambda o, n, v: setattr(o, "pc", pc_name(n, v)),
    "--serial": lambda o, n, v: setattr(o, "serial", v),
    "--hvsim": lambda o, n, v: setattr(o, "hvsim", v),
}
FLAGS = {
    "--iso": lambda o: setattr(o, "iso", True),
    "--tap": lambda o: setattr(o, "tap", True),
    "--help": lambda o: setattr(o, "help", True),
    "-h": lambda o: setattr(o, "help", True),
}


def parse(args, root):
    o = Options(root)
    i = 0
    while i < len(args):
        word = args[i]
        i += 1
        if word == "--":
            if o.kernel is None and i < len(args):
                o.kernel = args[i]
                i += 1
            o.words += args[i:]
            break
        name, has_value, value = word.partition("=") if word.startswith("--") else (
            word, False, None)
        if name in VALUED:
            if not has_value:
                if i >= len(args):
                    raise InputError("%s needs a value" % name + HELP_HINT)
                value = args[i]
                i += 1
            VALUED[name](o, name, value)
        elif name in FLAGS and not has_value:
            FLAGS[name](o)
        elif word.startswith("-") and word != "-":
            if o.kernel is None:
                raise InputError("unknown option %s" % word + HELP_HINT)
            raise InputError("unknown option %s after the kernel path; to pass it to the "
                             "kernel, put the kernel's words after --: pagepoke-under "
                             "[OPTION...] KERNEL -- %s" % (word, word))
        elif o.kernel is None:
            o.kernel = word
        else:
            o.words.append(word)
    if o.help:
        return o
    if o.kernel is None:
        raise InputError("no hypervisor kernel" + HELP_HINT)
    if o.mem_bytes % (1 << 20) or not (2 << 20) <= o.mem_bytes <= (3 << 30):
        raise InputError("--mem needs whole MiB from 2M to 3G")
    if o.max_memory < (16 << 20):
        raise InputError("--max-memory needs 16M or more")
    return o
