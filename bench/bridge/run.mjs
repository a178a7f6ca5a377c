// Bridge cost: a page invoking a trivial command, beside a bare script-message round trip in
// the same web view (a native handler that answers at once), and the time from process start to
// the main page's first paint. Run: node bench/bridge/run.mjs [calls] [starts]
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { BINARY, launch } from "../../e2e/lib/harness.mjs";

const CALLS = Number(process.argv[2] ?? 2000);
const STARTS = Number(process.argv[3] ?? 5);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Wall-clock start of the program process whose HOME is the launch's profile.
function processStartEpochMs(home) {
  const ticks = 100; // USER_HZ on Linux
  const btime = Number(readFileSync("/proc/stat", "utf8").match(/^btime (\d+)/m)[1]);
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== BINARY) continue;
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

const paints = [];
for (let i = 0; i < STARTS; i++) {
  const a = await launch();
  try {
    await a.switchToLabel("main");
    const start = processStartEpochMs(a.profile.HOME);
    const paint = await a.waitFor(
      `const e = performance.getEntriesByType("paint").find((p) => p.name === "first-contentful-paint" || p.name === "first-paint");
       return e ? performance.timeOrigin + e.startTime : null;`,
    );
    if (start) paints.push(paint - start);
  } finally {
    await a.close();
  }
}
paints.sort((a, b) => a - b);
console.log(`process start to first paint of the main page: median ${percentile(paints, 50).toFixed(0)} ms over ${paints.length} starts (${paints.map((p) => p.toFixed(0)).join(", ")})`);
