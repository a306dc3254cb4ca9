"""The PC the road boots: a GRUB ISO for the run and Bochs's configuration."""

import os
import subprocess

from errors import InputError

SCRIPTS = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


def grub_iso(work, image, kernel, words):
    """An ISO for the run: GRUB loads the kernel with its words and the image as module 0,
    at once (menu timeout 0)."""
    # Each word in single quotes, so that GRUB's script syntax passes it as it is.
    quoted = "".join(" '%s'" % w.replace("'", "'\\''") for w in words)
    cfg = os.path.join(work, "grub.cfg")
    with open(cfg, "w") as f:
        f.write("set timeout=0\nset default=0\n"
                'menuentry "the hypervisor with the image as its guest" {\n'
                "    multiboot /boot/hypervisor%s\n"
                "    module /boot/pagepoke pagepoke\n    boot\n}\n" % quoted)
    iso = os.path.join(work, "boot.iso")
    run = subprocess.run(["bash", os.path.join(SCRIPTS, "make-iso.sh"), image, iso, cfg,
                          "hypervisor=" + kernel], capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise InputError("cannot build the ISO: " + " ".join(run.stderr.split())[-200:])
    return iso


def bochs_config(work, iso, mem_mib):
    """bochsrc for a headless run from the ISO; COM1 goes to work/com1.out, the log to
    work/bochs.log."""
    path = os.path.join(work, "bochsrc")
    with open(path, "w") as f:
        f.write("\n".join([
            "megs: %d" % mem_mib,
            "romimage: file=/usr/share/bochs/BIOS-bochs-latest",
            "vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest",
            "ata0-master: type=cdrom, path=%s, status=inserted" % iso,
            "boot: cdrom",
            "display_library: term",  # needs a terminal: the pseudo-terminal is one
            # Port 0xE9 would write to the debugger's terminal, where a guest could forge a
            # prompt: it stays off.
            "port_e9_hack: enabled=0",
            "com1: enabled=1, mode=file, dev=%s" % os.path.join(work, "com1.out"),
            "log: bochs.log",
            "sound: driver=dummy",
            "speaker: enabled=0",
            # Virtual time follows the instruction count, so that a run does not depend on
            # the host's speed; the firmware's waits are counted in it.
            "clock: sync=none",
            "cpu: ips=20000000",
            ""]))
    return path
