#!/usr/bin/env python3
"""The live view under tmux, as an operator would use it: the arrow keys, Enter and
Esc work the menu, and a cell inserted with a key shows up on the charge screen."""
import os
import re
import subprocess
import sys
import time
import uuid

TOOL, SOURCE = sys.argv[1], sys.argv[2]
session = "simtool-" + uuid.uuid4().hex[:8]
env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
failures = []
passed = 0


def tmux(*args):
    return subprocess.run(["tmux", "-u", *args], capture_output=True, text=True, env=env, timeout=20)


def screen():
    return tmux("capture-pane", "-p", "-t", session).stdout


def wait_for(pattern, what, timeout=20):
    global passed
    deadline = time.time() + timeout
    text = ""
    while time.time() < deadline:
        text = screen()
        if re.search(pattern, text):
            passed += 1
            return text
        time.sleep(0.1)
    failures.append(what)
    print(f"FAILED: {what}: no {pattern!r} in\n{text}")
    return text


def keys(*k):
    tmux("send-keys", "-t", session, *k)
    time.sleep(0.4)  # wall time for the 250 ms tap at 10x and the redraw


r = tmux("new-session", "-d", "-s", session, "-x", "150", "-y", "60",
         f"{TOOL} interactive --speed 10x; sleep 30")
if r.returncode != 0:
    print("cannot start tmux:", r.stderr)
    sys.exit(1)
try:
    wait_for(r"│  青 禾 坊    │", "start screen in the screen text")
    wait_for(r"t=0:00:0\d\.\d{3}  speed 10x", "status line with virtual time and speed")
    keys("Enter")
    wait_for(r"│===系统功能===│", "Enter opens the main menu")
    wait_for(r"│=>状态监视    │", "first entry highlighted")
    keys("Down")
    wait_for(r"│=>充电功能    │", "Down moves the highlight")
    keys("Enter")
    wait_for(r"│===充电功能===│", "Enter opens the charge functions")
    keys("Enter")
    text = wait_for(r"Bay 0  empty", "bay 0 empty before the insert")
    keys("1")
    wait_for(r"Bay 0  1\.\d{3} V", "bay 0 holds a cell")
    # The standard-charge screen draws bay 0's millivolts and milliamps once the
    # cell is found, accepted and charging.
    wait_for(r"│1\d{3}mV  1[6-9]\d mA│", "the inserted cell on the charge screen", timeout=30)
    wait_for(r"Battery 0 is rechargeable", "the serial log below")
    wait_for(r"LED 0  . red", "bay 0's LED")
    keys("Escape")
    wait_for(r"│=>标准充电    │", "Esc leaves the charge screen")
    wait_for(r"Exit from normal charge", "the exit line in the log")
    keys("q")
    wait_for(r"cellkeeper-sim: the operator quit the live view", "q quits with its reason")
finally:
    tmux("kill-session", "-t", session)

print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
