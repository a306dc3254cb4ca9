#!/usr/bin/env bash
# One row of hvkernel's test table (tests/hvkernel/CMakeLists.txt), run from the source
# tree with PAGEPOKE_BUILD naming the build directory:
#   verdict:BUG    hvkernel hvbug=BUG (none: no bug) through the runner gives hvsim's status
#                  and guest log lines for the same image (shifted-frames: never a pass)
#   suite:BUG      the same for the paging suite (build/pagepoke-suite): every check line
#                  and the status as the built-in hypervisor gives them
#   example:IMAGE  the example hypervisor kernel (build/examplehv) through the runner passes
#                  the plain image or the suite, with hvsim's guest log lines
#   iso:BUG        the same through GRUB (the runner's --iso)
#   bochs:BUG      the same on Bochs, the second PC (the runner's --pc bochs)
#   bochs-suite:BUG  the same with the paging suite as the image, on Bochs
#   bochs-bad:CASE, bochs-guest:CASE  those rows on Bochs: hvkernel's line as a log line, and
#                  its diagnosis as the verdict (else its debug-exit write's ending)
#   bochs-catches:BUG  a bug the other machines miss fails on Bochs (skip-invlpg: Bochs's
#                  TLB keeps the translation that QEMU's and the engine's evict), with the
#                  image and with the suite
#   iso-hv:default the make iso-hv menu's default entry boots to a pass
#   list:names     hvbug=list names the bugs hvsim --hv-bug list names
#   guest:CASE     a small guest's own check of the timer and the translation rules
#   bad:CASE       one bad input: the diagnostic line hvkernel must log, and QEMU ended
#   host:CASE      the whole stack on hvsim's reference PC (hvsim --host) without options
set -uo pipefail

row=$1
kind=${row%%:*}
arg=${row#*:}
# bochs-bad:CASE and bochs-guest:CASE: the bad:CASE and guest:CASE rows on Bochs.
pc=qemu
case "$kind" in bochs-bad|bochs-guest) pc=bochs; kind=${kind#bochs-} ;; esac
build=${PAGEPOKE_BUILD:-build}
hv=$build/hvkernel
image=$build/pagepoke
guest=$build/tests/hvkernel/fault-guest
work=$(mktemp -d /tmp/hvkernel-case.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL ($row): $*"
  echo "--- hvkernel through the runner"
  cat "$work/out"
  [ -f "$work/sim" ] && { echo "--- hvsim"; cat "$work/sim"; }
  exit 1
}

# under [runner options] [--] WORDS...: output in $work/out, exit status in $rc.
under() {
  local pc_opts=(--hvsim "$build/hvsim")
  [ "$pc" = bochs ] && pc_opts+=(--pc bochs)
  scripts/pagepoke-under "${pc_opts[@]}" "$@" >"$work/out" 2>&1
  rc=$?
}

# QEMU with the exit device and nothing else; exit status in $rc.
qemu_direct() {
  timeout 60 qemu-system-i386 -machine pc -accel tcg -m 64 -display none -serial none \
    -parallel none -monitor none -net none -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    "$@" >"$work/out" 2>&1
  rc=$?
}

verdict_line() { tail -n 1 "$1"; }
guest_lines() { grep -v -E '^(hvkernel: |guest exited with status |guest did not exit |log: )' "$1"; }
symbol() { llvm-nm "$guest" | awk -v s="$1" '$3 == s { print $1 }'; }

# hvkernel could not start the guest: it logged LINE, then its diagnosis naming LINE, which
# is the run's verdict (the final line), and the run failed.
expect_refusal() {
  grep -Fxq -- "$1" "$work/out" || fail "no line: $1"
  local last
  last=$(tail -n 1 "$work/out")
  [ "$last" = "guest did not exit (fail: internal_error: $1)" ] \
    || fail "the verdict is not hvkernel's diagnosis naming it: $last"
  [ "$rc" -eq 1 ] || fail "exit status $rc, not 1"
}

# The line hvkernel logs, exactly (a verdict-shaped log line is printed after "log: "), and
# the run ended by hvkernel: QEMU exited through the debug-exit port, or the verdict is
# hvkernel's own diagnosis, its last "guest did not exit" line. With "exited", the run
# ended at the guest's own hv_exit instead (the guest defines one): the line is the verdict.
expect_line() {
  grep -Fxq -e "$1" -e "log: $1" "$work/out" || fail "no line: $1"
  local last
  last=$(tail -n 1 "$work/out")
  if [ "${2:-}" = exited ]; then
    [ "$last" = "$1" ] || fail "the run did not end at the guest's own hv_exit: $last"
  else
    [ "$last" = "$1" ] || [[ $last == "guest did not exit (fail: debug_exit: "* ]] \
      || fail "hvkernel did not end the run: $last"
  fi
  local want=1
  [ "$last" = "guest exited with status 1 (pass)" ] && want=0
  [ "$rc" -eq "$want" ] || fail "runner exit status $rc, not $want"
}

compare_with_hvsim() {
  local bug=$1; shift
  local image=${compare_image:-$image}
  local words=() sim_opts=()
  [ "$bug" != none ] && words=("hvbug=$bug") && sim_opts=(--hv-bug "$bug")
  under "$@" --image "$image" "$hv" "${words[@]}"
  "$build/hvsim" "$image" "${sim_opts[@]}" >"$work/sim" 2>&1
  local sim_rc=$?
  local hv_verdict sim_verdict
  hv_verdict=$(verdict_line "$work/out")
  sim_verdict=$(verdict_line "$work/sim")
  if [ "$bug" = shifted-frames ]; then
    # How it ends depends on the image's layout; it must never pass.
    [ "$rc" -ne 0 ] && [ "$sim_rc" -ne 0 ] || fail "a pass under shifted-frames"
    case "$hv_verdict" in *"(pass)"*) fail "a pass under shifted-frames" ;; esac
    return
  fi
  [ "$hv_verdict" = "$sim_verdict" ] || fail "verdicts differ: '$hv_verdict' / '$sim_verdict'"
  [ "$rc" -eq "$sim_rc" ] || fail "exit statuses differ: $rc / $sim_rc"
  if [ "$bug" = skip-invlpg ] && [ -n "${compare_image:-}" ]; then
    # A stale translation survives on QEMU only until its small TLB happens to evict it,
    # so of the checks the built-in hypervisor fails (its translations never go by
    # themselves) QEMU fails some, by chance; every other line must agree, and at least
    # one of those checks must fail.
    local chancy
    chancy=$(sed -n 's/^not ok \([0-9]*\) - .*/\1/p' "$work/sim" | paste -sd'|')
    [ -n "$chancy" ] || fail "the built-in hypervisor failed no check under $bug"
    grep -Eq "^not ok ($chancy) - " "$work/out" || fail "no check failed under $bug on QEMU"
    local keep="^((not )?ok ($chancy) - |suite: [0-9]+ of [0-9]+ checks passed$)"
    diff <(guest_lines "$work/out" | grep -Ev "$keep") <(guest_lines "$work/sim" | grep -Ev "$keep") \
      >"$work/diff" || fail "guest log lines differ: $(cat "$work/diff")"
    return
  fi
  diff <(guest_lines "$work/out") <(guest_lines "$work/sim") >"$work/diff" \
    || fail "guest log lines differ: $(cat "$work/diff")"
}

case "$kind:$arg" in
  verdict:*) compare_with_hvsim "$arg" ;;
  example:plain|example:suite)
    img=$image
    [ "$arg" = suite ] && img=$build/pagepoke-suite
    under --image "$img" "$build/examplehv"
    "$build/hvsim" "$img" >"$work/sim" 2>&1
    [ "$(verdict_line "$work/out")" = "guest exited with status 1 (pass)" ] || fail "no pass"
    [ "$rc" -eq 0 ] || fail "runner exit status $rc, not 0"
    diff <(guest_lines "$work/out" | grep -v '^examplehv: ') <(guest_lines "$work/sim") \
      >"$work/diff" || fail "guest log lines differ: $(cat "$work/diff")"
    ;;
  suite:*)
    compare_image=$build/pagepoke-suite compare_with_hvsim "$arg"
    [ "$arg" = shifted-frames ] && exit 0
    grep -q '^1\.\.[0-9]*$' "$work/out" || fail "no plan line"
    if [ "$arg" = none ]; then
      ! grep -q '^not ok ' "$work/out" || fail "a check failed with no bug"
    else
      grep -q '^not ok ' "$work/out" || fail "no check failed under $arg"
    fi
    ;;
  iso:*) compare_with_hvsim "$arg" --iso ;;
  bochs:*) compare_with_hvsim "$arg" --pc bochs ;;
  bochs-suite:*) compare_image=$build/pagepoke-suite compare_with_hvsim "$arg" --pc bochs ;;
  bochs-catches:skip-invlpg)
    under --pc bochs --image "$image" "$hv" hvbug=skip-invlpg
    [ "$(verdict_line "$work/out")" = "guest exited with status -11 (fail: a probe value was missing)" ] \
      || fail "the image's run does not fail with -11"
    [ "$rc" -eq 1 ] || fail "runner exit status $rc, not 1"
    cp "$work/out" "$work/image-run"
    under --pc bochs --image "$build/pagepoke-suite" "$hv" hvbug=skip-invlpg
    [ "$(verdict_line "$work/out")" = "guest exited with status -20 (fail: a paging check failed)" ] \
      || fail "the suite's run does not fail with -20"
    grep -q '^not ok [0-9]* - invalidation: ' "$work/out" || fail "no invalidation check failed"
    [ "$rc" -eq 1 ] || fail "runner exit status $rc, not 1"
    ;;
  iso-hv:default)
    scripts/make-iso "$image" "$work/hv.iso" scripts/hvkernel-grub.cfg "hvkernel=$hv" \
      || fail "cannot build the ISO"
    qemu_direct -cdrom "$work/hv.iso" -boot d
    # isa-debug-exit: QEMU exits with (code << 1) | 1, and hvkernel writes 0 for a pass.
    [ "$rc" -eq 1 ] || fail "QEMU exit status $rc, not 1 (a pass)"
    ;;
  list:names)
    under --image "$image" "$hv" hvbug=list
    "$build/hvsim" "$image" --hv-bug list >"$work/sim" 2>&1
    diff <(grep -v '^hvkernel: ' "$work/out" | grep -v '^guest ' | awk '{ print $1 }') \
         <(grep -v '^ ' "$work/sim" | awk '{ print $1 }') >"$work/diff" \
      || fail "bug names differ: $(cat "$work/diff")"
    ;;
  bad:garbage-elf)
    # The runner reads the image's symbols first and refuses a file that is no ELF, so this
    # row boots QEMU itself: hvkernel must end QEMU with its no-guest code (2, exit 5). The
    # not-i386 row checks the same diagnostic line through the runner.
    printf '\177ELF\001 this is not an executable\n' >"$work/module"
    qemu_direct -kernel "$hv" -initrd "$work/module"
    [ "$rc" -eq 5 ] || fail "QEMU exit status $rc, not 5 (no guest run)"
    ;;
  bad:not-i386)
    # The runner refuses an image that is no i386 program (its judge could not judge it), so
    # this row boots QEMU itself and reads hvkernel's diagnostic line on COM1.
    cp "$image" "$work/module"
    printf '\076' | dd of="$work/module" bs=1 seek=18 conv=notrunc status=none # EM_X86_64
    under --image "$work/module" "$hv"
    [ "$rc" -eq 2 ] && grep -q 'not an i386 program (machine 62)' "$work/out" \
      || fail "the runner took an image that is no i386 program (status $rc)"
    timeout 60 qemu-system-i386 -machine pc -accel tcg -m 64 -display none -monitor none \
      -serial "file:$work/serial" -parallel none -net none \
      -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel "$hv" -initrd "$work/module" \
      >"$work/out" 2>&1
    rc=$?
    tr -d '\r' <"$work/serial" >>"$work/out"
    grep -Fxq "hvkernel: module 0 ($(stat -c %s "$work/module") bytes) is not a 32-bit i386 ELF executable" \
      "$work/out" || fail "no diagnostic line on COM1"
    [ "$rc" -eq 5 ] || fail "QEMU exit status $rc, not 5 (no guest run)"
    ;;
  bad:too-large)
    under --image "$image" "$hv" guestmem=1M
    grep -q '^hvkernel: module 0 does not fit in guest memory: segment 0 at 0x00100000, .*guestmem 0x100000 bytes$' \
      "$work/out" || fail "no diagnostic for a module beyond guestmem"
    expect_refusal "$(grep '^hvkernel: module 0 does not fit' "$work/out")"
    ;;
  bad:guestmem-too-big)
    under --image "$image" "$hv" guestmem=100M
    grep -q '^hvkernel: guestmem 0x6400000 bytes does not fit in the 0x[0-9a-f]* bytes free above 0x[0-9a-f]*$' \
      "$work/out" || fail "no diagnostic for guest memory beyond the machine's"
    expect_refusal "$(grep '^hvkernel: guestmem' "$work/out")"
    ;;
  bad:never-exits)
    under --timeout 3 --image "$build/under/spin-guest" "$hv"
    grep -Fxq "spinning for ever" "$work/out" || fail "the guest's log line is missing"
    verdict_line "$work/out" | grep -q '^guest did not exit (fail: spin: 0x00100010 (spin) in the guest.s code, CPL 3)$' \
      || fail "the spin did not end the run"
    [ "$rc" -eq 1 ] || fail "runner exit status $rc, not 1"
    ;;
  bad:hlt|bad:lgdt|bad:mov-cr3|bad:invlpg|bad:lidt|bad:ltr|bad:user-cli)
    declare -A frames=([hlt]=0 [lgdt]=1 [mov-cr3]=2 [invlpg]=3 [lidt]=4 [ltr]=5 [user-cli]=6)
    declare -A label=([hlt]=case_hlt [lgdt]=case_lgdt [mov-cr3]=case_mov_cr3
                      [invlpg]=case_invlpg [lidt]=case_lidt [ltr]=case_ltr
                      [user-cli]=case_user_cli)
    declare -A insn=([hlt]=hlt [lgdt]=lgdt [mov-cr3]="mov cr3, eax" [invlpg]=invlpg
                     [lidt]=lidt [ltr]=ltr [user-cli]=cli)
    context=kernel
    [ "$arg" = user-cli ] && context=user
    under --image "$guest" "$hv" "frames=${frames[$arg]}"
    expect_line "guest did not exit (fail: unhandled_fault: privileged instruction (vector 13, error code 0x0) in the $context context at 0x$(symbol "${label[$arg]}"): ${insn[$arg]})"
    ;;
  bad:bad-stack)
    under --image "$guest" "$hv" frames=7
    expect_line "guest did not exit (fail: unhandled_fault: hv_exit: argument 1 at 0x7fff0000 is not readable by the kernel context (stack pointer 0x7fff0000) at 0x$(symbol case_bad_stack))"
    ;;
  bad:user-call)
    under --image "$guest" "$hv" frames=14
    expect_line "guest did not exit (fail: unhandled_fault: hv_set_idt_entry: not allowed from the user context (called at 0x$(symbol case_user_call)))"
    ;;
  bad:unused-op)
    under --image "$guest" "$hv" frames=8
    expect_line "guest exited with status -1 (fail: not a status of the paging test)" exited
    ;;
  bad:no-handler)
    under --image "$guest" "$hv" frames=9
    expect_line "guest did not exit (fail: unhandled_fault: invalid opcode with no handler (vector 6) in the kernel context at 0x$(symbol case_ud2): ud2)"
    ;;
  guest:tick-enabled)
    under --image "$guest" "$hv" frames=10
    expect_line "guest exited with status 32 (fail: not a status of the paging test)" exited
    ;;
  guest:tick-disabled)
    under --image "$guest" "$hv" frames=11
    expect_line "guest exited with status 7 (fail: not a status of the paging test)" exited
    ;;
  guest:tlb-rules)
    under --image "$guest" "$hv" frames=12
    expect_line "guest exited with status 1 (pass)" exited
    ;;
  bad:frame-outside)
    under --image "$guest" "$hv" frames=13
    expect_line "guest did not exit (fail: unhandled_fault: page fault at 0x00401000 in the kernel context at 0x$(symbol case_bad_frame); the table entry for 0x00401000 (0x7f000003 at 0x$(printf %08x $((0x$(symbol window_table) + 4)))) names frame 0x7f000000 outside guest memory)"
    ;;
  bad:unknown-bug)
    under --image "$image" "$hv" hvbug=nonsense
    expect_refusal "hvkernel: hvbug=nonsense: no such bug (hvbug=list)"
    ;;
  bad:misspelt)
    # A look-alike of its own word is refused by name, never ignored into a pass.
    under --image "$image" "$hv" hvbg=stale-tlb
    line="hvkernel: hvbg=stale-tlb: not a word of hvkernel's (guestmem=SIZE, frames=N, maxvaddr=A, hvbug=NAME, hvbug=list)"
    expect_refusal "$line"
    ;;
  host:default-memory)
    # The documented whole-stack command, without --mem: hvkernel sizes the guest block
    # from what the PC's default memory leaves free and the image passes.
    "$build/hvsim" --host "$hv" --module "$image" >"$work/out" 2>&1
    grep -Eq '^hvkernel: guest memory 0x[0-9a-f]+ bytes at ' "$work/out" \
      || fail "no guest memory line"
    grep -Fxq "guest exited with status 1 (pass)" "$work/out" || fail "no pass"
    ! grep -q '^guest did not exit' "$work/out" || fail "a failing line"
    ;;
  host:too-little-memory)
    "$build/hvsim" --host --mem 5M "$hv" --module "$image" >"$work/out" 2>&1
    rc=$?
    line=$(grep '^hvkernel: no guest memory: the 0x[0-9a-f]* bytes free above 0x[0-9a-f]* leave none beside the shadow tables' "$work/out") \
      || fail "no diagnostic for a machine too small"
    expect_refusal "$line"
    ! grep -q '(pass)' "$work/out" || fail "a pass"
    ;;
  *) echo "no such row: $row"; exit 2 ;;
esac
echo "ok ($row)"
