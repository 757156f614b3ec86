#!/usr/bin/env python3
"""The demo's pins.vcd read by an independent decoder: sigrok-cli's VCD input and
its UART decoder on PA9 give back every byte of serial.bin, the first included."""
import os
import shutil
import subprocess
import sys
import tempfile

TOOL, SOURCE = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="simtool-sigrok-")
try:
    out = os.path.join(work, "demo")
    r = subprocess.run([TOOL, "run", os.path.join(SOURCE, "scenarios", "demo.toml"), "--out", out,
                        "--no-plot", "--no-screens"], capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        sys.exit(f"the demo failed: {r.stderr}")
    # 10 MHz (a bit is 87 samples) and idle stretches shortened: seconds, not hours.
    decoded = subprocess.run(["sigrok-cli", "-I", "vcd:downsample=100:compress=2000",
                              "-i", os.path.join(out, "pins.vcd"),
                              "-P", "uart:rx=PA9:baudrate=115200", "-B", "uart=rx"],
                             capture_output=True, timeout=300)
    sent = open(os.path.join(out, "serial.bin"), "rb").read()
    if decoded.returncode != 0 or decoded.stdout != sent:
        same = next((i for i, (a, b) in enumerate(zip(decoded.stdout, sent)) if a != b),
                    min(len(decoded.stdout), len(sent)))
        sys.exit(f"sigrok decoded {len(decoded.stdout)} bytes, serial.bin holds {len(sent)}; "
                 f"they part at byte {same}; {decoded.stderr.decode(errors='replace')[:300]}")
    print(f"sigrok decoded all {len(sent)} bytes")
finally:
    shutil.rmtree(work, ignore_errors=True)
