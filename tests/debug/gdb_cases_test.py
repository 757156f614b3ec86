#!/usr/bin/env python3
"""The debugger's promises, one case each, gdb-multiarch on the board's GDB server
(cellkeeper-sim run SCENARIO --image ELF --gdb 0 --gdb-wait):

  call          a call from gdb at a breakpoint (print PinVoltage(100)) returns its
                value, and the run goes on unchanged to its end
  step_memory   steps leave the board's memory as it was (no engine buffer in use)
  conditional   a conditional breakpoint on the shipped image, hit and resumed again
                and again, never changes the run (the serial log of the plain run)
  signals       SIGTERM and SIGINT end a run that waits at --gdb-wait
  pacing        a run at --speed 1x held at the reset vector is paced from where it
                goes on, not made to catch up (a wall-time case: margins below)
  second        a second gdb is refused with a message while one is attached
  load          `load` of the shipped ELF into the flash of a board started with the
                debug image, then `monitor reset`: the loaded image starts from its
                own vector table and runs to the end
  peripheral    a whole timer read at once, its unmodelled registers as 0, said once
  scs           the system control space readable beyond ICSR, without side effects
                (SysTick's COUNTFLAG survives two reads)
  kill          `kill` ends the run as the debugger's doing, not as a fault
  serve         serve --gdb: a breakpoint on the page's board

    gdb_cases_test.py GDB_MULTIARCH CELLKEEPER_SIM NM SCENARIO DEBUG_ELF SHIPPED_ELF CASE
"""
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time


def symbols(nm, elf):
    out = subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


class Board:
    """cellkeeper-sim waiting for gdb; stderr collected, exit status and peak memory at the end."""

    def __init__(self, sim, args):
        self.process = subprocess.Popen([sim] + args + ["--gdb", "0", "--gdb-wait"], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        match = re.match(r"gdb: listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            self.process.kill()
            raise RuntimeError("the board did not say where it listens: " + line)
        self.port = int(match[1])
        self.returncode = None
        self.max_rss_mb = None
        self.out = self.err = ""

    def wait(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(self.process.pid, os.WNOHANG)
            if pid != 0:
                self.process.returncode = self.returncode = os.waitstatus_to_exitcode(status)
                self.max_rss_mb = usage.ru_maxrss / 1024
                self.out, self.err = self.process.stdout.read(), self.process.stderr.read()
                return self.returncode
            time.sleep(0.05)
        self.process.kill()
        self.wait()
        raise RuntimeError("the board did not end")


def gdb(gdb_path, port, elf, commands, timeout=120):
    args = [gdb_path, "-nx", "-batch", "-ex", f"target remote 127.0.0.1:{port}", "-ex", "set confirm off",
            "-ex", "set pagination off"]
    for command in commands:
        args += ["-ex", command]
    return subprocess.run(args + [elf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout).stdout


def run_options(scenario, out, elf):
    return ["run", scenario, "--out", str(out), "--image", elf, "--no-plot", "--no-screens"]


def plain_log(ctx, elf):
    out = ctx.scratch / ("plain-" + pathlib.Path(elf).parent.name)
    done = subprocess.run([ctx.sim] + run_options(ctx.scenario, out, elf), capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0:
        raise RuntimeError("the scenario fails without the debugger: " + done.stdout + done.stderr)
    return (out / "serial.log").read_text()


def session(ctx, elf, commands, extra=()):
    """A debugged run to its end: (gdb's output, the board, its serial log)."""
    out = ctx.scratch / "debugged"
    board = Board(ctx.sim, run_options(ctx.scenario, out, elf) + list(extra))
    said = gdb(ctx.gdb, board.port, elf, commands)
    board.wait()
    log = out / "serial.log"
    return said, board, log.read_text() if log.exists() else ""


def expect(failures, condition, text):
    if not condition:
        failures.append(text)


def ends_as_without_debugger(failures, board, log, plain):
    expect(failures, board.returncode == 0, f"the board's exit code {board.returncode}: {board.err}")
    expect(failures, log == plain, "the serial log under the debugger differs from the plain run's")


def case_call(ctx):
    said, board, log = session(ctx, ctx.debug_elf, ["break Bat0_Recharge_Test", "continue",
                                                     "print PinVoltage(100)", "delete", "continue"])
    failures = []
    # 100 counts of the 12-bit converter at 3.3 V: 80 mV.
    expect(failures, re.search(r"\$1 = 80\n", said), "the call did not return 80")
    expect(failures, "exited normally" in said, "the run did not end normally")
    ends_as_without_debugger(failures, board, log, plain_log(ctx, ctx.debug_elf))
    return failures, said


# A run with steps needs the board's own few tens of megabytes; the engine's
# code buffer, once touched, is a gigabyte.
STEP_MEMORY_LIMIT_MB = 200


def case_step_memory(ctx):
    said, board, log = session(ctx, ctx.debug_elf, ["break Bat0_Recharge_Test", "continue", "stepi", "next",
                                                     "stepi 50", "delete", "continue"])
    failures = []
    expect(failures, board.max_rss_mb < STEP_MEMORY_LIMIT_MB,
           f"the board used {board.max_rss_mb:.0f} MB after steps (limit {STEP_MEMORY_LIMIT_MB} MB)")
    ends_as_without_debugger(failures, board, log, plain_log(ctx, ctx.debug_elf))
    print(f"peak memory of the debugged run with steps: {board.max_rss_mb:.0f} MB")
    return failures, said


def case_conditional(ctx):
    table = symbols(ctx.nm, ctx.shipped_elf)
    # Hit at every cursor move of the display, about a hundred times in the run,
    # each hit stopped, evaluated by gdb, stepped over and resumed.
    where = table["_Z10LCD_GOTOXYhh"]
    said, board, log = session(ctx, ctx.shipped_elf, [
        f"break *{where:#x} if *(int *){table['SoftTimer']:#x} > 120000", "continue"])
    failures = []
    expect(failures, "exited normally" in said, "the run did not end normally")
    ends_as_without_debugger(failures, board, log, plain_log(ctx, ctx.shipped_elf))
    return failures, said


def case_signals(ctx):
    failures = []
    for number in (signal.SIGTERM, signal.SIGINT):
        board = Board(ctx.sim, run_options(ctx.scenario, ctx.scratch / "waiting", ctx.debug_elf))
        board.process.send_signal(number)
        try:
            board.wait(timeout=30)
        except RuntimeError:
            failures.append(f"{signal.Signals(number).name} did not end a run waiting for gdb")
            continue
        expect(failures, board.returncode == 128 + number,
               f"{signal.Signals(number).name}: exit code {board.returncode}: {board.err}")
        expect(failures, "nothing written" in board.err, f"no word of the signal: {board.err}")
    return failures, ""


# Held at the reset vector for HOLD_S, the run of the scenario (3.7 s of virtual
# time) at 1x must still take at least PACED_FRACTION of its virtual time in wall
# time once it goes on; a run that made up for the halt ends within a few tenths
# of a second. A loaded machine only makes the run slower, so the bound holds there.
HOLD_S = 5.0
PACED_FRACTION = 0.7


def case_pacing(ctx):
    failures = []
    for attempt in (1, 2):  # a wall-time measure: retried once
        out = ctx.scratch / f"paced{attempt}"
        board = Board(ctx.sim, run_options(ctx.scenario, out, ctx.debug_elf) + ["--speed", "1x"])
        said = gdb(ctx.gdb, board.port, ctx.debug_elf,
                   [f"shell sleep {HOLD_S}", "shell date +resumed:%s.%N", "continue"])
        board.wait()
        ended = time.time()
        resumed = re.search(r"resumed:(\d+\.\d+)", said)
        virtual = re.search(r"at (\d+\.\d+) s", board.out)
        failures = []
        if not resumed or not virtual:
            failures.append(f"no times: {said} {board.out} {board.err}")
            continue
        wall, run = ended - float(resumed[1]), float(virtual[1])
        print(f"attempt {attempt}: {run:.2f} virtual s in {wall:.2f} wall s after a halt of {HOLD_S} s")
        expect(failures, wall >= PACED_FRACTION * run,
               f"the run made up for the halt: {run:.2f} virtual s in {wall:.2f} wall s")
        if not failures:
            break
    return failures, said


def case_second(ctx):
    out = ctx.scratch / "second"
    attached, refused = ctx.scratch / "attached", ctx.scratch / "refused"
    board = Board(ctx.sim, run_options(ctx.scenario, out, ctx.debug_elf))
    # The first gdb holds the core until the second has been turned away.
    first = subprocess.Popen([ctx.gdb, "-nx", "-batch", "-ex", f"target remote 127.0.0.1:{board.port}",
                              "-ex", f"shell touch {attached}",
                              "-ex", f"shell while [ ! -e {refused} ]; do sleep 0.1; done",
                              "-ex", "continue", ctx.debug_elf],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 120
    while not attached.exists() and first.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    second = gdb(ctx.gdb, board.port, ctx.debug_elf, [], timeout=60)
    refused.touch()
    said = first.communicate(timeout=120)[0]
    board.wait()
    failures = []
    expect(failures, "another debugger is attached" in second, f"the second gdb was not told why: {second}")
    expect(failures, "refused a second debugger" in board.err, f"the board did not say so: {board.err}")
    expect(failures, "exited normally" in said, "the first session did not go on to the end")
    return failures, said + second


def case_load(ctx):
    table = symbols(ctx.nm, ctx.shipped_elf)
    said, board, log = session(ctx, ctx.debug_elf, [f"load {ctx.shipped_elf}", "monitor reset",
                                                     "maintenance flush register-cache", "print/x $pc",
                                                     "x/2wx 0x08000000", "continue"])
    failures = []
    expect(failures, re.search(r"Transfer rate", said), "gdb did not load the image")
    # The new image starts from its own vector table, and runs to the end.
    entry = table["Reset_Handler"] & ~1
    expect(failures, re.search(r"\$1 = %#x\n" % entry, said), "the reset did not start the loaded image")
    vectors = subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".isr_vector", ctx.shipped_elf,
                              str(ctx.scratch / "vectors.bin")], capture_output=True)
    if vectors.returncode == 0:
        words = (ctx.scratch / "vectors.bin").read_bytes()[:8]
        shown = "0x%08x\s+0x%08x" % (int.from_bytes(words[:4], "little"), int.from_bytes(words[4:], "little"))
        expect(failures, re.search(r"0x8000000[^:]*:\s+" + shown, said), "flash does not hold the loaded image")
    expect(failures, board.returncode == 0 and "exited normally" in said, f"the run did not end well: {board.err}")
    expect(failures, log.count(" Ambervolt ") == 1, "not one start of the image")
    return failures, said


def case_peripheral(ctx):
    said, board, _ = session(ctx, ctx.debug_elf, ["break Bat0_Recharge_Test", "continue",
                                                   "print/x *(TIM_TypeDef *)0x40000000",
                                                   "print/x *(TIM_TypeDef *)0x40000000", "delete", "continue"])
    failures = []
    values = re.findall(r"\$\d = \{(.*)\}", said)
    expect(failures, len(values) == 2 and values[0] == values[1], "the timer was not read whole, twice alike")
    # TIM2 runs the bay's PWM: its prescaler, reload and compare are the image's.
    expect(failures, values and re.search(r"ARR = 0x[1-9a-f]", values[0]), "no reload value in the read")
    notes = re.findall(r"gdb: not modelled by the board[^\n]*", board.err)
    expect(failures, len(notes) == 1 and "TIM2+0x" in notes[0], f"not said once which are not modelled: {notes}")
    expect(failures, board.returncode == 0, f"the run did not go on: {board.err}")
    return failures, said


def case_scs(ctx):
    said, board, log = session(ctx, ctx.debug_elf, [
        "break Bat0_Recharge_Test", "continue",
        "x/wx 0xE000ED00", "x/4wx 0xE000ED04", "x/wx 0xE000ED40", "x/wx 0xE000ED30",
        "x/wx 0xE000E010", "x/wx 0xE000E010", "delete", "continue"])
    failures = []
    expect(failures, re.search(r"0xe000ed00:\s+0x411fc231", said), "no CPUID")
    # ICSR, VTOR, AIRCR (its key reads as 0xFA05), SCR.
    expect(failures, re.search(r"0xe000ed04:\s+0x[0-9a-f]{8}\s+0x[0-9a-f]{8}\s+0xfa05[0-9a-f]{4}\s+0x[0-9a-f]{8}",
                               said), "ICSR to SCR not read")
    expect(failures, re.search(r"0xe000ed40:\s+0x00000030", said), "no ID_PFR0")
    expect(failures, re.search(r"0xe000ed30:\s+0x[0-9a-f]{8}", said), "DFSR not read")
    ctrl = re.findall(r"0xe000e010:\s+(0x[0-9a-f]{8})", said)
    expect(failures, len(ctrl) == 2 and ctrl[0] == ctrl[1] and int(ctrl[0], 16) & (1 << 16),
           f"SysTick CTRL's COUNTFLAG did not survive a read: {ctrl}")
    expect(failures, "side effects" not in board.err, "a read of the system control space was said to have effects")
    ends_as_without_debugger(failures, board, log, plain_log(ctx, ctx.debug_elf))
    return failures, said


def case_kill(ctx):
    said, board, _ = session(ctx, ctx.debug_elf, ["break Bat0_Recharge_Test", "continue", "kill"])
    failures = []
    expect(failures, board.returncode == 1, f"exit code {board.returncode}")
    expect(failures, "the debugger ended the run" in board.err and "faulted" not in board.err,
           f"kill was reported as: {board.err}")
    return failures, said


def case_serve(ctx):
    board = Board(ctx.sim, ["serve", ctx.scenario, "--image", ctx.debug_elf, "--port", "0", "--speed", "max"])
    said = gdb(ctx.gdb, board.port, ctx.debug_elf, ["break Bat0_Recharge_Test", "continue", "print status[0]",
                                                    "detach"])
    board.process.send_signal(signal.SIGTERM)
    board.wait()
    failures = []
    expect(failures, re.search(r"Breakpoint 1, [^\n]*Bat0_Recharge_Test", said), "no breakpoint on the page's board")
    expect(failures, re.search(r"\$1 = \d+", said), "status[0] not read")
    return failures, said


CASES = {name[5:]: case for name, case in globals().items() if name.startswith("case_")}


class Context:
    pass


def main():
    ctx = Context()
    ctx.gdb, ctx.sim, ctx.nm, ctx.scenario, ctx.debug_elf, ctx.shipped_elf, name = sys.argv[1:8]
    with tempfile.TemporaryDirectory() as scratch:
        ctx.scratch = pathlib.Path(scratch)
        failures, said = CASES[name](ctx)
    if failures:
        print("\n".join(failures) + "\n\ngdb said:\n" + said)
        return 1
    print(f"ok: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
