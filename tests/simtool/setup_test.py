#!/usr/bin/env python3
"""scripts/setup installs the package of every program that the scripts and the
docs run: a fresh machine can follow every page."""
import re
import sys

SOURCE = sys.argv[1]
setup = open(f"{SOURCE}/scripts/setup").read()
body = setup[setup.index("packages=("):setup.index(")", setup.index("packages=("))]
packages = set(re.findall(r"[a-z0-9][a-z0-9.+-]+", re.sub(r"#.*", "", body.split("(", 1)[1])))

# Program -> the Debian package that ships it, and a file that runs it.
NEEDS = [
    ("llvm-profdata", "llvm", "scripts/fuzz-coverage"),
    ("llvm-cov", "llvm", "scripts/fuzz-coverage"),
    ("gnuplot", "gnuplot-nox", "docs/simulator.md"),
    ("sigrok-cli", "sigrok-cli", "docs/simulator.md"),
    ("gtkwave", "gtkwave", "docs/simulator.md"),
    ("picocom", "picocom", "docs/simulator.md"),
    ("tmux", "tmux", "docs/simulator.md"),
    ("qemu-system-arm", "qemu-system-arm", "README.md"),
    ("openocd", "openocd", "docs/real-images.md"),
    ("st-flash", "stlink-tools", "docs/real-images.md"),
    ("gdb-multiarch", "gdb-multiarch", "docs/real-images.md"),
    ("clang-tidy", "clang-tidy", "scripts/analyse"),
    ("cppcheck", "cppcheck", "scripts/analyse"),
    ("jq", "jq", "docs/simulator.md"),
]
failures = []
for program, package, where in NEEDS:
    if program not in open(f"{SOURCE}/{where}").read():
        failures.append(f"{where} no longer runs {program}: drop it from this table")
    elif package not in packages:
        failures.append(f"{where} runs {program}, but scripts/setup does not install {package}")
for f in failures:
    print("FAILED:", f)
sys.exit(1 if failures else 0)
