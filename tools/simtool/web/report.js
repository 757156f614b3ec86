// The report page: everything comes from the run's data in the page itself, so
// it opens from disk with no server.
"use strict";

(() => {
    const $ = (id) => document.getElementById(id);
    const run = JSON.parse($("run").textContent);
    const frames = run.frames;
    const plot = new CK.Plot($("plot"));
    const report = {frame: -1, frames: frames.length};
    window.report = report;

    // What ran: the core in the title and a badge of its own colour, the rest
    // in a table.
    const ran = run.ran;
    const core = ran.arm ? "ARM core" : "host core";
    document.title = run.image + " · " + core + " · " + (run.scenario || "open-ended");
    $("title").textContent = run.image + ": " + (run.scenario || "open-ended");
    $("core").textContent = core;
    $("core").className = "core " + (ran.arm ? "arm" : "host");
    for (const [name, value] of [
        ["core", ran.core], ["image", ran.image_path], ["image SHA-256", ran.image_sha256 || "unreadable"],
        ["tool", ran.tool], ["commit", ran.commit],
        ["scenario", ran.scenario_path || "none (open-ended)"],
        ["scenario SHA-256", ran.scenario_sha256 || "—"], ["started", ran.date]]) {
        const row = document.createElement("tr");
        const th = document.createElement("th");
        const td = document.createElement("td");
        th.textContent = name;
        td.textContent = value;
        row.append(th, td);
        $("ran").appendChild(row);
    }
    $("description").textContent = run.description || "(no description)";
    const result = $("result");
    if (run.result) {
        result.textContent = (run.result.ok ? "ok: " : "failed: ") + run.result.reason;
        result.className = run.result.ok ? "ok" : "failed";
    } else {
        result.textContent = "still running at " + CK.seconds(run.time_s);
    }
    $("summary").textContent = `${CK.seconds(run.time_s)} of virtual time, ${run.log.length} log lines, ` +
                               `${frames.length} frames (${run.pictures.length} different)`;
    for (const [href, label] of run.links) {
        const li = document.createElement("li");
        const a = document.createElement("a");
        a.href = href;
        a.textContent = href;
        li.append(a, " — " + label);
        $("files").appendChild(li);
    }

    function lines(root, entries) {
        const fragment = document.createDocumentFragment();
        entries.forEach(([t, text], i) => {
            const line = document.createElement("div");
            const stamp = document.createElement("span");
            stamp.className = "t";
            stamp.textContent = "[" + t.toFixed(6).padStart(13) + " s] ";
            line.append(stamp, text);
            line.dataset.index = i;
            fragment.appendChild(line);
        });
        root.appendChild(fragment);
    }
    lines($("log"), run.log);
    lines($("events"), run.events);

    // The last frame complete at or before t (the first one before it began).
    function frameAt(t) {
        let low = 0, high = frames.length - 1;
        while (low < high) {
            const mid = (low + high + 1) >> 1;
            if (frames[mid][0] <= t) low = mid;
            else high = mid - 1;
        }
        return low;
    }

    // The log line in force at t: the last that began by then.
    function lineAt(t) {
        let low = -1, high = run.log.length - 1;
        while (low < high) {
            const mid = (low + high + 1) >> 1;
            if (run.log[mid][0] <= t) low = mid;
            else high = mid - 1;
        }
        return low;
    }

    let here = null;
    function showFrame(index, t) {
        if (!frames.length) return;
        index = Math.max(0, Math.min(frames.length - 1, index));
        report.frame = index;
        const [start, picture] = frames[index];
        CK.drawLcd($("lcd"), run.lcd, run.pictures[picture], run.lcd.scale);
        $("frame").value = index;
        const until = index + 1 < frames.length ? CK.seconds(frames[index + 1][0]) : "the end";
        $("frame-info").textContent = `frame ${index + 1} of ${frames.length}\nfrom ${CK.seconds(start)} to ${until}`;
        plot.marker = t === undefined ? start : t;
        plot.draw();
        if (here) here.classList.remove("here");
        const line = lineAt(plot.marker);
        here = line >= 0 ? $("log").children[line] : null;
        if (here) {
            here.classList.add("here");
            const log = $("log");
            if (here.offsetTop < log.scrollTop || here.offsetTop > log.scrollTop + log.clientHeight)
                log.scrollTop = here.offsetTop - log.clientHeight / 2;
        }
    }

    let picked = null;
    $("log").addEventListener("click", (e) => {
        const line = e.target.closest("div[data-index]");
        if (!line) return;
        if (picked) picked.classList.remove("picked");
        picked = line;
        line.classList.add("picked");
        const t = run.log[+line.dataset.index][0];
        showFrame(frameAt(t), t);
    });
    $("events").addEventListener("click", (e) => {
        const line = e.target.closest("div[data-index]");
        if (line) {
            const t = run.events[+line.dataset.index][0];
            showFrame(frameAt(t), t);
        }
    });
    plot.onpick = (t) => showFrame(frameAt(t), t);
    $("first").addEventListener("click", () => showFrame(0));
    $("previous").addEventListener("click", () => showFrame(report.frame - 1));
    $("next").addEventListener("click", () => showFrame(report.frame + 1));
    $("last").addEventListener("click", () => showFrame(frames.length - 1));
    $("frame").addEventListener("input", () => showFrame(+$("frame").value));
    document.addEventListener("keydown", (e) => {
        const step = {ArrowLeft: -1, ArrowRight: 1}[e.key];
        if (step) showFrame(report.frame + step);
        else if (e.key === "Home") showFrame(0);
        else if (e.key === "End") showFrame(frames.length - 1);
        else return;
        e.preventDefault();
    });
    window.addEventListener("resize", () => plot.draw());

    plot.set(run.plot);
    if (run.lcd && frames.length) {
        $("frame").max = frames.length - 1;
        showFrame(frames.length - 1);
    } else {
        $("screen").hidden = true;
        plot.draw();
    }
})();
