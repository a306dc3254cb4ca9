#!/usr/bin/python3 -S
"""The Python tools' reading of the guest protocol's headers against the C++ compiler's:
protocol_test.py DUMP, where DUMP is the program protocol_dump.cpp builds. Every constant,
hypercall, bug and status the compiler sees must be what pagepoke_tools.protocol reads,
and a header whose define the tools need is reworded must stop the tools with its name."""

import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "scripts"))

from pagepoke_tools import protocol  # noqa: E402
from pagepoke_tools.errors import InputError  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def compiled(dump):
    constants, hypercalls, bugs, statuses = {}, {}, [], {}
    for line in subprocess.run([dump], capture_output=True, text=True, check=True).stdout.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "constant":
            (name, value) = rest.split(" ")
            constants[name] = int(value)
        elif kind == "hypercall":
            (number, name) = rest.split(" ")
            hypercalls[int(number)] = name
        elif kind == "bug":
            bugs.append(rest)
        elif kind == "status":
            (number, texts) = rest.split(" ", 1)
            statuses[int(number)] = tuple(texts.split("|"))
    return constants, hypercalls, bugs, statuses


def main(dump):
    (constants, hypercalls, bugs, statuses) = compiled(dump)
    p = protocol.Protocol()
    check(len(constants) >= 12, "the dump lists the constants")
    for (name, value) in constants.items():
        check(p.constants.get(name) == value,
              "%s: the headers say %s, the tools read %s" % (name, value, p.constants.get(name)))
    check(p.hypercalls == hypercalls, "hypercalls: %r against %r" % (p.hypercalls, hypercalls))
    check(p.bugs == bugs, "bugs: %r against %r" % (p.bugs, bugs))
    check(p.statuses == statuses, "statuses: %r against %r" % (p.statuses, statuses))
    m = protocol.marker()
    check((m.base, m.op_log, m.op_kernel_name, m.operations, m.text_limit) == (
        constants["SIM_CALL_BASE"], constants["SIM_OP_LOG_LINE"] - constants["SIM_CALL_BASE"],
        constants["SIM_OP_KERNEL_NAME"] - constants["SIM_CALL_BASE"],
        constants["SIM_CALL_OPERATIONS"], constants["SIM_TEXT_LIMIT"]), "the marker's numbers")
    check(m.operation(m.base + m.op_log) == m.op_log and m.operation(m.base - 1) is None
          and m.operation(m.base + m.operations) is None, "the marker's range of operations")

    # A copy of the headers with one define the tools need renamed, or with a table gone:
    # the tools refuse in one line that names what is missing.
    for (header, old, new, named) in (
            ("kernel/sim/sim.h", "#define SIM_CALL_BASE ", "#define SIM_CALL_ORIGIN ",
             "SIM_CALL_BASE"),
            ("kernel/sim/sim.h", "#define SIM_TEXT_LIMIT 4096", "#define SIM_TEXT_LIMIT 4O96",
             "SIM_TEXT_LIMIT"),
            ("kernel/hv/hv_bugs.h", "hv_bug_texts[] =", "hv_bug_rows[] =", "hv_bug_texts")):
        root = tempfile.mkdtemp(prefix="protocol-test.")
        try:
            shutil.copytree(os.path.join(SOURCE, "kernel"), os.path.join(root, "kernel"))
            path = os.path.join(root, header)
            with open(path) as f:
                text = f.read()
            check(old in text, "%s holds %r" % (header, old))
            with open(path, "w") as f:
                f.write(text.replace(old, new))
            try:
                protocol.Marker(protocol.Protocol(root))
                failures.append("%s with %r: no refusal" % (header, new))
            except InputError as error:
                check(named in str(error) and "\n" not in str(error),
                      "%s with %r: the refusal names %s: %s" % (header, new, named, error))
        finally:
            shutil.rmtree(root)
    for f in failures:
        print("FAIL: " + f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


sys.exit(main(sys.argv[1]))
