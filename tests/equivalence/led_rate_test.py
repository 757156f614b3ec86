#!/usr/bin/env python3
"""Bay 1's red LED (PA8) flashes on every LED pass while bay 0, empty, is probed on
every pass with waits in it (led-probing.toml). Its toggles over 100 s count the
firmware's passes: they must be the same number on the host core and on the
shipped image. A host core that lets a tick go by while a request is pending
makes fewer: 955 against 956 when it did."""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import equivalence as eq  # noqa: E402

WINDOW = (10.0, 110.0)  # bay 1 charges from about 4 s on


def toggles(tool: str, scenario: str, out: Path, image: list[str]) -> list[float]:
    result = subprocess.run([tool, "run", scenario, "--no-plot", "--out", str(out)] + image,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(result.args)} failed:\n{result.stdout}{result.stderr}")
    changes = eq.read_vcd([out / "pins.vcd"], ("PA8",))["PA8"]
    return [t for t, _ in changes if WINDOW[0] <= t < WINDOW[1]]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--scenario", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        host = toggles(args.tool, args.scenario, Path(work) / "host", [])
        arm = toggles(args.tool, args.scenario, Path(work) / "arm", ["--image", args.image])
    print(f"PA8 toggles in {WINDOW[0]:g}-{WINDOW[1]:g} s: host core {len(host)}, shipped image {len(arm)}")
    # One toggle per 100 ms LED pass, a little fewer for the probing passes' waits.
    if len(host) < 900:
        print(f"FAILED: the LED flashed {len(host)} times, not on every LED pass")
        return 1
    if len(host) != len(arm):
        print("FAILED: the cores made a different number of passes")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
