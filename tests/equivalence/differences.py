#!/usr/bin/env python3
"""The largest time differences between the cores, per equivalence case, from the
last ctest run of a build tree (its Testing/Temporary/LastTest.log):

    ctest --preset host -L equivalence -j 4
    tests/equivalence/differences.py build/host

For each case: where each core's run ended, the largest time difference of what
is equal on both, the largest drift beyond one pass (that difference less the
tolerance's absolute part, over the time since reset), and the streams marked as
known to differ. The last line names the largest of each, which the tolerance in
equivalence.py must cover."""

from __future__ import annotations

import re
import sys
from pathlib import Path

CASE = re.compile(r"^\d+/\d+ Testing: (Equivalence\.\S+)$")
ENDED = re.compile(r"host run ended at (\d+\.\d+) s, arm run at (\d+\.\d+) s")
LARGEST = re.compile(r"largest time difference of what is equal: (\d+\.\d+) ms")
DRIFT = re.compile(r"largest drift beyond one pass of what is equal: (-?\d+\.\d+) %")
KNOWN = re.compile(r"known to differ \(")
RESULT = re.compile(r'^Test (Passed|Failed)|^"Equivalence\.\S+" end time')


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    log = Path(sys.argv[1]) / "Testing" / "Temporary" / "LastTest.log"
    if not log.exists():
        print(f"{log}: no test log; run ctest -L equivalence in that tree first")
        return 2
    cases: dict[str, dict] = {}
    current = None
    for line in log.read_text(encoding="utf-8", errors="replace").splitlines():
        if m := CASE.match(line):
            current = cases.setdefault(m.group(1), {"known": 0})
        elif current is None:
            continue
        elif m := ENDED.search(line):
            current["ends"] = (float(m.group(1)), float(m.group(2)))
        elif m := LARGEST.search(line):
            current["largest"] = float(m.group(1))
        elif m := DRIFT.search(line):
            current["drift"] = float(m.group(1))
        elif KNOWN.search(line):
            current["known"] += 1
    measured = {name: c for name, c in cases.items() if "largest" in c}
    if not measured:
        print(f"{log}: no equivalence case in the last run")
        return 1
    print(f"{'case':44} {'host end':>10} {'arm end':>10} {'largest':>10} {'drift':>9}  known")
    for name in sorted(measured):
        c = measured[name]
        host_end, arm_end = c.get("ends", (0.0, 0.0))
        print(f"{name.removeprefix('Equivalence.'):44} {host_end:9.3f}s {arm_end:9.3f}s "
              f"{c['largest']:7.3f} ms {c.get('drift', 0.0):8.4f}%  {c['known']}")
    worst = max(measured, key=lambda n: measured[n]["largest"])
    drifting = max(measured, key=lambda n: measured[n].get("drift", 0.0))
    print(f"largest difference {measured[worst]['largest']:.3f} ms ({worst}); largest drift "
          f"{measured[drifting].get('drift', 0.0):.4f} % ({drifting}); {len(measured)} cases")
    return 0


if __name__ == "__main__":
    sys.exit(main())
