"""The guest protocol's numbers, read by name from the C++ headers that define them, so that
the tools never restate one: the simulator call's base and operations (kernel/sim/sim.h),
the guest magic, the trap vector and the hypercalls (kernel/hv/hv.h, hv_table.h), the
injectable bugs (kernel/hv/hv_bugs.h) and the paging test's exit statuses
(kernel/payload/status.h).

The headers are read where the package lives, in the source tree; a name the tools need
that no header defines any more ends the tool with one line naming it (a header was
reworded and this reader not), never with a guess."""

import glob
import os
import re

from .errors import InputError
from .paths import SOURCE

# Where the protocol's headers live; a name is found in whichever of them defines it, so a
# define may move between them.
HEADER_GLOBS = ("kernel/sim/*.h", "kernel/hv/*.h", "kernel/payload/status.h")

DEFINE = re.compile(
    r"^[ \t]*#[ \t]*define[ \t]+([A-Z][A-Z0-9_]*)[ \t]+([^\n]*?)[ \t]*(?://[^\n]*)?$", re.M)
ENUMERATOR = re.compile(r"^[ \t]*([A-Z][A-Z0-9_]*)[ \t]*=[ \t]*([^,\n/]+?)[ \t]*,", re.M)
TABLE = r"inline constexpr %s %s\[\][ \t]*=[ \t]*\{(.*?)\n\};"
# A row's first members: {0, "op0", ...} or {HV_OP_EXIT, "hv_exit", ...}, {"stale-tlb", ...}
# or {hv_bug::stale_tlb, "stale-tlb", ...}, and {PAGEPOKE_STATUS_PASS, "pass", "pass", ...}.
OP_ROW = re.compile(r'\{[ \t]*([0-9]+|[A-Z][A-Z0-9_]*)[ \t]*,[ \t]*"([^"]*)"')
BUG_ROW = re.compile(r'\{[ \t]*(?:[A-Za-z_][A-Za-z0-9_:]*[ \t]*,[ \t]*)?"([^"]*)"[ \t]*,')
STATUS_ROW = re.compile(r'\{[ \t]*([A-Z][A-Z0-9_]*)[ \t]*,[ \t]*"([^"]*)"[ \t]*,[ \t]*"([^"]*)"')


def _evaluate(text, known, where):
    """An integer constant expression of the headers: numbers, names defined before,
    KERNEL_U32(...), unary minus and + - | << >> with parentheses."""
    tokens = re.findall(r"0[xX][0-9a-fA-F]+|[0-9]+|[A-Za-z_][A-Za-z0-9_]*|<<|>>|[-+|()]|\S",
                        text)
    position = [0]

    def peek():
        return tokens[position[0]] if position[0] < len(tokens) else None

    def take():
        position[0] += 1
        return tokens[position[0] - 1]

    def atom():
        token = take() if peek() is not None else None
        if token == "(":
            value = expression()
            if take() != ")":
                raise ValueError
            return value
        if token == "-":
            return -atom()
        if token == "KERNEL_U32":
            if take() != "(":
                raise ValueError
            value = expression()
            if take() != ")":
                raise ValueError
            return value
        if token is not None and token[0].isdigit():
            return int(token.rstrip("uUlL"), 0)
        if token in known:
            return known[token]
        raise ValueError

    def expression():
        value = atom()
        while peek() in ("+", "-", "|", "<<", ">>"):
            op = take()
            right = atom()
            value = {"+": value + right, "-": value - right, "|": value | right,
                     "<<": value << right, ">>": value >> right}[op]
        return value

    try:
        value = expression()
        if peek() is not None:
            raise ValueError
        return value
    except (ValueError, IndexError):
        raise InputError("%s: cannot read '%s' as a number" % (where, text.strip())) from None


class Protocol:
    """The numbers, each by the name its header gives it (constants), and the three tables
    the tools print from."""

    def __init__(self, root=SOURCE):
        self.constants = {}
        self.hypercalls = {}  # operation number -> name, from hv_table.h's hv_ops
        self.bugs = []  # names in row order, from hv_bugs.h's hv_bug_texts
        self.statuses = {}  # status -> (name, meaning), from status.h's pagepoke_statuses
        self.unreadable = {}
        texts = {}
        for pattern in HEADER_GLOBS:
            for path in sorted(glob.glob(os.path.join(root, pattern))):
                try:
                    with open(path, encoding="utf-8") as f:
                        texts[path] = f.read()
                except OSError as error:
                    raise InputError("%s: %s" % (path, error.strerror)) from None
        if not texts:
            raise InputError("the protocol's headers are not under %s/kernel" % root)
        # Defines may refer to one another across headers: evaluate until nothing is left.
        pending = [(path, name, value) for (path, text) in texts.items()
                   for regex in (DEFINE, ENUMERATOR) for (name, value) in regex.findall(text)]
        while pending:
            left = []
            for (path, name, value) in pending:
                try:
                    self.constants[name] = _evaluate(value, self.constants, path)
                except InputError:
                    left.append((path, name, value))
            if len(left) == len(pending):
                break  # what remains is not a number (a macro with arguments, a type)
            pending = left
        self.unreadable = {name: (path, value) for (path, name, value) in pending}
        for (path, text) in texts.items():
            for (regex, table, rows) in (
                    (OP_ROW, TABLE % ("hv_op_info", "hv_ops"), "ops"),
                    (BUG_ROW, TABLE % ("hv_bug_text", "hv_bug_texts"), "bugs"),
                    (STATUS_ROW, TABLE % ("pagepoke_status_info", "pagepoke_statuses"),
                     "statuses")):
                m = re.search(table, text, re.S)
                if not m:
                    continue
                for row in regex.findall(m.group(1)):
                    if rows == "ops":
                        number = int(row[0]) if row[0].isdigit() else self.constant(row[0])
                        self.hypercalls[number] = row[1]
                    elif rows == "bugs":
                        self.bugs.append(row)
                    else:
                        self.statuses[self.constant(row[0])] = (row[1], row[2])
        for (what, found) in (("hv_ops", self.hypercalls), ("hv_bug_texts", self.bugs),
                              ("pagepoke_statuses", self.statuses)):
            if not found:
                raise InputError("no header under %s/kernel defines the table %s with rows the "
                                 "tools can read" % (root, what))

    def constant(self, name):
        if name in self.unreadable:
            (path, value) = self.unreadable[name]
            raise InputError("%s: %s is '%s', which the tools cannot read as a number" % (
                path, name, value))
        if name not in self.constants:
            raise InputError("no header of the guest protocol defines %s" % name)
        return self.constants[name]


_protocol = None


def protocol():
    """The headers' numbers, read once per process."""
    global _protocol
    if _protocol is None:
        _protocol = Protocol()
    return _protocol


class Marker:
    """The simulator call: XCHG EBX, EBX with EBX = base + operation."""

    def __init__(self, p):
        self.base = p.constant("SIM_CALL_BASE")
        self.operations = p.constant("SIM_CALL_OPERATIONS")
        self.text_limit = p.constant("SIM_TEXT_LIMIT")
        self.op_log = p.constant("SIM_OP_LOG_LINE") - self.base
        self.op_kernel_name = p.constant("SIM_OP_KERNEL_NAME") - self.base

    def operation(self, ebx):
        """The operation EBX names, or None when EBX is no simulator call."""
        op = (ebx - self.base) & 0xFFFFFFFF
        return op if op < self.operations else None


def marker():
    return Marker(protocol())
