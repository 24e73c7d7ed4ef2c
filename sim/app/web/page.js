// The page of a vboard run: a report (its data inlined below the page) or the live view
// of `vboard --serve` (data null: it follows /events). Everything is drawn from one store
// that chunks append to; canvases draw only what is in view.
"use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const W = 128, H = 64, CELL = 5;
  const LINES = ["RST", "A0", "CS"];
  const K_LINE = 0, K_CMD = 1, K_DATA = 2, K_IGN = 4, K_TWO = 8;
  const F_A0 = 1, F_CS = 2, F_RST = 4, F_CPOL = 8, F_CPHA = 16;
  // A USART frame's shape: its bits after the start bit in the low nibble, then flags.
  const U_BITS = 15, U_PARITY = 16, U_BREAK = 32;

  // ---- numbers and time ----
  const fmtInt = (n) => n.toLocaleString("en-US");
  const hex2 = (v) => "0x" + v.toString(16).toUpperCase().padStart(2, "0");
  const hex8 = (v) => "0x" + (v >>> 0).toString(16).toUpperCase().padStart(8, "0");
  // As the link log prints it: milliseconds with six decimals.
  function logTime(ps) {
    const ns = Math.floor(ps / 1e3);
    return Math.floor(ns / 1e6) + "." + String(ns % 1e6).padStart(6, "0") + " ms";
  }
  function fmtT(ps, digits) {
    const a = Math.abs(ps), d = digits === undefined ? 3 : digits;
    if (a >= 1e12) return (ps / 1e12).toFixed(d + 3) + " s";
    if (a >= 1e9) return (ps / 1e9).toFixed(d) + " ms";
    if (a >= 1e6) return (ps / 1e6).toFixed(d) + " µs";
    if (a >= 1e3) return (ps / 1e3).toFixed(d > 1 ? 1 : d) + " ns";
    return ps.toFixed(0) + " ps";
  }
  const secs = (ps) => (ps / 1e12).toFixed(6) + " s";
  function fmtHz(hz) {
    if (hz >= 1e6) return (hz / 1e6).toFixed(hz % 1e6 ? 3 : 0) + " MHz";
    if (hz >= 1e3) return (hz / 1e3).toFixed(0) + " kHz";
    return hz + " Hz";
  }
  function parseT(text) {
    const m = /^\s*([0-9]*\.?[0-9]+)\s*(s|ms|us|µs|ns|ps)?\s*$/.exec(text);
    if (!m) return null;
    const scale = { s: 1e12, ms: 1e9, us: 1e6, "µs": 1e6, ns: 1e3, ps: 1 }[m[2] || "ms"];
    return parseFloat(m[1]) * scale;
  }
  function b64(text, Type) {
    const bin = atob(text), u8 = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) u8[i] = bin.charCodeAt(i);
    return Type === Uint8Array ? u8 : new Type(u8.buffer, 0, u8.length / Type.BYTES_PER_ELEMENT);
  }
  // First index i in a[0, n) with a[i] > t (or >= t when `orEqual` is false).
  function upper(a, n, t) { let lo = 0, hi = n; while (lo < hi) { const m = (lo + hi) >> 1; if (a[m] <= t) lo = m + 1; else hi = m; } return lo; }
  function lower(a, n, t) { let lo = 0, hi = n; while (lo < hi) { const m = (lo + hi) >> 1; if (a[m] < t) lo = m + 1; else hi = m; } return lo; }

  // ---- the store ----
  // A column indexed as the run's record is; a store that a window of a longer record
  // started holds nothing below `first` (its first chunk's `from`).
  class Col {
    constructor(Type) { this.T = Type; this.a = new Type(1024); this.n = 0; this.first = 0; }
    put(from, src) {
      if (this.n === 0) this.first = from;
      const need = from + src.length;
      if (need > this.a.length) {
        let cap = this.a.length; while (cap < need) cap *= 2;
        const b = new this.T(cap); b.set(this.a.subarray(0, from)); this.a = b;
      }
      this.a.set(src, from); this.n = need;
    }
  }
  // One USART line's frames: start (ps), duration and bit time (ps), bits, shape.
  class Frames {
    constructor() { this.start = new Col(Float64Array); this.dur = new Col(Float32Array); this.bit = new Col(Float32Array); this.value = new Col(Uint16Array); this.shape = new Col(Uint8Array); }
    get n() { return this.value.n; }
    put(x) {
      this.start.put(x.from, b64(x.start, Float64Array)); this.dur.put(x.from, b64(x.dur, Float32Array));
      this.bit.put(x.from, b64(x.bit, Float32Array)); this.value.put(x.from, b64(x.value, Uint16Array));
      this.shape.put(x.from, b64(x.shape, Uint8Array));
    }
  }
  // A console's text lines, [device time, text], the last of which may still grow.
  const putLines = (lines, x) => { lines.length = x.from; lines.push(...x.list); };
  class Store {
    constructor() {
      this.b = { start: new Col(Float64Array), dur: new Col(Float32Array), value: new Col(Uint8Array), flags: new Col(Uint8Array), sender: new Col(Uint32Array) };
      this.senders = []; // by number - 1: { chain, pc }
      this.l = { time: new Col(Float64Array), what: new Col(Uint8Array) };
      this.g = { time: new Col(Float64Array), kind: new Col(Uint8Array), b0: new Col(Uint8Array), b1: new Col(Uint8Array), meaning: new Col(Uint32Array), ref: new Col(Uint32Array) };
      this.strings = []; this.warnings = []; this.initial = { rst: true, a0: false, cs: true };
      this.screen = null; this.pixels = null; this.columns = []; this.rows = [];
      this.time = 0; this.clocks = null; this.pins = []; this.summary = null; this.live = null; this.record = null;
      this.uarts = new Map(); this.itm = new Map();  // by USART number, by stimulus port
      this.version = 0;
      this.index();  // a live view draws (after a reset, on a resize) before its first chunk
    }
    get nBytes() { return this.b.value.n; }
    get nLog() { return this.g.kind.n; }
    get firstByte() { return this.b.value.first; }
    get firstLog() { return this.g.kind.first; }
    apply(c) {
      if (c.bytes) {
        const x = c.bytes;
        this.b.start.put(x.from, b64(x.start, Float64Array)); this.b.dur.put(x.from, b64(x.dur, Float32Array));
        this.b.value.put(x.from, b64(x.value, Uint8Array)); this.b.flags.put(x.from, b64(x.flags, Uint8Array));
        if (x.sender) this.b.sender.put(x.from, b64(x.sender, Uint32Array));
      }
      if (c.senders) { this.senders.length = c.senders.from - 1; this.senders.push(...c.senders.list); }
      if (c.initial) this.initial = c.initial;
      if (c.lines) { this.l.time.put(c.lines.from, b64(c.lines.time, Float64Array)); this.l.what.put(c.lines.from, b64(c.lines.what, Uint8Array)); }
      if (c.log) {
        const x = c.log;
        for (const k of ["kind", "b0", "b1"]) this.g[k].put(x.from, b64(x[k], Uint8Array));
        this.g.time.put(x.from, b64(x.time, Float64Array));
        this.g.meaning.put(x.from, b64(x.meaning, Uint32Array)); this.g.ref.put(x.from, b64(x.ref, Uint32Array));
        this.strings.length = x.stringsFrom; this.strings.push(...x.strings);
      }
      if (c.warnings) { this.warnings.length = c.warnings.from; this.warnings.push(...c.warnings.list); }
      if (c.screen) { this.screen = b64(c.screen, Uint8Array); this.pixels = b64(c.pixels, Int32Array); this.columns = c.columns; this.rows = c.rows; }
      for (const u of c.uarts || []) {
        if (!this.uarts.has(u.n)) this.uarts.set(u.n, { n: u.n, tx: new Frames(), rx: new Frames(), lines: [] });
        const p = this.uarts.get(u.n); p.tx.put(u.tx); p.rx.put(u.rx); putLines(p.lines, u.lines);
      }
      for (const x of c.itm || []) {
        if (!this.itm.has(x.port)) this.itm.set(x.port, { port: x.port, lines: [] });
        putLines(this.itm.get(x.port).lines, x.lines);
      }
      for (const k of ["time", "clocks", "pins", "summary", "live", "record"]) if (c[k] !== undefined) this[k] = c[k];
      this.index();
      this.version++;
    }
    // Per-line change lists and the log entry of each byte, rebuilt from what changed.
    index() {
      const n = this.l.what.n, t = this.l.time.a, w = this.l.what.a;
      this.lineIdx = LINES.map(() => []);
      for (let i = this.l.what.first; i < n; i++) { const line = w[i] >> 1; if (line < 3) this.lineIdx[line].push(i); }
      const nb = this.nBytes;
      if (!this.byteLog || this.byteLog.length < nb) { const a = new Int32Array(Math.max(1024, nb * 2)); a.fill(-1); if (this.byteLog) a.set(this.byteLog); this.byteLog = a; }
      const kind = this.g.kind.a, ref = this.g.ref.a;
      for (let i = Math.max(this.firstLog, (this.logIndexed || 0) - 1); i < this.nLog; i++) {
        if ((kind[i] & 3) === K_LINE) continue;
        this.byteLog[ref[i]] = i;
        if (kind[i] & K_TWO) { // its value: the next command byte that was taken
          for (let j = ref[i] + 1; j < nb; j++) { const f = this.b.flags.a[j]; if (!(f & F_A0)) { this.byteLog[j] = i; break; } }
        }
      }
      this.logIndexed = this.nLog;
      void t;
    }
    levelAt(line, t) {
      const idx = this.lineIdx[line], times = this.l.time.a;
      let lo = 0, hi = idx.length;
      while (lo < hi) { const m = (lo + hi) >> 1; if (times[idx[m]] <= t) lo = m + 1; else hi = m; }
      if (lo === 0) return [this.initial.rst, this.initial.a0, this.initial.cs][line];
      return (this.l.what.a[idx[lo - 1]] & 1) === 1;
    }
    end() {
      const n = this.nBytes;
      const last = n ? this.b.start.a[n - 1] + this.b.dur.a[n - 1] : 0;
      return Math.max(this.time || 0, last, 1e6);
    }
    entryText(i) {
      const k = this.g.kind.a[i], m = this.strings[this.g.meaning.a[i]] || "";
      if ((k & 3) === K_LINE) { const s = m.indexOf(" "); return { kind: m.slice(0, s), bytes: "", meaning: m.slice(s + 1), cls: "k-line" }; }
      let bytes = hex2(this.g.b0.a[i]); if (k & K_TWO) bytes += " " + hex2(this.g.b1.a[i]);
      return { kind: (k & 3) === K_CMD ? "cmd" : "data", bytes, meaning: m, cls: k & K_IGN ? "k-ign" : (k & 3) === K_CMD ? "k-cmd" : "k-data" };
    }
    byteText(i) {
      const f = this.b.flags.a[i], e = this.byteLog[i];
      return { value: this.b.value.a[i], data: !!(f & F_A0), meaning: e >= 0 ? this.strings[this.g.meaning.a[e]] : "", entry: e, sender: this.sender(i) };
    }
    // Who wrote byte i into SPI1's DR: { chain, pc }, or null.
    sender(i) { const id = i < this.b.sender.n ? this.b.sender.a[i] : 0; return id > 0 ? this.senders[id - 1] || null : null; }
  }
  let S = new Store();
  let selByte = -1, selPixel = null, hoverPixel = null;

  // ---- the glass ----
  const glass = $("glass"), gctx = glass.getContext("2d");
  const GLASS = { back: "#a9b894", dark: "#9dad87", lit: "#18211c" };
  function drawGlass() {
    gctx.fillStyle = GLASS.back; gctx.fillRect(0, 0, glass.width, glass.height);
    const scr = S.screen;
    const marked = selByte >= 0 && S.pixels ? S.pixels : null;
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
      const i = y * W + x, lit = scr && (scr[i >> 3] & (0x80 >> (i & 7)));
      gctx.fillStyle = lit ? GLASS.lit : GLASS.dark;
      gctx.fillRect(x * CELL, y * CELL, CELL - 1, CELL - 1);
    }
    if (marked) { // every pixel the selected byte still stands behind
      gctx.strokeStyle = "#e11d48"; gctx.lineWidth = 1;
      for (let i = 0; i < W * H; i++) if (marked[i] === selByte) gctx.strokeRect((i % W) * CELL - 0.5, Math.floor(i / W) * CELL - 0.5, CELL, CELL);
    }
    const p = hoverPixel || selPixel;
    if (p) { gctx.strokeStyle = "#2563eb"; gctx.lineWidth = 2; gctx.strokeRect(p.x * CELL - 1, p.y * CELL - 1, CELL + 1, CELL + 1); }
  }
  function pixelAt(ev) {
    const r = glass.getBoundingClientRect();
    const x = Math.floor((ev.clientX - r.left) * glass.width / r.width / CELL), y = Math.floor((ev.clientY - r.top) * glass.height / r.height / CELL);
    return x >= 0 && x < W && y >= 0 && y < H ? { x, y } : null;
  }
  function describePixel(p) {
    if (!p || !S.pixels) return "Hover or click a pixel to see the link byte that last wrote it.";
    const i = p.y * W + p.x, lit = S.screen[i >> 3] & (0x80 >> (i & 7));
    const line = S.rows[p.y], col = S.columns[p.x], w = S.pixels[i];
    let s = `pixel (${p.x}, ${p.y}) <b>${lit ? "lit" : "dark"}</b> <span class="mute">· RAM page ${line >> 3}, column ${col}, bit ${line & 7}</span><br>`;
    if (w < 0) return s + "still holds what display RAM powered up with: no byte wrote it";
    if (w >= S.nBytes) return s + `written by <b>byte #${fmtInt(w)}</b>, past the end of the kept record (--record-limit)`;
    if (w < S.firstByte) return s + `written by <b>byte #${fmtInt(w)}</b>, before the window of the record this tab holds`;
    const b = S.byteText(w);
    s += `written by <b>byte #${fmtInt(w)}</b> · ${b.data ? "data" : "cmd"} ${hex2(b.value)} · ${logTime(S.b.start.a[w])} · <b>${b.meaning}</b>`;
    if (b.sender) s += `<br>sent by <span class="chain" id="pixel-chain">${esc(b.sender.chain)}</span> <span class="mute">· PC 0x${b.sender.pc.toString(16).toUpperCase().padStart(8, "0")}</span>`;
    return s;
  }
  function showPixel() { $("pixel").innerHTML = describePixel(hoverPixel || selPixel); drawGlass(); }
  glass.addEventListener("mousemove", (ev) => { hoverPixel = pixelAt(ev); showPixel(); });
  glass.addEventListener("mouseleave", () => { hoverPixel = null; showPixel(); });
  glass.addEventListener("click", (ev) => {
    selPixel = pixelAt(ev); hoverPixel = null;
    const w = selPixel && S.pixels ? S.pixels[selPixel.y * W + selPixel.x] : -1;
    if (w >= S.firstByte && w < S.nBytes) selectByte(w, true); else showPixel();
  });

  // ---- the timeline ----
  const tl = $("timeline"), tctx = tl.getContext("2d");
  const LABEL = 64, ROW = 32, LINK_ROWS = ["RST", "A0", "CS", "SCK", "MOSI", "byte"], AXIS = 24;
  // Below the link, a row per USART line that carried anything: { label, frames }.
  let wires = [], ROWS = LINK_ROWS;
  function layoutRows() {
    const next = [];
    for (const n of [...S.uarts.keys()].sort()) {
      const u = S.uarts.get(n);
      if (u.tx.n) next.push({ label: "U" + n + " TX", frames: u.tx });
      if (u.rx.n) next.push({ label: "U" + n + " RX", frames: u.rx });
    }
    const changed = next.length !== wires.length;
    wires = next; ROWS = LINK_ROWS.concat(wires.map((w) => w.label));
    if (changed) sizeTimeline();
  }
  // The live view follows the last FOLLOW of device time; a report opens on the whole run.
  const FOLLOW = 5e12;
  // mode fit: the whole run stays in view as it grows; follow: the end stays in sight with
  // `span` of time before it; free: the view stays where it is.
  const view = { t0: 0, t1: 1e9, mode: "fit", span: FOLLOW };
  const C = { grid: "#1f2933", wire: "#7dd3fc", busy: "#38bdf8", text: "#e5e7eb", mute: "#8b95a1", cmd: "#a78bfa", data: "#2dd4bf", ign: "#f87171", sel: "rgba(250,204,21,0.25)" };
  function sizeTimeline() {
    const dpr = window.devicePixelRatio || 1, w = tl.clientWidth;
    tl.width = Math.round(w * dpr); tl.height = Math.round((ROWS.length * ROW + AXIS) * dpr);
    tl.style.height = ROWS.length * ROW + AXIS + "px";
    tctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  }
  const plotW = () => tl.clientWidth - LABEL;
  const xOf = (t) => LABEL + (t - view.t0) / (view.t1 - view.t0) * plotW();
  const tOf = (x) => view.t0 + (x - LABEL) / plotW() * (view.t1 - view.t0);
  // `mode` as asked, or follow when the end is in view, free otherwise.
  function setView(t0, t1, mode) {
    const span = Math.max(1000, t1 - t0), end = S.end();
    if (span >= end) { t0 = 0; t1 = end; } else { t0 = Math.max(0, Math.min(t0, end - span)); t1 = t0 + span; }
    view.t0 = t0; view.t1 = t1; view.mode = mode || (t1 >= end ? "follow" : "free");
    if (view.mode === "follow") view.span = span;
    $("t-fit").classList.toggle("on", view.mode === "fit"); $("t-follow").classList.toggle("on", view.mode === "follow");
    drawTimeline();
  }
  const fitAll = () => setView(0, S.end(), "fit");
  const follow = () => setView(S.end() - FOLLOW, S.end(), "follow");
  function zoom(f, at) { const t = at === undefined ? (view.t0 + view.t1) / 2 : at; setView(t - (t - view.t0) * f, t + (view.t1 - t) * f); }
  function center(t, span) { span = span || view.t1 - view.t0; setView(t - span / 2, t + span / 2); }
  // Absolute time with just the digits the tick step resolves.
  function tickLabel(t, step) {
    if (step >= 1e11) return (t / 1e12).toFixed(Math.max(0, Math.ceil(-Math.log10(step / 1e12) - 1e-9))) + " s";
    return (t / 1e9).toFixed(Math.max(0, Math.ceil(-Math.log10(step / 1e9) - 1e-9))) + " ms";
  }
  function niceStep(span, n) { const raw = span / n, p = Math.pow(10, Math.floor(Math.log10(raw))); for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p; return 10 * p; }

  function drawTimeline() {
    const w = tl.clientWidth, h = ROWS.length * ROW + AXIS, pw = plotW();
    tctx.clearRect(0, 0, w, h);
    tctx.font = "11px ui-monospace, 'DejaVu Sans Mono', monospace"; tctx.textBaseline = "middle";
    const yHi = (r) => r * ROW + 7, yLo = (r) => r * ROW + ROW - 7;
    // grid and axis
    const step = niceStep(view.t1 - view.t0, Math.max(2, pw / 110));
    tctx.fillStyle = C.mute; tctx.strokeStyle = C.grid; tctx.lineWidth = 1;
    for (let t = Math.ceil(view.t0 / step) * step; t <= view.t1; t += step) {
      const x = Math.round(xOf(t)) + 0.5;
      tctx.beginPath(); tctx.moveTo(x, 0); tctx.lineTo(x, h - AXIS + 4); tctx.stroke();
      tctx.fillText(tickLabel(t, step), x + 3, h - AXIS / 2);
    }
    for (let r = 0; r < ROWS.length; r++) {
      tctx.fillStyle = C.text; tctx.fillText(ROWS[r], 8, r * ROW + ROW / 2);
      tctx.strokeStyle = C.grid; tctx.beginPath(); tctx.moveTo(0, (r + 1) * ROW + 0.5); tctx.lineTo(w, (r + 1) * ROW + 0.5); tctx.stroke();
    }
    tctx.save(); tctx.beginPath(); tctx.rect(LABEL, 0, pw, h); tctx.clip();
    // selection
    const nb = S.nBytes, st = S.b.start.a, du = S.b.dur.a, va = S.b.value.a, fl = S.b.flags.a;
    if (selByte >= S.firstByte && selByte < nb) {
      const x0 = xOf(st[selByte]), x1 = Math.max(x0 + 2, xOf(st[selByte] + du[selByte]));
      tctx.fillStyle = C.sel; tctx.fillRect(x0, 0, x1 - x0, h - AXIS);
    }
    // control lines: steps, and a bar where several changes share a pixel
    tctx.strokeStyle = C.wire; tctx.lineWidth = 1.5;
    for (let line = 0; line < 3; line++) {
      const idx = S.lineIdx[line], times = S.l.time.a;
      let lvl = S.levelAt(line, view.t0), x = LABEL;
      tctx.beginPath(); tctx.moveTo(x, lvl ? yHi(line) : yLo(line));
      let lo = 0, hi = idx.length; while (lo < hi) { const m = (lo + hi) >> 1; if (times[idx[m]] <= view.t0) lo = m + 1; else hi = m; }
      for (let k = lo; k < idx.length && times[idx[k]] <= view.t1; k++) {
        const nx = xOf(times[idx[k]]), nl = (S.l.what.a[idx[k]] & 1) === 1;
        tctx.lineTo(nx, lvl ? yHi(line) : yLo(line)); tctx.lineTo(nx, nl ? yHi(line) : yLo(line));
        lvl = nl; x = nx;
      }
      tctx.lineTo(LABEL + pw, lvl ? yHi(line) : yLo(line)); tctx.stroke();
    }
    // bytes: SCK, MOSI and the decoded value
    const [i0, i1] = inView(st, du, nb, S.firstByte), visible = i1 - i0;
    if (visible > pw / 3) shadeBusy(st, du, nb, S.firstByte, [[yHi(3), yLo(4)], [yHi(5), yLo(5)]]);
    else for (let i = i0; i < i1; i++) drawByte(i, st[i], du[i], va[i], fl[i], yHi, yLo);
    wires.forEach((w, k) => drawWire(LINK_ROWS.length + k, w.frames, yHi, yLo));
    tctx.restore();
    $("t-span").textContent = "view " + fmtT(view.t1 - view.t0) + " from " + fmtT(view.t0);
    $("t-count").textContent = fmtInt(nb - S.firstByte) + " bytes decoded · " + fmtInt(visible > 0 ? visible : 0) + " in view";
    tl.dataset.bytes = nb; tl.dataset.inView = visible;
  }
  // The frames [i0, i1) that overlap the view, of [first, n) sorted by start.
  function inView(st, du, n, first) {
    let i0 = Math.max(first, upper(st, n, view.t0) - 1);
    if (i0 < n && st[i0] + du[i0] < view.t0) i0++;  // over before the view begins
    return [i0, upper(st, n, view.t1)];
  }
  // Too many frames to draw one by one: shade each pixel column with traffic, over the
  // [top, bottom] spans given.
  function shadeBusy(st, du, n, first, spans) {
    const pw = plotW(), dt = (view.t1 - view.t0) / pw;
    tctx.fillStyle = C.busy;
    let x = 0;
    while (x < pw) {
      const ta = view.t0 + x * dt, tb = ta + dt;
      let j = upper(st, n, ta) - 1;
      const busy = (j >= first && st[j] + du[j] >= ta) || (j + 1 < n && st[j + 1] < tb);
      if (busy) { tctx.globalAlpha = 0.75; for (const [a, b] of spans) tctx.fillRect(LABEL + x, a, 1, b - a); tctx.globalAlpha = 1; x++; }
      else { j = upper(st, n, ta); x = j < n ? Math.max(x + 1, Math.floor((st[j] - view.t0) / dt)) : pw; }
    }
  }
  // A USART line on row r: idle high, the start bit low, the bits after it LSB first, the
  // stop bits high; a break low for the frame and a bit more. Each character on it.
  function drawWire(r, fr, yHi, yLo) {
    const st = fr.start.a, du = fr.dur.a, n = fr.n, first = fr.start.first, [i0, i1] = inView(st, du, n, first);
    if (i1 - i0 > plotW() / 3) return shadeBusy(st, du, n, first, [[yHi(r), yLo(r)]]);
    const y = (hi) => hi ? yHi(r) : yLo(r);
    tctx.strokeStyle = C.wire; tctx.lineWidth = 1.5; tctx.beginPath(); tctx.moveTo(LABEL, y(true));
    for (let i = i0; i < i1; i++) {
      const shape = fr.shape.a[i], bits = shape & U_BITS, bt = fr.bit.a[i], v = fr.value.a[i], x0 = xOf(st[i]);
      tctx.lineTo(x0, y(true)); tctx.lineTo(x0, y(false));
      if (shape & U_BREAK) { const x = xOf(st[i] + (bits + 2) * bt); tctx.lineTo(x, y(false)); tctx.lineTo(x, y(true)); continue; }
      let level = false;
      for (let k = 0; k <= bits; k++) {  // the data bits, then the first stop bit
        const next = k === bits || ((v >> k) & 1) === 1, x = xOf(st[i] + (k + 1) * bt);
        if (next !== level) { tctx.lineTo(x, y(level)); tctx.lineTo(x, y(next)); level = next; }
      }
    }
    tctx.lineTo(LABEL + plotW(), y(true)); tctx.stroke();
    tctx.fillStyle = C.text;
    for (let i = i0; i < i1; i++) {
      const x0 = xOf(st[i]), bw = xOf(st[i] + du[i]) - x0, shape = fr.shape.a[i];
      if (bw < 18) continue;
      const c = fr.value.a[i] & ((1 << ((shape & U_BITS) - (shape & U_PARITY ? 1 : 0))) - 1);
      const label = shape & U_BREAK ? "break" : c >= 0x20 && c < 0x7F ? String.fromCharCode(c) : hex2(c);
      tctx.fillText(label, x0 + bw / 2 - tctx.measureText(label).width / 2, r * ROW + ROW / 2);
    }
  }
  function drawByte(i, s, d, v, f, yHi, yLo) {
    const x0 = xOf(s), x1 = xOf(s + d), bw = x1 - x0, T = d / 8, tw = bw / 8;
    const kind = S.byteLog[i] >= 0 && (S.g.kind.a[S.byteLog[i]] & K_IGN) ? C.ign : f & F_A0 ? C.data : C.cmd;
    if (tw < 2.5) {
      tctx.fillStyle = C.busy; tctx.globalAlpha = 0.75;
      tctx.fillRect(x0, yHi(3), Math.max(1, bw), yLo(3) - yHi(3)); tctx.fillRect(x0, yHi(4), Math.max(1, bw), yLo(4) - yHi(4));
      tctx.globalAlpha = 1;
    } else {
      const cpol = !!(f & F_CPOL), cpha = !!(f & F_CPHA);
      // SCK: idles at CPOL; the leading edge is half a period into each bit (CPHA 0) or at its start (CPHA 1).
      tctx.strokeStyle = C.wire; tctx.lineWidth = 1.5; tctx.beginPath();
      const ySck = (hi) => hi ? yHi(3) : yLo(3);
      tctx.moveTo(x0, ySck(cpol));
      for (let b = 0; b < 8; b++) {
        const a = x0 + (b + (cpha ? 0 : 0.5)) * tw, c = a + tw / 2;
        tctx.lineTo(a, ySck(cpol)); tctx.lineTo(a, ySck(!cpol)); tctx.lineTo(c, ySck(!cpol)); tctx.lineTo(c, ySck(cpol));
      }
      tctx.lineTo(x1, ySck(cpol)); tctx.stroke();
      // MOSI: MSB first, one bit per SCK period.
      tctx.beginPath(); let prev = null;
      for (let b = 0; b < 8; b++) {
        const bit = (v >> (7 - b)) & 1, a = x0 + b * tw, y = bit ? yHi(4) : yLo(4);
        if (prev === null) tctx.moveTo(a, y); else tctx.lineTo(a, y);
        tctx.lineTo(a + tw, y); prev = bit;
        if (tw > 14) { tctx.fillStyle = C.mute; tctx.fillText(String(bit), a + tw / 2 - 3, 4 * ROW + ROW / 2); }
      }
      tctx.stroke();
    }
    // the decoded byte
    const y = yHi(5), bh = yLo(5) - yHi(5);
    tctx.fillStyle = kind; tctx.globalAlpha = 0.22; tctx.fillRect(x0, y, Math.max(1, bw), bh); tctx.globalAlpha = 1;
    tctx.strokeStyle = kind; tctx.lineWidth = 1; tctx.strokeRect(x0 + 0.5, y + 0.5, Math.max(1, bw - 1), bh - 1);
    if (bw > 26) {
      const b = S.byteText(i);
      let label = hex2(v);
      if (bw > 120 && b.meaning) label += "  " + b.meaning;
      tctx.fillStyle = C.text; tctx.save(); tctx.beginPath(); tctx.rect(x0, y, bw, bh); tctx.clip();
      tctx.fillText(label, x0 + 4, y + bh / 2); tctx.restore();
    }
  }
  // pointer: wheel zooms at the pointer, drag pans, a click selects a byte
  let drag = null;
  tl.addEventListener("wheel", (ev) => { ev.preventDefault(); zoom(ev.deltaY > 0 ? 1.4 : 1 / 1.4, tOf(ev.offsetX)); }, { passive: false });
  tl.addEventListener("mousedown", (ev) => { drag = { x: ev.clientX, t0: view.t0, t1: view.t1, moved: false }; tl.classList.add("dragging"); });
  window.addEventListener("mousemove", (ev) => {
    if (tl.matches(":hover")) { const r = tl.getBoundingClientRect(); $("t-cursor").textContent = "pointer " + fmtT(tOf(ev.clientX - r.left), 4); }
    if (!drag) return;
    const dx = ev.clientX - drag.x; if (Math.abs(dx) > 2) drag.moved = true;
    const dt = dx / plotW() * (drag.t1 - drag.t0); setView(drag.t0 - dt, drag.t1 - dt);
  });
  window.addEventListener("mouseup", (ev) => {
    if (!drag) return; tl.classList.remove("dragging");
    if (!drag.moved) {
      const r = tl.getBoundingClientRect(), t = tOf(ev.clientX - r.left), nb = S.nBytes, st = S.b.start.a;
      const j = upper(st, nb, t) - 1, tol = 3 * (view.t1 - view.t0) / plotW();
      if (j >= S.firstByte && t <= st[j] + S.b.dur.a[j] + tol) selectByte(j, false);
      else if (j + 1 < nb && st[j + 1] - t < tol) selectByte(j + 1, false);
    }
    drag = null;
  });
  $("t-fit").onclick = fitAll;
  $("t-follow").onclick = follow;
  $("t-in").onclick = () => zoom(1 / 2);
  $("t-out").onclick = () => zoom(2);
  $("t-prev").onclick = () => { if (S.nBytes > S.firstByte) selectByte(Math.max(S.firstByte, (selByte < 0 ? upper(S.b.start.a, S.nBytes, view.t0) : selByte) - 1), false, true); };
  $("t-next").onclick = () => { if (S.nBytes > S.firstByte) selectByte(Math.min(S.nBytes - 1, selByte < 0 ? Math.max(S.firstByte, upper(S.b.start.a, S.nBytes, view.t0)) : selByte + 1), false, true); };
  $("t-goto").addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter") return;
    const text = ev.target.value.trim();
    if (text.startsWith("#")) { const i = parseInt(text.slice(1), 10); if (i >= S.firstByte && i < S.nBytes) selectByte(i, false, true, true); return; }
    const t = parseT(text); if (t !== null) center(t);
  });
  tl.tabIndex = 0;
  tl.addEventListener("keydown", (ev) => {
    const k = ev.key;
    if (k === "+" || k === "=") zoom(0.5); else if (k === "-") zoom(2); else if (k === "Home") fitAll(); else if (k === "End") follow();
    else if (k === "ArrowLeft") $("t-prev").onclick(); else if (k === "ArrowRight") $("t-next").onclick(); else return;
    ev.preventDefault();
  });

  // Selects byte i everywhere: timeline, log, glass; `zoomTo` brings it to the middle, close up.
  function selectByte(i, zoomTo, keepSpan, closeUp) {
    selByte = i;
    const s = S.b.start.a[i], d = S.b.dur.a[i];
    if (zoomTo || closeUp) center(s + d / 2, d * 14);
    else if (keepSpan || s < view.t0 || s > view.t1) center(s + d / 2);
    else drawTimeline();
    const e = S.byteLog[i];
    if (e >= 0) logSelect(e);
    showPixel();
  }

  // ---- the link log: filtered, virtualised ----
  const log = $("log"), spacer = $("log-spacer"), RH = 18;
  let shown = new Int32Array(0), shownVersion = -1, selEntry = -1;
  const pool = [];
  // `keepSelection`: the user changed the filter; bring the selected entry back into view.
  function filterLog(keepSelection) {
    const kindSel = $("l-kind").value, q = $("l-search").value.trim().toLowerCase();
    const n = S.nLog, kind = S.g.kind.a, mean = S.g.meaning.a, b0 = S.g.b0.a, b1 = S.g.b1.a;
    const hexQ = /^0x[0-9a-f]{1,2}$/.test(q) ? parseInt(q, 16) : -1;
    const match = q && hexQ < 0 ? S.strings.map((s) => s.toLowerCase().includes(q)) : null;
    const out = new Int32Array(n - S.firstLog); let m = 0;
    for (let i = S.firstLog; i < n; i++) {
      const k = kind[i], base = k & 3;
      if (kindSel === "cmd" && (base !== K_CMD || k & K_IGN)) continue;
      if (kindSel === "data" && (base !== K_DATA || k & K_IGN)) continue;
      if (kindSel === "line" && base !== K_LINE) continue;
      if (kindSel === "ignored" && !(k & K_IGN)) continue;
      if (hexQ >= 0 && !(base !== K_LINE && (b0[i] === hexQ || (k & K_TWO && b1[i] === hexQ)))) continue;
      if (match && !match[mean[i]]) continue;
      out[m++] = i;
    }
    shown = out.subarray(0, m); shownVersion = S.version;
    spacer.style.height = m * RH + "px";
    const all = n - S.firstLog;
    $("l-count").textContent = m === all ? fmtInt(all) + " entries" : fmtInt(m) + " of " + fmtInt(all) + " entries";
    if (keepSelection && selEntry >= 0) logSelect(selEntry); else renderLog();
  }
  function renderLog() {
    const first = Math.floor(log.scrollTop / RH), count = Math.ceil(log.clientHeight / RH) + 2;
    for (let k = 0; k < count; k++) {
      let row = pool[k];
      if (!row) {
        row = document.createElement("div"); row.className = "row";
        row.innerHTML = '<span class="n"></span><span class="t"></span><span></span><span></span><span></span><span class="from"></span>';
        row.onclick = () => { const e = +row.dataset.entry; logSelect(e); const b = S.g.ref.a[e]; if ((S.g.kind.a[e] & 3) === K_LINE) center(S.g.time.a[e]); else if (b >= S.firstByte && b < S.nBytes) selectByte(b, false, false, true); };
        log.appendChild(row); pool.push(row);
      }
      const at = first + k;
      if (at >= shown.length) { row.style.display = "none"; continue; }
      const e = shown[at], x = S.entryText(e), c = row.children;
      row.style.display = ""; row.style.top = at * RH + "px"; row.dataset.entry = e;
      row.classList.toggle("sel", e === selEntry);
      // Numbered by link byte, as the timeline and the glass name them; lines have none.
      c[0].textContent = (S.g.kind.a[e] & 3) === K_LINE ? "" : "#" + S.g.ref.a[e]; c[1].textContent = logTime(S.g.time.a[e]);
      c[2].textContent = x.kind; c[2].className = x.cls; c[3].textContent = x.bytes; c[4].textContent = x.meaning; c[4].title = x.meaning;
      const from = (S.g.kind.a[e] & 3) === K_LINE ? null : S.sender(S.g.ref.a[e]);
      c[5].textContent = from ? from.chain : ""; c[5].title = from ? from.chain : "";
    }
  }
  function logSelect(e) {
    selEntry = e;
    let lo = 0, hi = shown.length; while (lo < hi) { const m = (lo + hi) >> 1; if (shown[m] < e) lo = m + 1; else hi = m; }
    if (lo < shown.length && shown[lo] === e) {
      const y = lo * RH;
      if (y < log.scrollTop || y > log.scrollTop + log.clientHeight - RH) log.scrollTop = y - log.clientHeight / 2;
    }
    renderLog();
  }
  log.addEventListener("scroll", renderLog);
  $("l-kind").onchange = () => filterLog(true);
  let searchTimer = 0;
  $("l-search").oninput = () => { clearTimeout(searchTimer); searchTimer = setTimeout(() => filterLog(true), 120); };

  // ---- summary, clocks, pins, warnings ----
  function kv(pairs) { return pairs.map(([k, v]) => `<dt>${k}</dt><dd>${v}</dd>`).join(""); }
  const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
  function drawSide() {
    const s = S.summary, nb = S.nBytes, first = S.firstByte;
    let cmd = 0; for (let i = first; i < nb; i++) if (!(S.b.flags.a[i] & F_A0)) cmd++;
    const rows = [];
    if (s) {
      rows.push(["stop", `<b>${esc(s.stop)}</b> at ${secs(s.time)} (pc ${hex8(s.pc)})${s.what ? "<br>" + esc(s.what) : ""}`]);
    } else if (S.live) {
      rows.push(["state", `<b>${esc(S.live.state)}</b>, ${esc(S.live.speed)}`]);
      if (S.live.calls) rows.push(["core in", `<span class="chain" id="live-calls">${esc(S.live.calls)}</span>`]);
    }
    if (first) rows.push(["before", `${fmtInt(first)} bytes, before this tab's window of the record (link.log has every one)`]);
    rows.push([first ? "in the window" : "link bytes", `${fmtInt(nb - first)} (${fmtInt(cmd)} commands, ${fmtInt(nb - first - cmd)} data)`]);
    if (nb > first) { rows.push([first ? "window from" : "first byte", secs(S.b.start.a[first])]); rows.push(["last byte", secs(S.b.start.a[nb - 1] + S.b.dur.a[nb - 1])]); }
    // What the record left out once it reached --record-limit: [kept, seen] of each.
    const r = S.record;
    if (r) {
      const cut = [[r.bytes, "link bytes"], [r.lines, "line changes"], ...r.uarts.flatMap((u) => [[u.tx, `USART${u.n} TX frames`], [u.rx, `USART${u.n} RX frames`]]), [r.itm, "ITM writes"]].filter(([k]) => k[0] < k[1]);
      rows.push(["record", `<span id="record-cut">cut at --record-limit (${fmtInt(r.limit)} B): kept ${cut.map(([k, what]) => `${fmtInt(k[0])} of ${fmtInt(k[1])} ${what}`).join(", ")}; what is shown here ends there, the files have everything</span>`]);
    }
    rows.push(["device time", secs(s ? s.time : S.time)]);
    if (s) {
      rows.push(["wall time", s.wall.toFixed(3) + " s"]);
      if (s.wall > 0) rows.push(["real-time factor", (s.time / 1e12 / s.wall).toFixed(1) + " ×"]);
      if (s.image) rows.push(["image", `flash ${fmtInt(s.image.flash)} B of 65,536, static RAM ${fmtInt(s.image.ram)} B of 20,480`]);
    }
    rows.push(["warnings", fmtInt(S.warnings.length)]);
    $("summary").innerHTML = kv(rows);
    const c = S.clocks;
    if (c) {
      const st = (ok, yes, no) => ok ? `<span class="k-data">${yes}</span>` : `<span class="mute">${no}</span>`;
      $("clocks").innerHTML = "<table><tr><th>clock</th><th>frequency</th><th>state</th></tr>" +
        `<tr><td>HSI</td><td>${fmtHz(c.hsi)}</td><td>${st(c.hsiReady, "ready", "off")}</td></tr>` +
        `<tr><td>HSE (OSC_IN)</td><td>${fmtHz(c.hse)}</td><td>${st(c.hseReady, "ready", "not ready")}</td></tr>` +
        `<tr><td>PLL</td><td>${fmtHz(c.pll)}</td><td>${st(c.pllReady, "locked", "not locked")}</td></tr>` +
        `<tr><td>SYSCLK</td><td>${fmtHz(c.sysclk)}</td><td>from ${c.source}</td></tr>` +
        `<tr><td>HCLK (AHB)</td><td>${fmtHz(c.hclk)}</td><td>core, SysTick, trace (ITM, TPIU)</td></tr>` +
        `<tr><td>PCLK1 (APB1)</td><td>${fmtHz(c.pclk1)}</td><td>PWR, USART2, USART3</td></tr>` +
        `<tr><td>PCLK2 (APB2)</td><td>${fmtHz(c.pclk2)}</td><td>GPIO, AFIO, SPI1, USART1</td></tr></table>`;
    }
    $("pins").innerHTML = "<table><tr><th>pin</th><th>wired to</th><th>configuration</th><th>level</th></tr>" +
      S.pins.map((p) => `<tr><td>${p.pin}</td><td>${esc(p.role)}</td><td>${esc(p.mode)}</td><td>${p.level ? "high" : "low"}</td></tr>`).join("") + "</table>";
    $("w-count").textContent = S.warnings.length ? "(" + fmtInt(S.warnings.length) + ")" : "(none)";
    const list = S.warnings.slice(0, 2000);
    $("warnings").innerHTML = list.length ? "<table><tr><th>time</th><th>pc</th><th>kind</th><th>message</th></tr>" +
      list.map((w, i) => `<tr class="click" data-w="${i}"><td>${logTime(w.time)}</td><td>${hex8(w.pc)}</td><td class="warn-kind">${esc(w.kind)}</td><td>${esc(w.message)}</td></tr>`).join("") +
      "</table>" + (S.warnings.length > list.length ? `<p class="mute">and ${fmtInt(S.warnings.length - list.length)} more</p>` : "") : '<p class="mute">none</p>';
    for (const tr of $("warnings").querySelectorAll("tr.click")) tr.onclick = () => center(S.warnings[+tr.dataset.w].time);
    const st = S.live ? `<b>${esc(S.live.state)}</b> · ${esc(S.live.speed)} · ` : s ? `<b>${esc(s.stop)}</b> · ` : "";
    $("status").innerHTML = st + `device time <b id="s-time">${secs(S.time)}</b> · <b id="s-bytes">${fmtInt(nb)}</b> link bytes`;
    $("status").dataset.time = S.time; $("status").dataset.bytes = nb;
  }

  // ---- consoles: a panel per port that talked, with its text lines ----
  const consoles = $("consoles"), panels = new Map();
  const CONSOLE_LINES = 1000;  // the last ones are shown; the logs keep them all
  // The panel of `key` ("uart1", "itm0"); a USART's takes typed input in the live view.
  function panel(key, title, uart) {
    if (panels.has(key)) return panels.get(key);
    const el = document.createElement("div");
    el.className = "card console"; el.id = "console-" + key;
    el.innerHTML = `<div class="toolbar"><h2>${title}</h2><span class="readout right"></span></div><div class="console-text" tabindex="0"></div>`;
    if (uart && S.live) {
      const input = document.createElement("input");
      input.placeholder = "type here: Enter sends the line and CR LF to RX";
      input.onkeydown = (ev) => { if (ev.key === "Enter") { post("/api/uart?n=" + uart, input.value + "\r\n"); input.value = ""; } };
      el.appendChild(input);
    }
    consoles.appendChild(el);
    const p = { text: el.querySelector(".console-text"), count: el.querySelector(".readout"), shown: "" };
    panels.set(key, p);
    return p;
  }
  function fillConsole(p, lines) {
    const shown = lines.length + ":" + (lines.length ? lines[lines.length - 1][1] : "");
    if (shown === p.shown) return;
    p.shown = shown;
    const atBottom = p.text.scrollTop + p.text.clientHeight >= p.text.scrollHeight - 4;
    p.text.innerHTML = lines.slice(-CONSOLE_LINES).filter(Boolean).map(([t, text]) => `<div class="cline"><span class="t">${logTime(t)}</span>${esc(text)}</div>`).join("");
    p.count.textContent = fmtInt(lines.length) + (lines.length === 1 ? " line" : " lines");
    if (atBottom) p.text.scrollTop = p.text.scrollHeight;
  }
  function drawConsoles() {
    for (const [n, u] of S.uarts) fillConsole(panel("uart" + n, "USART" + n, n), u.lines);
    for (const [port, x] of S.itm) fillConsole(panel("itm" + port, "ITM port " + port, 0), x.lines);
    consoles.hidden = panels.size === 0;
  }
  function clearConsoles() { consoles.innerHTML = ""; panels.clear(); }

  // ---- drawing on change ----
  let pending = false;
  function refresh() {
    if (pending) return; pending = true;
    requestAnimationFrame(() => {
      pending = false;
      const end = S.end();
      layoutRows();
      if (view.mode === "fit") fitAll();
      else if (view.mode === "follow") setView(end - view.span, end, "follow");
      drawTimeline(); drawSide(); drawConsoles(); showPixel();
      if (shownVersion !== S.version) filterLog();
    });
  }
  window.addEventListener("resize", () => { sizeTimeline(); drawTimeline(); renderLog(); });

  // What the browser tests and a curious engineer can reach from the console.
  window.vboard = {
    store: () => S,
    glass: { cell: CELL, colors: GLASS },
    timeline: { view, setView, center, rows: () => ROWS, byteCount: () => S.nBytes, firstByteTime: () => (S.nBytes > S.firstByte ? S.b.start.a[S.firstByte] : null) },
    selectByte,
  };

  sizeTimeline();
  const data = JSON.parse($("vb-data").textContent);
  if (data) { S.apply(data); refresh(); return; }
  view.mode = "follow";

  // ---- live ----
  $("controls").hidden = false;
  const say = (text) => { $("c-message").textContent = text; };
  // A control is a POST that another site's page could not send without a preflight,
  // which the board never grants.
  async function post(path, body) {
    const type = body === undefined ? "application/json" : "application/octet-stream";
    try {
      const r = await fetch(path, { method: "POST", body, headers: { "Content-Type": type, "X-Vboard": "1" } });
      const text = (await r.text()).trim();
      say(r.ok ? "" : text);
      if (r.ok) { try { applyLive(JSON.parse(text)); } catch (e) { /* not a state */ } }
    } catch (e) { say("the board does not answer: " + e.message); }
  }
  // A control's answer only sets the buttons; the store follows the event stream alone.
  function applyLive(live) {
    if (live.note) say(live.note);
    for (const b of document.querySelectorAll("[data-speed]")) b.classList.toggle("on", b.dataset.speed === live.speed);
    for (const b of document.querySelectorAll("[data-fault][data-toggle]")) b.classList.toggle("on", !!live.faults[b.dataset.fault]);
    $("c-run").classList.toggle("on", live.state === "running"); $("c-pause").classList.toggle("on", live.state === "paused");
    refresh();
  }
  for (const b of document.querySelectorAll("[data-cmd]")) b.onclick = () => post("/api/" + b.dataset.cmd);
  for (const b of document.querySelectorAll("[data-speed]")) b.onclick = () => post("/api/speed?to=" + b.dataset.speed);
  for (const b of document.querySelectorAll("[data-fault]")) b.onclick = () => {
    const on = b.hasAttribute("data-toggle") ? (S.live && S.live.faults[b.dataset.fault] ? "&on=0" : "&on=1") : "";
    post("/api/fault?name=" + b.dataset.fault + on);
  };
  const chunk = (ev) => { const c = JSON.parse(ev.data); S.apply(c); if (c.live) applyLive(c.live); };
  let events = null;
  function listen() {
    events = new EventSource("/events");
    events.addEventListener("reset", () => {
      S = new Store(); selByte = -1; selPixel = null; shownVersion = -1;
      view.mode = "follow"; view.span = FOLLOW; clearConsoles(); refresh();
    });
    // The same run afresh, as a tab that fell behind or joined late gets it: the view
    // and the selection stay.
    events.addEventListener("window", (ev) => {
      S = new Store(); shownVersion = -1; chunk(ev);
      if (selByte >= S.nBytes) selByte = -1;
    });
    events.addEventListener("chunk", chunk);
    events.onerror = async () => {
      if (events.readyState !== EventSource.CLOSED) return say("connection to the board lost; retrying");
      // Refused, not lost: the board's own words say why.
      try {
        const r = await fetch("/events", { signal: AbortSignal.timeout(3000) });
        if (r.ok) { r.body.cancel(); listen(); } else say("the board refused this tab's updates: " + (await r.text()).trim());
      } catch (e) { say("the board does not answer: " + e.message); }
    };
    events.onopen = () => say("");
  }
  listen();
})();
