// The live page: follows the board through the server's event stream and works
// it through the API (docs/simulator.md).
"use strict";

(() => {
    const $ = (id) => document.getElementById(id);
    const kLcdScale = 4;
    const kLogLines = 3000;
    // What the page has shown, for a look from outside (the browser tests).
    const page = {updates: 0, lines: 0, points: 0, plotted: 0, state: null, lcd: null, hello: 0};
    window.cellkeeper = page;
    const plot = new CK.Plot($("plot"));

    function notice(text) {
        $("notice").textContent = text;
    }

    async function post(path, params) {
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
    for (const button of document.querySelectorAll("#keys button"))
        button.addEventListener("click", () => post("/api/key", {key: button.dataset.key}));
    const kKeyboard = {ArrowLeft: "LEFT", ArrowUp: "UP", ArrowRight: "RIGHT", ArrowDown: "DOWN",
                       Enter: "ENTER", Escape: "ESC"};
    document.addEventListener("keydown", (e) => {
        const key = kKeyboard[e.key];
        const typing = ["INPUT", "SELECT", "TEXTAREA"].includes(document.activeElement.tagName);
        if (!key || (typing && e.key !== "Escape") || e.repeat) return;
        e.preventDefault();
        post("/api/key", {key});
    });

    // ---- the bays ----
    function bayPanel(bay, cell) {
        const root = $("bay" + bay);
        root.innerHTML = "";
        const title = document.createElement("h2");
        title.textContent = "Bay " + bay;
        const reading = document.createElement("div");
        reading.className = "reading";
        reading.id = "bay" + bay + "-reading";
        const field = (name, label, value, step) => {
            const l = document.createElement("label");
            l.textContent = label + " ";
            const input = document.createElement("input");
            input.type = "number";
            input.id = "bay" + bay + "-" + name;
            input.value = value;
            input.step = step;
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
            post("/api/cell", {
                bay, action: "insert",
                capacity_mAh: $("bay" + bay + "-capacity").value,
                state_of_charge: $("bay" + bay + "-soc").value / 100,
                internal_resistance_mohm: $("bay" + bay + "-resistance").value,
            });
        });
        root.append(title, reading,
                    field("capacity", "mAh", cell.capacity_mAh, 50),
                    field("soc", "charged %", Math.round(cell.state_of_charge * 100), 5),
                    field("resistance", "mΩ", cell.internal_resistance_mohm, 5), button);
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
    $("hold").addEventListener("click", () =>
        post("/api/input", {pin: $("pin").value, volts: $("volts").value}));
    $("release").addEventListener("click", () =>
        post("/api/input", {pin: $("pin").value, action: "release"}));

    // ---- what the board does ----
    function speedName(speed) {
        return speed > 0 ? speed + "x" : "max";
    }

    function show(state) {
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
        }, kPlotEvery);
    }

    const events = new EventSource("/api/events");
    events.addEventListener("hello", (e) => {
        const m = JSON.parse(e.data);
        page.hello++;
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
        notice("");
    });
    events.addEventListener("update", (e) => {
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
    });
    events.onerror = () => notice("the server went away; trying again…");
    window.addEventListener("resize", () => plot.draw());
})();
