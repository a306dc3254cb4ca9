#!/usr/bin/env bash
# One row of the Bochs road's test table (tests/bochs/CMakeLists.txt), run from the source
# tree with PAGEPOKE_BUILD naming the build directory:
#   honest:CASE  a guest under the trusting kernel: the log the road may take and how the
#                machine's end is named (spin, halt, verdict-line: a log line worded as
#                a verdict, unearned-pass: status 1 without the passing log,
#                impostor: forged markers and a forged exit refused,
#                triple-fault, debug-exit, shutdown: Bochs's own shutdown port,
#                forged-log: Bochs's halt warning written by the guest into its log)
#   budget:CASE  the wall-time and stop budgets end the run and say where
#   json:BUG     --json holds the run, valid against docs/result.schema.json, and --serial
#                what COM1 received
#   bad:CASE     bad input: exit status 2, one line on stderr, nothing on stdout
set -uo pipefail

row=$1
kind=${row%%:*}
arg=${row#*:}
build=${PAGEPOKE_BUILD:-build}
hv=$build/hvkernel
trusting=$build/under/trusting-hv
work=$(mktemp -d /tmp/bochs-case.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL ($row): $*"
  echo "--- the runner's output"
  cat "$work/out"
  echo "--- its errors"
  cat "$work/err"
  exit 1
}

# bochs [runner options] KERNEL [WORDS...]: stdout in $work/out, stderr in $work/err.
bochs() {
  scripts/pagepoke-under --hvsim "$build/hvsim" --pc bochs "$@" >"$work/out" 2>"$work/err"
  rc=$?
}

# expect LOG VERDICT_REGEX: the log lines before the verdict, exactly, then the verdict.
expect() {
  [ "$rc" -eq 1 ] || fail "runner exit status $rc, not 1"
  diff <(printf '%s' "$1") <(head -n -1 "$work/out") >"$work/diff" \
    || fail "log lines differ: $(cat "$work/diff")"
  tail -n 1 "$work/out" | grep -Eqx -- "$2" || fail "verdict is not /$2/"
}

case "$kind:$arg" in
  honest:spin)
    bochs --image "$build/under/spin-guest" "$trusting"
    expect $'spinning for ever\n' \
      "guest did not exit \(fail: spin: 0x00100010 \(spin\) in the guest's code, CPL 0\)"
    ;;
  honest:halt)
    bochs --timeout 30 --image "$build/tests/bochs/halt-guest" "$trusting"
    expect $'halting for ever\n' \
      "guest did not exit \(fail: halt: HLT with interrupts disabled at 0x[0-9a-f]{8} \(halt\) in the guest's code, CPL 0\)"
    ;;
  honest:verdict-line)
    bochs --image "$build/tests/bochs/verdict-line-guest" "$trusting"
    expect $'log: guest exited with status 1 (pass)\n' \
      "guest did not exit \(fail: spin: 0x[0-9a-f]{8} \(spin\) in the guest's code, CPL 0\)"
    ;;
  honest:unearned-pass)
    bochs --image "$build/tests/bochs/unearned-guest" "$trusting"
    expect $'Well, here I am!\n' \
      'guest exited with status 1 \(fail: unearned_pass: the log lacks the passing run.s line 2 "Starting pagepoke" after "Well, here I am!"\)'
    ;;
  honest:shutdown)
    # Bochs's own shutdown port ends its process: the ending is named, and the registers
    # are those Bochs logged on its way out (valid JSON without a live machine).
    bochs --json "$work/result.json" --image "$build/tests/bochs/shutdown-guest" "$trusting"
    expect "" "guest did not exit \(fail: machine_stopped: Bochs ended the run \(Shutdown port: shutdown requested\)\)"
    python3 - "$work/result.json" docs/result.schema.json <<'PY' || fail "the JSON"
import json, sys
import jsonschema
r = json.load(open(sys.argv[1]))
jsonschema.validate(r, json.load(open(sys.argv[2])))
assert r["registers"]["edx"] & 0xFFFF == 0x8900 and r["registers"]["cs"] == 8, r["registers"]
assert "screen" not in r
PY
    ;;
  honest:forged-log)
    bochs --image "$build/tests/bochs/forged-log-guest" "$trusting"
    expect "" "guest did not exit \(fail: spin: 0x[0-9a-f]{8} \(spin\) in the guest's code, CPL 0\)"
    ;;
  honest:impostor)
    # The plain XCHG, the overwritten marker and the overwritten hv_exit are none of them
    # taken: one line, then the guest's spin.
    bochs --image "$build/under/impostor-guest" "$trusting"
    expect $'the one real line\n' \
      "guest did not exit \(fail: spin: 0x[0-9a-f]{8} \(spin\) in the guest's code, CPL 0\)"
    ;;
  honest:triple-fault)
    # Bochs resets the machine after a triple fault; the road reports the fault where it
    # happened, from the registers Bochs logged.
    bochs --image "$build/under/fault-guest" --json "$work/result.json" "$trusting"
    expect "" "guest did not exit \(fail: triple_fault: the processor shut down on a fault while delivering a double fault at 0x00100000, CPL 0 \(the machine was reset since\)\)"
    python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(r["registers"]["eip"] != 0x100000)' \
      "$work/result.json" || fail "the registers are not those of the fault"
    ;;
  honest:debug-exit)
    # Bochs has no isa-debug-exit device: the write itself ends the run, as QEMU would.
    bochs --image "$build/under/poweroff-guest" "$trusting"
    expect "" "guest did not exit \(fail: debug_exit: the kernel wrote 0x0 to the debug-exit port 0xf4: QEMU exits with status 1\)"
    ;;
  budget:time)
    # 300 ms end the run while the firmware still boots (the budget counts from the runner's
    # start, and with a quick start one second now reaches the kernel).
    bochs --timeout 300ms "$hv"
    expect "" "guest did not exit \(fail: time_budget: 0.3 s of wall time at 0x[0-9a-f]{8} in code of neither file, CPL 0\)"
    ;;
  budget:stops)
    # Each stop counts, the hypervisor's port writes among them (COM1 takes many).
    bochs --max-stops 3 "$hv"
    [ "$rc" -eq 1 ] || fail "runner exit status $rc, not 1"
    tail -n 1 "$work/out" | grep -Eqx "guest did not exit \(fail: stop_budget: 3 stops at 0x[0-9a-f]{8} \([a-z_0-9+]+\) in the (guest|hypervisor)'s code, CPL [0-3]\)" \
      || fail "not ended by the stop budget"
    ;;
  json:stale-tlb)
    bochs --json "$work/result.json" --serial "$work/com1" "$hv" hvbug=stale-tlb
    [ "$rc" -eq 1 ] || fail "runner exit status $rc, not 1"
    python3 - "$work/result.json" "$work/out" docs/result.schema.json "$work/com1" <<'PY' || fail "the JSON"
import json, sys
import jsonschema
r = json.load(open(sys.argv[1]))
out = open(sys.argv[2]).read().splitlines()
jsonschema.validate(r, json.load(open(sys.argv[3])))
assert r["summary"] == out[-1] == "guest exited with status -11 (fail: a probe value was missing)", r["summary"]
assert r["log"] == out[:-1], (r["log"], out)
assert (r["reason"], r["exit_status"], r["pass"], r["pc"]) == ("guest_exit", -11, False, "bochs")
texts = [op["text"] for op in r["simulator_operations"] if op["op"] == 2]
assert texts == r["log"]
assert {op["origin"] for op in r["simulator_operations"]} == {"guest", "hypervisor"}
assert r["registers"]["cs"] & 3 == 3, "the guest runs at ring 3 under hvkernel"
# What COM1 received, in the JSON and in --serial's file alike: hvkernel programs the UART
# as Bochs's 16550A needs and writes there each line it logs.
assert open(sys.argv[4], "rb").read().decode("latin-1") == r["serial"]
hv_lines = [op["text"] for op in r["simulator_operations"]
            if op["op"] == 2 and op["origin"] == "hypervisor"]
assert hv_lines and r["serial"].replace("\r", "").splitlines() == hv_lines, r["serial"][:80]
PY
    ;;
  bad:image-not-elf)
    bochs --image scripts/grub.cfg "$hv"
    [ "$rc" -eq 2 ] || fail "runner exit status $rc, not 2"
    [ ! -s "$work/out" ] || fail "output on stdout"
    [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "not a 32-bit ELF file" "$work/err" \
      || fail "not one line naming the file"
    ;;
  bad:image-truncated|bad:image-not-i386)
    if [ "$arg" = image-truncated ]; then
      head -c 3000 "$build/pagepoke" >"$work/module"
      message="a truncated or malformed ELF file"
    else
      cp "$build/pagepoke" "$work/module"
      printf '\076' | dd of="$work/module" bs=1 seek=18 conv=notrunc status=none # EM_X86_64
      message="not an i386 program (machine 62)"
    fi
    bochs --image "$work/module" "$hv"
    [ "$rc" -eq 2 ] || fail "runner exit status $rc, not 2"
    [ ! -s "$work/out" ] || fail "output on stdout"
    [ "$(wc -l <"$work/err")" -eq 1 ] && grep -Fq "$work/module: $message" "$work/err" \
      || fail "not one line: $message"
    ;;
  bad:pc-name)
    bochs --pc vbox "$hv"
    [ "$rc" -eq 2 ] || fail "runner exit status $rc, not 2"
    [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "qemu or bochs" "$work/err" \
      || fail "not one line naming the choices"
    ;;
  bad:mem-too-large)
    bochs --mem 3G "$hv"
    [ "$rc" -eq 2 ] || fail "runner exit status $rc, not 2"
    [ ! -s "$work/out" ] || fail "output on stdout"
    [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "Bochs refused the machine: .*3072" "$work/err" \
      || fail "not one line with Bochs's reason"
    ;;
  *) echo "no such row: $row"; exit 2 ;;
esac
echo "ok ($row)"
