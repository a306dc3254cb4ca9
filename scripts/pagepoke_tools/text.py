"""A guest's text as the tools print it, by the reference machine's one rule (hvsim's
escape_line in hvsim/report.cpp): each byte is one character; line feed, carriage return,
tab and backslash print as \\n, \\r, \\t and \\\\, every other byte below 0x20 or from 0x7F up
as \\xNN, and the rest as it is. A log line that would read as the verdict is printed after
"log: ", so that the last line is the only verdict."""

ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\"}
# The 256 bytes' printed forms, made once.
PRINTED = [ESCAPES.get(chr(c), "\\x%02x" % c if c < 0x20 or c >= 0x7F else chr(c))
           for c in range(256)]
VERDICT_STARTS = ("guest exited", "guest did not exit")
LOG_PREFIX = "log: "


def escape_line(text):
    """A text (each character one byte, as latin-1 decodes it) as one printable line."""
    return "".join(PRINTED[ord(ch)] for ch in text)


def log_line(text):
    """A log line as printed: no log line may read as the verdict."""
    line = escape_line(text)
    return LOG_PREFIX + line if line.startswith(VERDICT_STARTS) else line
