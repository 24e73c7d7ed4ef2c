// Headless Chromium from Debian, driven through the DevTools protocol.
import puppeteer from "puppeteer-core";

export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

export async function launch() {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    // CI runs as root without a display.
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--force-device-scale-factor=1", "--font-render-hinting=none"],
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
