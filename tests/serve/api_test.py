#!/usr/bin/env python3
"""The live page's HTTP API on its own, as a script uses it: the board paused and
stepped through virtual time, keys, cells, inputs, speed, the screen as text and
as PNG, the log from a byte on, the event stream, the files; every bad request
refused with a 4xx and its one-line reason, the board unchanged."""
import hashlib
import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import servelib  # noqa: E402

TOOL, PROBE_TOOL = sys.argv[1], sys.argv[2]
# With an ARM image: only the check that serve runs it on the emulated core.
ELF = sys.argv[3] if len(sys.argv) > 3 else None
check = servelib.Checks()


def ok_post(server, path, params=None):
    status, _, body = server.post(path, params)
    check(status == 200, f"POST {path} {params}" + ("" if status == 200 else f": {status} {body[:200]!r}"))
    return json.loads(body) if status == 200 else None


def board(state):
    """What a refused request must leave as it was."""
    return {k: state[k] for k in ("time_s", "speed", "paused", "bays", "inputs", "screen", "leds")}


def png_size(data):
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "a PNG")
    return struct.unpack(">II", data[16:24])


def stream_start(server):
    """The first two messages of the event stream: hello, then an update."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while data.count(b"\n\n") < 3 and len(data) < 1 << 22:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    sock.close()
    return data.decode("utf-8", "replace")


def run_and_controls():
    with servelib.Server(TOOL) as server:
        status, headers, body = server.get("/")
        check(status == 200 and b"/page.js" in body and headers["Content-Type"].startswith("text/html"),
              "GET / is the page")
        for asset in ("/page.js", "/lcd.js", "/style.css"):
            check(server.get(asset)[0] == 200, f"GET {asset}")

        state = ok_post(server, "/api/pause")
        check(state["paused"], "paused")
        t0 = state["time_s"]
        check(abs(server.state()["time_s"] - t0) < 1e-9, "a paused board stands still")
        state = ok_post(server, "/api/step", {"for": "1.6 s"})
        check(abs(state["time_s"] - t0 - 1.6) < 1e-6, f"a step runs 1.6 s of virtual time ({state['time_s'] - t0})")
        status, _, time_body = server.get("/api/time")
        check(status == 200 and abs(json.loads(time_body)["time_s"] - state["time_s"]) < 1e-9, "GET /api/time")

        start_text = server.get("/api/screen.txt")[2].decode()
        check(len(start_text.splitlines()) == 3, "the screen as three lines of text")
        ok_post(server, "/api/key", {"key": "enter"})
        state = ok_post(server, "/api/step", {"for": "1 s"})
        check("=>状态监视" in state["screen_text"], "ENTER taps into the main menu")
        check(server.get("/api/screen.txt")[2].decode() == state["screen_text"], "screen.txt is the state's text")
        for scale, size in ((1, (90, 54)), (4, (360, 216))):
            status, headers, png = server.get("/api/screen.png", {"scale": scale})
            check(status == 200 and headers["Content-Type"] == "image/png", f"screen.png at scale {scale}")
            check(png_size(png) == size, f"screen.png at scale {scale} is {size}")

        # The key held down and let go: the menu moves once, on the release.
        ok_post(server, "/api/key", {"key": "DOWN", "action": "press"})
        ok_post(server, "/api/step", {"for": "300 ms"})
        ok_post(server, "/api/key", {"key": "DOWN", "action": "release"})
        state = ok_post(server, "/api/step", {"for": "500 ms"})
        check("=>充电功能" in state["screen_text"], "DOWN pressed and released moves the menu")

        state = ok_post(server, "/api/cell", {"bay": 1, "capacity_mAh": 900, "state_of_charge": 0.5,
                                              "internal_resistance_mohm": 80})
        bay = state["bays"][1]
        check(bay["occupied"] and bay["capacity_mAh"] == 900 and abs(bay["charge_mAh"] - 450) < 1,
              "a cell of the given capacity and charge in bay 1")
        state = ok_post(server, "/api/cell", {"bay": 1, "action": "remove"})
        check(not state["bays"][1]["occupied"], "the cell taken out again")
        state = ok_post(server, "/api/input", {"pin": "pa2", "volts": "1.25"})
        check(state["inputs"] == {"PA2": 1.25}, "PA2 held at 1.25 V")
        state = ok_post(server, "/api/input", {"pin": "PA2", "action": "release"})
        check(state["inputs"] == {}, "PA2 let go")
        check(ok_post(server, "/api/speed", {"speed": "max"})["speed"] == 0, "speed max")
        check(ok_post(server, "/api/speed", {"speed": "100x"})["speed"] == 100, "speed 100x")

        status, headers, log = server.get("/api/log", {"from": 0})
        end = int(headers["X-Log-End"])
        check(status == 200 and end == len(log) and log.startswith(b"[0.55"), "the log from byte 0")
        check(server.get("/api/log", {"from": end})[2] == b"", "nothing new from the log's end")
        half = len(log) // 2
        check(server.get("/api/log", {"from": half})[2] == log[half:], "the log from a byte in the middle")

        stream = stream_start(server)
        check(stream.startswith("HTTP/1.1 200") and "text/event-stream" in stream, "the event stream")
        messages = [m for m in stream.split("\n\n") if "event:" in m]
        check(len(messages) >= 1 and "event: hello" in messages[0], "the stream opens with hello")
        hello = json.loads(messages[0].split("data: ", 1)[1])
        check(hello["lcd"]["width"] == 84 and len(hello["log"]) == log.count(b"\n"), "hello holds the whole log")
        ran = hello["ran"]
        check(ran["arm"] is False and ran["core"].startswith("host core") and
              ran["image_path"] == os.path.realpath(TOOL) and ran["image_sha256"] == sha256_of(TOOL) and
              ran["scenario_path"] is None and ran["tool"].startswith("cellkeeper-sim ") and ran["commit"],
              f"hello says what runs: the host core, the tool as its image {ran}")
        check(hello["state"]["screen_text"] == state["screen_text"], "hello holds the state")

        trace = server.get("/files/trace.csv")[2].decode().splitlines()
        check(trace[0].startswith("time_s,bay,cell,cell_V,cell_mA") and len(trace) > 10, "trace.csv")
        status, headers, vcd = server.get("/files/pins.vcd")
        check(status == 200 and b"$enddefinitions" in vcd and "attachment" in headers["Content-Disposition"],
              "pins.vcd, as a download")
        check(server.get("/files/serial.log")[2] == log[:len(server.get("/files/serial.log")[2])], "serial.log")
        report = server.get("/files/report.html")[2]
        check(b'id="run"' in report and b"=>" in report, "report.html of the run so far")
        check(png_size(server.get("/files/screen.png")[2])[0] == (84 + 6) * 4, "screen.png")
        check(server.stop() == 0, "SIGTERM ends the server with status 0")
        check("the server was stopped" in server.process.stdout.read(), "and says so")


BAD = [
    # method, path, parameters, status, a word of the reason
    ("POST", "/api/key", {"key": "FOO"}, 400, "key=FOO"),
    ("POST", "/api/key", {}, 400, "missing parameter \"key\""),
    ("POST", "/api/key", {"key": "UP", "action": "hold"}, 400, "action=hold"),
    ("POST", "/api/key", {"key": "UP", "ms": "5"}, 400, "out of range"),
    ("POST", "/api/key", {"key": "UP", "ms": "1e400"}, 400, "not a number"),
    ("POST", "/api/key", {"key": "UP", "action": "press", "ms": "300"}, 400, "only a tap"),
    ("POST", "/api/key", {"key": "UP", "colour": "red"}, 400, "unknown parameter \"colour\""),
    ("POST", "/api/key?key=UP", {"key": "UP"}, 400, "given twice"),
    ("POST", "/api/cell", {"bay": "2"}, 400, "bay=2"),
    ("POST", "/api/cell", {}, 400, "missing parameter \"bay\""),
    ("POST", "/api/cell", {"bay": "0", "capacity_mAh": "lots"}, 400, "not a number"),
    ("POST", "/api/cell", {"bay": "0", "capacity_mAh": "0"}, 400, "out of range"),
    ("POST", "/api/cell", {"bay": "0", "state_of_charge": "3"}, 400, "out of range"),
    ("POST", "/api/cell", {"bay": "0", "internal_resistance_mohm": "nan"}, 400, "not a number"),
    ("POST", "/api/cell", {"bay": "0", "action": "remove", "capacity_mAh": "600"}, 400, "no parameters"),
    ("POST", "/api/cell", {"bay": "0", "action": "swap"}, 400, "action=swap"),
    ("POST", "/api/cell", {"bay": "1", "action": "remove"}, 409, "holds no cell"),
    ("POST", "/api/cell", {"bay": "0"}, 409, "already holds a cell"),
    ("POST", "/api/input", {"pin": "PC1", "volts": "1"}, 400, "pin=PC1"),
    ("POST", "/api/input", {"pin": "PA2", "volts": "3.4"}, 400, "out of range"),
    ("POST", "/api/input", {"pin": "PA2"}, 400, "missing parameter \"volts\""),
    ("POST", "/api/input", {"pin": "PA2", "action": "release", "volts": "1"}, 400, "takes no voltage"),
    ("POST", "/api/speed", {"speed": "warp"}, 400, "speed=warp"),
    ("POST", "/api/speed", {}, 400, "missing parameter"),
    ("POST", "/api/step", {"for": "banana"}, 400, "for=banana"),
    ("POST", "/api/step", {"for": "2 h"}, 400, "an hour at most"),
    ("POST", "/api/pause", {"now": "1"}, 400, "unknown parameter"),
    ("GET", "/api/key", {"key": "UP"}, 405, "use POST"),
    ("GET", "/api/screen.png", {"scale": "0"}, 400, "out of range"),
    ("GET", "/api/screen.png", {"scale": "2.5"}, 400, "a whole number"),
    ("GET", "/api/log", {"from": "-1"}, 400, "a byte offset"),
    ("GET", "/api/log", {"from": "99999999"}, 416, "holds only"),
    ("GET", "/api/nothing", {}, 404, "no such page"),
    ("GET", "/api/state", {"bay": "0"}, 400, "unknown parameter"),
    ("GET", "/api/events", {"since": "5"}, 400, "unknown parameter"),
    # Numbers are plain decimals: no hex, no blanks around them.
    ("POST", "/api/key", {"key": "UP", "ms": "0x20"}, 400, "not a number"),
    ("POST", "/api/key", {"key": "UP", "ms": " 25"}, 400, "not a number"),
    ("POST", "/api/key", {"key": "UP", "ms": "25 "}, 400, "not a number"),
    ("POST", "/api/cell", {"bay": "0", "capacity_mAh": "+600"}, 400, "not a number"),
    ("GET", "/api/screen.png", {"scale": "0x2"}, 400, "not a number"),
    # The wrong method: 405, and what to use.
    ("PUT", "/api/key", {}, 405, "use POST"),
    ("DELETE", "/api/state", {}, 405, "use GET"),
    ("OPTIONS", "/api/cell", {}, 405, "use POST"),
    ("POST", "/files/trace.csv", {}, 405, "use GET"),
]


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def report_data(server):
    page = server.get("/files/report.html")[2].decode()
    return json.loads(page.split('<script type="application/json" id="run">', 1)[1].split("</script>", 1)[0])


def bad_requests():
    scenario = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
    scenario.write('description = "a cell in bay 0"\n[bay0.cell]\ncapacity_mAh = 600\n'
                   '[[event]]\nat = "10 h"\nend = true\n')
    scenario.close()
    os.environ["SOURCE_DATE_EPOCH"] = "86400"
    server = servelib.Server(TOOL, scenario.name)
    del os.environ["SOURCE_DATE_EPOCH"]
    with server:
        ran = report_data(server)["ran"]
        check(ran["scenario_path"] == os.path.realpath(scenario.name) and
              ran["scenario_sha256"] == sha256_of(scenario.name) and ran["date"] == "1970-01-02 00:00:00 UTC",
              f"report.html names the scenario by path and hash, the date from SOURCE_DATE_EPOCH {ran}")
        before = board(ok_post(server, "/api/pause"))
        check(before["bays"][0]["occupied"], "the scenario's cell is in from the first request on")
        for method, path, params, status, reason in BAD:
            got, headers, body = server.request(method, path, params)
            text = body.decode()
            check(got == status and reason in text and text.count("\n") == 1,
                  f"{method} {path} {params}: {status} \"{reason}\" (got {got} {text.strip()!r})")
        check(board(server.state()) == before, "no refused request changed the board")
        # A page of another site in the same browser, or a name that only resolves here.
        got, _, body = server.post("/api/key", {"key": "UP"}, {"Origin": "http://elsewhere.example"})
        check(got == 403 and b"only this server's own page" in body, "a POST from another origin: 403")
        got, _, body = server.get("/api/state", headers={"Host": "elsewhere.example"})
        check(got == 403 and b"not a name of this server" in body, "another Host: 403")
        for host in (f"localhost:{server.port}", "[::1]", f"[::1]:{server.port}"):
            check(server.get("/api/state", headers={"Host": host})[0] == 200, f"Host {host} is taken")
        got, _, _ = server.post("/api/key", {"key": "UP"}, {"Origin": f"http://127.0.0.1:{server.port}"})
        check(got == 200, "a POST from its own page is taken")
        check(board(server.state())["bays"] == before["bays"], "the bays stay as they were")
    os.unlink(scenario.name)

    # Once the run is over, the board takes nothing more.
    ended = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
    ended.write('[[event]]\nat = "100 ms"\nend = true\n')
    ended.close()
    with servelib.Server(TOOL, "--speed", "max", ended.name) as server:
        server.wait_until(lambda s: s["result"] is not None, "the run's end")
        got, _, body = server.post("/api/key", {"key": "UP"})
        check(got == 409 and b"the run is over" in body, "a key after the end: 409")
        check(server.stop() == 0, "an ended run's server stops with status 0")
    os.unlink(ended.name)


def raw(port, request, source="127.0.0.1", timeout=20):
    """A request as bytes, sent whole; the status and the body of the answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    try:
        sock.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < length_of(data):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    finally:
        sock.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else None
    return status, head.decode("latin-1"), body.decode("utf-8", "replace")


def length_of(data):
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").lower()
    for line in head.split("\r\n"):
        if line.startswith("content-length:"):
            return int(line.split(":", 1)[1])
    return 0


def one_line(body):
    return body.count("\n") == 1 and len(body.strip()) > 10


def what_the_library_refuses():
    """Requests refused before any route sees them, each with its one-line reason."""
    with servelib.Server(TOOL) as server:
        host = f"Host: 127.0.0.1:{server.port}\r\n".encode()
        cases = [
            ("a body over 64 KiB", b"POST /api/key HTTP/1.1\r\n" + host +
             b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 70000\r\n\r\n" +
             b"k" * 70000, 413),
            ("an address over 8 KiB", b"GET /api/state?" + b"x" * 9000 + b" HTTP/1.1\r\n" + host + b"\r\n",
             414),
            ("a header over 8 KiB", b"GET /api/state HTTP/1.1\r\n" + host + b"X-Big: " + b"y" * 9000 +
             b"\r\n\r\n", 400),
            ("a POST with its parameters in the query and no body",
             b"POST /api/key?key=UP HTTP/1.1\r\n" + host + b"\r\n", 411),
            ("no Host", b"GET /api/state HTTP/1.1\r\n\r\n", 400),
        ]
        for what, request, status in cases:
            got, _, body = raw(server.port, request)
            check(got == status and one_line(body), f"{what}: {status} with a reason (got {got} {body!r})")
        got, head, _ = raw(server.port, b"PUT /api/key HTTP/1.1\r\n" + host + b"Content-Length: 0\r\n\r\n")
        check(got == 405 and "Allow: POST" in head, "a PUT to an action: 405, Allow: POST")


def slow_clients():
    """Clients that send a header line now and then, from another address: each
    holds a connection no longer than the whole-request deadline (then 408),
    those past the cap of one address are refused at once (503), and the page's
    own requests are answered meanwhile."""
    import threading
    with servelib.Server(TOOL) as server:
        results = []
        connected = threading.Barrier(21, timeout=30)

        def slow(n):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=30,
                                            source_address=("127.0.0.2", 0))
            sock.sendall(f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n".encode())
            connected.wait()
            data = b""
            lines_sent = 0
            # At most 40 lines, one every half second (20 s): the deadline is 5 s.
            for i in range(40):
                readable, _, _ = select.select([sock], [], [], 0.5)
                if readable:
                    chunk = sock.recv(65536)
                    data += chunk
                    if not chunk or b"\r\n\r\n" in data:
                        break
                    continue
                try:
                    sock.sendall(f"X-Slow-{i}: {n}\r\n".encode())
                    lines_sent += 1
                except OSError:
                    break
            while b"\r\n\r\n" in data and len(data.split(b"\r\n\r\n", 1)[1]) < length_of(data):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            sock.close()
            head, _, body = data.partition(b"\r\n\r\n")
            status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else None
            results.append((status, body.decode(), lines_sent))

        threads = [threading.Thread(target=slow, args=(n,)) for n in range(20)]
        for t in threads:
            t.start()
        connected.wait()
        time.sleep(0.5)
        status, _, _ = server.get("/api/state")
        still_held = sum(1 for t in threads if t.is_alive())
        check(status == 200 and still_held >= 16,
              f"the page's request answered while {still_held} slow clients hold their connections")
        for t in threads:
            t.join(60)
        statuses = sorted(r[0] or 0 for r in results)
        check(statuses.count(408) == 16 and statuses.count(503) == 4,
              f"16 slow clients cut at the deadline (408), 4 past the cap refused (503): {statuses}")
        check(all(one_line(body) for _, body, _ in results), "each with its one-line reason")
        check(all(sent < 40 for status, _, sent in results if status == 408),
              "no slow client got to send all its lines")
        check(server.get("/api/state")[0] == 200, "the server answers after them")


def rebinding():
    """Whatever address it listens on, the server answers only to its own names
    and those given with --allow-host."""
    with servelib.Server(TOOL, "--listen", "127.0.0.2", "--allow-host", "charger.lan") as server:
        cases = [
            (f"127.0.0.2:{server.port}", 200),
            (f"charger.lan:{server.port}", 200),
            ("CHARGER.LAN", 200),
            (f"localhost:{server.port}", 200),
            (f"attacker.example:{server.port}", 403),
            (f"127.0.0.2.attacker.example:{server.port}", 403),
            (f"charger.lan.attacker.example:{server.port}", 403),
        ]
        for host, status in cases:
            got, _, body = server.get("/api/state", headers={"Host": host})
            check(got == status and (status == 200 or b"not a name of this server" in body),
                  f"listening on 127.0.0.2, Host {host}: {status} (got {got})")
        got, _, body = server.post("/api/key", {"key": "UP"},
                                   {"Host": f"charger.lan:{server.port}", "Origin": "http://attacker.example"})
        check(got == 403 and b"only this server's own page" in body, "a POST from another origin: 403")


def command_line():
    with servelib.Server(TOOL) as server:
        taken = subprocess.run([TOOL, "serve", "--port", str(server.port)], capture_output=True,
                               text=True, timeout=20)
        check(taken.returncode == 2 and "cannot listen" in taken.stderr, "a port in use: status 2")
    bad = subprocess.run([TOOL, "serve", "--listen", "203.0.113.7", "--port", "0"], capture_output=True,
                         text=True, timeout=20)
    check(bad.returncode == 2 and "cannot listen on 203.0.113.7" in bad.stderr,
          "an address not of this machine: status 2")
    speed = subprocess.run([TOOL, "serve", "--speed", "warp"], capture_output=True, text=True, timeout=20)
    check(speed.returncode == 2 and "--speed warp" in speed.stderr, "a bad speed: status 2")


def bench_image():
    with servelib.Server(PROBE_TOOL, "--speed", "max") as server:
        state = server.wait_until(lambda s: s.get("report"), "the bench image's report")
        check("screen" not in state, "the bench image has no screen")
        got, _, body = server.get("/api/screen.txt")
        check(got == 404 and b"drives no display" in body, "no screen text from the bench image: 404")
        check(server.get("/files/trace.csv")[0] == 200, "the bench image's trace")


def arm_core():
    with servelib.Server(TOOL, "--image", ELF) as server:
        ok_post(server, "/api/pause")
        state = ok_post(server, "/api/step", {"for": "1.6 s"})
        check(state["bays"][0]["occupied"] is False and len(state["screen_text"].splitlines()) == 3,
              "the shipped image's start screen")
        ok_post(server, "/api/key", {"key": "ENTER"})
        state = ok_post(server, "/api/step", {"for": "1 s"})
        check("=>状态监视" in state["screen_text"], "ENTER into the main menu on the emulated core")
        # The board's thread publishes what the page first sees; on a busy machine
        # that may come a moment after the step's answer.
        deadline = time.time() + 60
        while True:
            hello = json.loads(stream_start(server).split("event: hello\ndata: ", 1)[1].split("\n", 1)[0])
            if hello["state"]["screen_text"] == state["screen_text"] or time.time() > deadline:
                break
            time.sleep(0.2)
        check(hello["state"]["screen_text"] == state["screen_text"], "the page's first message")
        ran = report_data(server)["ran"]
        check(ran["arm"] is True and ran["core"].startswith("ARM core") and
              ran["image_path"] == os.path.realpath(ELF) and ran["image_sha256"] == sha256_of(ELF),
              f"report.html says the ARM core ran the image, its path and hash {ran}")


if ELF:
    arm_core()
else:
    run_and_controls()
    bad_requests()
    what_the_library_refuses()
    slow_clients()
    rebinding()
    command_line()
    if PROBE_TOOL != "-":
        bench_image()
check.finish()
