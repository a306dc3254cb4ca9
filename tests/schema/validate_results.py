#!/usr/bin/env python3
"""Validates the JSON results of both producers against docs/result.schema.json.

  validate_results.py --schema FILE --hvsim PROGRAM --image IMAGE [--collector SCRIPT]
                      [--runner SCRIPT --runner-kernel KERNEL]

Runs hvsim on the image in several ways (guest runs that pass, fail and never exit, host
boots) and checks each --json result against the schema's hvsim part, and what it says
against how the run went. With --collector it also boots the image through the QEMU
collector (scripts/qemu-log) and checks its result.json against the part both producers
share; with --runner the same for the result that scripts/pagepoke-under writes for a
run under KERNEL (the runner's own test hypervisor, whose verdict is known). Finally it
makes sure the schema rejects documents with the members renamed or
missing, so that a schema that accepts anything cannot pass. Exits 0 when all holds."""

import argparse
import copy
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)


def errors(validator, doc):
    return [e.message for e in validator.iter_errors(doc)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--schema", required=True)
    ap.add_argument("--hvsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--collector")
    ap.add_argument("--runner")
    ap.add_argument("--runner-kernel")
    args = ap.parse_args()

    with open(args.schema) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    shared = jsonschema.Draft202012Validator(schema)
    hvsim_schema = dict(schema)
    hvsim_schema["$ref"] = "#/$defs/hvsim"  # the root names the shared part
    hvsim_only = jsonschema.Draft202012Validator(hvsim_schema)

    version = subprocess.run([args.hvsim, "--version"], capture_output=True, text=True,
                             check=True).stdout.strip().removeprefix("hvsim ")

    work = tempfile.mkdtemp(prefix="result-schema-")
    module = os.path.join(work, "module.bin")
    with open(module, "wb") as f:
        f.write(b"module bytes")
    # (arguments, exit status, bugs, mode, exit_status in the result)
    cases = [
        ([], 0, [], "guest", 1),
        (["--hv-bug", "no-user-check,stale-tlb", "--trace"], 1, ["stale-tlb", "no-user-check"],
         "guest", -11),
        (["--hv-bug", "shifted-frames"], 1, ["shifted-frames"], "guest", None),
        (["--frames", "4099"], 1, [], "guest", None),
        (["--host", "--cmdline", "a=1 b", "--module", module + "=mod", "--screen"], 0, [],
         "host", None),
    ]
    # The whole stack on the reference PC, and a kernel that ends through the debug-exit port
    # (hvkernel beside the image): (arguments, exit status, bugs, mode, exit_status).
    hvkernel = os.path.join(os.path.dirname(args.image), "hvkernel")
    if os.path.exists(hvkernel):
        cases += [
            (["--host", hvkernel, "--module", args.image], 0, [], "host", 1),
            (["--host", hvkernel, "--module", args.image, "--cmdline", "hvbug=stale-tlb"], 1, [],
             "host", -11),
            # No guest to start: hvkernel's own diagnosis is the failing verdict.
            (["--host", hvkernel], 1, [], "host", None),
            # Nothing meant to run (the bug list): QEMU's status for the value written.
            (["--host", hvkernel, "--cmdline", "hvbug=list"], 5, [], "host", None),
        ]
    valid = None
    for n, (extra, status, bugs, mode, exit_status) in enumerate(cases):
        out = os.path.join(work, "run%d.json" % n)
        # A whole-stack case names its own kernel.
        image = [] if extra[:2] == ["--host", hvkernel] else [args.image]
        run = subprocess.run([args.hvsim] + image + ["--json", out] + extra,
                             capture_output=True, text=True)
        name = "hvsim " + " ".join(extra)
        check(run.returncode == status, "%s: exit status %d" % (name, run.returncode))
        with open(out) as f:
            doc = json.load(f)
        for e in errors(hvsim_only, doc):
            check(False, "%s: %s" % (name, e))
        check(doc.get("pass") == (status == 0), name + ": pass")
        check(doc.get("bugs") == bugs, name + ": bugs %r" % doc.get("bugs"))
        check(doc.get("version") == version, name + ": version")
        check(doc.get("options", {}).get("mode") == mode, name + ": mode")
        check(doc.get("exit_status") == exit_status, name + ": exit_status")
        if valid is None:
            valid = doc

    if args.collector:
        out_dir = os.path.join(work, "collector")
        os.makedirs(out_dir)
        run = subprocess.run([args.collector, "--image", args.image, "--append",
                              "a=1 b", out_dir], capture_output=True, text=True)
        check(run.returncode == 0, "collector: exit status %d: %s" % (run.returncode, run.stderr))
        with open(os.path.join(out_dir, "result.json")) as f:
            doc = json.load(f)
        for e in errors(shared, doc):
            check(False, "collector: " + e)
        check(doc.get("reason") == "spin", "collector: reason %r" % doc.get("reason"))

    if args.runner:
        out = os.path.join(work, "runner.json")
        run = subprocess.run([args.runner, "--image", args.image, "--json", out,
                              args.runner_kernel], capture_output=True, text=True)
        check(run.returncode == 1, "runner: exit status %d: %s" % (run.returncode, run.stderr))
        with open(out) as f:
            doc = json.load(f)
        for e in errors(shared, doc):
            check(False, "runner: " + e)
        # Its test kernel never reads the guest's tables, so the read pass sees stale markers.
        check(doc.get("exit_status") == -11, "runner: exit_status %r" % doc.get("exit_status"))
        check(doc.get("pass") is False, "runner: pass")

    # Documents the schema must reject: the old collector's names and broken members.
    def without(key):
        d = copy.deepcopy(valid)
        del d[key]
        return d

    def renamed(old, new):
        d = copy.deepcopy(valid)
        d[new] = d.pop(old)
        return d

    def changed(path, value):
        d = copy.deepcopy(valid)
        node = d
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value
        return d

    bad_shared = {
        "sim_ops instead of simulator_operations": renamed("simulator_operations", "sim_ops"),
        "end.reason instead of reason": changed(["reason"], None) | {"end": {"reason": "spin"}},
        "no log": without("log"),
        "a register missing": changed(["registers"], {"eax": 0}),
        "a log entry not a string": changed(["log"], [1]),
    }
    for what, doc in bad_shared.items():
        if "reason" in doc and doc["reason"] is None:
            del doc["reason"]
        check(errors(shared, doc) != [], "the shared part accepts a result with " + what)
    bad_hvsim = {
        "no pass": without("pass"),
        "pass a string": changed(["pass"], "yes"),
        "no version": without("version"),
        "an unknown bug": changed(["bugs"], ["no-such-bug"]),
        "a guest run without its frames": changed(["options"], {
            k: v for k, v in valid["options"].items() if k != "frames"}),
    }
    for what, doc in bad_hvsim.items():
        check(errors(hvsim_only, doc) != [], "the hvsim part accepts a result with " + what)

    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
