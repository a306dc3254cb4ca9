"""Where a Multiboot loader enters a kernel: the header's entry address when the header
gives its own load addresses (flag 16), else the ELF header's entry word. Read from the
file's first bytes alone, so that the runner can stop the machine there before it has read
the rest of the file (the ELF reader's entry is checked against it before the run goes
on)."""

import struct

MULTIBOOT_HEADER_MAGIC = 0x1BADB002
MULTIBOOT_AOUT_KLUDGE = 1 << 16  # the header gives the load and entry addresses
MULTIBOOT_SEARCH = 8192  # the header lies in the file's first 8 KiB
ELF_ENTRY = 24  # e_entry's offset in a 32-bit ELF header


def loader_entry(data):
    """The entry of a kernel whose first bytes are data, or None when they are too few."""
    for offset in range(0, min(len(data), MULTIBOOT_SEARCH) - 11, 4):
        (magic, flags, checksum) = struct.unpack_from("<III", data, offset)
        if magic == MULTIBOOT_HEADER_MAGIC and (magic + flags + checksum) & 0xFFFFFFFF == 0:
            if flags & MULTIBOOT_AOUT_KLUDGE and offset + 32 <= len(data):
                return struct.unpack_from("<I", data, offset + 28)[0]
            break
    if len(data) < ELF_ENTRY + 4:
        return None
    return struct.unpack_from("<I", data, ELF_ENTRY)[0]


def file_entry(path):
    """loader_entry of a file, or None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return loader_entry(f.read(MULTIBOOT_SEARCH))
    except OSError:
        return None
