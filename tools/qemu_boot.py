#!/usr/bin/env python3
"""Boots a chip image under QEMU and compares what it sends on USART1.

The board is QEMU's stm32vldiscovery, an STM32F100 (Cortex-M3, 8 KB RAM). Its
Cortex-M3 core, SysTick, USART1-3 and SPI1-2 are real models; RCC, GPIO, ADC,
DMA, the flash interface and the timers are placeholders that read 0 and ignore
writes. So the image runs on its fallback path for a crystal that does not
start, and every ADC or DMA result reads 0.

    qemu-system-arm -M stm32vldiscovery -nodefaults -display none
        -icount shift=4,sleep=off -d unimp,guest_errors -D qemu.log
        -serial file:serial.out -monitor unix:monitor.sock,server=on,wait=off
        -kernel IMAGE.elf

-icount makes the guest's time a count of its instructions, so every run sends
the same bytes at the same guest times whatever the host load.

The run stops as soon as the expected bytes have all arrived, at the first byte
that differs, when QEMU exits, or at the time limit. A failed run reports what
arrived, where the processor was (read through QEMU's monitor and resolved to a
function and source line), the fault status registers, and which placeholder
registers the image was reading last: a wait on one of those would hang only
because QEMU has no model of that peripheral.

QEMU runs in a session of its own and is killed when the run ends; should this
script die first, the kernel kills QEMU too (PR_SET_PDEATHSIG).

Standard library only.
"""

from __future__ import annotations

import argparse
import collections
import ctypes
import dataclasses
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MACHINE = "stm32vldiscovery"
RAM_ORIGIN = 0x20000000
MAIN_STACK = 1024
# System control block: configurable and hard fault status.
CFSR = 0xE000ED28
HFSR = 0xE000ED2C


def qemu_command(qemu: str, elf: pathlib.Path, log: pathlib.Path, serial: pathlib.Path,
                 monitor: pathlib.Path) -> list[str]:
    return [
        qemu, "-M", MACHINE, "-nodefaults", "-display", "none",
        "-icount", "shift=4,sleep=off",
        "-d", "unimp,guest_errors", "-D", str(log),
        "-serial", f"file:{serial}",
        "-monitor", f"unix:{monitor},server=on,wait=off",
        "-kernel", str(elf),
    ]


def _die_with_parent() -> None:
    # Runs in the child between fork and exec: ask for SIGKILL when we die.
    PR_SET_PDEATHSIG = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


class Qemu:
    """One QEMU process, its serial capture, log and monitor; always killed on exit."""

    def __init__(self, qemu: str, elf: pathlib.Path, workdir: pathlib.Path):
        self.workdir = workdir
        self.log = workdir / "qemu.log"
        self.serial = workdir / "serial.out"
        self.console = workdir / "qemu.stdout"
        # A unix socket path must stay short: keep it in a directory of its own in /tmp.
        self._sockdir = pathlib.Path(tempfile.mkdtemp(prefix="qemu-mon-"))
        self.monitor_path = self._sockdir / "monitor.sock"
        self.command = qemu_command(qemu, elf, self.log, self.serial, self.monitor_path)
        self.process: subprocess.Popen | None = None
        self._monitor: socket.socket | None = None

    def __enter__(self) -> "Qemu":
        self.workdir.mkdir(parents=True, exist_ok=True)
        for path in (self.log, self.serial):
            path.unlink(missing_ok=True)
        with open(self.console, "wb") as console:
            self.process = subprocess.Popen(
                self.command, stdin=subprocess.DEVNULL, stdout=console,
                stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=_die_with_parent)
        return self

    def __exit__(self, *exc) -> None:
        if self._monitor is not None:
            self._monitor.close()
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(self._sockdir, ignore_errors=True)

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def received(self) -> bytes:
        try:
            return self.serial.read_bytes()
        except FileNotFoundError:
            return b""

    def monitor(self, command: str, timeout: float = 5.0) -> str:
        """Runs one human-monitor command and gives its output."""
        if self._monitor is None:
            deadline = time.monotonic() + timeout
            while True:
                try:
                    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    sock.settimeout(timeout)
                    sock.connect(str(self.monitor_path))
                    break
                except OSError:
                    sock.close()
                    if time.monotonic() > deadline or not self.running():
                        raise
                    time.sleep(0.05)
            self._monitor = sock
            self._read_to_prompt()
        self._monitor.sendall(command.encode() + b"\n")
        text = self._read_to_prompt()
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", text).replace("\r", "")
        lines = text.split("\n")
        # The monitor echoes the command line first.
        return "\n".join(line for line in lines[1:] if line.strip())

    def _read_to_prompt(self) -> str:
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self._monitor.recv(65536)
            if not chunk:
                break
            data += chunk
        return data[:-len(b"(qemu) ")].decode(errors="replace") if data else ""

    def registers(self) -> dict[str, int]:
        text = self.monitor("info registers")
        return {m[1]: int(m[2], 16) for m in re.finditer(r"\b(R\d+|XPSR)=([0-9a-fA-F]+)", text)}

    def words(self, address: int, count: int) -> list[int]:
        text = self.monitor(f"xp /{count}wx {address:#x}")
        words = []
        for line in text.splitlines():
            if ":" in line:
                words += [int(w, 16) for w in line.split(":", 1)[1].split()]
        return words[:count]


@dataclasses.dataclass
class Outcome:
    passed: bool
    reason: str
    received: bytes
    details: list[str]


def first_difference(got: bytes, expected: bytes) -> int | None:
    for i, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return i
    return None


def resolve(addr2line: str, elf: pathlib.Path, address: int) -> str:
    try:
        out = subprocess.run([addr2line, "-f", "-C", "-e", str(elf), f"{address:#x}"],
                             capture_output=True, text=True, timeout=10).stdout.split("\n")
        function, where = out[0].strip(), out[1].strip()
        if where.startswith("??"):
            return function  # no line table in a size-optimised build
        where = re.sub(r"^.*/(common|cellkeeper|cellprobe|platform|tests)/", r"\1/", where)
        return f"{function} ({where})"
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "?"


def log_lines(log: pathlib.Path) -> list[str]:
    try:
        return log.read_text(errors="replace").splitlines()
    except FileNotFoundError:
        return []


def polled_placeholders(lines: list[str]) -> list[str]:
    """The placeholder registers read in these log lines, most read first."""
    reads = collections.Counter()
    for line in lines:
        m = re.match(r"(\S+): unimplemented device read\s+\(size \d+, offset (0x[0-9a-f]+)\)", line)
        if m:
            reads[f"{m[1]} offset {m[2]}"] += 1
    return [f"{name} ({count} reads)" for name, count in reads.most_common(4)]


def bad_accesses(log: pathlib.Path) -> list[str]:
    return [line for line in log_lines(log) if line.startswith("Invalid ")]


# A healthy boot logs a few kilobytes of placeholder accesses; a wait that polls
# one of them fills megabytes a second. Past this the run ends at once rather
# than filling the disk until the time limit.
LOG_LIMIT = 16 << 20


def log_size(log: pathlib.Path) -> int:
    try:
        return log.stat().st_size
    except FileNotFoundError:
        return 0


# Host time that the image keeps running, watched, before it is stopped for a look.
WATCH_SECONDS = 0.3


def diagnose(q: Qemu, elf: pathlib.Path, addr2line: str) -> list[str]:
    details = []
    if q.running():
        # What the image still reads while we watch tells a wait on a peripheral
        # that QEMU leaves unmodelled from a wait on real hardware or on RAM.
        before = len(log_lines(q.log))
        time.sleep(WATCH_SECONDS)
        try:
            q.monitor("stop")
            polled = polled_placeholders(log_lines(q.log)[before:])
            if polled:
                details.append("still reading placeholder registers, which QEMU does not model "
                               "(they always read 0): " + ", ".join(polled))
                details.append("a wait on one of these hangs only under QEMU; on the chip the "
                               "peripheral would answer")
            else:
                details.append("reading no placeholder register: not waiting on a peripheral "
                               "that QEMU lacks")
            regs = q.registers()
            pc, lr = regs.get("R15"), regs.get("R14")
            if pc is not None:
                details.append(f"processor at {pc:#010x}: {resolve(addr2line, elf, pc)}")
            if lr is not None and lr < 0xF0000000:
                details.append(f"return address {lr:#010x}: {resolve(addr2line, elf, lr & ~1)}")
            if regs.get("XPSR", 0) & 0x1FF:
                details.append(f"in exception {regs['XPSR'] & 0x1FF} (XPSR {regs['XPSR']:#010x})")
            cfsr, hfsr = q.words(CFSR, 1) + q.words(HFSR, 1)
            if cfsr or hfsr:
                details.append(f"fault status: CFSR {cfsr:#010x}, HFSR {hfsr:#010x}")
        except (OSError, ValueError) as error:
            details.append(f"monitor not reachable: {error}")
    else:
        details.append(f"QEMU exited with status {q.process.returncode}: "
                       + q.console.read_text(errors="replace").strip()[-500:])
    bad = bad_accesses(q.log)
    if bad:
        details.append(f"{len(bad)} accesses to no memory or device at all, first: {bad[0]}")
    return details


def stack_high_water(q: Qemu) -> str:
    """RAM starts zeroed; the lowest word that is no longer zero marks how deep
    the main stack has been (a zero pushed at the very bottom would hide, so
    this is a lower bound)."""
    words = q.words(RAM_ORIGIN, MAIN_STACK // 4)
    if len(words) != MAIN_STACK // 4:
        return "stack use: not readable"
    lowest = next((i for i, w in enumerate(words) if w != 0), len(words))
    return f"main stack used so far: {MAIN_STACK - 4 * lowest} B of {MAIN_STACK} B"


def boot(qemu: str, elf: pathlib.Path, expected: bytes, timeout: float, workdir: pathlib.Path,
         addr2line: str) -> Outcome:
    if not elf.is_file():
        return Outcome(False, f"{elf} does not exist: build the ARM images first "
                              "(cmake --preset arm && cmake --build --preset arm)", b"", [])
    if shutil.which(qemu) is None:
        return Outcome(False, f"{qemu} not found: scripts/setup installs qemu-system-arm", b"", [])
    with Qemu(qemu, elf, workdir) as q:
        deadline = time.monotonic() + timeout
        while True:
            got = q.received()
            diff = first_difference(got, expected)
            if diff is not None:
                reason = (f"byte {diff} differs: expected {expected[diff:diff + 40]!r}, "
                          f"got {got[diff:diff + 40]!r}")
                return Outcome(False, reason, got, diagnose(q, elf, addr2line))
            if len(got) >= len(expected):
                details = [f"all {len(expected)} expected bytes arrived"]
                bad = bad_accesses(q.log)
                try:
                    q.monitor("stop")
                    details.append(stack_high_water(q))
                except OSError as error:
                    details.append(f"monitor not reachable: {error}")
                if bad:
                    return Outcome(False, f"the image touched memory that does not exist "
                                          f"({len(bad)} times), first: {bad[0]}", got, details)
                return Outcome(True, "expected output arrived", got, details)
            if not q.running():
                return Outcome(False, "QEMU exited early", got, diagnose(q, elf, addr2line))
            if log_size(q.log) > LOG_LIMIT:
                return Outcome(False, f"QEMU's log passed {LOG_LIMIT >> 20} MB: the image keeps "
                                      "hitting placeholder registers", got,
                               diagnose(q, elf, addr2line))
            if time.monotonic() > deadline:
                return Outcome(False, f"only {len(got)} of {len(expected)} expected bytes within "
                                      f"{timeout:g} s", got, diagnose(q, elf, addr2line))
            time.sleep(0.01)


def report(name: str, outcome: Outcome, expected: bytes) -> None:
    print(f"{name}: {'PASS' if outcome.passed else 'FAIL'}: {outcome.reason}")
    for line in outcome.details:
        print(f"  {line}")
    if not outcome.passed:
        print(f"  expected ({len(expected)} bytes): {expected!r}")
        print(f"  received ({len(outcome.received)} bytes): {outcome.received!r}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("elf", type=pathlib.Path)
    parser.add_argument("expected", type=pathlib.Path, help="file holding the expected bytes")
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--addr2line", default="arm-none-eabi-addr2line")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds of host time")
    parser.add_argument("--workdir", type=pathlib.Path, default=pathlib.Path("qemu-run"))
    args = parser.parse_args()
    expected = args.expected.read_bytes()
    outcome = boot(args.qemu, args.elf, expected, args.timeout, args.workdir, args.addr2line)
    report(args.elf.stem, outcome, expected)
    return 0 if outcome.passed else 1


if __name__ == "__main__":
    sys.exit(main())
