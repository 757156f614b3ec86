#!/usr/bin/env python3
"""The terminal view left running at full speed: its resident memory as the
virtual days go by (read from its status line), against the same goal as the
serve soak. Both bays charge from empty first, then the board idles. The view
runs on a pseudo-terminal of 137 x 40 whose output this script reads and drops.

    /usr/bin/python3 bench/interactive_soak.py build/host-release/tools/cellkeeper-sim [days]
"""
import fcntl
import os
import pty
import re
import select
import struct
import sys
import tempfile
import termios
import time

import soaklib

TOOL = sys.argv[1]
DAYS = float(sys.argv[2]) if len(sys.argv) > 2 else 30
GOAL_MB = 150

SCENARIO = soaklib.standard_charge(
    'both bays charged from empty, then days on the shelf: the terminal soak',
    2000, DAYS * 24 + 24, DAYS * 24 + 48)


rss_mb = soaklib.rss_mb


def main():
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(SCENARIO)
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(TOOL, [TOOL, "interactive", "--speed", "max", f.name])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 137, 0, 0))
    clock = re.compile(rb"t=(\d+):(\d\d):(\d\d)\.(\d\d\d)")
    start, peak, next_day, tail = time.monotonic(), 0.0, 1, b""
    try:
        while True:
            readable, _, _ = select.select([fd], [], [], 1.0)
            if readable:
                try:
                    tail = (tail + os.read(fd, 1 << 16))[-4096:]
                except OSError:
                    break
            found = clock.findall(tail)
            if not found:
                continue
            h, m, s, ms = (int(x) for x in found[-1])
            t = h * 3600 + m * 60 + s + ms / 1000
            rss = rss_mb(pid)
            peak = max(peak, rss)
            if t >= next_day * 86400:
                print(f"day {t / 86400:6.2f}: {rss:6.1f} MB resident, "
                      f"{time.monotonic() - start:7.0f} s of wall time", flush=True)
                next_day += 1
            if t >= DAYS * 86400:
                break
        print(f"peak resident memory over {DAYS:g} virtual days: {peak:.1f} MB "
              f"(goal: under {GOAL_MB} MB: {'met' if peak < GOAL_MB else 'NOT met'})")
    finally:
        os.write(fd, b"q")
        deadline, ended = time.monotonic() + 10, False
        while time.monotonic() < deadline and not ended:
            ended = os.waitpid(pid, os.WNOHANG) != (0, 0)
            try:
                if select.select([fd], [], [], 0.2)[0]:
                    os.read(fd, 1 << 16)
            except OSError:
                pass
        if not ended:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        os.unlink(f.name)


main()
