// The report of a long run (a million link bytes) in a real browser: it opens, the
// timeline draws the whole run and a single byte, and the log filters and scrolls to
// its last entry. Load and filter times are printed as figures, not judged.
// Usage: node long.test.mjs REPORT REFERENCE_DIR
import { launch, checks, loadReference, scriptErrors, watcher, until } from "./browser.mjs";

const [report, referenceDir] = process.argv.slice(2);
const demoBytes = loadReference(referenceDir).figures.bytes;
const t = checks();
const watch = watcher();
const browser = await launch();
try {
  const errors = scriptErrors();
  const page = errors.watch(watch.page(await browser.newPage()), "the long report");
  const t0 = Date.now();
  await page.goto(`file://${report}`, { waitUntil: "load", timeout: 120000 });
  await until(watch, page, "the timeline", () => window.vboard && document.getElementById("timeline").dataset.bytes > 0,
    { timeout: 120000 });
  console.log(`     opened and drawn in ${Date.now() - t0} ms`);
  const n = await page.evaluate(() => vboard.timeline.byteCount());
  t.eq(n, 1000000, "bytes on the timeline");

  // Whole run: drawn in the shaded overview; then one byte near the end, edges and all.
  t.eq(await page.$eval("#timeline", (c) => c.dataset.inView), String(n), "the whole run in view");
  const one = await page.evaluate(() => {
    const s = vboard.store(), i = s.nBytes - 10, d = s.b.dur.a[i];
    vboard.timeline.setView(s.b.start.a[i] - 3 * d, s.b.start.a[i] + 4 * d);
    return document.getElementById("timeline").dataset.inView;
  });
  t.eq(one, "1", "zoomed to one byte near the end");

  // The log: a search over a million entries, then the last row rendered at the bottom.
  const f0 = Date.now();
  await page.type("#l-search", "page 7, column 127");
  await until(watch, page, "the search", () => /of/.test(document.getElementById("l-count").textContent));
  console.log(`     searched in ${Date.now() - f0} ms: ${await page.$eval("#l-count", (e) => e.textContent)}`);
  const rows = await page.$eval("#l-count", (e) => Number(e.textContent.split(" ")[0].replace(/,/g, "")));
  // The clear writes that column once per demo.
  const replays = 1e6 / demoBytes;
  t.ok(Math.abs(rows - replays) <= 1, `one entry per replay of the demo: ${rows} for ${replays.toFixed(1)} replays`);
  await page.$eval("#l-search", (e) => { e.value = ""; e.dispatchEvent(new Event("input")); });
  await until(watch, page, "the search cleared", () => !/of/.test(document.getElementById("l-count").textContent));
  const last = await page.evaluate(async () => {
    const log = document.getElementById("log");
    log.scrollTop = log.scrollHeight;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
    const rows = [...log.querySelectorAll(".row")].filter((r) => r.style.display !== "none");
    return { rendered: rows.length, last: Math.max(...rows.map((r) => Number(r.dataset.entry))), entries: vboard.store().nLog };
  });
  t.eq(last.last, last.entries - 1, "the last log entry is rendered at the bottom");
  t.ok(last.rendered < 60, `only the rows in view exist (${last.rendered})`);
  t.eq(errors.text(), "", "script errors");
} catch (e) {
  t.ok(false, e.message);
} finally {
  await browser.close();
}
t.done();
