// What the live page and the report page both draw: the LCD from its dots, the
// same picture the board's screenshots show, and the plot of both bays.
"use strict";

const CK = (() => {
    function bytes(base64) {
        const text = atob(base64);
        const out = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
        return out;
    }

    function rgb(hex) {
        return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    }

    // Each dot a square of `scale` pixels with a gap of one once they are four
    // or more, in a margin of glass: pixel for pixel the board's screenshot.
    function drawLcd(canvas, lcd, base64, scale) {
        const width = (lcd.width + 2 * lcd.margin) * scale;
        const height = (lcd.height + 2 * lcd.margin) * scale;
        if (canvas.width !== width) canvas.width = width;
        if (canvas.height !== height) canvas.height = height;
        const context = canvas.getContext("2d");
        const image = context.createImageData(width, height);
        const data = image.data;
        const glass = rgb(lcd.glass), lit = rgb(lcd.lit), unlit = rgb(lcd.unlit);
        for (let i = 0; i < width * height; i++) {
            data.set(glass, 4 * i);
            data[4 * i + 3] = 255;
        }
        const on = base64 ? bytes(base64) : new Uint8Array((lcd.width * lcd.height) / 8);
        const dot = scale >= 4 ? scale - 1 : scale;
        for (let py = 0; py < lcd.height; py++) {
            for (let px = 0; px < lcd.width; px++) {
                const i = py * lcd.width + px;
                const colour = (on[i >> 3] >> (7 - (i & 7))) & 1 ? lit : unlit;
                const x0 = (px + lcd.margin) * scale, y0 = (py + lcd.margin) * scale;
                for (let dy = 0; dy < dot; dy++)
                    for (let dx = 0; dx < dot; dx++) data.set(colour, 4 * ((y0 + dy) * width + x0 + dx));
            }
        }
        context.putImageData(image, 0, 0);
    }

    function seconds(t) {
        if (t < 120) return t.toFixed(3) + " s";
        const h = Math.floor(t / 3600), m = Math.floor((t % 3600) / 60), s = t % 60;
        return (h ? h + ":" + String(m).padStart(2, "0") : String(m)) + ":" +
               s.toFixed(1).padStart(4, "0");
    }

    // Round steps (1, 2, 5 times a power of ten) about n to a range.
    function tickStep(low, high, n) {
        const raw = (high - low) / n;
        const power = Math.pow(10, Math.floor(Math.log10(raw)));
        return [1, 2, 5, 10].map((k) => k * power).find((s) => s >= raw) || raw;
    }

    function ticks(low, high, n) {
        const step = tickStep(low, high, n);
        const out = [];
        for (let v = Math.ceil(low / step) * step; v <= high + step * 1e-9; v += step) out.push(v);
        return out;
    }

    const kColours = ["#1f6fb4", "#d2462a"];
    // A few thousand points a curve show all a screen can; past that every
    // other one goes.
    const kMostPoints = 8000;

    // Points are [t, volts0, mA0, volts1, mA1], null where a bay is empty.
    class Plot {
        constructor(canvas) {
            this.canvas = canvas;
            this.points = [];
            this.marker = null;
            this.onpick = null;
            canvas.addEventListener("click", (e) => {
                if (!this.onpick || !this.span) return;
                const box = canvas.getBoundingClientRect();
                const x = ((e.clientX - box.left) / box.width) * canvas.width;
                this.onpick(this.span.t0 + ((x - this.span.left) / this.span.width) * (this.span.t1 - this.span.t0));
            });
        }
        set(points) {
            this.points = points.slice();
            this.thin();
        }
        add(points) {
            for (const p of points) this.points.push(p);
            this.thin();
        }
        thin() {
            while (this.points.length > kMostPoints) {
                const last = this.points[this.points.length - 1];
                this.points = this.points.filter((_, i) => i % 2 === 0);
                if (this.points[this.points.length - 1] !== last) this.points.push(last);
            }
        }
        draw() {
            const canvas = this.canvas;
            const ratio = window.devicePixelRatio || 1;
            const width = Math.max(300, Math.round(canvas.clientWidth * ratio));
            const height = Math.max(200, Math.round(canvas.clientHeight * ratio));
            if (canvas.width !== width) canvas.width = width;
            if (canvas.height !== height) canvas.height = height;
            const c = canvas.getContext("2d");
            c.setTransform(ratio, 0, 0, ratio, 0, 0);
            const w = width / ratio, h = height / ratio;
            c.clearRect(0, 0, w, h);
            c.font = "11px sans-serif";
            const left = 58, right = 12, top = 18, gap = 26, bottom = 24;
            const pane = (h - top - gap - bottom) / 2;
            const t0 = 0, t1 = Math.max(1e-3, ...this.points.slice(-1).map((p) => p[0]));
            this.span = {t0, t1, left: left * ratio, width: (w - left - right) * ratio};
            const x = (t) => left + ((t - t0) / (t1 - t0)) * (w - left - right);
            const panes = [
                {column: 1, label: "V", y: top},
                {column: 2, label: "mA", y: top + pane + gap},
            ];
            this.panes = panes;
            for (const p of panes) {
                let low = Infinity, high = -Infinity;
                for (const q of this.points) {
                    for (const k of [p.column, p.column + 2]) {
                        if (q[k] === null) continue;
                        low = Math.min(low, q[k]);
                        high = Math.max(high, q[k]);
                    }
                }
                if (!isFinite(low)) [low, high] = [0, 1];
                if (high - low < 1e-6) [low, high] = [low - 0.5, high + 0.5];
                // The axis ends on round values (a tenth of its span) a little
                // way off the data, so no line runs along (or past) an edge of
                // its pane and little of the pane goes unused.
                p.data = [low, high];
                const margin = (high - low) * 0.05;
                const step = tickStep(low - margin, high + margin, 10);
                low = Math.floor((low - margin) / step) * step;
                high = Math.ceil((high + margin) / step) * step;
                p.low = low;
                p.high = high;
                const y = (v) => p.y + pane - ((v - low) / (high - low)) * pane;
                c.strokeStyle = "#d8dcd0";
                c.fillStyle = "#555";
                c.lineWidth = 1;
                c.textAlign = "right";
                c.textBaseline = "middle";
                for (const v of ticks(low, high, 4)) {
                    c.beginPath();
                    c.moveTo(left, y(v));
                    c.lineTo(w - right, y(v));
                    c.stroke();
                    c.fillText(Math.abs(v) < 1e-9 ? "0" : +v.toPrecision(4) + "", left - 6, y(v));
                }
                c.save();
                c.translate(12, p.y + pane / 2);
                c.rotate(-Math.PI / 2);
                c.textAlign = "center";
                c.fillText(p.label, 0, 0);
                c.restore();
                c.strokeStyle = "#999";
                c.strokeRect(left, p.y, w - left - right, pane);
                c.save();
                c.beginPath();
                c.rect(left, p.y, w - left - right, pane);
                c.clip();
                for (let bay = 0; bay < 2; bay++) {
                    const k = p.column + 2 * bay;
                    c.strokeStyle = kColours[bay];
                    c.lineWidth = 1.5;
                    c.beginPath();
                    let drawing = false;
                    for (const q of this.points) {
                        if (q[k] === null) {
                            drawing = false;
                            continue;
                        }
                        if (drawing) c.lineTo(x(q[0]), y(q[k]));
                        else c.moveTo(x(q[0]), y(q[k]));
                        drawing = true;
                    }
                    c.stroke();
                }
                if (this.marker !== null) {
                    c.strokeStyle = "#222";
                    c.setLineDash([4, 3]);
                    c.beginPath();
                    c.moveTo(x(this.marker), p.y);
                    c.lineTo(x(this.marker), p.y + pane);
                    c.stroke();
                    c.setLineDash([]);
                }
                c.restore();
            }
            c.fillStyle = "#555";
            c.textAlign = "center";
            c.textBaseline = "top";
            for (const t of ticks(t0, t1, 6)) c.fillText(seconds(t), x(t), h - bottom + 6);
            c.textAlign = "left";
            c.textBaseline = "middle";
            for (let bay = 0; bay < 2; bay++) {
                c.fillStyle = kColours[bay];
                c.fillRect(left + 8 + bay * 70, 5, 14, 3);
                c.fillStyle = "#333";
                c.fillText("bay " + bay, left + 26 + bay * 70, 7);
            }
        }
    }

    return {drawLcd, Plot, seconds};
})();
