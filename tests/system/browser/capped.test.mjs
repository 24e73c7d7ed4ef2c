// The report of a run whose record was cut at --record-limit: it says what it kept of
// what the run saw, and shows what it kept.
// Usage: node capped.test.mjs REPORT
import { launch, checks, scriptErrors, watcher, until } from "./browser.mjs";

const [report] = process.argv.slice(2);
const t = checks();
const watch = watcher();
const browser = await launch();
try {
  const errors = scriptErrors();
  const page = errors.watch(watch.page(await browser.newPage()), "the capped report");
  await page.goto(`file://${report}`, { waitUntil: "load" });
  await until(watch, page, "the timeline", () => window.vboard && vboard.timeline.byteCount() > 0);
  const text = await page.$eval("#record-cut", (e) => e.textContent);
  const m = /^cut at --record-limit \(65,536 B\): kept ([\d,]+) of ([\d,]+) link bytes; /.exec(text);
  t.ok(m !== null, `the run's summary says the record was cut: "${text}"`);
  if (m) {
    const kept = Number(m[1].replace(/,/g, "")), seen = Number(m[2].replace(/,/g, ""));
    t.eq(await page.evaluate(() => vboard.timeline.byteCount()), kept, "bytes on the timeline: those kept");
    t.ok(seen > 10 * kept, `the run saw more than it kept (${seen} against ${kept})`);
  }
  t.eq(errors.text(), "", "script errors");
} catch (e) {
  t.ok(false, e.message);
} finally {
  await browser.close();
}
t.done();
