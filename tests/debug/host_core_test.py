#!/usr/bin/env python3
"""The host-core recipe of docs/debugging.md: plain gdb in batch mode on
cellkeeper-sim running a short scenario. It breaks in the firmware where bay 0
tests a cell's resistance, reads status[0], sees the whole call chain from
firmware_main down on the fiber's stack (and nothing past the fiber's first
frame), watches status[0] change, and lets the run finish with exit code 0 and
the same serial bytes as a run without the debugger.

    host_core_test.py GDB CELLKEEPER_SIM SCENARIO
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

COMMANDS = [
    "set confirm off",
    "set pagination off",
    # The image is a shared object the board loads once the run starts.
    "set breakpoint pending on",
    "break Bat0_Recharge_Test",
    "run",
    "print status[0]",
    "backtrace",
    "delete",
    "watch status[0]",
    "continue",
    "backtrace 1",
    "delete",
    "continue",
    "print $_exitcode",
]


def check(output):
    """What the session must show, in order; returns the failures."""
    failures = []
    expected = [
        ("the breakpoint", r"Breakpoint 1, Bat0_Recharge_Test \(\) at \S*cellkeeper/Src/charge\.cpp:\d+"),
        ("status[0]", r"\$1 = (\d+)\n"),
        ("firmware_main in the backtrace", r"#\d+ +0x[0-9a-f]+ in firmware_main \(\) at \S*cellkeeper/Src/main\.cpp:\d+"),
        ("the fiber's first frame", r"#(\d+) +(0x[0-9a-f]+ in )?sim::Fiber::trampoline \([^\n]*\n"),
        ("the watchpoint", r"Hardware watchpoint 2: status\[0\]\s+Old value = (\d+)\s+New value = (\d+)"),
        ("the measurement writing it", r"#0 +[^\n]*GetChargeMeasure \(\) at \S*cellkeeper/Src/ADC\.cpp:\d+"),
        ("the run's end", r"\[Inferior 1 \(process \d+\) exited normally\]"),
        ("exit code 0", r"\$2 = 0\n"),
    ]
    position = 0
    found = {}
    for name, pattern in expected:
        match = re.compile(pattern).search(output, position)
        if not match:
            failures.append(f"no {name} (/{pattern}/) after offset {position}")
            return failures
        found[name] = match
        position = match.end()
    # The cell was just found present: the voltage it read is a cell's, below
    # the 1850 mV of an empty bay.
    volts = int(found["status[0]"][1])
    if not 1000 <= volts < 1850:
        failures.append(f"status[0] = {volts} mV is no cell voltage")
    # Nothing after the fiber's first frame: no frames of glibc's context start.
    between = output[found["the fiber's first frame"].end():found["the watchpoint"].start()]
    if re.search(r"^#\d+ ", between, re.M):
        failures.append("the backtrace goes on past sim::Fiber::trampoline:\n" + between)
    old, new = int(found["the watchpoint"][1]), int(found["the watchpoint"][2])
    if old == new:
        failures.append("the watchpoint reported no change")
    return failures


def main():
    gdb, sim, scenario = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as scratch:
        plain, debugged = pathlib.Path(scratch, "plain"), pathlib.Path(scratch, "debugged")
        reference = subprocess.run([sim, "run", scenario, "--out", str(plain)], capture_output=True, text=True,
                                   timeout=60)
        if reference.returncode != 0:
            print("the scenario fails without the debugger:\n" + reference.stdout + reference.stderr)
            return 1
        args = [gdb, "-nx", "-batch"]
        for command in COMMANDS:
            args += ["-ex", command]
        args += ["--args", sim, "run", scenario, "--out", str(debugged)]
        # LeakSanitizer cannot run under ptrace: the sanitizer build's leak check
        # goes off for the debugged run (docs/debugging.md).
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        session = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=100,
                                 env=env)
        failures = check(session.stdout)
        if session.returncode != 0:
            failures.append(f"gdb exit code {session.returncode}")
        serial = debugged / "serial.bin"
        if not serial.exists() or serial.read_bytes() != (plain / "serial.bin").read_bytes():
            failures.append("the serial bytes under the debugger differ from the plain run's")
        if failures:
            print("\n".join(failures) + "\n\ngdb said:\n" + session.stdout)
            return 1
    print("ok: gdb on the host core")
    return 0


if __name__ == "__main__":
    sys.exit(main())
