"""make-iso: a bootable GRUB 2 ISO (BIOS) that boots the image through the Multiboot
protocol.

Usage: scripts/make-iso IMAGE OUT.iso [GRUB_CFG [NAME=FILE...]]

GRUB_CFG defaults to scripts/grub.cfg. The ISO holds /boot/pagepoke (the image),
/boot/pagepoke.cfg (a copy of the menu, loaded as the module), /boot/grub/grub.cfg and
each further FILE as /boot/NAME. Only the GRUB modules the menu needs are installed, which
keeps the build to a fraction of a second.
Exit status: 0 built, 1 grub-mkrescue failed, 2 a usage or input error."""

import os
import shutil
import subprocess
import sys
import tempfile

from .errors import InputError, RunnerError
from .paths import SCRIPTS

GRUB_MODULES = "multiboot normal configfile iso9660 biosdisk"


def make_iso(image, iso, cfg=None, extras=()):
    """extras: (name, path) pairs put in /boot. Raises InputError for a missing input and
    RunnerError when grub-mkrescue fails (its messages in the error)."""
    cfg = cfg or os.path.join(SCRIPTS, "grub.cfg")
    for path in (image, cfg, *(p for (_, p) in extras)):
        if not os.path.isfile(path):
            raise InputError("%s: No such file" % path)
    with tempfile.TemporaryDirectory(prefix="pagepoke-iso.") as root:
        boot = os.path.join(root, "boot")
        os.makedirs(os.path.join(boot, "grub"))
        shutil.copyfile(image, os.path.join(boot, "pagepoke"))
        shutil.copyfile(cfg, os.path.join(boot, "grub", "grub.cfg"))
        shutil.copyfile(cfg, os.path.join(boot, "pagepoke.cfg"))
        for (name, path) in extras:
            shutil.copyfile(path, os.path.join(boot, name))
        os.makedirs(os.path.dirname(os.path.abspath(iso)), exist_ok=True)
        # grub-mkrescue's messages go to a pipe, not into the tree: xorriso packs the tree
        # while they are written, and a file that grows under it fails the build.
        try:
            p = subprocess.run(["grub-mkrescue", "-o", iso, "--locales=", "--fonts=",
                                "--themes=", "--install-modules=" + GRUB_MODULES, root],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
        except FileNotFoundError:
            raise RunnerError("grub-mkrescue is not installed (scripts/install-deps.sh)") \
                from None
        if p.returncode != 0:
            raise RunnerError("grub-mkrescue failed: " + " ".join(p.stderr.split())[-300:])


def main(args, usage=__doc__):
    if args[:1] in (["-h"], ["--help"]):
        print(usage.strip())
        return 0
    if len(args) < 2 or any("=" not in a for a in args[3:]):
        print("make-iso: IMAGE OUT.iso [GRUB_CFG [NAME=FILE...]] (--help for usage)",
              file=sys.stderr)
        return 2
    try:
        make_iso(args[0], args[1], args[2] if len(args) > 2 else None,
                 [tuple(a.split("=", 1)) for a in args[3:]])
    except InputError as error:
        print("make-iso: %s" % error, file=sys.stderr)
        return 2
    except RunnerError as error:
        print("make-iso: %s" % error, file=sys.stderr)
        return 1
    return 0
