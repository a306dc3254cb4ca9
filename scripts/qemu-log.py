# Collects the simulation log of a loader boot on QEMU, run inside gdb (gdb -batch -x).
#
# It plays the simulator's part at every marker instruction of the image (see
# scripts/pagepoke_gdb.py). The run ends when the machine reaches one of the image's spins
# (a jump to itself); the script then saves the screen and writes what it saw as JSON.
#
# Environment:
#   PAGEPOKE_IMAGE   the image (ELF with symbols)
#   PAGEPOKE_SOCKET  QEMU's gdb stub, a unix socket
#   PAGEPOKE_OUT     directory for result.json, summary.txt (the log lines and how the run
#                    ended, for people), screen.bin and screen-entry.bin (the screen when
#                    the image is entered)
#   PAGEPOKE_AT      optional SYMBOL:ACTION, done once when SYMBOL is reached:
#                    "ud2" writes an invalid instruction there (an exception in the
#                    middle of the run), "return" makes the routine return 0 at once
#   PAGEPOKE_SCRIPTS this folder, where the shared module pagepoke_gdb.py lives
#   PAGEPOKE_LIVE_FD optional file descriptor that gets each log line as it is written
#   PAGEPOKE_KEEP    when set, QEMU goes on running after the end (a watched display)
#
# A loader may run its own code at the image's entry address first (GRUB does), so the
# markers are armed only once the entry is reached with the Multiboot magic in EAX.

import json
import os
import struct
import sys

import gdb

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.environ["PAGEPOKE_SCRIPTS"])
from pagepoke_gdb import Elf, Log, kill_quietly, read_text, reg, registers, start_gdb  # noqa: E402

MULTIBOOT_MAGIC = 0x2BADB002
MAX_STOPS = 200000  # a runaway image ends the run instead of looping for ever
VGA = 0xB8000
VGA_BYTES = 80 * 25 * 2


def read_info(ebx):
    """The Multiboot record's fields that the image reads, as the loader built them."""
    words = struct.unpack("<7I", bytes(gdb.selected_inferior().read_memory(ebx, 28)))
    info = dict(zip(("flags", "mem_lower", "mem_upper", "boot_device", "cmdline",
                     "mods_count", "mods_addr"), words))
    info["cmdline_text"] = read_text(info["cmdline"]) if info["flags"] & 0x4 else None
    return info


def do_action(action):
    inferior = gdb.selected_inferior()
    if action == "ud2":
        inferior.write_memory(reg("eip"), b"\x0f\x0b")
    else:
        esp = reg("esp")
        (ret,) = struct.unpack("<I", bytes(inferior.read_memory(esp, 4)))
        gdb.execute("set $esp = 0x%x" % (esp + 4))
        gdb.execute("set $eax = 0")
        gdb.execute("set $eip = 0x%x" % ret)


def main():
    image = os.environ["PAGEPOKE_IMAGE"]
    out_dir = os.environ["PAGEPOKE_OUT"]
    elf = Elf(image)
    live_fd = os.environ.get("PAGEPOKE_LIVE_FD")
    log = Log(os.fdopen(int(live_fd), "w") if live_fd else None)

    start_gdb()
    markers, spins = elf.sites()
    gdb.execute("target remote " + os.environ["PAGEPOKE_SOCKET"], to_string=True)

    result = {"entry_stops": 0}
    entry = gdb.Breakpoint("*0x%x" % elf.entry, internal=True)
    while True:
        gdb.execute("continue", to_string=True)
        if reg("eip") == elf.entry:
            result["entry_stops"] += 1
            # The image itself, not loader code that ran there before it was copied in.
            code = bytes(gdb.selected_inferior().read_memory(elf.entry, 16))
            if reg("eax") == MULTIBOOT_MAGIC and code == elf.bytes_at(elf.entry, 16):
                break
        else:
            raise gdb.GdbError("stopped at %s before the entry" % elf.describe(reg("eip")))
    entry.delete()
    result["entry"] = {"eax": reg("eax"), "ebx": reg("ebx"), "eflags": reg("eflags"),
                       "cr0": reg("cr0")}
    result["info"] = read_info(reg("ebx"))

    gdb.execute("dump binary memory %s 0x%x 0x%x" % (
        os.path.join(out_dir, "screen-entry.bin"), VGA, VGA + VGA_BYTES))

    action_at = None
    action = None
    if os.environ.get("PAGEPOKE_AT"):
        (symbol, action) = os.environ["PAGEPOKE_AT"].split(":")
        if action not in ("ud2", "return"):
            raise gdb.GdbError("unknown action " + action)
        action_at = elf.address_of(symbol)
        action_bp = gdb.Breakpoint("*0x%x" % action_at, internal=True)

    result["marker_sites"] = sorted(markers)
    result["spin_sites"] = sorted(spins)
    for site in markers | spins:
        gdb.Breakpoint("*0x%x" % site, internal=True)

    reason = "stop limit"
    for _ in range(MAX_STOPS):
        gdb.execute("continue", to_string=True)
        eip = reg("eip")
        if eip in markers:
            log.take_marker(eip)
            continue
        if eip == action_at and action is not None:
            do_action(action)
            result["action_done"] = action
            action_bp.delete()
            action = None
            continue
        reason = "spin" if eip in spins else "unexpected stop"
        break

    eip = reg("eip")
    result.update(log.fields())
    result["reason"] = reason
    result["end"] = {"eip": eip, "where": elf.describe(eip)}
    result["registers"] = registers()
    gdb.execute("dump binary memory %s 0x%x 0x%x" % (
        os.path.join(out_dir, "screen.bin"), VGA, VGA + VGA_BYTES))
    with open(os.path.join(out_dir, "result.json"), "w") as f:
        json.dump(result, f, indent=1)
    with open(os.path.join(out_dir, "summary.txt"), "w") as f:
        for line in log.lines:
            f.write(line + "\n")
        name = log.kernel_name
        f.write("end: %s at %s, kernel name %s\n" % (
            reason, result["end"]["where"],
            repr(name) if log.kernel_name_reported else "not reported"))
    if os.environ.get("PAGEPOKE_KEEP"):
        gdb.execute("detach", to_string=True)  # the machine stays on screen, spinning
    else:
        kill_quietly()


try:
    main()
except Exception as error:  # noqa: BLE001 - any failure must reach the caller as a status
    print("qemu-log: " + str(error))
    try:
        gdb.execute("kill")
    finally:
        gdb.execute("quit 1")
