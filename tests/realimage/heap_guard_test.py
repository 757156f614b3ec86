#!/usr/bin/env python3
"""No chip image can reach the heap: a probe that allocates in one way must fail
to link, on the wrapped allocator of that way, with the images' own flags; the
probe that does not allocate must link, so the failures belong to the guard."""

from __future__ import annotations

import argparse
import subprocess
import sys


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("probe", help="way to the heap (heap_probe.cpp)")
    parser.add_argument("symbol", nargs="?", default="",
                        help="wrapped allocator the link must stop on; none: must link")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--arm-build-dir", required=True)
    args = parser.parse_args()

    target = f"heap_probe_{args.probe}"
    build = subprocess.run([args.cmake, "--build", args.arm_build_dir, "--target", target],
                           capture_output=True, text=True)
    output = build.stdout + build.stderr
    undefined = sorted({line.split("undefined reference to ")[1].strip("`'")
                        for line in output.splitlines() if "undefined reference to " in line})
    if not args.symbol:
        if build.returncode == 0:
            print(f"{target}: links, as a probe without allocation must")
            return 0
        print(f"{target}: a probe without allocation failed to build; the flags are broken:")
        print(output[-4000:])
        return 1
    if build.returncode == 0:
        print(f"{target}: LINKED although it allocates: the heap guard does not hold")
        return 1
    if args.symbol not in undefined:
        print(f"{target}: failed, but not on {args.symbol} (undefined: {undefined or 'none'}):")
        print(output[-4000:])
        return 1
    print(f"{target}: link refused on {args.symbol}, as it must be")
    return 0


if __name__ == "__main__":
    sys.exit(main())
