"""pagepoke's host tools in Python, one package with one command each (the small scripts
beside this folder start them):

  pagepoke-under  the runner: the image as the guest of a hypervisor kernel on QEMU (or
                  Bochs), its log and hvsim's verdict (under/)
  qemu-log        the image on QEMU's Multiboot loader or GRUB, its log collected through
                  gdb (qemu_log/)
  pagepoke-debug  QEMU halted at the first instruction with gdb attached (debug.py)
  make-iso        a GRUB 2 ISO that boots the image (iso.py)

What they share: the ELF reader on Debian's pyelftools (elf.py) with objdump's decoding of
the sites (decode.py), a kernel's Multiboot entry (entry.py) and what was read of a file
kept by its bytes' hash (cache.py), the guest protocol's numbers read from the C++ headers
under kernel/ (protocol.py), the reference machine's escaping of a guest's text (text.py),
QEMU started halted (halted.py), the two kinds of trouble that end a tool (errors.py) and
what each command's script does around its main (command.py).
Every setting is a command-line option."""
