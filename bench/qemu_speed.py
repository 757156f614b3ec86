#!/usr/bin/env python3
"""The board's ARM core against QEMU's Cortex-M3 on the same image, in one run.

Both execute bench/speed_probe.S, a fixed loop of LOOPS passes of 11 Thumb-2
instructions, from reset to its end: the board through armcore_probe_run,
QEMU (qemu-system-arm, its stm32vldiscovery machine, plain TCG) until the
probe's semihosting exit. Each is run twice, with LOOPS and with 1000 passes,
and only the difference counts, so the processes' start-up and the image's
loading drop out. The probe's checksum must be the same on both, or nothing is
printed but the error. Times are CPU seconds of the child (user + system),
which a busy machine changes much less than wall seconds; the wall seconds are
printed too. Rounds alternate the two engines; each prints

    engine=<board|qemu> round=<r> instructions=<n> cpu_s=<s> wall_s=<s> mips=<m>
    quotient=probe round=<r> board_over_qemu=<b/q> one_in=<q/b>

and the last line is the median quotient of the rounds.

    bench/qemu_speed.py [--runner build/host-release/tests/armcore/armcore_probe_run]
                        [--loops 50000000] [--rounds 3]

The loop never waits, so the board's wait skipping plays no part: this is the
cost of executing instructions, the engine with the board's block hook (cycles,
the loop watch) against the engine alone.
"""
from __future__ import annotations

import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
SOURCE = HERE / "speed_probe.S"
SHORT_LOOPS = 1000
INSTRUCTIONS_PER_LOOP = 11
# The board's core runs at the reset clock (HSI, 8 MHz); no pass of the loop
# takes more cycles than this, so the run's virtual time is long enough.
MOST_CYCLES_PER_LOOP = 40
RESET_HZ = 8_000_000


def build(gcc: str, loops: int, out: pathlib.Path) -> pathlib.Path:
    elf = out / f"speed_probe_{loops}.elf"
    subprocess.run([gcc, "-mcpu=cortex-m3", "-mthumb", "-nostdlib", "-nostartfiles",
                    "-Wl,-e,reset", "-Wl,--section-start=.vectors=0x08000000",
                    "-Wl,-Ttext=0x08000100", "-Wl,-Tbss=0x20000100", f"-DLOOPS={loops}",
                    "-x", "assembler-with-cpp", str(SOURCE), "-o", str(elf)], check=True)
    return elf


def timed(command: list[str]) -> tuple[subprocess.CompletedProcess, float, float]:
    """The finished process, its CPU seconds and its wall seconds."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    stdout, stderr = process.stdout.read(), process.stderr.read()
    process.returncode = os.waitstatus_to_exitcode(status)
    done = subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
    return done, usage.ru_utime + usage.ru_stime, wall


def on_board(runner: str, elf: pathlib.Path, loops: int, halt: int) -> tuple[int, float, float]:
    """The checksum, CPU and wall seconds of the probe on the board's ARM core,
    which must end in the image's halt loop at `halt` (the loop count's literal
    may move it)."""
    ms = loops * MOST_CYCLES_PER_LOOP * 1000 // RESET_HZ + 1000
    done, cpu, wall = timed([runner, str(elf), str(ms)])
    log = re.search(r"^log 0x([0-9a-f]+)$", done.stdout, re.M)
    pc = re.search(r"^pc 0x([0-9a-f]+)$", done.stdout, re.M)
    fault = re.search(r"^fault (.*)$", done.stdout, re.M)
    if done.returncode != 0 or not log or not pc or not halt <= int(pc.group(1), 16) < halt + 6:
        sys.exit(f"qemu_speed: the board did not end the probe at its halt "
                 f"(status {done.returncode}, {fault.group(1) if fault else done.stderr.strip()}"
                 f"):\n{done.stdout}")
    return int(log.group(1), 16), cpu, wall


def on_qemu(qemu: str, elf: pathlib.Path) -> tuple[int, float, float]:
    """The checksum's low byte, CPU and wall seconds of the probe under QEMU."""
    done, cpu, wall = timed([qemu, "-M", "stm32vldiscovery", "-nodefaults", "-display", "none",
                             "-semihosting-config", "enable=on,target=native", "-kernel", str(elf)])
    if done.returncode < 0:
        sys.exit(f"qemu_speed: QEMU ended by signal {-done.returncode}: {done.stderr.strip()}")
    return done.returncode, cpu, wall


def halt_address(nm: str, elf: pathlib.Path) -> int:
    symbols = subprocess.run([nm, str(elf)], check=True, capture_output=True, text=True).stdout
    found = re.search(r"^([0-9a-f]+) T halt$", symbols, re.M)
    if not found:
        sys.exit("qemu_speed: no symbol halt in the probe")
    return int(found.group(1), 16)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runner", default=str(ROOT / "build/host-release/tests/armcore/"
                                                "armcore_probe_run"))
    parser.add_argument("--gcc", default="arm-none-eabi-gcc")
    parser.add_argument("--nm", default="arm-none-eabi-nm")
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--loops", type=int, default=50_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    for tool in (args.runner, args.gcc, args.nm, args.qemu):
        if not shutil.which(tool):
            sys.exit(f"qemu_speed: {tool} not found (build the host-release preset, or name it)")
    if args.loops <= SHORT_LOOPS:
        sys.exit(f"qemu_speed: --loops must be more than {SHORT_LOOPS}")

    with tempfile.TemporaryDirectory(prefix="qemu-speed-") as scratch:
        out = pathlib.Path(scratch)
        short, long = build(args.gcc, SHORT_LOOPS, out), build(args.gcc, args.loops, out)
        halts = {elf: halt_address(args.nm, elf) for elf in (short, long)}
        instructions = (args.loops - SHORT_LOOPS) * INSTRUCTIONS_PER_LOOP
        quotients = []
        for round_ in range(1, args.rounds + 1):
            seconds = {}
            for engine in ("board", "qemu") if round_ % 2 else ("qemu", "board"):
                if engine == "board":
                    runs = [on_board(args.runner, elf, n, halts[elf])
                            for elf, n in ((short, SHORT_LOOPS), (long, args.loops))]
                else:
                    runs = [on_qemu(args.qemu, elf) for elf in (short, long)]
                seconds[engine] = (runs[1][1] - runs[0][1], runs[1][2] - runs[0][2], runs)
            board_sums = [run[0] for run in seconds["board"][2]]
            qemu_sums = [run[0] for run in seconds["qemu"][2]]
            if [s & 0xFF for s in board_sums] != qemu_sums:
                sys.exit(f"qemu_speed: the checksums differ: board {board_sums}, QEMU {qemu_sums}")
            for engine in ("board", "qemu"):
                cpu, wall = seconds[engine][0], seconds[engine][1]
                print(f"engine={engine} round={round_} instructions={instructions} "
                      f"cpu_s={cpu:.3f} wall_s={wall:.3f} mips={instructions / cpu / 1e6:.1f}")
            quotient = seconds["qemu"][0] / seconds["board"][0]
            quotients.append(quotient)
            print(f"quotient=probe round={round_} board_over_qemu={quotient:.4f} "
                  f"one_in={1 / quotient:.2f}", flush=True)
        median = statistics.median(quotients)
        print(f"quotient=probe median_of={len(quotients)} board_over_qemu={median:.4f} "
              f"one_in={1 / median:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
