#!/usr/bin/env python3
"""gdb-multiarch in batch mode on the board's GDB server, the shipped ELF on the
emulated core: cellkeeper-sim run SCENARIO --image ELF --gdb 0 --gdb-wait. The
session breaks where bay 0 tests a cell's resistance, reads status[0], steps an
instruction (and 300 more), watches bay 0's state (status[7]) become "charging" and lets the run
finish; the run's serial log, time stamps included, is the one of the same run
without the debugger.

On the debug build (arm-debug) gdb uses the debug information; on the shipped
build (-Os, link-time optimisation, no types) it uses addresses from the ELF's
symbols, as a session on that image must. The fault session (debug build) jumps
to where nothing is mapped: gdb sees SIGSEGV in the fault handler with the
faulting frame below it, and the run ends with the fault when gdb continues. The
devices session (debug build) watches a peripheral register, is refused a read
watchpoint on RAM, reads a register the board does not model (it reads as 0, its
reset value, the board says so and the run goes on), and resets the core once bay 0
has accepted its cell: the image starts again, the scenario's keys have been pressed, and the run ends as failed, which
gdb sees as the exit code 1.
The interrupt session (debug build, the run paced at 1x so that it lasts) stops
the running core with Ctrl-C (SIGINT to gdb), which changes nothing in the run.

    arm_core_test.py GDB_MULTIARCH CELLKEEPER_SIM NM SCENARIO ELF debug|shipped|fault|devices|interrupt
"""
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time


def symbols(nm, elf):
    """Address of each symbol of the ELF, by its mangled name."""
    out = subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


FAULT_SESSION = [
    "break Bat0_Recharge_Test",
    "continue",
    "set var $pc = 0x30000000",
    "continue",
    "backtrace 3",
    "continue",
]

FAULT_EXPECTED = [
    ("the fault's text", r"fault: bus fault, instruction fetch from 0x30000000"),
    ("the signal", r"Program received signal SIGSEGV"),
    ("the handler", r"#0 +HardFaultException \(\)"),
    ("the exception frame", r"#1 +<signal handler called>"),
    ("the faulting frame", r"#2 +0x30000000 in \?\? \(\)"),
    ("the run ended by the fault", r"Program terminated with signal SIGSEGV"),
]


DEVICES_SESSION = [
    "awatch *(int *)0x40013800",
    "continue",
    "delete",
    "rwatch status[7]",
    "continue",
    "delete",
    "x/x 0x40013890",
    "break Bat0_Recharge_Test",
    "continue",
    "delete",
    "x/wx 0x40021004",
    "monitor reset",
    "maintenance flush register-cache",
    "print/x $pc",
    "x/wx 0x40021004",
    "x/wx 0x40021018",
    "continue",
]


def devices_expected(table):
    return [
        ("the watched USART1 SR", r"Hardware access \(read/write\) watchpoint 1: \*\(int \*\)0x40013800\s+"
                                  r"(Value|Old value) = [^\n]*\n(New value = [^\n]*\n)?[^\n]*USART_GetFlagStatus"),
        ("the read watchpoint on RAM refused", r"Could not insert hardware watchpoint 2"),
        ("the register not modelled, read as its reset value", r"0x40013890:\s+0x00000000"),
        # RCC_CFGR: the PLL drives the core before the reset, the internal
        # oscillator after it; APB2ENR: every port's clock off again.
        ("the PLL before the reset", r"0x40021004:\s+0x001dc40a"),
        ("the reset vector", r"\$1 = %#x\n" % (table["Reset_Handler"] & ~1)),
        ("the internal oscillator after it", r"0x40021004:\s+0x00000000"),
        ("the ports' clocks off", r"0x40021018:\s+0x00000000"),
        ("the failed run's end", r"\[Inferior 1 \(Remote target\) exited with code 01\]"),
    ]


INTERRUPT_SESSION = ["continue", "monitor time", "continue"]

INTERRUPT_EXPECTED = [
    ("the interrupt", r"Program received signal SIGINT"),
    ("virtual time", r"virtual time (\d+\.\d+) s"),
    ("the run's end", r"\[Inferior 1 \(Remote target\) exited normally\]"),
]


def commands(mode, table):
    """The session, by the names gdb can use on this image."""
    if mode == "interrupt":
        return INTERRUPT_SESSION
    if mode == "fault":
        return ["set confirm off", "set pagination off"] + FAULT_SESSION
    if mode == "devices":
        return ["set confirm off", "set pagination off"] + DEVICES_SESSION
    if mode == "debug":
        where, status0, state = "Bat0_Recharge_Test", "status[0]", "status[7]"
    else:
        where = f"*{table['_Z18Bat0_Recharge_Testv']:#x}"
        status = table["status"]
        status0 = f"*(unsigned short *){status:#x}"
        state = f"*(unsigned short *){status + 2 * 7:#x}"
    return [
        "set confirm off",
        "set pagination off",
        "info registers",
        f"break {where}",
        "continue",
        f"print {status0}",
        "print/x $pc",
        "stepi",
        "print/x $pc",
        "stepi 300",  # through calls, returns and interrupts: the serial log must not notice
        "monitor time",
        "delete",
        f"watch {state}",
        "continue",
        "delete",
        "continue",
    ]


def in_order(output, expected):
    """The matches of the (name, pattern) pairs, one after the other, and the failures."""
    found = {}
    position = 0
    for name, pattern in expected:
        match = re.compile(pattern).search(output, position)
        if not match:
            return found, [f"no {name} (/{pattern}/) after offset {position}"]
        found[name] = match
        position = match.end()
    return found, []


def check(output, mode, table):
    """What the session must show, in order; returns the failures."""
    if mode == "fault":
        return in_order(output, FAULT_EXPECTED)[1]
    if mode == "devices":
        return in_order(output, devices_expected(table))[1]
    if mode == "interrupt":
        found, failures = in_order(output, INTERRUPT_EXPECTED)
        if not failures and not 0.1 < float(found["virtual time"][1]) < 3.7:
            failures.append(f"the interrupt came at {found['virtual time'][1]} s, not while the run went on")
        return failures
    entry = table["_Z18Bat0_Recharge_Testv"]
    state = "status\\[7\\]" if mode == "debug" else r"\*\(unsigned short \*\)0x[0-9a-f]+"
    expected = [
        ("the system registers", r"xpsr +0x[0-9a-f]+[^\n]*\nmsp +0x[^\n]*\npsp [^\n]*\nprimask [^\n]*\n"
                                 r"basepri [^\n]*\nfaultmask [^\n]*\ncontrol "),
        ("the breakpoint", r"Breakpoint 1, (0x0*%x in )?[^\n]*Bat0_Recharge_Test" % entry),
        ("status[0]", r"\$1 = (\d+)\n"),
        ("the pc at the breakpoint", r"\$2 = (0x[0-9a-f]+)\n"),
        ("the pc after stepi", r"\$3 = (0x[0-9a-f]+)\n"),
        ("virtual time", r"(\d+\.\d+) s"),
        ("the watchpoint", r"Hardware watchpoint 2: %s\s+Old value = 2\s+New value = 3" % state),
        ("the run's end", r"\[Inferior 1 \(Remote target\) exited normally\]"),
    ]
    found, failures = in_order(output, expected)
    if failures:
        return failures
    volts = int(found["status[0]"][1])
    if not 1000 <= volts < 1850:
        failures.append(f"status[0] = {volts} mV is no cell voltage")
    at, after = int(found["the pc at the breakpoint"][1], 16), int(found["the pc after stepi"][1], 16)
    if at != entry & ~1 or after - at not in (2, 4):
        failures.append(f"stepi went from {at:#x} to {after:#x}, not over one instruction at {entry & ~1:#x}")
    return failures


def main():
    gdb, sim, nm, scenario, elf, mode = sys.argv[1:7]
    table = symbols(nm, elf)
    with tempfile.TemporaryDirectory() as scratch:
        plain, debugged = pathlib.Path(scratch, "plain"), pathlib.Path(scratch, "debugged")
        options = ["--image", elf, "--no-plot", "--no-screens"]
        reference = subprocess.run([sim, "run", scenario, "--out", str(plain)] + options, capture_output=True,
                                   text=True, timeout=60)
        if reference.returncode != 0:
            print("the scenario fails without the debugger:\n" + reference.stdout + reference.stderr)
            return 1
        paced = ["--speed", "1x"] if mode == "interrupt" else []
        board = subprocess.Popen([sim, "run", scenario, "--out", str(debugged), "--gdb", "0", "--gdb-wait"] + options
                                 + paced,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            listening = board.stderr.readline()
            port = re.match(r"gdb: listening on 127\.0\.0\.1:(\d+)", listening)
            if not port:
                print("the board did not say where it listens: " + listening)
                return 1
            args = [gdb, "-nx", "-batch", "-ex", f"target remote 127.0.0.1:{port[1]}"]
            for command in commands(mode, table):
                args += ["-ex", command]
            gdb_run = subprocess.Popen(args + [elf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            said = ""
            if mode == "interrupt":
                # Attached (gdb shows the reset vector's frame), the paced run under way: Ctrl-C.
                while "Reset_Handler" not in said and gdb_run.poll() is None:
                    said += gdb_run.stdout.readline()
                time.sleep(1.0)
                gdb_run.send_signal(signal.SIGINT)
            session = subprocess.CompletedProcess(args, 0, said + gdb_run.communicate(timeout=100)[0])
            session.returncode = gdb_run.returncode
            out, err = board.communicate(timeout=60)
        finally:
            if board.poll() is None:
                board.kill()
                board.wait()
        failures = check(session.stdout, mode, table)
        if session.returncode != 0:
            failures.append(f"gdb exit code {session.returncode}")
        log = debugged / "serial.log"
        if mode == "fault":
            if board.returncode != 1 or "hard fault of the image: bus fault" not in err:
                failures.append(f"the run did not end with the fault: exit code {board.returncode}: {out}{err}")
        elif mode == "devices":
            banners = log.read_text().count(" Ambervolt ") if log.exists() else 0
            if board.returncode != 1 or banners != 2 or "waited in vain" not in err:
                failures.append(f"the reset image did not start again: exit code {board.returncode}, "
                                f"{banners} banners: {out}{err}")
        else:
            if board.returncode != 0:
                failures.append(f"the board's exit code {board.returncode}: {out}{err}")
            if not log.exists() or log.read_text() != (plain / "serial.log").read_text():
                failures.append("the serial log under the debugger differs from the plain run's")
        if failures:
            print("\n".join(failures) + "\n\ngdb said:\n" + session.stdout)
            return 1
    print(f"ok: gdb-multiarch on the emulated core, {mode} image")
    return 0


if __name__ == "__main__":
    sys.exit(main())
