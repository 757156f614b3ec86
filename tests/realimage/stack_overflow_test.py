#!/usr/bin/env python3
"""A stack overflow faults at once and corrupts nothing.

The 1 KB main stack sits at the bottom of RAM, below .data and .bss. The stack
probe (stack_probe.cpp, built with the images' start-up code, linker script and
flags) recurses without end. Under QEMU, whose RAM starts at the same address,
the first push below RAM must raise a fault: the processor ends in a fault
handler's loop with the stack pointer below RAM, and the canaries in .data and
.bss keep their values.
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import image_budget  # noqa: E402
import qemu_boot  # noqa: E402

FAULT_HANDLERS = ("HardFaultException", "MemManageException", "BusFaultException",
                  "UsageFaultException")
DATA_CANARY = 0x5AFEDA7A
BSS_CANARY = 0xB55CA7A7


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--arm-build-dir", type=pathlib.Path, required=True)
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--workdir", type=pathlib.Path, required=True)
    args = parser.parse_args()

    build = subprocess.run([args.cmake, "--build", str(args.arm_build_dir), "--target",
                            "stack_probe"], capture_output=True, text=True)
    if build.returncode != 0:
        print("stack_probe does not build:\n" + (build.stdout + build.stderr)[-4000:])
        return 1
    elf_path = args.arm_build_dir / "stack_probe.elf"
    sym = image_budget.Elf(elf_path).symbols
    handlers = {sym[h] & ~1: h for h in FAULT_HANDLERS}

    def handler_at(q: qemu_boot.Qemu, pc: int) -> str | None:
        """The handler whose endless loop, a branch to itself (0xE7FE) after the
        outputs have been switched off, holds the processor at pc."""
        pc &= ~1
        entry = max((e for e in handlers if e <= pc), default=None)
        if entry is None or pc - entry >= 0x100:
            return None
        word = q.words(pc & ~3, 1)[0]
        return handlers[entry] if (word >> (8 * (pc & 2))) & 0xFFFF == 0xE7FE else None

    failures = []
    with qemu_boot.Qemu(args.qemu, elf_path, args.workdir) as q:
        deadline = time.monotonic() + args.timeout
        regs: dict[str, int] = {}
        while time.monotonic() < deadline and q.running():
            regs = q.registers()
            if regs.get("XPSR", 0) & 0x1FF and handler_at(q, regs.get("R15", 0)):
                break
            time.sleep(0.1)
        if not q.running():
            print(f"QEMU exited: {q.console.read_text(errors='replace')[-500:]}")
            return 1
        q.monitor("stop")
        regs = q.registers()
        pc, sp = regs.get("R15", 0), regs.get("R13", 0)
        data, bss = q.words(sym["DataCanary"], 1)[0], q.words(sym["BssCanary"], 1)[0]
        bottom_words = q.words(sym["_sstack"], 8)
        bottom = next((w for w in bottom_words if w != 0), 0)
        cfsr = q.words(qemu_boot.CFSR, 1)[0]
        handler = handler_at(q, pc)

    print(f"processor at {pc:#010x} ({handler or 'not a fault handler'}), "
          f"exception {regs.get('XPSR', 0) & 0x1FF}, SP {sp:#010x}, CFSR {cfsr:#010x}")
    print(f"canaries: .data {data:#010x}, .bss {bss:#010x}; lowest written stack word {bottom:#010x}")
    if handler is None:
        failures.append(f"no fault within {args.timeout:g} s: the overflow went unnoticed")
    if sp >= image_budget.RAM_ORIGIN:
        failures.append(f"stack pointer {sp:#010x} still inside RAM: the fault came from "
                        "somewhere else than running off the bottom of RAM")
    if bottom == 0:
        failures.append("the lowest eight stack words were never written: the probe did not overflow")
    if data != DATA_CANARY:
        failures.append(f".data canary overwritten: {data:#010x}")
    if bss != BSS_CANARY:
        failures.append(f".bss canary overwritten: {bss:#010x}")
    for failure in failures:
        print(f"FAIL {failure}")
    if not failures:
        print("PASS the overflow faulted at the bottom of RAM and left .data and .bss intact")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
