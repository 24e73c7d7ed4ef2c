// The demo's report in a real browser: the glass against the reference's screen, the
// timeline's bytes against the run's own log and the reference, and a pixel of the first
// line traced to its data byte and to the code that sent it.
// Usage: node report.test.mjs BUILD_DIR REFERENCE_DIR
import { readFileSync } from "node:fs";
import { launch, checks, loadReference, scriptErrors, watcher, until } from "./browser.mjs";

const [build, referenceDir] = process.argv.slice(2);
const reference = loadReference(referenceDir);
const golden = reference.screen;
const { bytes: demoBytes, log_entries: logEntries } = reference.figures;
// The run's first byte as build/link.log of the same run prints it.
const firstLogged = readFileSync(`${build}/link.log`, "utf8").split("\n").find((l) => /\s(cmd|data)\s/.test(l)).trim().split(/\s+/)[0];

const t = checks();
const watch = watcher();
const browser = await launch();
try {
  const errors = scriptErrors();
  const page = errors.watch(watch.page(await browser.newPage()), "the demo report");
  await page.goto(`file://${build}/report.html`, { waitUntil: "load" });
  await until(watch, page, "the report's timeline", () => window.vboard && vboard.timeline.byteCount() > 0);
  await new Promise((r) => setTimeout(r, 200));  // one animation frame draws everything

  // The glass: each cell's centre is lit or dark exactly where the golden screen says.
  const shown = await page.evaluate(() => {
    const c = document.getElementById("glass"), g = c.getContext("2d"), n = vboard.glass.cell;
    const px = g.getImageData(0, 0, c.width, c.height).data, lines = [];
    const lit = vboard.glass.colors.lit, r = parseInt(lit.slice(1, 3), 16), gr = parseInt(lit.slice(3, 5), 16), b = parseInt(lit.slice(5, 7), 16);
    for (let y = 0; y < 64; y++) {
      let s = "";
      for (let x = 0; x < 128; x++) {
        const i = ((y * n + (n >> 1)) * c.width + x * n + (n >> 1)) * 4;
        s += px[i] === r && px[i + 1] === gr && px[i + 2] === b ? "#" : ".";
      }
      lines.push(s);
    }
    return lines;
  });
  let diff = 0;
  for (let y = 0; y < 64; y++) for (let x = 0; x < 128; x++) if (shown[y][x] !== golden[y][x]) diff++;
  t.eq(diff, 0, "glass pixels that differ from the reference's 128 x 64 screen");

  // The timeline: every byte, the first where the run measured it, and drawn when in view.
  t.eq(await page.evaluate(() => vboard.timeline.byteCount()), demoBytes, "bytes on the timeline");
  t.eq(await page.$eval("#timeline", (c) => c.dataset.bytes), String(demoBytes), "bytes the timeline drew from");
  const first = await page.evaluate(() => vboard.timeline.firstByteTime());
  const firstMs = (Math.floor(first / 1e3) / 1e6).toFixed(6);
  t.eq(firstMs, firstLogged, "first byte's device time (ms) against link.log");
  const drawn = await page.evaluate(() => {
    const s = vboard.store(), d = s.b.dur.a[0];
    vboard.timeline.setView(s.b.start.a[0] - 4 * d, s.b.start.a[0] + 8 * d);
    const c = document.getElementById("timeline"), g = c.getContext("2d"), v = vboard.timeline.view;
    const dpr = c.width / c.clientWidth, plot = c.clientWidth - 64;
    const xAt = (tm) => Math.round((64 + (tm - v.t0) / (v.t1 - v.t0) * plot) * dpr);
    const yByte = Math.round((5 * 32 + 16) * dpr);
    const at = (x) => Array.from(g.getImageData(x, yByte, 1, 1).data.slice(0, 3));
    return { inside: at(xAt(s.b.start.a[0] + d / 2) ), before: at(xAt(s.b.start.a[0] - 2 * d)), inView: c.dataset.inView };
  });
  t.ok(drawn.inside.join() !== drawn.before.join(), `the first byte drawn on the byte row (${drawn.inside} inside, ${drawn.before} before)`);
  t.eq(drawn.inView, "1", "bytes in view around the first");
  await page.click("#t-fit");

  // A lit pixel of the 'S' that starts the first line names a data byte of page 0.
  let sx = -1, sy = -1;
  for (let y = 0; y < 8 && sx < 0; y++) for (let x = 0; x < 6; x++) if (golden[y][x] === "#") { sx = x; sy = y; break; }
  t.ok(sx >= 0, `a lit pixel of the 'S' at (${sx}, ${sy})`);
  const box = await (await page.$("#glass")).boundingBox();
  const cell = box.width / 128;
  await page.mouse.click(box.x + (sx + 0.5) * cell, box.y + (sy + 0.5) * cell);
  const info = await page.$eval("#pixel", (e) => e.textContent);
  console.log("     " + info);
  t.ok(/lit/.test(info), "the pixel reads lit");
  const m = /written by byte #([\d,]+) · data 0x([0-9A-F]{2}) · ([\d.]+) ms · page (\d+), column (\d+)/.exec(info);
  t.ok(!!m, "it names a data byte with its index, value, device time, page and column");
  if (m) {
    t.eq(m[4], "0", "the byte's page");
    const index = Number(m[1].replace(/,/g, ""));
    const check = await page.evaluate((i) => { const s = vboard.store(); return { a0: (s.b.flags.a[i] & 1) === 1, value: s.b.value.a[i] }; }, index);
    t.ok(check.a0, `byte #${index} went with A0 high (data)`);
    t.ok((check.value >> sy) & 1, `bit ${sy} of 0x${check.value.toString(16)} is the lit pixel`);
  }
  // ... and the code that sent it: printc called by prints, with the PC of the store.
  const chain = await page.$eval("#pixel-chain", (e) => e.textContent).catch(() => "");
  t.ok(/(^| )main → prints → printc( |$)/.test(chain), `the byte was sent from printc called by prints: ${chain}`);
  t.ok(/sent by .* · PC 0x080[0-9A-F]{5}$/.test(info), "with the PC of its store, in flash");
  // The log table names the sender of each byte.
  const fromColumn = await page.$$eval("#log .row", (rows) => rows.filter((r) => r.style.display !== "none" && r.children[2].textContent !== "").map((r) => r.children[5].textContent));
  t.ok(fromColumn.length > 0 && fromColumn.every((f) => /→ .*HAL_SPI_Transmit$/.test(f)), `the log's sent-by column: ${fromColumn[0]}`);

  // The log table filters.
  await page.type("#l-search", "page 0, column 0");
  await new Promise((r) => setTimeout(r, 400));
  const count = await page.$eval("#l-count", (e) => e.textContent);
  t.ok(count.endsWith(` of ${logEntries.toLocaleString("en-US")} entries`) && /^[1-9][\d,]* of/.test(count),
    `a search narrows the log: ${count}`);
  await page.$eval("#l-search", (e) => { e.value = ""; e.dispatchEvent(new Event("input")); });
  await new Promise((r) => setTimeout(r, 400));

  t.eq(errors.text(), "", "script errors");
  await page.screenshot({ path: `${build}/report.png`, fullPage: true });
} catch (e) {
  t.ok(false, e.message);
} finally {
  await browser.close();
}
t.done();
