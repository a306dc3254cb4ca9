"""What the runner prints: log lines as log lines, and one verdict line, in colour on a
terminal."""

import os
import sys

VERDICT_STARTS = ("guest exited", "guest did not exit")


def escape_line(text):
    """A log text (each character one byte) as one printable line, escaped as the
    reference machine prints it."""
    out = []
    for ch in text:
        c = ord(ch)
        if ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\\":
            out.append("\\\\")
        elif c < 0x20 or c >= 0x7F:
            out.append("\\x%02x" % c)
        else:
            out.append(ch)
    return "".join(out)


def log_line(text):
    """A log line as printed: no log line may read as the verdict."""
    line = escape_line(text)
    return "log: " + line if line.startswith(VERDICT_STARTS) else line


def colour_wanted(stream):
    return stream.isatty() and not os.environ.get("NO_COLOR")


class Printer:
    def __init__(self, stream=sys.stdout):
        self.stream = stream
        self.colour = colour_wanted(stream)
        self.held = False

    def line(self, text):
        if self.held:
            return  # --tap: the judge's TAP text holds the log
        self.stream.write(log_line(text) + "\n")
        self.stream.flush()

    def text(self, text):
        self.stream.write(text)
        self.stream.flush()

    def verdict(self, summary, passed):
        if self.colour:
            summary = "\033[%dm%s\033[0m" % (32 if passed else 31, summary)
        self.stream.write(summary + "\n")
        self.stream.flush()
