// A live tab given a window of a longer record (its first chunk starts past byte 0, as
// the live view gives one to a tab that joins late) in a real browser: the page counts,
// lists, draws and selects only what the window holds and says how many bytes came
// before it. The event stream is this test's own, through Chromium's request
// interception, in front of a real `vboard --serve` page.
// Usage: node window.test.mjs VBOARD IMAGE
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, checks, scriptErrors, watcher, until as waitUntil } from "./browser.mjs";

const [vboard, image] = process.argv.slice(2);
const t = checks();
const watch = watcher();
const outDir = mkdtempSync(join(tmpdir(), "vboard-window-"));
const server = watch.server(spawn(vboard, [image, "--serve", "0", "--quiet", "--out", outDir], { stdio: ["ignore", "pipe", "pipe"] }));
const url = await Promise.race([
  new Promise((resolve) => {
    let out = "";
    server.stdout.on("data", (d) => { out += d; const m = /http:\/\/127\.0\.0\.1:\d+\//.exec(out); if (m) resolve(m[0]); });
  }),
  watch.failed.then((why) => Promise.reject(new Error(why))),
]).catch((e) => { console.log(`FAIL vboard --serve: ${e.message}`); process.exit(1); });

// Typed arrays as a chunk carries them: little-endian, base64.
const col = (Type, values) => Buffer.from(new Type(values).buffer).toString("base64");
// Bytes #1000-#1002 (data, 4 µs apart from 2 s on), their log entries #900-#902, one
// control-line change (#10), a USART1 line (#40), a warning (#3): all after what the
// window leaves out.
const ps = (us) => 2e12 + us * 1e6;
const window = {
  bytes: { from: 1000, n: 3, start: col(Float64Array, [ps(0), ps(4), ps(8)]), dur: col(Float32Array, [2e6, 2e6, 2e6]),
    value: col(Uint8Array, [0x7c, 0x12, 0x00]), flags: col(Uint8Array, [1, 1, 1]), sender: col(Uint32Array, [0, 0, 0]) },
  senders: { from: 1, list: [] },
  initial: { rst: true, a0: true, cs: false },
  lines: { from: 10, n: 1, time: col(Float64Array, [ps(1)]), what: col(Uint8Array, [2 * 1 + 1]) },
  log: { from: 900, n: 3, time: col(Float64Array, [ps(0), ps(4), ps(8)]), kind: col(Uint8Array, [2, 2, 2]),
    b0: col(Uint8Array, [0x7c, 0x12, 0x00]), b1: col(Uint8Array, [0, 0, 0]), meaning: col(Uint32Array, [0, 1, 2]),
    ref: col(Uint32Array, [1000, 1001, 1002]), stringsFrom: 0, strings: ["page 0, column 5", "page 0, column 6", "page 0, column 7"] },
  warnings: { from: 3, list: [{ kind: "sck-too-fast", message: "SCK too fast", time: ps(0), pc: 0x08000100 }] },
  time: ps(20), clocks: null, pins: [],
  uarts: [{ n: 1, tx: { from: 0, n: 0, start: "", dur: "", bit: "", value: "", shape: "" }, rx: { from: 0, n: 0, start: "", dur: "", bit: "", value: "", shape: "" },
    lines: { from: 40, list: [[ps(2), "in the window"]] } }],
  itm: [],
  live: { state: "paused", speed: "realtime", time: ps(20), bytes: 1003, last: ps(10), note: "", generation: 1, exception: 0, where: "main", calls: "",
    faults: { "no-osc-in": false, "pll-never-locks": false, "switch-never-confirmed": false, "spi-stuck": false } },
};

const browser = await launch();
const until = (page, what, cond) => waitUntil(watch, page, what, cond);
try {
  const errors = scriptErrors();
  const page = errors.watch(watch.page(await browser.newPage()), "the windowed tab");
  await page.setRequestInterception(true);
  page.on("request", (req) => {
    if (!req.url().endsWith("/events")) return req.continue();
    req.respond({ status: 200, contentType: "text/event-stream", body: `event: window\ndata: ${JSON.stringify(window)}\n\n` });
  });
  await page.goto(url);
  await until(page, "the window in the store", () => vboard.store().nBytes === 1003);
  await page.click("#t-fit");
  await until(page, "the window drawn", () => document.getElementById("l-count").textContent === "3 entries");
  const seen = await page.evaluate(() => {
    const s = vboard.store();
    const summary = [...document.querySelectorAll("#summary dt")].map((dt) => `${dt.textContent}: ${dt.nextSibling.textContent}`);
    const rows = [...document.querySelectorAll("#log .row")].filter((r) => r.style.display !== "none").map((r) => r.children[0].textContent + " " + r.children[4].textContent);
    document.getElementById("t-goto").value = "#5";
    document.getElementById("t-goto").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    const after5 = document.querySelector("#log .row.sel") ? "selected" : "none";
    document.getElementById("t-goto").value = "#1001";
    document.getElementById("t-goto").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    const after1001 = document.querySelector("#log .row.sel") ? document.querySelector("#log .row.sel").children[0].textContent : "none";
    return { first: s.firstByte, firstLog: s.firstLog, summary, rows, count: document.getElementById("t-count").textContent,
      firstTime: vboard.timeline.firstByteTime(), lineChanges: s.lineIdx[1].length, console: document.querySelector("#console-uart1 .console-text").textContent, after5, after1001 };
  });
  t.eq(seen.first, 1000, "the store's first byte");
  t.eq(seen.firstLog, 900, "the store's first log entry");
  t.ok(seen.summary.includes("before: 1,000 bytes, before this tab's window of the record (link.log has every one)"), `the summary says what came before: ${seen.summary.join("; ")}`);
  t.ok(seen.summary.includes("in the window: 3 (0 commands, 3 data)"), "the summary counts the window's bytes alone");
  t.ok(seen.summary.includes("window from: 2.000000 s"), "the window's first byte");
  t.eq(seen.rows.join(" | "), "#1000 page 0, column 5 | #1001 page 0, column 6 | #1002 page 0, column 7", "the log lists the window's entries alone");
  t.ok(/^3 bytes decoded · 3 in view/.test(seen.count), `the timeline: ${seen.count}`);
  t.eq(seen.firstTime, 2e12, "the timeline's first byte");
  t.eq(seen.lineChanges, 1, "A0's changes: the window's one");
  t.ok(/in the window/.test(seen.console), `the console panel: ${seen.console}`);
  t.eq(seen.after5, "none", "a byte before the window cannot be selected");
  t.eq(seen.after1001, "#1001", "a byte in the window can");
  t.eq(errors.text(), "", "script errors");
} catch (e) {
  t.ok(false, e.message);
} finally {
  await browser.close();
}
server.kill("SIGTERM");
await new Promise((r) => server.on("exit", r));
rmSync(outDir, { recursive: true, force: true });
t.done();
