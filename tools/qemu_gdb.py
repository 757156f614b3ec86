#!/usr/bin/env python3
"""QEMU's Cortex-M3 (Debian's qemu-system-arm, machine stm32vldiscovery) driven
through its gdb stub: the independent reference the emulated core is compared
with. One image per session: QEMU starts halted, the client sets breakpoints,
runs to one (or to a limit of host time, then interrupts), and reads registers
and memory.

    with QemuGdb(elf) as q:
        q.breakpoint(address)
        stopped = q.run(timeout=5)
        words = q.words(address, count)

Standard library only; QEMU runs in a session of its own and dies with us.
"""

from __future__ import annotations

import ctypes
import pathlib
import signal
import socket
import subprocess
import time

MACHINE = "stm32vldiscovery"


def _die_with_parent() -> None:
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class QemuGdb:
    def __init__(self, elf: pathlib.Path, qemu: str = "qemu-system-arm"):
        self.elf, self.qemu = elf, qemu
        self.proc: subprocess.Popen | None = None
        self.sock: socket.socket | None = None
        self.buffer = b""

    def __enter__(self) -> "QemuGdb":
        port = _free_port()
        # -icount: guest time is a count of instructions, the same on every run.
        self.proc = subprocess.Popen(
            [self.qemu, "-M", MACHINE, "-nodefaults", "-display", "none", "-icount",
             "shift=4,sleep=off", "-S", "-gdb", f"tcp:127.0.0.1:{port}", "-kernel", str(self.elf)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("QEMU's gdb stub did not come up: " +
                                       (self.proc.stderr.read().decode() if self.proc.poll() is not None else ""))
                time.sleep(0.05)
        self.command("?")
        return self

    def __exit__(self, *exc) -> None:
        if self.sock:
            self.sock.close()
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    # ---- the remote protocol ----
    def _send(self, payload: str) -> None:
        checksum = sum(payload.encode()) & 0xFF
        self.sock.sendall(f"${payload}#{checksum:02x}".encode())

    def _receive(self, timeout: float) -> str | None:
        self.sock.settimeout(timeout)
        while True:
            start = self.buffer.find(b"$")
            end = self.buffer.find(b"#", start)
            if start >= 0 and end >= 0 and len(self.buffer) >= end + 3:
                payload = self.buffer[start + 1:end].decode()
                self.buffer = self.buffer[end + 3:]
                self.sock.sendall(b"+")
                return payload
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not chunk:
                raise RuntimeError("QEMU closed the gdb connection")
            self.buffer += chunk

    def command(self, payload: str, timeout: float = 5.0) -> str:
        self._send(payload)
        reply = self._receive(timeout)
        if reply is None:
            raise RuntimeError(f"no answer to {payload!r}")
        return reply

    # ---- what the tests use ----
    def breakpoint(self, address: int) -> None:
        if self.command(f"Z1,{address & ~1:x},2") != "OK":
            raise RuntimeError(f"QEMU refused a breakpoint at {address:#x}")

    def run(self, timeout: float) -> bool:
        """Runs to a breakpoint (True) or for timeout seconds of host time (False, halted)."""
        self._send("c")
        if self._receive(timeout) is not None:
            return True
        self.sock.sendall(b"\x03")
        self._receive(5.0)
        return False

    def registers(self) -> list[int]:
        """r0-r15 and xPSR."""
        raw = bytes.fromhex(self.command("g"))
        words = [int.from_bytes(raw[i:i + 4], "little") for i in range(0, len(raw) // 4 * 4, 4)]
        regs = words[:16]
        xpsr = self.command("p19")  # the stub's xPSR, after r0-r15 and the FPA registers' slot
        regs.append(int.from_bytes(bytes.fromhex(xpsr), "little") if xpsr and not xpsr.startswith("E") else words[25] if len(words) > 25 else 0)
        return regs

    def words(self, address: int, count: int) -> list[int]:
        raw = bytes.fromhex(self.command(f"m{address:x},{4 * count:x}"))
        return [int.from_bytes(raw[i:i + 4], "little") for i in range(0, len(raw), 4)]

    def write_words(self, address: int, values: list[int]) -> None:
        data = b"".join(v.to_bytes(4, "little") for v in values)
        if self.command(f"M{address:x},{len(data):x}:{data.hex()}") != "OK":
            raise RuntimeError(f"QEMU refused a write at {address:#x}")
