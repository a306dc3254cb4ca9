"""The runner's course: check the input, boot the PC, collect the run, have the judge word
the verdict, print and write the result."""

import os
import signal
import sys
import time

from . import options
from ..errors import InputError, RunnerError
from ..paths import SOURCE
from ..protocol import marker
from .output import Printer
from .qemu import QemuPc

# What the run needs once QEMU is starting is imported then, in collect_run and the
# judge's start, so that QEMU's start-up does not wait for it.

ROOT = SOURCE


def grub_iso(o, work):
    """An ISO for the run: GRUB loads the kernel with its words and the image as module 0."""
    # Each word in single quotes, so that GRUB's script syntax passes it as it is.
    quoted = "".join(" '%s'" % w.replace("'", "'\\''") for w in o.words)
    cfg = os.path.join(work, "grub.cfg")
    with open(cfg, "w") as f:
        f.write("set timeout=0\nset default=0\n"
                'menuentry "the hypervisor with the image as its guest" {\n'
                "    multiboot /boot/hypervisor%s\n"
                "    module /boot/pagepoke pagepoke\n    boot\n}\n" % quoted)
    iso = os.path.join(work, "boot.iso")
    from ..iso import make_iso

    try:
        make_iso(o.image, iso, cfg, [("hypervisor", o.kernel)])
    except RunnerError as error:
        raise RunnerError("cannot build the ISO: %s" % error) from None
    return iso


def grub_boot(o, work):
    return ["-cdrom", grub_iso(o, work), "-boot", "d"]


def kernel_boot(o):
    # -initrd takes "file args,file2": a comma in the path is written twice.
    return ["-kernel", o.kernel, "-initrd", o.image.replace(",", ",,"),
            "-append", " ".join(o.words)]


def read_files(o):
    """Both ELF files, or InputError. pyelftools is imported here, not at the start: the
    runner reads the files while QEMU, objdump and the judge start up beside it."""
    from ..elf import Elf

    return Elf(o.kernel), Elf(o.image)


class Starting:
    """The machine's start in a thread of its own: PC.run_to(entry) while the runner reads
    the files (which holds the interpreter most of the time; the thread waits on QEMU's
    socket)."""

    def __init__(self, pc, entry):
        import threading

        self.pc, self.entry = pc, entry
        self.running_to, self.error = None, None
        self.thread = threading.Thread(target=self._start, daemon=True)
        self.thread.start()

    def _start(self):
        try:
            if self.entry is not None and self.pc.run_to(self.entry):
                self.running_to = self.entry
        except Exception as error:  # noqa: BLE001 - handed to the runner's own thread
            self.error = error

    def result(self):
        """The entry the machine runs to, or None when it waits halted at its first
        instruction; RunnerError when QEMU did not start."""
        self.end()
        if isinstance(self.error, RunnerError):
            raise self.error
        if self.error is not None:
            raise RunnerError("cannot attach to QEMU's stub: %s" % self.error)
        return self.running_to

    def end(self):
        """Waits for the thread, which ends soon once QEMU is killed."""
        self.thread.join()


def collect_run(o, work, printer, alongside_the_run, ending):
    """alongside_the_run: work to start once the PC is starting (the judge); ending: PCs to
    reap after the verdict (QEMU is killed at the run's end, and goes while the judge
    works)."""
    if o.pc == "bochs":
        from . import bochs_run

        (hv, guest) = read_files(o)
        alongside_the_run()
        return bochs_run.collect_run(o, hv, guest, work, grub_iso(o, work), printer.line)
    started = time.monotonic()
    if o.iso:
        read_files(o)  # refused before GRUB's ISO is built
    pc = QemuPc(work, o.mem_bytes >> 20, grub_boot(o, work) if o.iso else kernel_boot(o))
    ending.append(pc)
    from . import collect
    from ..decode import Decoder
    from ..entry import file_entry

    log = collect.Log(printer.line)
    decoder, start = None, None
    try:
        # QEMU starts and boots its firmware while the runner reads the files: a thread
        # attaches to the stub as soon as it opens and lets the machine run to the
        # kernel's entry (read from the kernel's first bytes), where it waits for the
        # sites; a file that is no kernel ends the run before the kernel's first
        # instruction.
        start = Starting(pc, file_entry(o.kernel))
        alongside_the_run()
        (hv, guest) = read_files(o)
        running_to = start.result()
        decoder = Decoder([guest.decode_request(), hv.decode_request()])
        run = collect.Run(pc, hv, guest, collect.Budget(o.seconds, o.stops, o.max_memory), log,
                          decoder, running_to)
        (reason, detail) = run.run()
        result = {"reason": reason, "detail": detail, "exit_status": run.exit_status}
        if pc.process.poll() is None:
            try:
                result["registers"] = run.registers()
                result.update(run.screen())
            except collect.Closed:
                pass
    finally:
        if decoder is not None:
            decoder.close()
        pc.kill()
        if start is not None:
            start.end()  # before QEMU's files close under it
    result.update({"log": log.lines, "kernel_name_reported": log.kernel_name_reported,
                   "kernel_name": log.kernel_name, "simulator_operations": log.operations,
                   "diagnostics": [], "stops": run.stops,
                   "seconds": time.monotonic() - started})
    return result


def work_folder():
    """A new folder of the run's own, only the runner's to read (tempfile.mkdtemp's, without
    the import of tempfile and its company, which costs more than QEMU needs to start)."""
    base = os.environ.get("TMPDIR") or "/tmp"
    while True:
        path = os.path.join(base, "pagepoke-under." + os.urandom(6).hex())
        try:
            os.mkdir(path, 0o700)
            return path
        except FileExistsError:
            continue
        except OSError as error:
            raise RunnerError("cannot make a work folder in %s: %s" % (base, error.strerror)) \
                from None


def judge(o, work):
    from .judge import Judge

    return Judge(o.hvsim, o.image, work, o.tap, o.junit)


def main(args, usage):
    printer = Printer()
    try:
        o = options.parse(args, ROOT)
        printer.held = o.tap
        if o.help:
            print(usage.strip())
            return 0
        hvsim = o.hvsim
        marker()  # the protocol's numbers, read before the run
        if not os.access(hvsim, os.X_OK):
            raise InputError("%s is needed to judge the run (make build)" % hvsim)
        for (option, path) in (("--json", o.json), ("--junit", o.junit)):
            if path is not None:
                try:
                    open(path, "a").close()
                except OSError as error:
                    raise InputError("%s %s: %s" % (option, path, error.strerror)) from None
    except InputError as error:
        print("pagepoke-under: %s" % error, file=sys.stderr)
        return 2

    # A signal ends the run like any other failure: QEMU goes with the work folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = None
    judges, ending = [], []
    try:
        try:
            work = work_folder()
            result = collect_run(o, work, printer, lambda: judges.append(judge(o, work)),
                                 ending)
            summary, passed, reason, tap = judges[0].verdict(result)
        except RunnerError as error:
            print("pagepoke-under: %s" % error, file=sys.stderr)
            return 1
        except InputError as error:  # what only the PC can tell (Bochs's memory bound)
            print("pagepoke-under: %s" % error, file=sys.stderr)
            return 2
        except KeyboardInterrupt:
            print("pagepoke-under: interrupted, no verdict", file=sys.stderr)
            return 1
        # The judge's reason: unearned_pass, or a hypervisor's own diagnosis, may stand
        # where the machine's ending was.
        result.update({"summary": summary, "pass": passed, "reason": reason})
        if o.json is not None:
            import json

            with open(o.json, "w") as f:
                json.dump(result, f, indent=2)
        if o.tap:
            printer.text(tap)
        else:
            printer.verdict(summary, passed)
        return 0 if passed else 1
    finally:
        for j in judges:
            j.close()
        for pc in ending:
            pc.close()
        if work is not None:
            import shutil

            shutil.rmtree(work, ignore_errors=True)
