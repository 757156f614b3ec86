#!/usr/bin/env python3
"""What the live page costs: the updates a second the page shows at 1x and at
full speed, and the board's speed at full speed with no page open and with one
(headless Chromium), in alternating windows so that a drift of the machine
falls on both alike (the medians), by the wall clock and by the server's own CPU
time (which a busy machine does not take from it). The board is paused while a browser starts or stops, so
that every window falls within the charge (16 h of virtual time at most). Needs the host-release build and scripts/setup's packages.

    /usr/bin/python3 bench/serve_speed.py build/host-release/tools/cellkeeper-sim
"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "serve"))
import servelib  # noqa: E402
import soaklib  # noqa: E402

TOOL = sys.argv[1]
WINDOW = float(sys.argv[2]) if len(sys.argv) > 2 else 1.5
PAIRS = 5

# Both bays charging from empty for hours: the board's steady work.
SCENARIO = soaklib.standard_charge(
    'both bays in the standard charge from empty, for the serve benchmark',
    5000, 900, 900)


def cpu_seconds(pid):
    """User and system time of the server process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def virtual_speed(server, seconds):
    """Virtual seconds per wall second, and per second of the server's CPU time."""
    t0, w0, c0 = server.state()["time_s"], time.monotonic(), cpu_seconds(server.process.pid)
    time.sleep(seconds)
    t1, w1, c1 = server.state()["time_s"], time.monotonic(), cpu_seconds(server.process.pid)
    return (t1 - t0) / (w1 - w0), (t1 - t0) / max(c1 - c0, 1e-3)


def page_updates(driver, seconds):
    u0, w0 = driver.execute_script("return window.cellkeeper.updates"), time.monotonic()
    time.sleep(seconds)
    u1, w1 = driver.execute_script("return window.cellkeeper.updates"), time.monotonic()
    return (u1 - u0) / (w1 - w0)


def main():
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(SCENARIO)
    try:
        with servelib.Server(TOOL, "--speed", "1x", f.name) as server:
            time.sleep(1)
            c0 = cpu_seconds(server.process.pid)
            time.sleep(WINDOW)
            # A paced board sleeps between its slices.
            print(f"cpu_per_s_1x={(cpu_seconds(server.process.pid) - c0) / WINDOW:.3f}")
            driver = servelib.chromium()
            try:
                driver.get(server.url)
                time.sleep(2)
                print(f"updates_per_s_1x={page_updates(driver, WINDOW):.1f}")
            finally:
                servelib.close(driver)
        with servelib.Server(TOOL, "--speed", "max", f.name) as server:
            server.wait_until(lambda s: s["bays"][0]["milliamps"] > 100, "the charge")
            without, with_page, updates = [], [], []
            for _ in range(PAIRS):
                without.append(virtual_speed(server, WINDOW))
                server.post("/api/pause")
                driver = servelib.chromium()
                try:
                    driver.get(server.url)
                    time.sleep(1)
                    server.post("/api/resume")
                    u0 = driver.execute_script("return window.cellkeeper.updates")
                    w0 = time.monotonic()
                    with_page.append(virtual_speed(server, WINDOW))
                    updates.append((driver.execute_script("return window.cellkeeper.updates") - u0)
                                   / (time.monotonic() - w0))
                    server.post("/api/pause")
                finally:
                    servelib.close(driver)
                server.post("/api/resume")
            state = server.state()
            if state["result"] is not None:
                print("note: the run ended within the windows; try a shorter window")
            a = statistics.median(w for w, _ in without)
            b = statistics.median(w for w, _ in with_page)
            ca = statistics.median(c for _, c in without)
            cb = statistics.median(c for _, c in with_page)
            print(f"updates_per_s_max={statistics.median(updates):.1f}")
            print(f"speed_no_page={a:.0f}x speed_page={b:.0f}x drop={100 * (a - b) / a:.1f}% (medians)")
            print(f"per_cpu_s_no_page={ca:.0f} per_cpu_s_page={cb:.0f} drop={100 * (ca - cb) / ca:.1f}%")
            print("windows_no_page=" + ",".join(f"{w:.0f}" for w, _ in without) +
                  " windows_page=" + ",".join(f"{w:.0f}" for w, _ in with_page))
    finally:
        os.unlink(f.name)


main()
