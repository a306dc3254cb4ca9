#!/usr/bin/env python3
# What the runner's Bochs road costs (scripts/pagepoke-under --pc bochs): the whole run of
# the image under hvkernel on Bochs beside the same run on QEMU, the part of it that is
# Bochs's start, the stops a run takes, and one round trip of Bochs's debugger, the unit
# every stop is paid in. Figures only, no thresholds. Installed as build/bench/bochs_road_bench.
#
#   build/bench/bochs_road_bench [RUNS]   (default 3; the median is printed)

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = "@CMAKE_SOURCE_DIR@"
RUNNER = os.path.join(SOURCE, "scripts", "pagepoke-under")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
from pagepoke_tools.under.bochs import Bochs, bochs_config  # noqa: E402


def timed_run(pc, result):
    started = time.monotonic()
    subprocess.run([RUNNER, "--hvsim", os.path.join(BUILD, "hvsim"), "--pc", pc, "--json",
                    result, os.path.join(BUILD, "hvkernel")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    seconds = time.monotonic() - started
    with open(result) as f:
        return seconds, json.load(f)


def round_trip(work, commands=200):
    """Seconds of one debugger command (r) answered at the prompt, and of Bochs's start."""
    iso = os.path.join(work, "none.iso")  # the machine stays at its first instruction
    open(iso, "w").close()
    started = time.monotonic()
    bochs = Bochs(work, bochs_config(work, iso, 128))
    start = time.monotonic() - started
    try:
        t = time.monotonic()
        for _ in range(commands):
            bochs.registers()
        return (time.monotonic() - t) / commands, start
    finally:
        bochs.quit()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with tempfile.TemporaryDirectory() as work:
        result = os.path.join(work, "result.json")
        rows = {}
        for pc in ("bochs", "qemu"):
            rows[pc] = [timed_run(pc, result) for _ in range(runs)]
        (command, start) = round_trip(work)
    bochs = rows["bochs"]
    wall = statistics.median(s for (s, _) in bochs)
    stops = statistics.median(r["stops"] for (_, r) in bochs)
    commands = statistics.median(r["debugger_commands"] for (_, r) in bochs)
    print("the image under hvkernel, whole runner process, median of %d:" % runs)
    print("  bochs  %6.2f s  (%s)" % (wall, bochs[0][1]["summary"]))
    print("  qemu   %6.2f s  (%s)" % (statistics.median(s for (s, _) in rows["qemu"]),
                                      rows["qemu"][0][1]["summary"]))
    print("bochs: %d stops, %d debugger commands a run (%.1f a stop)" % (
        stops, commands, commands / max(stops, 1)))
    print("bochs: one debugger round trip (r) %.2f ms; start to the first prompt %.2f s" % (
        command * 1e3, start))
    print("bochs: the stops' share of a run, at that round trip: about %.2f s" % (
        commands * command))


if __name__ == "__main__":
    main()
