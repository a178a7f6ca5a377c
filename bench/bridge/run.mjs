// Bridge cost: a page invoking a trivial command, beside a bare script-message round trip in
// the same web view (a native handler that answers at once), and the time from process start to
// the main page's first paint beside a bare WebKitGTK program (bench/bridge/bare_webkit.cpp)
// started and timed by the same harness in the same run.
// Run: node bench/bridge/run.mjs [calls] [starts]
import { existsSync, readFileSync, readdirSync, readlinkSync } from "node:fs";
import { resolve } from "node:path";
import { BINARY, launch } from "../../e2e/lib/harness.mjs";

const CALLS = Number(process.argv[2] ?? 2000);
const STARTS = Number(process.argv[3] ?? 5);
const BARE = resolve(process.env.QRV_BARE_WEBKIT ?? new URL("../../build/bench/bridge/qrv_bare_webkit", import.meta.url).pathname);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Wall-clock start of the process of `binary` whose HOME is the launch's profile.
function processStartEpochMs(binary, home) {
  const ticks = 100; // USER_HZ on Linux
  const btime = Number(readFileSync("/proc/stat", "utf8").match(/^btime (\d+)/m)[1]);
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== binary) continue;
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (!env.includes(`HOME=${home}`)) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      return btime * 1000 + (Number(fields[19]) / ticks) * 1000;
    } catch {}
  }
  return null;
}

async function measureCalls(app) {
  return app.executeAsync(
    `const [n, done] = arguments;
     (async () => {
       const ipc = window.__QRV__;
       const ping = window.webkit.messageHandlers.qrvping;
       // The page clock is coarse (about 1 ms), so calls are timed in groups of ten and each
       // sample is a group's mean.
       const run = async (fn) => {
         for (let i = 0; i < 50; i++) await fn();
         const t = [];
         for (let g = 0; g < n / 10; g++) {
           const s = performance.now();
           for (let i = 0; i < 10; i++) await fn();
           t.push((performance.now() - s) / 10);
         }
         return t.sort((a, b) => a - b);
       };
       const bare = await run(() => ping.postMessage("{}"));
       const asyncCmd = await run(() => ipc.invoke("get_card", { id: "x" }));
       const syncCmd = await run(() => ipc.invoke("list_monitors"));
       done({ bare, asyncCmd, syncCmd });
     })().catch((e) => done({ error: String(e) }));`,
    [CALLS],
    600000,
  );
}

if (CALLS > 0) {
  const app = await launch();
  try {
    await app.switchToLabel("main");
    const r = await measureCalls(app);
    if (r.error) throw new Error(r.error);
    const row = (name, t) => {
      const p50 = percentile(t, 50), p99 = percentile(t, 99);
      const b50 = percentile(r.bare, 50), b99 = percentile(r.bare, 99);
      console.log(`${name.padEnd(34)} p50 ${p50.toFixed(3)} ms  p99 ${p99.toFixed(3)} ms   ratio to bare p50 ${(p50 / b50).toFixed(2)}  p99 ${(p99 / b99).toFixed(2)}`);
    };
    console.log(`bridge round trip, ${CALLS} calls each (samples are means of 10 calls)`);
    row("bare script message", r.bare);
    row("invoke get_card (asynchronous)", r.asyncCmd);
    row("invoke list_monitors (synchronous)", r.syncCmd);
  } finally {
    await app.close();
  }
}

const FIRST_PAINT = `const e = performance.getEntriesByType("paint").find((p) => p.name === "first-contentful-paint" || p.name === "first-paint");
  return e ? performance.timeOrigin + e.startTime : null;`;

// Process start to the first paint of the page the harness lands on; the two programs take
// turns so that both see the same load on the machine.
async function firstPaint(binary, options) {
  const a = await launch(options);
  try {
    if (options.label) await a.switchToLabel(options.label);
    const start = processStartEpochMs(binary, a.profile.HOME);
    const paint = await a.waitFor(FIRST_PAINT, [], 60000);
    if (!start) throw new Error(`no process of ${binary} found`);
    return paint - start;
  } finally {
    await a.close();
  }
}

if (!existsSync(BARE)) throw new Error(`${BARE} is missing: cmake --build build --target qrv_bare_webkit`);
const ours = [];
const bare = [];
for (let i = 0; i < STARTS; i++) {
  ours.push(await firstPaint(BINARY, { label: "main" }));
  bare.push(await firstPaint(BARE, { binary: BARE, browserName: "qrv_bare_webkit" }));
}
const show = (xs) => xs.map((p) => p.toFixed(0)).join(", ");
ours.sort((a, b) => a - b);
bare.sort((a, b) => a - b);
const o50 = percentile(ours, 50), b50 = percentile(bare, 50);
console.log(`process start to first paint, median over ${STARTS} starts each`);
console.log(`  our main page          ${o50.toFixed(0)} ms  (${show(ours)})`);
console.log(`  bare WebKitGTK page    ${b50.toFixed(0)} ms  (${show(bare)})`);
console.log(`  ratio ours/bare        ${(o50 / b50).toFixed(2)}`);
