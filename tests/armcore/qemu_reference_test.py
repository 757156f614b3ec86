#!/usr/bin/env python3
"""The exception probes on the emulated core and under QEMU's Cortex-M3.

Each probe image (probes/exception_probe.S) logs what its handlers saw; the
emulated core's log must equal QEMU's, and both must end the same way: at
probe_done, or somewhere else for good (a lock-up, a handler's loop, a wait
nothing can end). The cases QEMU models differently from the chip are named
below with what QEMU does instead; the test fails should QEMU's answer change,
so the list stays true. The table printed is the comparison, case by case.
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import qemu_gdb  # noqa: E402

# What QEMU 7.2 answers where it differs from the chip, and why it is wrong.
QEMU_DIFFERS = {
    # QEMU implements all eight bits of a priority; the STM32F10x has four.
    "priority_bits": ([0xFFFF00FF], "keeps eight priority bits: 0xFF reads back 0xFF, not 0xF0"),
    # BKPT with no debugger and DebugMonitor disabled: the chip sets HFSR.DEBUGEVT,
    # QEMU escalates the DebugMonitor exception instead (HFSR.FORCED).
    "breakpoint": ([0x1003, 0, 0x40000000, 2], "takes BKPT as a forced HardFault, not DEBUGEVT"),
    # A BLX to an even address that is not word-aligned: QEMU checks an ARM-state
    # PC's alignment first (UNALIGNED); the chip never runs ARM state (INVSTATE).
    "arm_state": ([0x1003, 0x1000000, 0x40000000, 0, 2],
                  "gives UNALIGNED, not INVSTATE, for a branch to ARM state at a halfword"),
    # STREXH to an odd address: the architecture checks the alignment before the
    # exclusive monitor (UsageFault UNALIGNED); QEMU compares the address with the
    # monitor's first and fails the store (status 1) without checking it.
    "unaligned_strexh": ([0x1, 0x0],
                         "fails an unaligned STREXH on the monitor (status 1), not UNALIGNED"),
}


def symbols(elf: pathlib.Path) -> dict[str, int]:
    out = subprocess.run(["arm-none-eabi-nm", str(elf)], capture_output=True, text=True,
                         check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def on_core(runner: str, elf: pathlib.Path) -> tuple[list[int], bool, str]:
    out = subprocess.run([runner, str(elf), "20"], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    fields = {line.split(" ", 1)[0]: line.split(" ", 1)[1] if " " in line else ""
              for line in out.splitlines()}
    log = [int(w, 16) for w in fields.get("log", "").split()]
    sym = symbols(elf)
    done = int(fields["pc"], 16) == sym["probe_done"] & ~1 and not fields.get("fault")
    return log, done, fields.get("fault", "")


def on_qemu(elf: pathlib.Path) -> tuple[list[int], bool, str]:
    sym = symbols(elf)
    with qemu_gdb.QemuGdb(elf) as q:
        q.breakpoint(sym["probe_done"])
        # A probe that ends elsewhere (a lock-up, a fault handler's or a wait's
        # loop) is halted after a second of host time.
        try:
            reached = q.run(timeout=1.0)
        except RuntimeError:
            q.proc.wait()
            return [], False, "QEMU exited: " + q.proc.stderr.read().decode(errors="replace").strip()[-200:]
        n = q.words(sym["probe_log_count"], 1)[0]
        log = q.words(sym["probe_log"], n) if 0 < n <= 64 else []
        pc = q.registers()[15]
    return log, reached, f"at {pc:#x}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runner", required=True)
    parser.add_argument("--probes", type=pathlib.Path, required=True)
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()

    failures = []
    rows = []
    for case in args.cases:
        elf = args.probes / f"exception_probe_{case}.elf"
        core_log, core_done, fault = on_core(args.runner, elf)
        qemu_log, qemu_done, qemu_pc = on_qemu(elf)
        expected_qemu, why = QEMU_DIFFERS.get(case, (core_log, ""))
        agree = qemu_log == expected_qemu
        # A probe whose handler jumps to probe_done stops there under QEMU while
        # the core reports the fault the handler settled in.
        ends_alike = core_done == qemu_done or (fault and qemu_done)
        if not agree or not ends_alike:
            failures.append(f"{case}: core {[hex(w) for w in core_log]} "
                            f"({'done' if core_done else fault or 'not done'}), QEMU "
                            f"{[hex(w) for w in qemu_log]} ({'done' if qemu_done else qemu_pc})"
                            + (f"; QEMU is known to differ: {why}" if why else ""))
        rows.append((case, " ".join(f"{w:#x}" for w in core_log) or "-",
                     " ".join(f"{w:#x}" for w in qemu_log) or "-",
                     "QEMU " + why if why else ("same" if agree else "DIFFERENT")))
    width = max(len(r[0]) for r in rows)
    for case, core, qemu, verdict in rows:
        print(f"{case:<{width}}  core: {core:<48}  QEMU: {qemu:<48}  {verdict}")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
