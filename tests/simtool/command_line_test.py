#!/usr/bin/env python3
"""cellkeeper-sim from the outside: help, exit statuses and one-line reasons, the
output directory written whole or not at all, the serial pseudo-terminal, and the
VCD opened by sigrok (when installed)."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOOL, SOURCE = sys.argv[1], sys.argv[2]
PROBE = sys.argv[3] if len(sys.argv) > 3 else None  # cellprobe-sim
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
    # A mistyped subcommand or speed is named in the error.
    r = run("frobnicate")
    check(r.returncode == 2 and "'frobnicate'" in r.stderr, f"unknown subcommand: {r.returncode} {r.stderr!r}")
    for speed in ("fast", "0", "-3x", "10y"):
        r = run("run", os.path.join(SOURCE, "scenarios", "demo.toml"), "--out", os.path.join(work, "speed"),
                "--speed", speed)
        check(r.returncode == 2 and f"--speed {speed}:" in r.stderr, f"--speed {speed}: {r.returncode} {r.stderr!r}")
    check(not os.path.exists(os.path.join(work, "speed")), "a refused speed left an output directory")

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

    # check refuses what run refuses, on either image, with the same message.
    if PROBE:
        for name, text in (("method", '[board]\nbay1_charge_method = "fast"\n[[event]]\nat = "1 s"\nend = true\n'),
                           ("screen", '[[event]]\nwhen_screen = "x"\nend = true\n'),
                           ("ticks", '[board]\ntick_counter_wraps_in = "1 min"\n[[event]]\nat = "1 s"\nend = true\n')):
            path = os.path.join(work, f"probe-{name}.toml")
            with open(path, "w") as f:
                f.write(text)
            checked = subprocess.run([PROBE, "check", path], capture_output=True, text=True, timeout=60)
            ran = subprocess.run([PROBE, "run", path, "--out", os.path.join(work, "probe-out")],
                                 capture_output=True, text=True, timeout=60)
            check(checked.returncode == 2 and ran.returncode == 2 and checked.stderr == ran.stderr
                  and "cellprobe image" in checked.stderr, f"cellprobe check/run of {name}: {checked.returncode} "
                  f"{checked.stderr!r} / {ran.returncode} {ran.stderr!r}")
        check(not os.path.exists(os.path.join(work, "probe-out")), "a refused cellprobe run wrote its outputs")

    # A short valid run: every output, and no staging directory left behind.
    good = os.path.join(work, "good.toml")
    with open(good, "w") as f:
        f.write('[bay0.cell]\nstate_of_charge = 0.5\n[[event]]\nat = "1 s"\nkey = "ENTER"\n'
                '[[event]]\nwhen_screen = "===系统功能==="\nwithin = "2 s"\nend = true\n')
    out = os.path.join(work, "out")
    r = run("run", good, "--out", out)
    check(r.returncode == 0 and r.stdout.startswith("cellkeeper-sim: ended by event 2"), f"run: {r.returncode} {r.stdout!r} {r.stderr!r}")
    for name in ("serial.bin", "serial.log", "screen-final.png", "screen-final.txt", "trace.csv", "pins.vcd", "pwm.vcd",
                 "charge.png", "charge.gp", "result.txt"):
        check(os.path.isfile(os.path.join(out, name)), f"output {name} missing")
    check(len(os.listdir(os.path.join(out, "screens"))) >= 2, "too few screenshots")
    check(open(os.path.join(out, "screen-final.txt"), encoding="utf-8").read().startswith("===系统功能==="),
          "final screen text")
    check(not [d for d in os.listdir(work) if "partial" in d], "a staging directory was left behind")
    # Running again replaces the earlier run whole.
    r = run("run", good, "--out", out, "--no-plot")
    check(r.returncode == 0 and not os.path.exists(os.path.join(out, "charge.png")), "rerun did not replace the run")

    # Pacing only waits: the run at 100x and at 7x is the run at max, byte for
    # byte (report.html's date pinned, as reproducible builds pin theirs).
    paced = os.path.join(work, "paced.toml")
    with open(paced, "w") as f:
        f.write('[bay0.cell]\ncapacity_mAh = 600\nstate_of_charge = 0.9\n'
                '[bay1.cell]\ncapacity_mAh = 450\nstate_of_charge = 0.9\n'
                '[[event]]\nat = "1.5 s"\nkey = "ENTER"\n'
                '[[event]]\nwhen_screen = "=>状态监视"\nkey = "DOWN"\n'
                '[[event]]\nwhen_screen = "=>充电功能"\nkey = "ENTER"\n'
                '[[event]]\nwhen_screen = "=>标准充电"\nkey = "ENTER"\n'
                '[[event]]\nwhen_log = "Battery 1 is rechargeable"\nwithin = "10 s"\nkey = "ESC"\n'
                '[[event]]\nwhen_screen = ["=>标准充电    ", "  快速充电    "]\nwithin = "5 s"\nend = true\n')
    outputs = {}
    for speed in ("max", "100x", "7x"):
        d = os.path.join(work, "paced-" + speed)
        r = run("run", paced, "--out", d, "--no-plot", "--speed", speed,
                env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
        check(r.returncode == 0, f"paced run at {speed}: {r.returncode} {r.stderr!r}")
        outputs[speed] = {os.path.relpath(os.path.join(root, n), d): open(os.path.join(root, n), "rb").read()
                          for root, _, names in os.walk(d) for n in names}
    check(len(outputs["max"]) > 10, f"paced run outputs: {sorted(outputs['max'])}")
    for speed in ("100x", "7x"):
        differ = sorted(n for n in set(outputs["max"]) | set(outputs[speed])
                        if outputs["max"].get(n) != outputs[speed].get(n))
        check(not differ, f"the run at {speed} differs from max in {differ[:5]}")

    # "Your first scenario" in docs/scenarios.md does what the page says it does.
    page = open(os.path.join(SOURCE, "docs", "scenarios.md"), encoding="utf-8").read()
    m = re.search(r"## Your first scenario.*?```toml\n(.*?)```", page, re.S)
    check(m is not None, "docs/scenarios.md has no first scenario")
    if m:
        first = os.path.join(work, "first.toml")
        with open(first, "w", encoding="utf-8") as f:
            f.write(m.group(1))
        r = run("run", first, "--out", os.path.join(work, "first"), "--no-plot")
        check(r.returncode == 0, f"the first scenario: {r.returncode} {r.stderr!r}")
        log = open(os.path.join(work, "first", "serial.log")).read() if r.returncode == 0 else ""
        check(all(t in log for t in ("Battery 0 have been inserted", "Bat0_Resistance", "Battery 0 is rechargeable")),
              f"the first scenario's log: {log!r}")
        final = open(os.path.join(work, "first", "screen-final.txt"), encoding="utf-8").read() if r.returncode == 0 else ""
        bay0 = re.match(r"===充电功能===\n1\d{3}mV  1[78]\d mA\n", final)
        check(bay0 is not None, f"the first scenario's final screen: {final!r}")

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
    check(r.returncode == 2 and "refusing to replace" in r.stderr, f"foreign directory {r.returncode} {r.stderr!r}")
    check(os.listdir(foreign) == ["notes.txt"], "foreign directory touched")

    # An output directory that cannot be made: refused before the run, with the
    # path the user gave, and no temporary directory named or left.
    for target, reason in ((os.path.join(work, "foreign", "notes.txt", "x"), "Not a directory"),
                           ("/proc/cellkeeper-out", "takes no new directories")):
        r = run("run", good, "--out", target)
        check(r.returncode == 2 and r.stderr.startswith(f"cellkeeper-sim: {target}: ") and reason in r.stderr
              and "partial" not in r.stderr, f"--out {target}: {r.returncode} {r.stderr!r}")

    # No gnuplot: said before anything runs; a failing gnuplot keeps every other output.
    r = run("run", good, "--out", os.path.join(work, "no-gnuplot"), env=dict(os.environ, PATH="/nonexistent"))
    check(r.returncode == 2 and "gnuplot" in r.stderr and "--no-plot" in r.stderr, f"no gnuplot: {r.returncode} {r.stderr!r}")
    check(not os.path.exists(os.path.join(work, "no-gnuplot")), "no gnuplot, yet an output directory")
    fake = os.path.join(work, "fake-bin")
    os.makedirs(fake)
    with open(os.path.join(fake, "gnuplot"), "w") as f:
        f.write("#!/bin/sh\necho 'charge.gp line 9: broken' >&2\nexit 1\n")
    os.chmod(os.path.join(fake, "gnuplot"), 0o755)
    broken = os.path.join(work, "broken-plot")
    r = run("run", good, "--out", broken, env=dict(os.environ, PATH=fake + ":" + os.environ["PATH"]))
    check(r.returncode == 1 and "line 9: broken" in r.stderr and "charge.png not drawn" in r.stderr,
          f"failing gnuplot: {r.returncode} {r.stderr!r}")
    for name in ("serial.bin", "serial.log", "trace.csv", "pins.vcd", "screen-final.png", "result.txt"):
        check(os.path.isfile(os.path.join(broken, name)), f"failing gnuplot lost {name}")

    # The live view without a terminal is bad usage.
    r = run("interactive", stdin=subprocess.DEVNULL)
    check(r.returncode == 2 and "needs a terminal" in r.stderr, f"interactive without a terminal: {r.returncode} {r.stderr!r}")

    # A signal ends a paced run and leaves neither a half output nor a staging directory.
    for sig in (signal.SIGINT, signal.SIGTERM):
        target = os.path.join(work, "signalled")
        proc = subprocess.Popen([TOOL, "run", paced, "--out", target, "--speed", "1x", "--no-plot"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The run is under way (its handlers in place) once its staging directory
        # exists; a busy machine may take seconds to get there.
        deadline = time.time() + 120
        while not [d for d in os.listdir(work) if "partial" in d] and proc.poll() is None \
                and time.time() < deadline:
            time.sleep(0.05)
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=120)
        check(proc.returncode == 128 + sig and "nothing written" in err, f"{sig.name}: {proc.returncode} {err!r}")
        check(not os.path.exists(target), f"{sig.name} left {target}")
        check(not [d for d in os.listdir(work) if "partial" in d], f"{sig.name} left a staging directory")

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
                           capture_output=True, text=True, timeout=600)
        for pin in ("PB2", "PB10", "PA8", "PB6", "PA9"):
            check(re.search(rf"- {pin}: logic", r.stdout) is not None, f"sigrok does not see {pin}: {r.stdout[:300]!r}")
finally:
    shutil.rmtree(work, ignore_errors=True)

print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
