"""What the serve tests share: the tool's server started on a free port, its API
over HTTP, and headless Chromium driven by chromedriver (Debian's chromium,
chromium-driver and python3-selenium)."""
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request


class Checks:
    """Named checks that go on after a failure; the summary and exit status at the end."""

    def __init__(self):
        self.failures = []

    def __call__(self, condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            self.failures.append(what)

    def finish(self):
        print(f"{len(self.failures)} failed" if self.failures else "all passed")
        sys.exit(1 if self.failures else 0)


class Server:
    """The tool's serve subcommand, stopped with SIGTERM on leaving."""

    def __init__(self, tool, *args):
        self.process = subprocess.Popen([tool, "serve", "--port", "0", *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"serving (http://[0-9.]+:(\d+)/)", line)
        if not match:
            self.process.kill()
            raise RuntimeError(f"no address from the server: {line!r} {self.process.stderr.read()}")
        self.url, self.port = match.group(1), int(match.group(2))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def request(self, method, path, params=None, headers=None):
        """(status, headers, body bytes), 4xx and 5xx included."""
        data = urllib.parse.urlencode(params or {}).encode() if method == "POST" else None
        if method != "POST" and params:
            path += "?" + urllib.parse.urlencode(params)
        req = urllib.request.Request(self.url.rstrip("/") + path, data=data, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def get(self, path, params=None, headers=None):
        return self.request("GET", path, params, headers)

    def post(self, path, params=None, headers=None):
        return self.request("POST", path, params, headers)

    def state(self):
        status, _, body = self.get("/api/state")
        assert status == 200, body
        return json.loads(body)

    def wait_until(self, predicate, what, timeout=120):  # ends as soon as it holds
        deadline = time.time() + timeout
        while time.time() < deadline:
            state = self.state()
            if predicate(state):
                return state
            time.sleep(0.05)
        raise AssertionError(f"{what}: not within {timeout} s (state {state})")


def chromium(extra=()):
    """A headless Chromium under chromedriver with a fresh profile."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="cellkeeper-chromium-")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1300,1500",
                 f"--user-data-dir={profile}", *extra):
        options.add_argument(flag)
    # The sandbox cannot start as root; as anyone else it stays on.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.profile_dir = profile
    return driver


def close(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.profile_dir, ignore_errors=True)


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]


@contextlib.contextmanager
def browser(check, page, extra=()):
    """A browser for one page; what its console said wrong is checked at the end."""
    driver = chromium(extra)
    try:
        yield driver
        errors = console_errors(driver)
        check(not errors, f"no console errors on {page} {errors}")
    finally:
        close(driver)
