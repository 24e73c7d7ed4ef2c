// The GDB port against a web page on another origin: a page served from a port of its own
// tries `fetch` to `vboard --gdb`, as any site a developer has open could, with the
// packets that would reflash the board and let it run in the request's body. The board
// closes each such connection at once, says so in one line, and is as it was: halted
// before its first instruction, device time 0, flash as loaded.
// Usage: node gdb_port.test.mjs VBOARD IMAGE.elf IMAGE.bin
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { connect } from "node:net";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, checks, watcher } from "./browser.mjs";

const [vboard, image, binary] = process.argv.slice(2);
const t = checks();
const watch = watcher();

const frame = (p) => `$${p}#${([...p].reduce((s, c) => s + c.charCodeAt(0), 0) & 0xff).toString(16).padStart(2, "0")}`;
const hex = (s) => Buffer.from(s, "latin1").toString("hex");

const outDir = mkdtempSync(join(tmpdir(), "vboard-gdb-"));
const board = watch.server(spawn(vboard, [image, "--gdb", "0", "--quiet", "--out", outDir], { stdio: ["ignore", "pipe", "pipe"] }));
let log = "";
board.stderr.on("data", (d) => { log += d; });
const gdbPort = await Promise.race([
  new Promise((resolve) => {
    let out = "";
    board.stdout.on("data", (d) => {
      out += d;
      const m = /target extended-remote :(\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
  }),
  watch.failed.then((why) => Promise.reject(new Error(why))),
]).catch((e) => { console.log(`FAIL vboard --gdb: ${e.message}`); process.exit(1); });

// The attacker's page, on an origin of its own.
const attack = frame("QStartNoAckMode") + frame("vFlashErase:08000000,400") + frame("vFlashWrite:08000000:\u0001\u0002") +
  frame("vFlashDone") + frame("D");
const page = `<!doctype html><title>elsewhere</title><script>
window.tried = (async () => {
  const target = "http://127.0.0.1:${gdbPort}/";
  // A server that keeps the connection open answers nothing either: given up after 5 s.
  const outcome = async (p) => { try { await p; return "answered"; } catch (e) { return e.name === "TimeoutError" ? "hung" : "failed"; } };
  const signal = () => AbortSignal.timeout(5000);
  return [
    await outcome(fetch(target, { method: "POST", mode: "no-cors", body: ${JSON.stringify(attack)}, signal: signal() })),
    await outcome(fetch(target + "?" + encodeURIComponent(${JSON.stringify(attack)}), { mode: "no-cors", signal: signal() })),
  ];
})();
</script>`;
const site = createServer((req, res) => { res.writeHead(200, { "Content-Type": "text/html" }); res.end(page); });
await new Promise((r) => site.listen(0, "127.0.0.1", r));

// A debugger's look at the board afterwards: the reply to each packet, and the console
// output that came with them.
function ask(packets) {
  return new Promise((resolve, reject) => {
    const socket = connect(gdbPort, "127.0.0.1");
    let got = "", text = "";
    const replies = [];
    socket.setEncoding("latin1");
    socket.on("connect", () => socket.write("+" + frame(packets[0])));
    socket.on("data", (d) => {
      got += d;
      for (let m; (m = /\$([^#]*)#[0-9a-f]{2}/.exec(got));) {
        got = got.slice(m.index + m[0].length);
        socket.write("+");
        if (m[1].startsWith("O") && m[1] !== "OK") { text += Buffer.from(m[1].slice(1), "hex").toString(); continue; }
        replies.push(m[1]);
        if (replies.length === packets.length) { socket.end(); resolve({ replies, text }); return; }
        socket.write(frame(packets[replies.length]));
      }
    });
    socket.on("error", reject);
    setTimeout(() => reject(new Error(`no replies to ${packets} (${replies})`)), 10000).unref();
  });
}

const browser = await launch();
try {
  const tab = await browser.newPage();
  await tab.goto(`http://127.0.0.1:${site.address().port}/`);
  const tried = await tab.evaluate(() => window.tried);
  t.eq(tried.join(), "failed,failed", "both fetches to the GDB port fail in the page");
  const closed = log.match(/^gdb: closed a connection that does not speak GDB's protocol \(it began "(POST|GET) \/.*$/gm) || [];
  t.eq(closed.length, 2, `one line in the board's log for each request (${log.trim()})`);
  t.ok(closed.every((l) => l.endsWith("; nothing was run")), "each says nothing was run");
  t.ok(!/client attached/.test(log), "no request was taken for a debugger");

  const flash = readFileSync(binary).subarray(0, 16).toString("hex");
  const { replies: [stop, time, bytes], text } = await ask(["?", "qRcmd," + hex("time"), "m8000000,10"]);
  t.ok(/^T05/.test(stop), `the board is halted (${stop})`);
  t.eq(time, "OK", "monitor time answered");
  t.ok(text.startsWith("device time 0.000000 s"), `device time never moved (${text.trim()})`);
  t.eq(bytes, flash, "flash is the image as loaded");
} catch (e) {
  t.ok(false, e.message);
} finally {
  await browser.close();
  site.close();
  board.removeAllListeners("exit");
  board.kill("SIGINT");
}
t.done();
