// Other pages against `vboard --serve` in a real browser: a page on another origin (a
// small server of this test on another port) tries every way a page can reach the live
// view's controls, and a page whose name was rebound to 127.0.0.1 (DNS rebinding, here by
// Chromium's host resolver rules) tries them as its own origin. Nothing they do changes
// the board or reads its state; the live view's own page still controls it afterwards,
// and a tab past the cap of event streams says why it gets no updates.
// Usage: node cross_origin.test.mjs VBOARD IMAGE
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { connect } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, checks, scriptErrors, watcher, until as waitUntil } from "./browser.mjs";

const [vboard, image] = process.argv.slice(2);
const t = checks();
const watch = watcher();
const outDir = mkdtempSync(join(tmpdir(), "vboard-cross-"));
const server = watch.server(spawn(vboard, [image, "--serve", "0", "--quiet", "--out", outDir], { stdio: ["ignore", "pipe", "pipe"] }));
const live = await Promise.race([
  new Promise((resolve) => {
    let out = "";
    server.stdout.on("data", (d) => { out += d; const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out); if (m) resolve(m[0]); });
  }),
  watch.failed.then((why) => Promise.reject(new Error(why))),
]).catch((e) => { console.log(`FAIL vboard --serve: ${e.message}`); process.exit(1); });
const livePort = new URL(live).port;

// The board's state as a tool reads it, and what of it a control would change.
const state = async () => (await fetch(live + "api/state")).json();
const settled = (s) => JSON.stringify({ state: s.state, speed: s.speed, generation: s.generation, faults: s.faults, exception: s.exception });

// Every way a page's script reaches another origin without its consent: simple requests
// (no preflight: no-cors fetches, a beacon, forms into a frame), a fetch that needs a
// preflight, reads of the state and the event stream. Each result is what the page saw.
const attempts = (base) => `
<!DOCTYPE html><html><body><iframe name="sink"></iframe><script>
const base = ${JSON.stringify(base)};
const tries = {
  "a no-cors pause": () => fetch(base + "api/pause", { method: "POST", mode: "no-cors" }),
  "a no-cors reset as text/plain": () => fetch(base + "api/reset", { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body: "{}" }),
  "a no-cors fault with credentials": () => fetch(base + "api/fault?name=no-osc-in&on=1", { method: "POST", mode: "no-cors", credentials: "include" }),
  "a no-cors speed as a form": () => fetch(base + "api/speed?to=max", { method: "POST", mode: "no-cors", body: new URLSearchParams("to=max") }),
  "a JSON control, preflighted": () => fetch(base + "api/fault?name=spi-stuck&on=1", { method: "POST", headers: { "Content-Type": "application/json", "X-Vboard": "1" }, body: "{}" }),
  "an octet-stream to a USART, preflighted": () => fetch(base + "api/uart?n=1", { method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: "x" }),
  "a beacon": async () => navigator.sendBeacon(base + "api/fault?name=pll-never-locks&on=1", "x"),
  "the state read": () => fetch(base + "api/state").then((r) => r.text()),
  "the event stream": () => new Promise((ok, no) => { const e = new EventSource(base + "events"); e.onmessage = e.onopen = () => ok("open"); e.onerror = () => { e.close(); no(new Error("refused")); }; }),
};
window.results = {};
(async () => {
  for (const [what, go] of Object.entries(tries)) {
    try { const r = await go(); window.results[what] = r && r.type ? "answered " + r.type + " " + r.status : "gave " + String(r).slice(0, 60); }
    catch (e) { window.results[what] = "failed: " + e.message; }
  }
  // Forms post into the frame: text/plain, url-encoded, multipart.
  for (const [i, enc] of ["text/plain", "application/x-www-form-urlencoded", "multipart/form-data"].entries()) {
    const f = document.createElement("form");
    f.method = "POST"; f.enctype = enc; f.target = "sink";
    f.action = base + ["api/reset", "api/pause", "api/fault?name=switch-never-confirmed&on=1"][i];
    f.innerHTML = '<input name="to" value="max">';
    document.body.appendChild(f); f.submit();
    await new Promise((r) => setTimeout(r, 300));
  }
  window.done = true;
})();
</script></body></html>`;

// The other origin: this test's own server, on a port of its own.
const foreign = createServer((req, res) => { res.writeHead(200, { "Content-Type": "text/html" }); res.end(attempts(live)); });
await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
const foreignUrl = `http://127.0.0.1:${foreign.address().port}/`;

// rebound.test resolves to 127.0.0.1 in this browser, as an attacker's name can.
const browser = await launch(["--host-resolver-rules=MAP rebound.test 127.0.0.1"]);
const until = (page, what, cond) => waitUntil(watch, page, what, cond);
try {
  const before = await state();
  t.eq(before.state, "running", "the board runs before the other pages come");

  const errors = scriptErrors();
  const other = errors.watch(watch.page(await browser.newPage()), "the foreign page");
  await other.goto(foreignUrl);
  await until(other, "the foreign page's attempts", "window.done === true");
  const results = await other.evaluate(() => window.results);
  for (const [what, r] of Object.entries(results)) {
    // An opaque answer is what a no-cors request gets whatever the server did; what
    // counts is below, in the board's state. Reads and preflighted requests must fail.
    const read = /state read|event stream|preflighted/.test(what);
    t.ok(!read || r.startsWith("failed"), `${what}: ${r}`);
  }

  // The rebound name is the live view's own origin to the browser: only Host gives it away.
  const rebound = errors.watch(watch.page(await browser.newPage()), "the rebound page");
  const answer = await rebound.goto(`http://rebound.test:${livePort}/`);
  t.eq(answer.status(), 421, "the live view's page under a rebound name");
  const sameOrigin = await rebound.evaluate(async () => {
    const out = [];
    for (const path of ["api/pause", "api/reset", "api/fault?name=spi-stuck&on=1"]) {
      const r = await fetch("/" + path, { method: "POST", headers: { "Content-Type": "application/json", "X-Vboard": "1" }, body: "{}" });
      out.push(`${r.status} ${(await r.text()).trim()}`);
    }
    const s = await fetch("/api/state");
    out.push(`${s.status} ${(await s.text()).trim()}`);
    return out;
  });
  for (const r of sameOrigin) t.ok(r.startsWith("421 misdirected request"), `from the rebound name: ${r}`);

  const after = await state();
  t.eq(settled(after), settled(before), "the board's state after the other pages");
  t.ok(after.time > before.time, `the run went on (${before.time} ps, then ${after.time} ps)`);

  // The live view's own page still controls the board.
  const page = errors.watch(watch.page(await browser.newPage()), "the live view");
  await page.goto(live);
  await until(page, "the live view's first chunk", () => vboard.store().live !== null);
  await page.click("#c-pause");
  await until(page, "the pause in the page", () => vboard.store().live.state === "paused");
  t.eq((await state()).state, "paused", "the page's own pause");
  const bytes = (await state()).bytes;
  await page.click("#c-step");
  await until(page, "a stepped byte", `vboard.store().live.bytes > ${bytes}`);
  t.eq((await state()).bytes, bytes + 1, "the page's own step");
  await page.click("#c-reset");
  await until(page, "the reset", `vboard.store().live.generation > ${before.generation}`);
  t.eq((await state()).generation, before.generation + 1, "the page's own reset");
  t.eq(await page.$eval("#c-message", (e) => e.textContent), "", "the page says nothing went wrong");

  // Past the cap of event streams, a new tab says why.
  const held = [];
  for (let i = 0; i < 64; i++) {
    const [socket, head] = await new Promise((resolve) => {
      const s = connect(Number(livePort), "127.0.0.1", () => s.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${livePort}\r\n\r\n`));
      s.once("data", (d) => resolve([s, d.toString()]));
    });
    held.push(socket);
    if (head.startsWith("HTTP/1.1 503")) break;
  }
  const late = errors.watch(watch.page(await browser.newPage()), "a tab past the cap");
  await late.goto(live);
  await until(late, "the refusal on the page", () => /refused/.test(document.getElementById("c-message").textContent));
  t.eq(await late.$eval("#c-message", (e) => e.textContent),
    "the board refused this tab's updates: the live view already streams to 32 tabs, its most; close one and reload",
    "a tab past the cap of event streams says why");
  for (const s of held) s.destroy();
  t.eq(errors.text(), "", "script errors");
} catch (e) {
  t.ok(false, e.message);
} finally {
  await browser.close();
  foreign.close();
}
if (server.exitCode === null && server.signalCode === null) {
  const exited = new Promise((r) => server.on("exit", (c) => r(c)));
  server.kill("SIGTERM");
  t.eq(await exited, 0, "vboard --serve ends cleanly on SIGTERM");
} else {
  t.ok(false, `vboard --serve was still running at the end (${watch.reason})`);
}
rmSync(outDir, { recursive: true, force: true });
t.done();
