#!/usr/bin/env python3
"""Real gdb against the GDB server: gdb-multiarch in batch mode attaches to the
fake core (fake-gdb-target) and must accept its target description, registers,
breakpoints, watchpoints, monitor commands, fault signals, detach and kill.

    gdb_session_test.py GDB_MULTIARCH FAKE_GDB_TARGET
"""
import re
import subprocess
import sys

# Each session: the fake core's options, gdb's commands, what gdb's output must
# hold (regular expressions, in this order), and the fake core's exit code.
SESSIONS = [
    ("target description and registers", [], [
        "info registers",
        "p/x $xpsr",
        "set $r7 = 0x1234",
        "p/x $r7",
        "p/x *(unsigned *)0x08000100",
        "set *(unsigned *)0x20000020 = 0xcafe",
        "p/x *(unsigned *)0x20000020",
        "x/1xw 0x30000000",
        "continue",
    ], [
        r"0x08000100 in \?\? \(\)",
        *[rf"\n{name}\s+0x" for name in
          ["r0", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"]],
        r"\$1 = 0x1000000",
        r"\$2 = 0x1234",
        r"\$3 = 0x3020100",
        r"\$4 = 0xcafe",
        r"Cannot access memory at address 0x30000000",
        r"\[Inferior 1 \(Remote target\) exited normally\]",
    ], 0),
    ("breakpoints and steps", [], [
        "break *0x08000120",
        "hbreak *0x08000130",
        "continue",
        "continue",
        "stepi",
        "p $pc",
        "delete",
        "continue",
    ], [
        r"Breakpoint 1, 0x08000120 in",
        r"Breakpoint 2, 0x08000130 in",
        r"0x08000132 in",
        r"\$1 = \(void \(\*\)\(\)\) 0x8000132",
        r"exited normally",
    ], 0),
    ("watchpoints", [], [
        "watch *(unsigned *)0x20000010",
        "continue",
        "continue",
        "delete",
        "rwatch *(unsigned *)0x20000014",
        "continue",
        "delete",
        "awatch *(unsigned char *)0x20000014",
        "continue",
        "delete",
        "continue",
    ], [
        r"Hardware watchpoint 1: \*\(unsigned \*\)0x20000010\s+Old value = 0\s+New value = 1",
        r"Hardware watchpoint 1: \*\(unsigned \*\)0x20000010\s+Old value = 1\s+New value = 2",
        r"Hardware read watchpoint 2: \*\(unsigned \*\)0x20000014\s+Value = 0",
        r"Hardware access \(read/write\) watchpoint 3: \*\(unsigned char \*\)0x20000014\s+Value = 0",
        r"exited normally",
    ], 0),
    ("monitor commands", [], [
        "stepi 5",
        "monitor time",
        "monitor help",
        "monitor reset",
        "maintenance flush register-cache",
        "p $pc",
        "monitor time",
        "continue",
    ], [
        r"virtual time 0\.000000 s \(45 cycles of 72 MHz\)",
        r"monitor reset .*\n.*monitor time",
        r"side effects",
        r"\$1 = \(void \(\*\)\(\)\) 0x8000100",
        r"virtual time 0\.000000 s \(0 cycles of 72 MHz\)",
        r"exited normally",
    ], 0),
] + [
    (f"fault as {name}", ["--fault-at", "0x08000140", "--fault-signal", str(number)], [
        "continue",
        "p $pc",
        "continue",
    ], [
        r"fault: bus fault at pc 0x08000140",
        rf"Program received signal {name}",
        r"\$1 = \(void \(\*\)\(\)\) 0x8000140",
        rf"Program terminated with signal {name}",
    ], 2)
    for name, number in [("SIGSEGV", 11), ("SIGILL", 4), ("SIGBUS", 10)]
] + [
    ("detach: the run goes on", [], [
        "break *0x08000110",
        "continue",
        "detach",
    ], [
        r"Breakpoint 1, 0x08000110 in",
        r"\[Inferior 1 \(Remote target\) detached\]",
    ], 0),
    ("kill: the run ends", [], ["kill"], [r"\[Inferior 1 \(Remote target\) killed\]"], 3),
]


def run_session(gdb, core_command, commands, expected, exit_code):
    """Starts a program that serves a core on a free port (it prints "gdb: listening
    on 127.0.0.1:PORT" first on stderr, as start_gdb_server does), attaches gdb in
    batch mode with the commands, and returns the failures: a pattern that is not
    in gdb's output in its order, or the program's exit code."""
    core = subprocess.Popen(core_command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = core.stderr.readline()
        match = re.match(r"gdb: listening on 127\.0\.0\.1:(\d+)$", line.strip())
        if not match:
            return [f"the fake core did not listen: {line!r}"]
        args = [gdb, "-nx", "-batch", "-ex", "set confirm off", "-ex", f"target remote 127.0.0.1:{match[1]}"]
        for command in commands:
            args += ["-ex", command]
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        output = result.stdout
        failures = []
        position = 0
        for pattern in expected:
            found = re.compile(pattern).search(output, position)
            if not found:
                failures.append(f"expected /{pattern}/ after offset {position}")
                break
            position = found.end()
        code = core.wait(timeout=30)
        if code != exit_code:
            failures.append(f"the core's exit code {code}, expected {exit_code}")
        if failures:
            failures.append("gdb said:\n" + output + "\nthe core said:\n" + core.stdout.read() +
                            core.stderr.read())
        return failures
    finally:
        if core.poll() is None:
            core.kill()
            core.wait()


def main():
    gdb, fake = sys.argv[1], sys.argv[2]
    failed = 0
    for name, options, commands, expected, exit_code in SESSIONS:
        failures = run_session(gdb, [fake, "0", "--wait", *options], commands, expected, exit_code)
        print(("FAIL " if failures else "ok   ") + name)
        for failure in failures:
            print("    " + failure.replace("\n", "\n    "))
        failed += bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
