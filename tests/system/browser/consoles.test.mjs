// The consoles in a real browser, with the usart test image (it greets on USART1, echoes
// what arrives on RX, and says goodbye after a '.'): in the report of a run fed from
// standard input, its panel, its TX and RX wires on the timeline, the pin and the clock
// tree; in the live view, an empty store before the first chunk, then a line typed into
// the panel reaches RX and its echo comes back.
// Then the ITM example's report: its port's panel.
// Usage: node consoles.test.mjs VBOARD USART_IMAGE ITM_EXAMPLE WORK_DIR
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { launch, checks, scriptErrors } from "./browser.mjs";

const [vboard, image, itmExample, work] = process.argv.slice(2);
mkdirSync(work, { recursive: true });
const t = checks();
const exited = (child) => new Promise((r) => child.on("exit", (code) => r(code)));

// The report of a run whose RX got "ab." from standard input.
const run = spawn(vboard, [image, "--out", work, "--quiet", "--terminal", "none", "--uart1", "stdio"], { stdio: ["pipe", "inherit", "inherit"] });
run.stdin.end("ab.");
t.eq(await exited(run), 0, "the run fed from standard input ends when the image idles");

const browser = await launch();
let server = null;
try {
  const errors = scriptErrors();
  const page = errors.watch(await browser.newPage(), "the usart report");
  await page.goto(`file://${work}/report.html`, { waitUntil: "load" });
  await page.waitForFunction(() => window.vboard && document.querySelector("#console-uart1 .cline"));
  await new Promise((r) => setTimeout(r, 200));
  const lines = await page.$$eval("#console-uart1 .cline", (ls) => ls.map((l) => l.lastChild.textContent));
  t.eq(lines.join(" | "), "hello | ab. | bye", "the USART1 panel's lines");
  t.eq(await page.$eval("#console-uart1 input", () => "input").catch(() => "none"), "none", "a report's panel takes no input");
  const rows = await page.evaluate(() => vboard.timeline.rows());
  t.eq(rows.slice(6).join(), "U1 TX,U1 RX", "the USART lines below the link's");

  // Around the first TX frame: high before it, low through its start bit.
  const wire = await page.evaluate(() => {
    const s = vboard.store(), tx = s.uarts.get(1).tx, start = tx.start.a[0], bit = tx.bit.a[0];
    vboard.timeline.setView(start - 4 * bit, start + 6 * bit);
    const c = document.getElementById("timeline"), g = c.getContext("2d"), v = vboard.timeline.view;
    const dpr = c.width / c.clientWidth, plot = c.clientWidth - 64, r = vboard.timeline.rows().indexOf("U1 TX");
    const x = (tm) => Math.round((64 + (tm - v.t0) / (v.t1 - v.t0) * plot) * dpr);
    const drawn = (tm, high) => g.getImageData(x(tm), Math.round((r * 32 + (high ? 7 : 25)) * dpr), 1, 1).data[3] > 0;
    return { idleHigh: drawn(start - 2 * bit, true), idleLow: drawn(start - 2 * bit, false), startHigh: drawn(start + 0.5 * bit, true), startLow: drawn(start + 0.5 * bit, false) };
  });
  t.ok(wire.idleHigh && !wire.idleLow, `TX idles high before the first frame (${JSON.stringify(wire)})`);
  t.ok(wire.startLow && !wire.startHigh, "TX is low through the start bit");

  const pins = await page.$$eval("#pins tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent).join(" / ")));
  t.ok(pins.includes("PA9 / USART1 TX / alternate function push-pull, 50 MHz / high"), `PA9 in the pin table: ${pins.find((p) => p.startsWith("PA9"))}`);
  t.ok(pins.some((p) => p.startsWith("PA10 / USART1 RX")), "PA10 is USART1's RX");
  const clocks = await page.$eval("#clocks", (e) => e.textContent);
  t.ok(/PCLK2 \(APB2\).*USART1/.test(clocks) && /PCLK1 \(APB1\).*USART2, USART3/.test(clocks), "each USART among its bus clock's users");
  t.eq(errors.text(), "", "script errors in the report");

  // The live view: type into USART1's panel.
  // What the live run writes at its stop goes to a folder of its own.
  server = spawn(vboard, [image, "--serve", "0", "--quiet", "--out", `${work}/live`], { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    server.stdout.on("data", (d) => { out += d; const m = /http:\/\/127\.0\.0\.1:\d+\//.exec(out); if (m) resolve(m[0]); });
    server.on("exit", (code) => reject(new Error(`vboard --serve ended with ${code}: ${out}`)));
  });
  const live = errors.watch(await browser.newPage(), "the usart live view");
  // Before the first chunk: the stream's first answer is a reset alone (as when the chunks
  // behind it are still on their way) and the window is resized; the empty store draws.
  await live.setRequestInterception(true);
  let streams = 0, reconnected;
  const again = new Promise((r) => { reconnected = r; });
  const intercept = (r) => {
    if (!r.url().endsWith("/events")) return r.continue();
    if (streams++ === 0) return r.respond({ contentType: "text/event-stream", body: "retry: 100\nevent: reset\ndata: {}\n\n" });
    reconnected(r);  // the real stream waits until the empty view has been looked at
  };
  live.on("request", intercept);
  await live.goto(url);
  const stream = await Promise.race([again, new Promise((r) => setTimeout(r, 30000, null).unref())]);
  t.ok(stream !== null, "the live view reconnects after its stream ends");
  await live.setViewport({ width: 1000, height: 900 });
  await live.setViewport({ width: 1440, height: 1200 });
  await live.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  t.eq(await live.$eval("#status", (e) => e.dataset.bytes), "0", "the live view before its first chunk shows an empty run");
  t.eq(errors.text(), "", "script errors before the first chunk");
  if (stream) await stream.continue();
  live.off("request", intercept);
  await live.setRequestInterception(false);
  const ok = await live.waitForFunction(() => /hello/.test((document.querySelector("#console-uart1") || {}).textContent || ""), { timeout: 60000 }).then(() => true, () => false);
  t.ok(ok, "the greeting shows in the live panel");
  if (ok) {
    await live.type("#console-uart1 input", "hi.");
    await live.keyboard.press("Enter");
    const echoed = await live.waitForFunction(() => /bye/.test(document.querySelector("#console-uart1").textContent), { timeout: 60000 }).then(() => true, () => false);
    const text = await live.$$eval("#console-uart1 .cline", (ls) => ls.map((l) => l.lastChild.textContent).join(" | "));
    t.ok(echoed && /^hello \| hi\.(\\x0D)? \| bye$/.test(text), `the typed line reached RX and came back: ${text}`);
    const rx = await live.evaluate(() => { const u = vboard.store().uarts.get(1); return String.fromCharCode(...u.rx.value.a.subarray(0, u.rx.n)); });
    t.eq(rx, "hi.\r\n", "what RX got: the line and CR LF");
  }

  // The ITM example: one panel, for port 0, and no USART.
  const itmRun = spawn(vboard, [itmExample, "--out", `${work}/itm`, "--quiet", "--terminal", "none"], { stdio: "inherit" });
  t.eq(await exited(itmRun), 0, "the ITM example's run");
  const itm = errors.watch(await browser.newPage(), "the ITM report");
  await itm.goto(`file://${work}/itm/report.html`, { waitUntil: "load" });
  await itm.waitForFunction(() => window.vboard && document.querySelector("#console-itm0 .cline"));
  const itmLines = await itm.$$eval("#console-itm0 .cline", (ls) => ls.map((l) => l.lastChild.textContent));
  t.eq(itmLines.length, 5, "the ITM port 0 panel's lines");
  t.eq(itmLines[0], "itm_printf: printf through ITM port 0", "its first line");
  t.eq(await itm.$$eval(".console", (ps) => ps.map((p) => p.id).join()), "console-itm0", "the one panel");
  t.eq(errors.text(), "", "script errors");
} finally {
  await browser.close();
  if (server) server.kill("SIGTERM");
}
t.done();
