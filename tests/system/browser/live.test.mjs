// `vboard --serve` in a real browser: two tabs watch one run; pause stops device time,
// step advances exactly one byte, reset brings an empty link record, and the SPI fault
// button changes what the run does. Waits end at once when the server or a page fails.
// Usage: node live.test.mjs VBOARD IMAGE BUILD_DIR REFERENCE_DIR
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, checks, loadReference, scriptErrors, watcher, until as waitUntil } from "./browser.mjs";

const [vboard, image, build, referenceDir] = process.argv.slice(2);
const reference = loadReference(referenceDir);
const golden = reference.screen.join("");
const { bytes: demoBytes, idle_ps: demoIdle } = reference.figures;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const watch = watcher();
// What the run writes when it is stopped goes to a folder of its own.
const outDir = mkdtempSync(join(tmpdir(), "vboard-live-"));
const server = watch.server(spawn(vboard, [image, "--serve", "0", "--quiet", "--out", outDir],
  { stdio: ["ignore", "pipe", "pipe"] }));
const url = await Promise.race([
  new Promise((resolve) => {
    let out = "";
    server.stdout.on("data", (d) => { out += d; const m = /http:\/\/127\.0\.0\.1:\d+\//.exec(out); if (m) resolve(m[0]); });
  }),
  watch.failed.then((why) => Promise.reject(new Error(why))),
]).catch((e) => { console.log(`FAIL vboard --serve: ${e.message}`); process.exit(1); });

const t = checks();
const browser = await launch();
const status = (page) => page.$eval("#status", (e) => ({ time: Number(e.dataset.time), bytes: Number(e.dataset.bytes) }));
// What the page's store holds: bytes, log entries, and the glass as '#'/'.'.
const held = (page) => page.evaluate(() => {
  const s = vboard.store(); let g = "";
  if (s.screen) for (let i = 0; i < 128 * 64; i++) g += s.screen[i >> 3] & (0x80 >> (i & 7)) ? "#" : ".";
  return { bytes: s.nBytes, log: s.nLog, glass: g, live: s.live };
});
const until = (page, what, cond, hopeless) => waitUntil(watch, page, what, cond, { hopeless });
try {
  const errors = scriptErrors();
  const page = errors.watch(watch.page(await browser.newPage()), "the live view");
  await page.goto(url);
  await until(page, "the first bytes", () => vboard.store().nBytes >= 20, () => vboard.store().time > 1e12);
  // A second tab on the same run; a tab in the background draws nothing, so each is
  // brought to the front to be looked at.
  const second = watch.page(await browser.newPage());
  await second.goto(url);
  await page.bringToFront();

  // Pause: device time stands still, in both tabs.
  await page.click("#c-pause");
  // The store takes the state from the stream at once; the status line shows it at the
  // next frame.
  await until(page, "the paused state on the status line", () => {
    const s = vboard.store();
    return s.live && s.live.state === "paused" && Number(document.getElementById("status").dataset.time) === s.time;
  });
  const p1 = await status(page);
  await sleep(600);
  const p2 = await status(page);
  t.ok(p1.time > 0 && p1.time === p2.time, `pause stops device time (${p1.time} then ${p2.time} ps)`);
  await second.bringToFront();
  await until(second, "the second tab to catch up", `document.getElementById("status").dataset.time == ${p2.time}`);
  t.eq((await status(second)).bytes, p2.bytes, "the second tab sees the same link bytes");
  await page.bringToFront();

  // Step: exactly one byte more, each time.
  let bytes = p2.bytes;
  for (let i = 0; i < 3; i++) {
    await page.click("#c-step");
    await until(page, "a stepped byte", `vboard.store().nBytes > ${bytes}`);
    await sleep(300);
    const h = await held(page);
    t.eq(h.bytes, bytes + 1, `step ${i + 1} adds one byte`);
    const from = await page.evaluate(() => { const s = vboard.store(), f = s.sender(s.nBytes - 1); return f ? f.chain : ""; });
    t.ok(/^Reset_Handler → main → .*HAL_SPI_Transmit$/.test(from), `the stepped byte names its sender: ${from}`);
    const calls = await page.evaluate(() => vboard.store().live.calls);
    t.ok(/^Reset_Handler → main( |$)/.test(calls), `where the core stopped: ${calls}`);
    bytes = h.bytes;
  }

  // Reset: an empty link record.
  const generation = await page.evaluate(() => vboard.store().live.generation);
  await page.click("#c-reset");
  await until(page, "the reset", `(vboard.store().live || {}).generation > ${generation}`);
  await sleep(300);
  const r = await held(page);
  t.eq(r.bytes, 0, "bytes after reset");
  t.eq(await page.$eval("#l-count", (e) => e.textContent), "0 entries", "log after reset");

  // Clean run at full speed: the whole demo screen.
  await page.click('[data-speed="max"]');
  await page.click("#c-run");
  await until(page, "the demo to finish", `vboard.store().time > ${demoIdle}`);
  const clean = await held(page);
  t.eq(clean.bytes, demoBytes, "bytes of a clean run");
  t.ok(clean.glass === golden, "the glass of a clean run is the reference's screen");
  await page.screenshot({ path: `${build}/live.png`, fullPage: true });

  // The timeline follows the last 5 s; "fit all" shows the whole run, and keeps doing so
  // as it grows. Each view is looked at paused, once the page has drawn the last state.
  const view = () => page.evaluate(() => { const v = vboard.timeline.view; return { t0: v.t0, t1: v.t1, mode: v.mode }; });
  const settled = (what) => until(page, what, () => { const s = vboard.store(); return s.live.state === "paused" && vboard.timeline.view.t1 === s.end(); });
  const grow = async () => {
    const end = await page.evaluate(() => vboard.store().end());
    await page.click("#c-run");
    await until(page, "the run to grow", `vboard.store().end() > ${end + 1e12}`);
    await page.click("#c-pause");
  };
  await page.click("#c-pause");
  await settled("the followed view at the end");
  let v = await view();
  t.ok(v.mode === "follow" && v.t1 - v.t0 === 5e12, `the timeline follows the last 5 s (${(v.t0 / 1e12).toFixed(3)} to ${(v.t1 / 1e12).toFixed(3)} s)`);
  await page.click("#t-fit");
  await grow();
  await settled("the fitted view at the end");
  v = await view();
  t.ok(v.mode === "fit" && v.t0 === 0, `fit all shows the whole run as it grows (to ${(v.t1 / 1e12).toFixed(3)} s)`);
  await page.click("#t-follow");
  await grow();
  await settled("the followed view at the end again");
  v = await view();
  t.ok(v.mode === "follow" && v.t1 - v.t0 === 5e12, "last 5 s follows again");
  await page.click("#c-run");

  // SPI BSY stuck after the first frame: the button resets the board into the fault, and
  // the firmware's SPI time-out holds its bytes back: the last one comes seconds later.
  const cleanLast = await page.evaluate(() => { const s = vboard.store(); return s.b.start.a[s.nBytes - 1]; });
  const before = await page.evaluate(() => vboard.store().live.generation);
  await page.click('[data-fault="spi-stuck"]');
  await until(page, "the board reset into the fault", `(vboard.store().live || {}).generation > ${before} && vboard.store().live.faults["spi-stuck"]`);
  // Its 5 s time-out after the first frame, and well within 2 s more.
  await until(page, "the faulty run to finish", `vboard.store().nBytes === ${demoBytes}`,
    `vboard.store().nBytes > ${demoBytes} || vboard.store().time > ${demoIdle + 7e12}`);
  const faultyLast = await page.evaluate(() => { const s = vboard.store(); return s.b.start.a[s.nBytes - 1]; });
  t.ok(faultyLast > cleanLast + 1e12, `the last byte: ${(faultyLast / 1e12).toFixed(6)} s with SPI stuck, ${(cleanLast / 1e12).toFixed(6)} s without`);
  t.eq(await page.$eval('[data-fault="spi-stuck"]', (e) => e.classList.contains("on")), true, "the fault button shows it is on");
  t.eq(errors.text(), "", "script errors");
} catch (e) {
  t.ok(false, e.message);
} finally {
  await browser.close();
}
const running = server.exitCode === null && server.signalCode === null;
if (running) {
  const exited = new Promise((r) => server.on("exit", (c) => r(c)));
  server.kill("SIGTERM");
  t.eq(await exited, 0, "vboard --serve ends cleanly on SIGTERM");
} else {
  t.ok(false, `vboard --serve was still running at the end (${watch.reason})`);
}
rmSync(outDir, { recursive: true, force: true });
t.done();
