#!/usr/bin/env python3
"""The small tools from the outside: each answers --help with its usage and its
choices, and a mistyped argument is refused before anything is written."""
import os
import shutil
import subprocess
import sys
import tempfile

CHARGE, SCREENS, BENCH, REPLAY = (os.path.abspath(p) for p in sys.argv[1:5])
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def run(*args, cwd=None):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60, cwd=cwd)


work = tempfile.mkdtemp(prefix="tools-cli-")
try:
    # --help: the usage on stdout, every choice named, nothing written.
    for tool, choices in ((CHARGE, ["normal", "timed", "fast", "discharge"]),
                          (SCREENS, ["--check", "--keys", "--list"]),
                          (BENCH, ["charge", "demo", "idle", "soak"]),
                          (REPLAY, ["-v", "-s"])):
        r = run(tool, "--help", cwd=work)
        name = os.path.basename(tool)
        check(r.returncode == 0 and r.stdout.startswith("usage: " + name), f"{name} --help: {r.returncode} {r.stdout[:80]!r}")
        for choice in choices:
            check(choice in r.stdout, f"{name} --help does not name {choice}")
    check(os.listdir(work) == [], f"--help left files: {os.listdir(work)}")

    # A mistyped run name leaves the file it names as it was.
    csv = os.path.join(work, "trace.csv")
    with open(csv, "w") as f:
        f.write("t_s,kept\n")
    r = run(CHARGE, "nromal", csv)
    check(r.returncode == 2 and "no such run: nromal" in r.stderr, f"charge typo: {r.returncode} {r.stderr!r}")
    check(open(csv).read() == "t_s,kept\n", "a mistyped run emptied the file")

    # An unknown option is no folder to write the gallery into.
    r = run(SCREENS, "--frob", cwd=work)
    check(r.returncode == 2 and "unknown option --frob" in r.stderr, f"screens --frob: {r.returncode} {r.stderr!r}")
    check(os.listdir(work) == ["trace.csv"], f"screens --frob wrote {os.listdir(work)}")

    # An unknown benchmark is named, with the ones there are.
    r = run(BENCH, "nope")
    check(r.returncode == 2 and "no such scenario: nope" in r.stderr and "idle" in r.stderr,
          f"bench nope: {r.returncode} {r.stderr!r}")
finally:
    shutil.rmtree(work, ignore_errors=True)

sys.exit(1 if failures else 0)
