"""qemu-log: the image on a real Multiboot loader under QEMU (QEMU's own, or GRUB from an
ISO), with the log collected through gdb (main.py drives, collector.py runs inside gdb)."""
