// The live page: follows the board through the server's event stream and works
// it through the API (docs/simulator.md).
"use strict";

(() => {
    const $ = (id) => document.getElementById(id);
    const kLcdScale = 4;
    const kLogLines = 3000;
    // What the page has shown, for a look from outside (the browser tests).
    const page = {updates: 0, lines: 0, points: 0, plotted: 0, state: null, lcd: null, hello: 0,
                  keys: 0, connected: false, retries: 0, axes: null};
    window.cellkeeper = page;
    const plot = new CK.Plot($("plot"));

    function notice(text) {
        $("notice").textContent = text;
    }

    async function post(path, params) {
        // Until the board's first message the page has nothing to show an
        // answer in: nothing goes to the board either.
        if (!page.connected) {
            notice("not connected to the board: the page is waiting for the server");
            return;
        }
        try {
            const response = await fetch(path, {method: "POST", body: new URLSearchParams(params)});
            if (!response.ok) {
                notice((await response.text()).trim());
                return;
            }
            notice("");
            show(await response.json());
        } catch (e) {
            notice("the server cannot be reached: " + e.message);
        }
    }

    // ---- the panel ----
    function pressKey(key) {
        page.keys++;
        post("/api/key", {key});
    }
    for (const button of document.querySelectorAll("#keys button"))
        button.addEventListener("click", () => pressKey(button.dataset.key));
    // The keyboard's six keys go to the board only while no form field has the
    // focus: in a field they edit it, and Esc there only leaves the field.
    const kKeyboard = {ArrowLeft: "LEFT", ArrowUp: "UP", ArrowRight: "RIGHT", ArrowDown: "DOWN",
                       Enter: "ENTER", Escape: "ESC"};
    document.addEventListener("keydown", (e) => {
        const key = kKeyboard[e.key];
        if (!key || e.repeat || e.altKey || e.ctrlKey || e.metaKey) return;
        const focus = document.activeElement;
        if (focus && ["INPUT", "SELECT", "TEXTAREA"].includes(focus.tagName)) {
            if (e.key === "Escape") focus.blur();
            return;
        }
        // Enter on a button reached with Tab presses that button.
        if (focus && focus.tagName === "BUTTON" && e.key === "Enter") return;
        e.preventDefault();
        pressKey(key);
    });
    // A choice made with the mouse leaves the focus with the page, so the keys
    // go to the board again.
    document.addEventListener("change", (e) => {
        if (e.target.tagName === "SELECT") e.target.blur();
    });
    document.addEventListener("click", (e) => {
        const button = e.target.closest("button");
        if (button && e.detail > 0) button.blur();
    });

    // The fields' limits, in the units each shows; the page checks them before
    // the server sees the value in its own units.
    function fieldValue(id, label, low, high) {
        const text = $(id).value.trim();
        const v = Number(text);
        if (text === "" || !isFinite(v)) throw new Error(`${label}: "${text}" is not a number`);
        if (v < low || v > high) throw new Error(`${label}: ${text} is out of range, allowed ${low} to ${high}`);
        return v;
    }

    // ---- the bays ----
    function bayPanel(bay, cell) {
        const root = $("bay" + bay);
        root.innerHTML = "";
        const title = document.createElement("h2");
        title.textContent = "Bay " + bay;
        const reading = document.createElement("div");
        reading.className = "reading";
        reading.id = "bay" + bay + "-reading";
        const field = (name, label, value, step, low, high) => {
            const l = document.createElement("label");
            l.textContent = label + " ";
            const input = document.createElement("input");
            input.type = "number";
            input.id = "bay" + bay + "-" + name;
            input.value = value;
            input.step = step;
            input.min = low;
            input.max = high;
            l.appendChild(input);
            return l;
        };
        const button = document.createElement("button");
        button.id = "bay" + bay + "-cell";
        button.textContent = "insert";
        button.addEventListener("click", () => {
            if (page.state && page.state.bays[bay].occupied) {
                post("/api/cell", {bay, action: "remove"});
                return;
            }
            let params;
            try {
                params = {
                    bay, action: "insert",
                    capacity_mAh: fieldValue("bay" + bay + "-capacity", "mAh", 1, 100000),
                    state_of_charge: fieldValue("bay" + bay + "-soc", "charged %", 0, 200) / 100,
                    internal_resistance_mohm: fieldValue("bay" + bay + "-resistance", "mΩ", 0, 100000),
                };
            } catch (e) {
                notice(e.message);
                return;
            }
            post("/api/cell", params);
        });
        root.append(title, reading,
                    field("capacity", "mAh", cell.capacity_mAh, 50, 1, 100000),
                    field("soc", "charged %", Math.round(cell.state_of_charge * 100), 5, 0, 200),
                    field("resistance", "mΩ", cell.internal_resistance_mohm, 5, 0, 100000), button);
    }

    function showBay(bay, b, led) {
        const lines = [];
        if (b.occupied) {
            lines.push(`${b.volts.toFixed(3)} V  ${b.milliamps.toFixed(0).padStart(5)} mA`);
            lines.push(`${b.charge_mAh.toFixed(0)} of ${b.capacity_mAh.toFixed(0)} mAh`);
        } else {
            lines.push("empty", "");
        }
        lines.push(`PWM charge ${b.charge_compare}  discharge ${b.discharge_compare}`);
        const states = Object.entries(b.state).map(([k, v]) => `${k} ${v}`);
        for (let i = 0; i < states.length; i += 2) lines.push(states.slice(i, i + 2).join("  "));
        $("bay" + bay + "-reading").textContent = lines.join("\n");
        $("bay" + bay + "-cell").textContent = b.occupied ? "remove" : "insert";
        $("led" + bay).className = "led " + led.colour;
        $("led" + bay + "-text").textContent = led.colour;
    }

    // ---- speed, pause, inputs ----
    $("speed").addEventListener("change", () => post("/api/speed", {speed: $("speed").value}));
    $("pause").addEventListener("click", () =>
        post(page.state && page.state.paused ? "/api/resume" : "/api/pause", {}));
    $("hold").addEventListener("click", () => {
        try {
            post("/api/input", {pin: $("pin").value, volts: fieldValue("volts", "volts", 0, 3.3)});
        } catch (e) {
            notice(e.message);
        }
    });
    $("release").addEventListener("click", () =>
        post("/api/input", {pin: $("pin").value, action: "release"}));

    // ---- what the board does ----
    function speedName(speed) {
        return speed > 0 ? speed + "x" : "max";
    }

    function show(state) {
        if (!page.connected) return;
        page.state = state;
        let status = "t = " + CK.seconds(state.time_s) + "  ·  " + speedName(state.speed);
        if (state.result) status += "  ·  ended: " + state.result.reason;
        else if (state.paused) status += "  ·  paused";
        $("status").textContent = status;
        $("status").className = "status" + (state.result ? (state.result.ok ? " ok" : " failed") : "");
        $("achieved").textContent = state.paused || state.result ? "" : "achieved " + state.achieved.toFixed(0) + "x";
        $("pause").textContent = state.paused ? "resume" : "pause";
        if (document.activeElement !== $("speed")) {
            const name = speedName(state.speed);
            if ([...$("speed").options].some((o) => o.value === name)) $("speed").value = name;
        }
        for (let bay = 0; bay < 2; bay++) showBay(bay, state.bays[bay], state.leds[bay]);
        const held = Object.entries(state.inputs).map(([pin, v]) => `${pin} held at ${v.toFixed(3)} V`);
        $("held").textContent = held.join(", ");
        if (page.lcd && state.screen !== undefined && state.screen !== page.screen) {
            page.screen = state.screen;
            CK.drawLcd($("lcd"), page.lcd, state.screen, kLcdScale);
        }
        if (state.backlight !== undefined) $("backlight").textContent = "backlight " + (state.backlight ? "on" : "off");
        if (state.report) $("report").textContent = state.report.join("\n");
    }

    function addLog(lines) {
        const log = $("log");
        const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
        const fragment = document.createDocumentFragment();
        for (const [t, text] of lines) {
            const line = document.createElement("div");
            const stamp = document.createElement("span");
            stamp.className = "t";
            stamp.textContent = "[" + t.toFixed(6).padStart(13) + " s] ";
            line.append(stamp, text);
            fragment.appendChild(line);
        }
        log.appendChild(fragment);
        page.lines += lines.length;
        while (log.childElementCount > kLogLines) log.firstElementChild.remove();
        if (atEnd) log.scrollTop = log.scrollHeight;
    }

    // A plot of the whole run moves little between two updates: it is redrawn a
    // few times a second, which leaves the machine's time to the board.
    const kPlotEvery = 250;
    let plotDue = null;
    function drawPlot() {
        if (plotDue !== null) return;
        plotDue = setTimeout(() => {
            plotDue = null;
            plot.draw();
            page.plotted = plot.points.length;
            page.axes = plot.panes.map((p) => [p.low, p.high, ...p.data]);
        }, kPlotEvery);
    }

    // What ran, at a glance: the core in a badge of its own colour, the rest
    // beside it and in full on hovering.
    function showRan(ran) {
        const badge = $("core");
        badge.textContent = ran.arm ? "ARM core" : "host core";
        badge.className = "core " + (ran.arm ? "arm" : "host");
        const sha = ran.image_sha256 ? ran.image_sha256.slice(0, 12) : "unreadable";
        $("ran").textContent = `${ran.tool} (${ran.commit}) · image ${sha}…`;
        $("ran").title = [
            ran.core, "image: " + ran.image_path, "image SHA-256: " + ran.image_sha256,
            "tool: " + ran.tool + ", commit " + ran.commit,
            "scenario: " + (ran.scenario_path || "none (open-ended)") +
                (ran.scenario_sha256 ? ", SHA-256 " + ran.scenario_sha256 : ""),
            "started: " + ran.date,
        ].join("\n");
    }

    // The event stream: the browser reconnects by itself after a network error,
    // but not after a refusal (a 503 when too many pages are open), which the
    // page retries itself, waiting longer each time, and says why.
    let events = null;
    let retryIn = 1;
    function offline(text) {
        page.connected = false;
        document.body.classList.add("offline");
        for (const b of document.querySelectorAll("button")) b.disabled = true;
        notice(text);
    }
    function connect() {
        events = new EventSource("/api/events");
        events.addEventListener("hello", hello);
        events.addEventListener("update", update);
        events.onerror = async () => {
            if (events.readyState !== EventSource.CLOSED) {
                offline("the server went away; the browser is trying again…");
                return;
            }
            events.close();
            let why = "the server cannot be reached";
            try {
                const r = await fetch("/api/state");
                why = r.ok ? "the server refused this page's updates" : (await r.text()).trim();
                const probe = new AbortController();
                const s = await fetch("/api/events", {signal: probe.signal});
                if (!s.ok) why = (await s.text()).trim();
                probe.abort();
            } catch (e) {
                // Unreachable, or the probe stopped: the reason stands.
            }
            const wait = retryIn;
            retryIn = Math.min(retryIn * 2, 30);
            page.retries++;
            offline(`${why} — trying again in ${wait} s`);
            setTimeout(connect, wait * 1000);
        };
    }

    function hello(e) {
        const m = JSON.parse(e.data);
        page.hello++;
        page.connected = true;
        retryIn = 1;
        document.body.classList.remove("offline");
        for (const b of document.querySelectorAll("button")) b.disabled = false;
        showRan(m.ran);
        page.lcd = m.lcd;
        page.screen = null;
        $("title").textContent = m.image + ": the virtual charger";
        document.title = m.image + " · " + m.scenario;
        $("scenario").textContent = m.scenario + (m.description ? " — " + m.description : "");
        $("lcd").hidden = !m.lcd;
        $("report").hidden = !!m.lcd;
        for (const li of document.querySelectorAll(".files .display")) li.hidden = !m.lcd;
        $("keys").hidden = $("keyboard-help").hidden = !m.lcd;
        for (let bay = 0; bay < 2; bay++) bayPanel(bay, m.cells[bay]);
        $("log").innerHTML = "";
        page.lines = 0;
        addLog(m.log);
        plot.set(m.plot);
        page.points = plot.points.length;
        show(m.state);
        plot.draw();
        page.plotted = plot.points.length;
        page.axes = plot.panes.map((p) => [p.low, p.high, ...p.data]);
        notice("");
    }

    function update(e) {
        if (!page.connected) return;
        const m = JSON.parse(e.data);
        page.updates++;
        addLog(m.log);
        if (m.plot_reset) {
            plot.set(m.plot);
            page.points += m.plot.length;
            drawPlot();
        } else if (m.plot.length) {
            plot.add(m.plot);
            page.points += m.plot.length;
            drawPlot();
        }
        show(m.state);
    }

    offline("connecting…");
    connect();
    window.addEventListener("resize", () => plot.draw());
})();
