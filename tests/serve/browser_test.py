#!/usr/bin/env python3
"""The live page and the report page in a real browser (headless Chromium under
chromedriver): the page loads with no console error; its ENTER and DOWN buttons
walk the menu to the standard charge and its LCD canvas then holds the board's
screenshot pixel for pixel; a cell inserted from the page brings the firmware's
"have been inserted" line into the page's log; the plot grows; report.html opens
from disk and its timeline shows the final frame, and a log line's frame. The
bench image's pages, which have no display, load as cleanly."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import servelib  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

TOOL, SOURCE, PROBE_TOOL = sys.argv[1], sys.argv[2], sys.argv[3]
check = servelib.Checks()


def wait(driver, script, what, timeout=120):
    """Waits until the page's script returns something true; that value, or None. The
    wait ends as soon as it holds; its length is for a small or busy machine only."""
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.05).until(
            lambda d: d.execute_script(script))
    except Exception:
        check(False, what + " (timed out)")
        return None


# Compares a canvas on the page with a PNG loaded into the page, pixel by pixel:
# the count of differing pixels, or a string saying why they cannot be compared.
COMPARE = """
const [canvasId, url, done] = arguments;
const canvas = document.getElementById(canvasId);
const image = new Image();
image.onload = () => {
    if (image.width !== canvas.width || image.height !== canvas.height) {
        done(`sizes differ: canvas ${canvas.width}x${canvas.height}, PNG ${image.width}x${image.height}`);
        return;
    }
    const other = document.createElement("canvas");
    other.width = image.width;
    other.height = image.height;
    const c = other.getContext("2d");
    c.drawImage(image, 0, 0);
    const a = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    const b = c.getImageData(0, 0, image.width, image.height).data;
    let differing = 0;
    for (let i = 0; i < a.length; i += 4)
        if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) differing++;
    done(differing);
};
image.onerror = () => done("cannot load " + url);
image.src = url;
"""


def canvas_matches(driver, canvas, url, what):
    result = driver.execute_async_script(COMPARE, canvas, url)
    check(result == 0, f"{what}: {result} pixels differ" if result != 0 else what)


def live_page():
    with servelib.Server(TOOL, "--speed", "10x") as server:
        with servelib.browser(check, "the live page") as driver:
            driver.get(server.url)
            wait(driver, "return window.cellkeeper && window.cellkeeper.hello > 0 && window.cellkeeper.state",
                 "the page receives the board's state")
            check(driver.find_element(By.ID, "lcd").size["width"] > 0, "the page shows the LCD")
            # The start screen takes keys once it has been up a moment.
            server.wait_until(lambda s: s["time_s"] > 1.5, "the start screen")
            steps = [("key-enter", "=>状态监视"), ("key-down", "=>充电功能"),
                     ("key-enter", "=>标准充电"), ("key-enter", "mV")]
            for button, text in steps:
                driver.find_element(By.ID, button).click()
                state = server.wait_until(lambda s: text in s["screen_text"], f"{text} after {button}")
            check("=>" not in state["screen_text"], "the page's buttons walk into the standard charge")
            # Paused, the board and the page hold still: the canvas is drawn from the
            # state the pause answered with.
            driver.find_element(By.ID, "pause").click()
            server.wait_until(lambda s: s["paused"], "the page's pause")
            wait(driver, "return window.cellkeeper.state.paused", "the page shows the pause")
            canvas_matches(driver, "lcd", "/api/screen.png?scale=4",
                           "the LCD canvas holds the board's screenshot")
            driver.find_element(By.ID, "pause").click()
            server.wait_until(lambda s: not s["paused"], "the page's resume")

            plotted = driver.execute_script("return window.cellkeeper.plotted")
            picture = driver.execute_script("return document.getElementById('plot').toDataURL()")
            driver.find_element(By.ID, "bay0-capacity").clear()
            driver.find_element(By.ID, "bay0-capacity").send_keys("1200")
            driver.find_element(By.ID, "bay0-cell").click()
            state = server.wait_until(lambda s: s["bays"][0]["occupied"], "the cell from the page")
            check(state["bays"][0]["capacity_mAh"] == 1200, "the cell has the page's capacity")
            found = wait(driver, """return [...document.querySelectorAll('#log div')]
                                    .some(d => d.textContent.includes('Battery 0 have been inserted'))""",
                         "the page's log shows the inserted cell")
            check(bool(found), "the page's log shows \"Battery 0 have been inserted\"")
            grown = wait(driver, f"return window.cellkeeper.plotted > {plotted} + 20",
                         "the plot takes new points")
            check(bool(grown), "the plot draws new points")
            check(driver.execute_script("return document.getElementById('plot').toDataURL()") != picture,
                  "the plot's picture grows")
            # The keyboard works the panel too: Esc leaves the charge screen.
            driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
            server.wait_until(lambda s: "=>标准充电" in s["screen_text"], "Esc from the keyboard")
            check(True, "Esc on the keyboard leaves the charge screen")


def report_page():
    with tempfile.TemporaryDirectory(prefix="cellkeeper-report-") as tmp:
        out = os.path.join(tmp, "demo")
        run = subprocess.run([TOOL, "run", os.path.join(SOURCE, "scenarios/demo.toml"), "--out", out,
                              "--no-plot"], capture_output=True, text=True, timeout=300)
        check(run.returncode == 0, "the demo runs " + run.stderr.strip())
        # From disk, the page may load the run's own pictures to compare them.
        with servelib.browser(check, "the report page", ["--allow-file-access-from-files"]) as driver:
            driver.get("file://" + os.path.join(out, "report.html"))
            frames = wait(driver, "return window.report && window.report.frames", "the report's frames")
            check(driver.execute_script("return window.report.frame") == frames - 1,
                  "the report opens on its final frame")
            canvas_matches(driver, "lcd", "screen-final.png", "the final frame is screen-final.png")
            data = json.loads(driver.find_element(By.ID, "run").get_attribute("textContent"))
            # A log line from the middle of the run: the frame then, as screens/ holds it.
            line = next(i for i, (t, text) in enumerate(data["log"]) if "rechargeable" in text)
            driver.find_elements(By.CSS_SELECTOR, "#log div")[line].click()
            frame = driver.execute_script("return window.report.frame")
            t = data["log"][line][0]
            expected = max(i for i, f in enumerate(data["frames"]) if f[0] <= t)
            check(frame == expected, f"a log line shows the frame in force then ({frame}, {expected})")
            names = sorted(os.listdir(os.path.join(out, "screens")))
            start = data["frames"][frame][0]
            name = min(names, key=lambda n: abs(float(n[:-4]) - start))
            canvas_matches(driver, "lcd", "screens/" + name, f"that frame is screens/{name}")
            driver.find_element(By.TAG_NAME, "body").send_keys(Keys.END)
            check(driver.execute_script("return window.report.frame") == frames - 1, "End steps to the last frame")


def bench_image():
    with tempfile.TemporaryDirectory(prefix="cellkeeper-probe-") as tmp:
        scenario = os.path.join(tmp, "probe.toml")
        with open(scenario, "w") as f:
            f.write('[[event]]\nat = "3 s"\nend = true\n')
        with servelib.Server(PROBE_TOOL, "--speed", "10x") as server:
            with servelib.browser(check, "the bench image's live page") as driver:
                driver.get(server.url)
                shown = wait(driver, "return document.getElementById('report').textContent.length > 20",
                             "the bench image's report on the live page")
                check(bool(shown) and not driver.find_element(By.ID, "lcd").is_displayed(),
                      "the bench image's live page shows its report in place of the LCD")
        out = os.path.join(tmp, "probe")
        run = subprocess.run([PROBE_TOOL, "run", scenario, "--out", out, "--no-plot"],
                             capture_output=True, text=True, timeout=120)
        check(run.returncode == 0, "the bench image runs " + run.stderr.strip())
        with servelib.browser(check, "the bench image's report page") as driver:
            driver.get("file://" + os.path.join(out, "report.html"))
            wait(driver, "return window.report", "the bench image's report page")
            check(not driver.find_element(By.ID, "screen").is_displayed() and
                  len(driver.find_elements(By.CSS_SELECTOR, "#log div")) > 3,
                  "the bench image's report page: no screen, its log")


live_page()
report_page()
if PROBE_TOOL != "-":
    bench_image()
check.finish()
