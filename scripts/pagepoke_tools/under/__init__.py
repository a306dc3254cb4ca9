"""The runner (scripts/pagepoke-under): its command line (options.py), the course of a run
(main.py), QEMU and its gdb stub (qemu.py, rsp.py), the stops and endings (collect.py),
Bochs (bochs.py, bochs_run.py), the judge (judge.py) and what it prints (output.py)."""
