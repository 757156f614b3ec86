"""What the serve and terminal benches share: the scenario of both bays in the
standard charge from empty, walked to through the menu, and a process's
resident memory."""


def standard_charge(description, capacity_mAh, end_h, timeout_h):
    """Both bays charging from empty at reset, the run ended at end_h hours."""
    return f"""
description = "{description}"
[bay0.cell]
capacity_mAh = {capacity_mAh}
[bay1.cell]
capacity_mAh = {capacity_mAh}
[run]
timeout = "{timeout_h} h"
[[event]]
at = "1.5 s"
key = "ENTER"
[[event]]
when_screen = "=>状态监视"
key = "DOWN"
[[event]]
when_screen = "=>充电功能"
key = "ENTER"
[[event]]
when_screen = "=>标准充电"
key = "ENTER"
[[event]]
at = "{end_h} h"
end = true
"""


def rss_mb(pid):
    """Resident memory of a process, in MB; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except FileNotFoundError:
        pass
    return 0.0
