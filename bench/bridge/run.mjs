// Bridge cost: a page invoking a trivial command, beside a bare script-message round trip in
// the same web view (a native handler that answers at once), and the time from process start to
// the main page's first paint beside a bare WebKitGTK program (bench/bridge/bare_webkit.cpp)
// started and timed by the same harness in the same run.
// The start-up is timed both ways: as a user runs each program (no WebDriver, a page script
// reporting the page's stages on standard output) and under the WebDriver harness.
// Run: node bench/bridge/run.mjs [groups=100] [starts=5] [ways=plain,webdriver]
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { BINARY, launch } from "../../e2e/lib/harness.mjs";
import { launchPlain, processStartEpochMs } from "../../e2e/lib/plain.mjs";
import { BARE, requireBare } from "../common/bare.mjs";
import { load, waitIdle } from "../common/idle.mjs";

const GROUPS = Number(process.argv[2] ?? 100);
const STARTS = Number(process.argv[3] ?? 5);
const WAYS = (process.argv[4] ?? "plain,webdriver").split(",");
const STARTUP_PAGE = readFileSync(new URL("./startup_page.js", import.meta.url), "utf8");

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Wall-clock start of the process of `binary` whose HOME is the launch's profile.
function processStartOf(binary, home) {
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== binary) continue;
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (!env.includes(`HOME=${home}`)) continue;
      return processStartEpochMs(pid);
    } catch {}
  }
  return null;
}

// The three ways in turns, a group of calls of each at a time, so that a change in the
// machine's load falls on all three alike. A group lasts at least 50 ms of bare round trips:
// the page clock is coarse (about 1 ms), and a group of ten calls, 1-3 ms, was mostly clock.
async function measureCalls(app, groups) {
  return app.executeAsync(
    `const [groups, done] = arguments;
     (async () => {
       const ipc = window.__QRV__;
       const ping = window.webkit.messageHandlers.qrvping;
       const ways = {
         bare: () => ping.postMessage("{}"),
         asyncCmd: () => ipc.invoke("get_card", { id: "x" }),
         syncCmd: () => ipc.invoke("list_monitors"),
       };
       const group = async (fn, n) => {
         const s = performance.now();
         for (let i = 0; i < n; i++) await fn();
         return performance.now() - s;
       };
       for (const fn of Object.values(ways)) await group(fn, 200);
       let size = 100;
       while ((await group(ways.bare, size)) < 50) size *= 2;
       const t = { bare: [], asyncCmd: [], syncCmd: [] };
       const names = Object.keys(ways);
       for (let g = 0; g < groups; g++)
         for (let k = 0; k < names.length; k++) {
           const name = names[(g + k) % names.length];
           t[name].push((await group(ways[name], size)) / size);
         }
       done({ size, ...t });
     })().catch((e) => done({ error: String(e) }));`,
    [groups],
    900000,
  );
}

if (GROUPS > 0) {
  const app = await launch();
  try {
    const idle = await waitIdle(app);
    const loadBefore = load();
    const r = await measureCalls(app, GROUPS);
    if (r.error) throw new Error(r.error);
    const sorted = (t) => [...t].sort((a, b) => a - b);
    const b50 = percentile(sorted(r.bare), 50), b99 = percentile(sorted(r.bare), 99);
    const row = (name, t) => {
      const p50 = percentile(sorted(t), 50), p99 = percentile(sorted(t), 99);
      // Each group beside the bare group next to it in time, which saw the same load.
      const paired = percentile(sorted(t.map((x, g) => x / r.bare[g])), 50);
      console.log(`${name.padEnd(34)} p50 ${p50.toFixed(4)} ms  p99 ${p99.toFixed(4)} ms   ratio to bare p50 ${(p50 / b50).toFixed(2)}  p99 ${(p99 / b99).toFixed(2)}  paired ${paired.toFixed(2)}`);
    };
    console.log(`bridge round trip, ${GROUPS} groups of ${r.size} calls each way, taking turns; a sample is a group's mean`);
    console.log(`  ${idle.text}; load ${loadBefore} at the start, ${load()} at the end`);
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
    const start = processStartOf(binary, a.profile.HOME);
    const paint = await a.waitFor(FIRST_PAINT, [], 60000);
    if (!start) throw new Error(`no process of ${binary} found`);
    return paint - start;
  } finally {
    await a.close();
  }
}

// Process start to the first paint without WebDriver, with the page's stages before it.
async function plainStart(binary) {
  const p = await launchPlain({ binary, script: STARTUP_PAGE });
  try {
    const r = await p.next(120000);
    const since = (t) => (t === undefined ? undefined : t - p.startMs);
    return {
      paint: since(r.firstPaint),
      stages: {
        "time origin": since(r.timeOrigin),
        "document received": since(r.responseEnd),
        "DOMContentLoaded": since(r.domContentLoaded),
        "load event": since(r.load),
        "root filled": since(r.rootFilled),
        "React's tree in": since(r.appRendered),
        "first frame": since(r.frames[0]),
        "page visible": r.visibleAtStart ? since(r.timeOrigin) : since(r.visible),
        "first paint": since(r.firstPaint),
      },
    };
  } finally {
    await p.stop();
  }
}

const median = (xs) => percentile([...xs].sort((a, b) => a - b), 50);
const show = (xs) => xs.map((p) => p.toFixed(0)).join(", ");
function printPair(title, ours, bare) {
  const o50 = median(ours), b50 = median(bare);
  console.log(title);
  console.log(`  our main page          ${o50.toFixed(0)} ms  (${show(ours)})`);
  console.log(`  bare WebKitGTK page    ${b50.toFixed(0)} ms  (${show(bare)})`);
  console.log(`  ratio ours/bare        ${(o50 / b50).toFixed(2)}`);
}
function printStages(name, runs) {
  console.log(`  ${name}, medians from process start:`);
  for (const key of Object.keys(runs[0].stages)) {
    const xs = runs.map((r) => r.stages[key]).filter((x) => typeof x === "number");
    if (xs.length) console.log(`    ${key.padEnd(20)} ${median(xs).toFixed(0).padStart(6)} ms  (${show(xs)})`);
  }
}

requireBare();
const plainOurs = [];
const plainBare = [];
const ours = [];
const bare = [];
for (let i = 0; i < STARTS; i++) {
  if (WAYS.includes("plain")) {
    plainOurs.push(await plainStart(BINARY));
    plainBare.push(await plainStart(BARE));
  }
  if (WAYS.includes("webdriver")) {
    ours.push(await firstPaint(BINARY, { label: "main" }));
    bare.push(await firstPaint(BARE, { binary: BARE, browserName: "qrv_bare_webkit" }));
  }
}
if (plainOurs.length) {
  printPair(`process start to first paint without WebDriver, median over ${STARTS} starts each`,
    plainOurs.map((r) => r.paint), plainBare.map((r) => r.paint));
  printStages("our main page", plainOurs);
  printStages("bare WebKitGTK page", plainBare);
}
if (ours.length) printPair(`process start to first paint under WebDriver, median over ${STARTS} starts each`, ours, bare);
