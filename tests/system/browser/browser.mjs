// Headless Chromium from Debian, driven through the DevTools protocol.
import { readFileSync } from "node:fs";
import puppeteer from "puppeteer-core";

export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

// `args`: more of Chromium's switches.
export async function launch(args = []) {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    // CI runs as root without a display.
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--force-device-scale-factor=1", "--font-render-hinting=none", ...args],
    defaultViewport: { width: 1440, height: 1200 },
    protocolTimeout: 90000,
  });
}

// A tiny test runner: named checks, each failure reported with its reason, exit 1 on any.
export function checks() {
  const failures = [];
  return {
    ok(cond, what) { if (!cond) failures.push(what); console.log(`${cond ? "ok  " : "FAIL"} ${what}`); },
    eq(actual, expected, what) { this.ok(actual === expected, `${what}: ${JSON.stringify(actual)}${actual === expected ? "" : " (want " + JSON.stringify(expected) + ")"}`); },
    done() { if (failures.length) { console.log(`${failures.length} check(s) failed`); process.exit(1); } },
  };
}

// A page's script error and where it was thrown: the first frame of its stack.
function thrown(e) {
  const at = (e.stack || "").split("\n").find((l) => /^\s+at /.test(l));
  return e.message + (at ? ` (${at.trim()})` : "");
}

// The script errors of named pages, each with its page, as one line for a check that
// wants none.
export function scriptErrors() {
  const list = [];
  return {
    watch(page, name) { page.on("pageerror", (e) => list.push(`${name}: ${thrown(e)}`)); return page; },
    text: () => list.join("; "),
  };
}

// The demo's reference (tests/system/data; make golden writes it): the screen as 64 lines
// of '#' and '.', and the figures by name, numbers as numbers.
export function loadReference(dir) {
  const screen = readFileSync(`${dir}/demo_screen.txt`, "utf8").trimEnd().split("\n");
  const figures = {};
  for (const line of readFileSync(`${dir}/demo_figures.txt`, "utf8").split("\n")) {
    const m = /^(\w+) (\S+)$/.exec(line);
    if (m) figures[m[1]] = /^\d+$/.test(m[2]) ? Number(m[2]) : m[2];
  }
  return { screen, figures };
}

// What makes any further waiting pointless: a script error on a page, a server process
// that exits or says "vboard: ..." on its standard error. `failed` resolves with the first.
export function watcher() {
  let reason = null, settle;
  const failed = new Promise((r) => { settle = r; });
  const fail = (why) => { if (!reason) { reason = why; settle(why); } };
  return {
    failed,
    get reason() { return reason; },
    page(page) { page.on("pageerror", (e) => fail(`script error on the page: ${thrown(e)}`)); return page; },
    server(child) {
      let err = "";
      child.stderr.on("data", (d) => {
        err += d;
        process.stderr.write(d);
        const m = /^vboard: .*$/m.exec(err);
        if (m) fail(`the server said "${m[0]}"`);
      });
      child.on("exit", (code, signal) => fail(`the server exited (${signal || code})${err ? ": " + err.trim() : ""}`));
      return child;
    },
  };
}

// Waits on `page` for `cond` (a function or an expression run in the page). Throws at
// once, with the reason, when the watcher sees a failure or `hopeless` (the same kind)
// holds first; the time-out only guards against a hang.
export async function until(watch, page, what, cond, { hopeless, timeout = 60000 } = {}) {
  const fn = (c) => (typeof c === "string" ? `(() => (${c}))` : `(${c})`);
  const test = hopeless ? `${fn(cond)}() || ${fn(hopeless)}()` : `${fn(cond)}()`;
  const waiting = page.waitForFunction(test, { timeout, polling: 50 });
  waiting.catch(() => {});  // lost to a failure, it may still reject later
  const failure = watch.failed.then((why) => { throw new Error(`waiting for ${what}: ${why}`); });
  failure.catch(() => {});
  try {
    await Promise.race([waiting, failure]);
  } catch (e) {
    throw e.message.startsWith("waiting for") ? e : new Error(`waiting for ${what}: ${e.message}`);
  }
  if (hopeless && !(await page.evaluate(`${fn(cond)}()`)))
    throw new Error(`waiting for ${what}: it can no longer come (${String(hopeless)})`);
}
