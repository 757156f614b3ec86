#!/usr/bin/env python3
"""The live page's server left running for a virtual month at full speed: its
memory (resident set, sampled as it runs) and the disk its run's files take,
against the goal of a bound that does not grow with the run's length; then the
largest download (pins.vcd) and the trace taken while the board runs on, with
the latency of /api/time meanwhile (the API keeps answering). Both bays charge
from empty first, so the log, the frames, the trace and the pins all grow; then
the board idles, as a charger left on does.

    /usr/bin/python3 bench/serve_soak.py build/host-release/tools/cellkeeper-sim [days]

It takes some minutes of wall time per virtual day on the release build (the
figures say how many); days defaults to 30.
"""
import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "serve"))
import servelib  # noqa: E402
import soaklib  # noqa: E402

TOOL = sys.argv[1]
DAYS = float(sys.argv[2]) if len(sys.argv) > 2 else 30
GOAL_MB = 150  # the most resident memory a session of any length may take

SCENARIO = soaklib.standard_charge(
    'both bays charged from empty, then a month on the shelf: the serve soak',
    2000, DAYS * 24 + 24, DAYS * 24 + 48)


rss_mb = soaklib.rss_mb


def files_mb(pid):
    """What the server's run's files take on disk (its own directory, found
    through the files it holds open)."""
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if os.path.basename(os.path.dirname(target)).startswith("cellkeeper-serve-"):
            d = os.path.dirname(target)
            return sum(os.path.getsize(os.path.join(d, n)) for n in os.listdir(d)) / 2**20
    return 0.0


def download(server, name, latencies, done):
    """The file's size and the wall seconds it took, while a thread polls /api/time."""
    def poll():
        while not done.is_set():
            t0 = time.monotonic()
            status, _, _ = server.get("/api/time")
            latencies.append((time.monotonic() - t0, status))
            time.sleep(0.02)

    poller = threading.Thread(target=poll)
    poller.start()
    t0 = time.monotonic()
    size = 0
    with urllib.request.urlopen(server.url + "files/" + name, timeout=600) as r:
        while True:
            chunk = r.read(1 << 20)
            if not chunk:
                break
            size += len(chunk)
    took = time.monotonic() - t0
    done.set()
    poller.join()
    return size, took


def main():
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(SCENARIO)
    month = DAYS * 86400
    try:
        with servelib.Server(TOOL, "--speed", "max", f.name) as server:
            pid = server.process.pid
            start = time.monotonic()
            peak, rows, next_day = 0.0, [], 1
            while True:
                state = server.state()
                rss = rss_mb(pid)
                peak = max(peak, rss)
                if state["time_s"] >= next_day * 86400 or state["time_s"] >= month:
                    rows.append((state["time_s"] / 86400, rss, files_mb(pid), time.monotonic() - start))
                    print(f"day {rows[-1][0]:6.2f}: {rss:6.1f} MB resident, {rows[-1][2]:6.1f} MB of files, "
                          f"{rows[-1][3]:7.0f} s of wall time", flush=True)
                    next_day += 1
                if state["time_s"] >= month or state["result"] is not None:
                    break
                time.sleep(0.5)
            print(f"peak resident memory over {DAYS:g} virtual days: {peak:.1f} MB "
                  f"(goal: under {GOAL_MB} MB: {'met' if peak < GOAL_MB else 'NOT met'})")
            first_week = [r[1] for r in rows if r[0] <= 7]
            last_week = [r[1] for r in rows if r[0] > DAYS - 7]
            if first_week and last_week:
                print(f"median resident memory, first week {statistics.median(first_week):.1f} MB, "
                      f"last week {statistics.median(last_week):.1f} MB")
            for name in ("pins.vcd", "trace.csv"):
                latencies, done = [], threading.Event()
                size, took = download(server, name, latencies, done)
                times = sorted(t for t, _ in latencies)
                answered = sum(1 for _, s in latencies if s == 200)
                print(f"{name}: {size / 2**20:.1f} MB in {took:.1f} s while the board ran on; "
                      f"/api/time answered {answered} of {len(latencies)}, "
                      f"median {statistics.median(times) * 1e3:.1f} ms, "
                      f"p99 {times[int(len(times) * 0.99)] * 1e3:.1f} ms, max {times[-1] * 1e3:.1f} ms; "
                      f"resident then {rss_mb(pid):.1f} MB")
    finally:
        os.unlink(f.name)


main()
