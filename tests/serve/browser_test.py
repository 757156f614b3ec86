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
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import servelib  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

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
            check(driver.find_element(By.ID, "core").text == "host core" and
                  "cellkeeper-sim" in driver.find_element(By.ID, "ran").text,
                  "the header says the host core runs, and the tool")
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
            keyboard(driver, server)
            units_and_axes(driver, server)


def keys_sent(driver):
    return driver.execute_script("return window.cellkeeper.keys")


def keyboard(driver, server):
    """The six keys go to the board only while no form field has the focus."""
    # A speed chosen from the drop-down: the arrows go to the board again.
    Select(driver.find_element(By.ID, "speed")).select_by_value("100x")
    server.wait_until(lambda s: s["speed"] == 100, "the speed from the drop-down")
    sent = keys_sent(driver)
    ActionChains(driver).send_keys(Keys.ARROW_DOWN).perform()
    state = server.wait_until(lambda s: "=>标准充电" not in s["screen_text"], "DOWN after choosing a speed")
    check(state["speed"] == 100 and keys_sent(driver) == sent + 1,
          "after a speed is chosen, ↓ presses DOWN and leaves the speed as it was")
    # Keys typed in a number field stay in it; Esc only leaves the field.
    field = driver.find_element(By.ID, "bay1-capacity")
    field.click()
    before = field.get_attribute("value")
    sent = keys_sent(driver)
    ActionChains(driver).send_keys(Keys.ARROW_UP).send_keys(Keys.ESCAPE).perform()
    check(keys_sent(driver) == sent, "↑ and Esc in a number field send no key to the board")
    check(field.get_attribute("value") != before, "↑ in the number field steps its value")
    check(driver.execute_script("return document.activeElement.tagName") == "BODY",
          "Esc leaves the field")
    ActionChains(driver).send_keys(Keys.ARROW_UP).perform()
    server.wait_until(lambda s: "=>标准充电" in s["screen_text"], "UP once the field is left")
    check(keys_sent(driver) == sent + 1, "out of the field, ↑ presses UP")
    # The on-screen keys always reach the board, whatever has the focus.
    field.click()
    driver.find_element(By.ID, "key-down").click()
    server.wait_until(lambda s: "=>标准充电" not in s["screen_text"], "the on-screen DOWN")
    check(keys_sent(driver) == sent + 2, "an on-screen key reaches the board with a field focused before")


def units_and_axes(driver, server):
    """A field's limits are said in its own units; the plot's axes hold its data."""
    soc = driver.find_element(By.ID, "bay1-soc")
    soc.clear()
    soc.send_keys("250")
    driver.find_element(By.ID, "bay1-cell").click()
    text = wait(driver, "return document.getElementById('notice').textContent", "the notice for 250 %")
    check(text == "charged %: 250 is out of range, allowed 0 to 200", f"250 % refused in % ({text!r})")
    check(not server.state()["bays"][1]["occupied"], "and no cell went in")
    axes = wait(driver, "return window.cellkeeper.axes", "the plot's axes")
    check(bool(axes) and all(low < data_low <= data_high < high for low, high, data_low, data_high in axes),
          f"each axis runs past the data on both ends {axes}")


def crowded_server():
    """A page opened when the server holds its most pages says why it waits,
    sends nothing to the board, and connects by itself once one closes."""
    with servelib.Server(TOOL, "--speed", "10x") as server:
        streams = []
        for _ in range(4):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
            sock.recv(4096)
            streams.append(sock)
        driver = servelib.chromium()
        try:
            driver.get(server.url)
            why = wait(driver, "return window.cellkeeper.retries > 0 && "
                               "document.getElementById('notice').textContent", "the refusal said")
            check(bool(why) and "too many pages open" in why and "trying again in" in why,
                  f"the fifth page says why it waits and that it retries ({why!r})")
            check(driver.execute_script("return document.getElementById('key-enter').disabled"),
                  "its buttons wait for the board")
            for sock in streams:
                sock.close()
            connected = wait(driver, "return window.cellkeeper.hello > 0 && window.cellkeeper.connected",
                             "the page connects once a page closed", timeout=60)
            check(bool(connected), "the page connects by itself once a page closed")
            errors = [e for e in servelib.console_errors(driver) if "503" not in e["message"]]
            check(not errors, f"no console errors but the refusals {errors}")
        finally:
            servelib.close(driver)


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
            check(driver.find_element(By.ID, "core").text == "host core" and "host core" in driver.title and
                  "SHA-256" in driver.find_element(By.ID, "ran").text,
                  "the report says in its header and title that the host core ran, and the image's hash")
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
crowded_server()
report_page()
if PROBE_TOOL != "-":
    bench_image()
check.finish()
