#!/usr/bin/env python3
"""Runs one scenario on both cores of the virtual board, the host compile of the
image and the shipped ARM image on the emulated Cortex-M3, and compares what an
operator and a logic analyser see:

- the serial lines: equal in text and in order, their start times within the
  tolerance below;
- the LCD: every distinct frame (the screens/*.png sequence, consecutive repeats
  dropped) equal, in the same order;
- the four LED elements (PB2, PB10, PA8, PB6) and the four PWM compare values
  (TIM2/TIM3 channels 1 and 2), from pins.vcd: the same sequence of levels and
  values on each, every change within the tolerance of its counterpart.

A fuzz seed (--replay) goes through the replay tool, which writes the serial log
and the VCD in the same formats.

Why the times may differ at all: the host compile spends no time computing; only
its register accesses, its exception entries and the waits on hardware flags
cost virtual time. The chip spends real cycles in the filter, the regulators,
the LCD and the log formatting: measured on the demo, 2 794 cycles per 5 ms
Logic pass on the ARM core against 336 on the host core, and from 700 to 11 000
cycles in the passes that do work. Both cores serve a tick's request as soon as
the loop looks at it (the host core jumps to the next event only from a loop
turn that found nothing to do), so the cores make the same passes in the same
ticks; but the chip's work ends later in each, and where that work, or a
SysDelay after it, crosses a 500 us tick, the two cores' 45 ms passes part by
a few milliseconds. An input at a fixed time (a key tap, a cell put in, an
input held) can then fall between a pass of one core and the same pass of the
other: the answer comes one pass later on one of them. The offsets add up
slowly with the run's length. tests/equivalence/differences.py collects, after
a ctest run, each case's largest time difference and its drift beyond one
pass; on every case: at most 1.09 s (the demo's bay 0 LED, its last change
at 1 998 s), at most 0.082 % beyond a pass (seed voltage-pulses, 78.9 ms at
42 s).

The tolerance is therefore one 45 ms pass (405 ms on the internal oscillator,
whose ticks and passes are nine times as long), plus 0.1 % of the virtual time
since reset, a fifth above the largest drift measured. It was 0.2 % while the
host core let a tick go by after a pass that ended with a request pending,
which made it 0.7 to 0.8 % slow whenever a bay was probed on every pass: eight
times the new relative part. The LED rate case (led_rate_test.py) counts the
passes directly.

Events that one run still had after the other had ended are accepted within the
tolerance of that end: the other run would have had them a moment later.

Exit status: 0 equal; 1 a difference (the first one of each kind is printed,
both sides, with what led up to it) or a run that failed; 2 bad usage.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

ABSOLUTE_S = 0.045  # one pass of the menu task; nine times that on the internal oscillator
RELATIVE = 0.001
SLOW_CLOCK = 9  # the internal oscillator against the PLL

LED_PINS = ("PB2", "PB10", "PA8", "PB6")
PWM_CHANNELS = ("charge0_compare", "charge1_compare", "discharge0_compare", "discharge1_compare")

STAMP = re.compile(r"^\[(\d+\.\d+) s\] ?(.*)$")


@dataclass
class Run:
    """What one core showed: each stream a list of (time in s, value)."""

    name: str
    end: float = 0.0
    lines: list[tuple[float, str]] = field(default_factory=list)
    frames: list[tuple[float, str]] = field(default_factory=list)
    signals: dict[str, list[tuple[float, str]]] = field(default_factory=dict)


def read_log(path: Path) -> list[tuple[float, str]]:
    lines = []
    for raw in path.read_text(encoding="utf-8", errors="replace").splitlines():
        m = STAMP.match(raw)
        if not m:
            raise ValueError(f"{path}: not a log line: {raw!r}")
        lines.append((float(m.group(1)), m.group(2)))
    return lines


def read_vcd(paths: list[Path], wanted: tuple[str, ...]) -> dict[str, list[tuple[float, str]]]:
    """The value changes of the wanted variables, the initial dump included, from
    whichever of the files declares each; every one must be declared."""
    changes: dict[str, list[tuple[float, str]]] = {}
    for path in paths:
        if not path.exists():
            continue
        ids: dict[str, str] = {}
        now = 0.0
        in_header = True
        with path.open(encoding="ascii") as vcd:
            for raw in vcd:
                line = raw.strip()
                if in_header:
                    if line.startswith("$var"):
                        parts = line.split()
                        if parts[4] in wanted and parts[4] not in changes:
                            ids[parts[3]] = parts[4]
                            changes[parts[4]] = []
                    elif line.startswith("$enddefinitions"):
                        in_header = False
                    continue
                if not line or line.startswith("$"):
                    continue
                if line[0] == "#":
                    now = int(line[1:]) * 1e-9
                    continue
                if line[0] in "br":
                    value, ident = line.split()
                else:
                    value, ident = line[0], line[1:]
                if ident in ids:
                    changes[ids[ident]].append((now, value))
    missing = [name for name in wanted if name not in changes]
    if missing:
        raise ValueError(f"{', '.join(str(p) for p in paths)}: no {', '.join(missing)}")
    return changes


def read_frames(screens: Path) -> list[tuple[float, str]]:
    """The distinct frames in order, each as a digest of its picture; from the
    replay tool, each text the display showed (frames.log)."""
    frames: list[tuple[float, str]] = []
    if (screens.parent / "frames.log").exists():
        return read_log(screens.parent / "frames.log")
    if not screens.is_dir():
        return frames
    for png in sorted(screens.glob("*.png")):
        digest = hashlib.sha1(png.read_bytes()).hexdigest()[:12]
        if not frames or frames[-1][1] != digest:
            frames.append((float(png.stem), digest))
    return frames


def read_run(name: str, out: Path) -> Run:
    run = Run(name)
    result = (out / "result.txt").read_text(encoding="utf-8").strip()
    m = re.search(r" at (\d+\.\d+) s$", result)
    run.lines = read_log(out / "serial.log")
    run.frames = read_frames(out / "screens")
    run.signals = read_vcd([out / "pins.vcd", out / "pwm.vcd"], LED_PINS + PWM_CHANNELS)
    ends = [t for stream in [run.lines, run.frames, *run.signals.values()] for t, _ in stream[-1:]]
    run.end = float(m.group(1)) if m else max(ends, default=0.0)
    return run


def tolerance(t: float, slow: bool) -> float:
    return ABSOLUTE_S * (SLOW_CLOCK if slow else 1) + RELATIVE * t


def show(run: Run, stream: list[tuple[float, str]], i: int) -> str:
    if i >= len(stream):
        return f"{run.name:4}: (nothing: its run ended at {run.end:.6f} s)"
    t, value = stream[i]
    return f"{run.name:4}: #{i} [{t:.6f} s] {value}"


def compare_stream(what: str, host: Run, arm: Run, a: list, b: list, slow: bool,
                   check_time: bool = True) -> tuple[str | None, float, float]:
    """None, the largest time difference and the largest drift (the part of a
    difference beyond one pass, over the time since reset), or the first
    difference described."""
    worst = drift = 0.0
    for i in range(max(len(a), len(b))):
        if i >= len(a) or i >= len(b):
            # One run has fewer: what the other still had must come so close to
            # the end of the shorter run that it could have come just after it.
            ended, other, rest = (host, arm, b) if i >= len(a) else (arm, host, a)
            t = rest[i][0]
            if abs(t - ended.end) <= tolerance(ended.end, slow):
                continue
            return (f"{what}: {other.name} has more than the {ended.name} run\n"
                    f"  {show(host, a, i)}\n  {show(arm, b, i)}"
                    + context(host, arm, a, b, i), worst, drift)
        (ta, va), (tb, vb) = a[i], b[i]
        if va != vb:
            return (f"{what}: first difference at #{i}\n  {show(host, a, i)}\n  {show(arm, b, i)}"
                    + context(host, arm, a, b, i), worst, drift)
        if check_time:
            diff = abs(ta - tb)
            worst = max(worst, diff)
            if max(ta, tb) > 0:
                drift = max(drift, (diff - tolerance(0, slow)) / max(ta, tb))
            if diff > tolerance(max(ta, tb), slow):
                return (f"{what}: #{i} is {diff * 1e3:.3f} ms apart, beyond the tolerance of "
                        f"{tolerance(max(ta, tb), slow) * 1e3:.3f} ms\n"
                        f"  {show(host, a, i)}\n  {show(arm, b, i)}", worst, drift)
    return None, worst, drift


def context(host: Run, arm: Run, a: list, b: list, i: int) -> str:
    before = [f"    [{t:.6f} s] {v}" for t, v in a[max(0, i - 3):i]]
    return ("\n  before it, on both:\n" + "\n".join(before)) if before else ""


def compare(host: Run, arm: Run, slow: bool, known: dict[str, str]) -> tuple[list[str], list[str]]:
    failures, report = [], []
    largest = drift = 0.0
    streams = [("serial lines", host.lines, arm.lines, True),
               # A frame is named by the time it was complete, taken at a 45 ms
               # trace sample: its time says little more than its order.
               ("LCD frames", host.frames, arm.frames, False)]
    streams += [(f"{name}", host.signals[name], arm.signals[name], True)
                for name in LED_PINS + PWM_CHANNELS]
    # The run ends by the same event on both cores, within the same tolerance.
    streams.append(("end of the run", [(host.end, "end")], [(arm.end, "end")], True))
    for what, a, b, timed in streams:
        failure, worst, stream_drift = compare_stream(what, host, arm, a, b, slow, timed)
        if what in known:
            # Compared and shown all the same; once equal, the mark must go.
            if failure:
                report.append("known to differ (" + known[what] + "): " + failure)
            else:
                failures.append(f"{what}: equal on both cores now, though marked as known to differ")
        elif failure:
            failures.append(failure)
        else:
            largest = max(largest, worst)
            drift = max(drift, stream_drift)
            report.append(f"{what}: {len(a)} equal" +
                          (f", largest time difference {worst * 1e3:.3f} ms" if timed else ""))
    report.append(f"largest time difference of what is equal: {largest * 1e3:.3f} ms")
    report.append(f"largest drift beyond one pass of what is equal: {drift * 100:.4f} %")
    return failures, report


def run_tool(command: list[str], out: Path) -> subprocess.CompletedProcess:
    if out.exists():
        shutil.rmtree(out)
    return subprocess.run(command + ["--out", str(out)], capture_output=True, text=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--scenario", help="scenario file (TOML), run with --tool")
    what.add_argument("--seed", help="fuzzer input, run with --replay")
    parser.add_argument("--tool", help="cellkeeper-sim or cellprobe-sim")
    parser.add_argument("--replay", help="cellkeeper-fuzz-replay")
    parser.add_argument("--image", required=True, help="the ARM ELF for the emulated core")
    parser.add_argument("--work", required=True, help="directory for both runs' outputs")
    parser.add_argument("--known-different", nargs=2, action="append", default=[],
                        metavar=("STREAM", "CAUSE"),
                        help="a stream (e.g. 'LCD frames', charge0_compare) that differs for the "
                             "cause given: shown, not failed; failed once it is equal")
    parser.add_argument("--slow", action="store_true",
                        help="the run is on the internal oscillator: nine times the tolerance")
    args = parser.parse_args()

    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    if args.scenario:
        if not args.tool:
            parser.error("--scenario needs --tool")
        base = [args.tool, "run", args.scenario, "--no-plot"]
        slow = args.slow or re.search(r'^\s*crystal\s*=\s*"fails"', Path(args.scenario).read_text(),
                                      re.M) is not None
    else:
        if not args.replay:
            parser.error("--seed needs --replay")
        base = [args.replay, args.seed]
        slow = args.slow or (len(data := Path(args.seed).read_bytes()) > 1 and data[1] & 0x11 == 0x11)
    commands = {"host": base, "arm": base + ["--image", args.image]}
    with ThreadPoolExecutor(2) as pool:
        done = {name: pool.submit(run_tool, command, work / name)
                for name, command in commands.items()}
        results = {name: future.result() for name, future in done.items()}
    failed = []
    for name, result in results.items():
        if result.returncode != 0:
            failed.append(f"the {name} run failed ({result.returncode}): {' '.join(commands[name])} "
                          f"--out {work / name}\n{result.stdout}{result.stderr}".rstrip())
            print(failed[-1])
            # A failed run still writes what it did; where it did, the two are compared.
            if not (work / name / "serial.log").exists():
                return 1
    host, arm = read_run("host", work / "host"), read_run("arm", work / "arm")
    failures, report = compare(host, arm, slow, dict(args.known_different))
    failures += failed
    print(f"{args.scenario or args.seed}: host run ended at {host.end:.6f} s, arm run at "
          f"{arm.end:.6f} s; tolerance {tolerance(0, slow) * 1e3:g} ms + {RELATIVE * 100:g} %"
          " of the time since reset")
    for line in report:
        print("  " + line)
    for failure in failures:
        print("DIFFERENT " + failure)
    if failures:
        print(f"both runs are in {work}; the same commands: {' '.join(commands['host'])} --out DIR "
              f"(host), with --image {args.image} (arm)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
