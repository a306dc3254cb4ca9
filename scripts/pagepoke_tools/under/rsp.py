"""A client of the gdb remote protocol as QEMU's stub speaks it, over a unix socket: packets
without acknowledgements, registers, memory, breakpoints, continue, step and interrupt.

The runner talks to the stub itself instead of through gdb: it needs to wait for a stop
and sample the machine in the same loop, and every stop costs one round trip, not gdb's
several."""

import select
import socket
import time


REGISTERS = ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip", "eflags", "cs",
             "ss", "ds", "es", "fs", "gs")


class Closed(Exception):
    """The stub went away (QEMU exited)."""


class Rsp:
    def __init__(self, path, alive, connect_seconds=10.0):
        deadline = time.monotonic() + connect_seconds
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if not alive() or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        self.buffer = b""
        # QEMU 7.2's stub has no QStartNoAckMode, but in system emulation it never waits for
        # an acknowledgement nor sends a packet again: the runner sends none.
        self.acks = False
        # QEMU answers p for the control registers only once the client has read the
        # target description.
        self.ask("qXfer:features:read:target.xml:0,ffb")

    # -- packets ----------------------------------------------------------------------------

    def send(self, payload):
        data = payload.encode("latin-1")
        frame = b"$" + data + b"#%02x" % (sum(data) & 0xFF)
        try:
            self.sock.sendall(frame)
        except OSError as error:
            raise Closed(str(error)) from error

    def _fill(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = self.sock.recv(65536)
        except OSError as error:
            raise Closed(str(error)) from error
        if not chunk:
            raise Closed("the stub closed the connection")
        self.buffer += chunk
        return True

    def reply(self, timeout=None):
        """The next packet's payload, or None when timeout seconds pass without one."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            start = self.buffer.find(b"$")
            if start >= 0:
                end = self.buffer.find(b"#", start)
                if end >= 0 and len(self.buffer) >= end + 3:
                    payload = self.buffer[start + 1:end]
                    self.buffer = self.buffer[end + 3:]
                    if self.acks:
                        self.sock.sendall(b"+")
                    return payload.decode("latin-1")
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not self._fill(left) and deadline is not None and time.monotonic() >= deadline:
                return None

    def ask(self, payload):
        self.send(payload)
        return self.reply()

    # -- the machine ------------------------------------------------------------------------

    def registers(self, reads=()):
        """The first sixteen registers of the i386 layout, by name; with reads
        [(address, length)], also the bytes of each (None where unreadable), asked for in
        the same burst as the registers: one round trip for both."""
        self.send("g")
        for (address, length) in reads:
            self.send("m%x,%x" % (address & 0xFFFFFFFF, length))
        raw = bytes.fromhex(self.reply()[:128])
        regs = {n: int.from_bytes(raw[4 * i:4 * i + 4], "little") for i, n in enumerate(REGISTERS)}
        if not reads:
            return regs
        return regs, [self._memory(self.reply()) for _ in reads]

    def register(self, number):
        text = self.ask("p%x" % number)
        if not text or text.startswith("E"):
            return None
        return int.from_bytes(bytes.fromhex(text)[:4], "little")

    def read(self, address, length):
        """length bytes at a virtual address through the current translation, or None."""
        out = b""
        while len(out) < length:
            n = min(2048, length - len(out))
            text = self.ask("m%x,%x" % ((address + len(out)) & 0xFFFFFFFF, n))
            if not text or text.startswith("E") or len(text) % 2:
                return None
            out += bytes.fromhex(text)
        return out

    def set_register(self, number, value):
        """One of the first sixteen; QEMU's stub has no P packet, so all are written."""
        text = self.ask("g")
        word = (value & 0xFFFFFFFF).to_bytes(4, "little").hex()
        if self.ask("G" + text[:8 * number] + word + text[8 * number + 8:]) != "OK":
            raise Closed("the stub refused a register write")

    @staticmethod
    def _memory(text):
        ok = text and not text.startswith("E") and not len(text) % 2
        return bytes.fromhex(text) if ok else None

    def read_many(self, requests):
        """[(address, length)], each length 2048 at most, sent at once: the bytes of each,
        or None where unreadable."""
        for (address, length) in requests:
            self.send("m%x,%x" % (address & 0xFFFFFFFF, length))
        return [self._memory(self.reply()) for _ in requests]

    def read_physical(self, address, length):
        self.ask("Qqemu.PhyMemMode:1")
        try:
            return self.read(address, length)
        finally:
            self.ask("Qqemu.PhyMemMode:0")

    def monitor(self, command):
        """Runs one of QEMU's monitor commands through the stub (gdb's "monitor"): its
        output, or None when the stub refused it."""
        self.send("qRcmd," + command.encode("latin-1").hex())
        output = ""
        while True:
            text = self.reply()
            if text == "OK":
                return output
            if not text.startswith("O") or text.startswith("OK"):
                return None
            output += bytes.fromhex(text[1:]).decode("latin-1")

    def breakpoint(self, address, on=True):
        return self.ask("%s0,%x,1" % ("Z" if on else "z", address)) == "OK"

    def arm(self, addresses):
        """Breakpoints at every address, sent at once: whether the stub took each."""
        for address in addresses:
            self.send("Z0,%x,1" % address)
        return [self.reply() == "OK" for _ in addresses]

    def resume(self, at=None):
        """Lets the machine run, from EIP = at if given (the continue packet carries it,
        QEMU's stub having no single-register write); the stop comes as a later reply."""
        self.send("c" if at is None else "c%x" % (at & 0xFFFFFFFF))

    def interrupt(self):
        try:
            self.sock.sendall(b"\x03")
        except OSError as error:
            raise Closed(str(error)) from error

    def step(self):
        self.send("s")
        return self.reply()

    def close(self):
        self.sock.close()
