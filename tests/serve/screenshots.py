#!/usr/bin/env python3
"""Draws docs/serve/live.png (the live page at 100x, twenty minutes into the
demo's charge), docs/serve/report.png (the demo's report page, the moment bay
1's cell was found rechargeable picked in its log) and the tops of the demo's
report of each core, side by side in docs/simulator.md: report-host.png (the
host core) and report-arm.png (the shipped image on the emulated core). Not a
test: run it by hand after a change of the pages. The Hanzi of the log and the
result need the CJK font scripts/setup installs (fonts-wqy-microhei).

    /usr/bin/python3 tests/serve/screenshots.py build/host/tools/cellkeeper-sim build/arm/cellkeeper.elf
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import servelib  # noqa: E402

TOOL = sys.argv[1]
ELF = sys.argv[2]
ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
DEMO = os.path.join(ROOT, "scenarios", "demo.toml")
OUT = os.path.join(ROOT, "docs", "serve")


def whole_page(driver, path):
    driver.set_window_size(1300, driver.execute_script("return document.body.scrollHeight") + 100)
    time.sleep(0.5)
    driver.save_screenshot(path)


with servelib.Server(TOOL, "--speed", "100x", DEMO) as server:
    driver = servelib.chromium()
    try:
        driver.get(server.url)
        server.wait_until(lambda s: s["time_s"] > 1200, "twenty minutes of the charge", timeout=60)
        whole_page(driver, os.path.join(OUT, "live.png"))
    finally:
        servelib.close(driver)

def report(tmp, name, image_args):
    out = os.path.join(tmp, name)
    subprocess.run([TOOL, "run", DEMO, "--out", out, "--no-plot", *image_args], check=True)
    driver = servelib.chromium()
    try:
        driver.get("file://" + os.path.join(out, "report.html"))
        time.sleep(1)
        driver.execute_script("""[...document.querySelectorAll('#log div')]
            .find(d => d.textContent.includes('Battery 1 is rechargeable')).click()""")
        if name == "host":
            whole_page(driver, os.path.join(OUT, "report.png"))
        # The top of the page, where what ran is said.
        driver.set_window_size(1300, 760)
        time.sleep(0.5)
        driver.save_screenshot(os.path.join(OUT, f"report-{name}.png"))
    finally:
        servelib.close(driver)


with tempfile.TemporaryDirectory() as tmp:
    report(tmp, "host", [])
    report(tmp, "arm", ["--image", ELF])
