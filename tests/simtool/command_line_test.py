#!/usr/bin/env python3
"""cellkeeper-sim from the outside: help, exit statuses and one-line reasons, the
output directory written whole or not at all, the serial pseudo-terminal, and the
VCD opened by sigrok (when installed)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOOL, SOURCE = sys.argv[1], sys.argv[2]
failures = []
passed = 0


def check(condition, what):
    global passed
    if condition:
        passed += 1
    else:
        failures.append(what)
        print("FAILED:", what)


# A sanitizer build says once per process that it sees the image's stack
# switches; that note is the sanitizer's, not the tool's output.
SANITIZER_NOTE = re.compile(r"^==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext.*\n", re.M)


def run(*args, **kw):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120, **kw)
    r.stderr = SANITIZER_NOTE.sub("", r.stderr)
    return r


work = tempfile.mkdtemp(prefix="simtool-cli-")
try:
    # --help on the tool and every subcommand.
    for sub in ([], ["run"], ["interactive"], ["check"]):
        r = run(*sub, "--help")
        check(r.returncode == 0 and "Usage" in r.stdout, f"--help {sub}: {r.returncode} {r.stdout[:80]!r}")
    r = run()
    check(r.returncode == 2 and r.stderr.count("\n") == 1, f"no subcommand: {r.returncode} {r.stderr!r}")

    # A malformed scenario: refused with its line and field, nothing written.
    bad = os.path.join(work, "bad.toml")
    with open(bad, "w") as f:
        f.write('[bay0.cell]\ncapacity_mAh = 600\nstate_of_chrage = 0.5\n[[event]]\nat = "1 s"\nend = true\n')
    out = os.path.join(work, "bad-out")
    r = run("run", bad, "--out", out)
    check(r.returncode == 2, f"malformed scenario exit status {r.returncode}")
    check(re.fullmatch(r"cellkeeper-sim: .*bad\.toml:3:1: bay0\.cell\.state_of_chrage: unknown field.*\n", r.stderr)
          is not None, f"malformed scenario message {r.stderr!r}")
    check(not os.path.exists(out), "malformed scenario left an output directory")
    r = run("run", os.path.join(work, "missing.toml"), "--out", out)
    check(r.returncode == 2 and "missing.toml: cannot read the scenario file" in r.stderr, f"missing file {r.stderr!r}")

    # The GDB server serves the emulated core only: --gdb without --image, and
    # --gdb-wait without --gdb, are refused before anything runs.
    for sub, args, says in (("run", ["--gdb", "0"], "give the ARM image with --image"),
                            ("interactive", ["--gdb", "0", "--gdb-wait"], "give the ARM image with --image"),
                            ("run", ["--gdb-wait"], "--gdb-wait needs --gdb PORT")):
        out = os.path.join(work, "gdb-out")
        r = run(sub, bad, *(["--out", out] if sub == "run" else []), *args)
        check(r.returncode == 2 and says in r.stderr and not os.path.exists(out),
              f"{sub} {args}: {r.returncode} {r.stderr!r}")

    # A short valid run: every output, and no staging directory left behind.
    good = os.path.join(work, "good.toml")
    with open(good, "w") as f:
        f.write('[bay0.cell]\nstate_of_charge = 0.5\n[[event]]\nat = "1 s"\nkey = "ENTER"\n'
                '[[event]]\nwhen_screen = "===系统功能==="\nwithin = "2 s"\nend = true\n')
    out = os.path.join(work, "out")
    r = run("run", good, "--out", out)
    check(r.returncode == 0 and r.stdout.startswith("cellkeeper-sim: ended by event 2"), f"run: {r.returncode} {r.stdout!r} {r.stderr!r}")
    for name in ("serial.bin", "serial.log", "screen-final.png", "screen-final.txt", "trace.csv", "pins.vcd",
                 "charge.png", "charge.gp", "result.txt"):
        check(os.path.isfile(os.path.join(out, name)), f"output {name} missing")
    check(len(os.listdir(os.path.join(out, "screens"))) >= 2, "too few screenshots")
    check(open(os.path.join(out, "screen-final.txt"), encoding="utf-8").read().startswith("===系统功能==="),
          "final screen text")
    check(not [d for d in os.listdir(work) if "partial" in d], "a staging directory was left behind")
    # Running again replaces the earlier run whole.
    r = run("run", good, "--out", out, "--no-plot")
    check(r.returncode == 0 and not os.path.exists(os.path.join(out, "charge.png")), "rerun did not replace the run")

    # A wait in vain fails the run with its reason, outputs written all the same.
    vain = os.path.join(work, "vain.toml")
    with open(vain, "w") as f:
        f.write('[[event]]\nwhen_log = "never said"\nwithin = "2 s"\nend = true\n')
    out2 = os.path.join(work, "vain-out")
    r = run("run", vain, "--out", out2, "--no-plot")
    check(r.returncode == 1 and "waited in vain" in r.stderr and r.stderr.count("\n") == 1, f"vain wait {r.stderr!r}")
    check(open(os.path.join(out2, "result.txt")).read().startswith("failed: "), "result.txt of a failed run")

    # A directory that is not an earlier run is never replaced.
    foreign = os.path.join(work, "foreign")
    os.makedirs(foreign)
    open(os.path.join(foreign, "notes.txt"), "w").write("mine")
    r = run("run", good, "--out", foreign)
    check(r.returncode == 1 and "refusing to replace" in r.stderr, f"foreign directory {r.stderr!r}")
    check(os.listdir(foreign) == ["notes.txt"], "foreign directory touched")

    # The serial pseudo-terminal carries the log live.
    proc = subprocess.Popen([TOOL, "run", good, "--out", os.path.join(work, "pty-out"), "--serial-pty",
                             "--speed", "1x", "--no-plot"], stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline()
    m = re.fullmatch(r"serial: (/dev/pts/\d+)\n", first)
    check(m is not None, f"pty path line {first!r}")
    if m:
        fd = os.open(m.group(1), os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        seen = b""
        deadline = time.time() + 10
        while b"=========================" not in seen and time.time() < deadline:
            try:
                seen += os.read(fd, 4096)
            except BlockingIOError:
                time.sleep(0.02)
        os.close(fd)
        check(seen.startswith(b"\r\n Ambervolt \r\n"), f"pty bytes {seen[:60]!r}")
    proc.wait(timeout=30)
    check(proc.returncode == 0, f"paced run exit {proc.returncode}")

    # An independent reader opens the VCD and finds the LED and serial pins.
    if shutil.which("sigrok-cli"):
        r = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", os.path.join(out, "pins.vcd"), "--show"],
                           capture_output=True, text=True, timeout=60)
        for pin in ("PB2", "PB10", "PA8", "PB6", "PA9"):
            check(re.search(rf"- {pin}: logic", r.stdout) is not None, f"sigrok does not see {pin}: {r.stdout[:300]!r}")
finally:
    shutil.rmtree(work, ignore_errors=True)

print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
