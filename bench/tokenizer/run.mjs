// Tokenizer worker from the main page beside kuromoji run directly in Node on the same
// dictionary files: time from creating a worker to its "ready" reply, and tokens per second
// over a fixed text of 300 lines, one request per line as the capture popup sends them, and
// the same text as a single request. A third column runs the window's analyser wrapper and
// kuromoji in JavaScriptCore alone (bench/tokenizer/jsc_tokenizer.cpp: the engine library of the
// web process, without a page, a worker or messages), to tell the engine's share of the gap.
// The page side runs as a user's program runs (no WebDriver, no automation: a page script given
// to the program measures and reports on its console), and, for comparison, under WebDriver as
// the end-to-end harness drives it, and with the automation flag set but no WebDriver session.
// Run: node bench/tokenizer/run.mjs [builds=3] [seconds=2] [ways=plain,webdriver]
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { BINARY, launch } from "../../e2e/lib/harness.mjs";
import { launchPlain } from "../../e2e/lib/plain.mjs";
import { LINES } from "./text.mjs";

const BUILDS = Math.max(1, Number(process.argv[2] ?? 3));
const JSC = resolve(process.env.QRV_JSC_TOKENIZER ?? new URL("../../build/bench/tokenizer/qrv_jsc_tokenizer", import.meta.url).pathname);
const WEB = fileURLToPath(new URL("../../web/", import.meta.url));
if (!existsSync(JSC)) throw new Error(`${JSC} is missing: cmake --build build --target qrv_jsc_tokenizer`);
const SECONDS = Number(process.argv[3] ?? 2);
const WAYS = (process.argv[4] ?? "plain,webdriver").split(",");

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// The worker script's URL as the page's bundle has it (the name carries the bundler's content
// hash): from the page's resource timing when the engine records the worker's own load, else
// from the text of the page's module scripts, where the client resolves it against its own URL.
const FIND_WORKER_URL = `
  const done = arguments[arguments.length - 1];
  (async () => {
    const re = /\\/assets\\/tokenizer\\.worker-[A-Za-z0-9_-]+\\.js/;
    const seen = performance.getEntriesByType("resource").map((e) => e.name);
    const hit = seen.find((n) => re.test(new URL(n).pathname));
    if (hit) return { url: hit, from: "resource timing" };
    const scripts = [...document.querySelectorAll("script[type=module][src], link[rel=modulepreload][href]")]
      .map((e) => e.src || e.href);
    for (const src of scripts) {
      const m = (await (await fetch(src)).text()).match(re);
      if (m) return { url: new URL(m[0], src).href, from: new URL(src).pathname };
    }
    return { error: "no tokenizer worker URL in " + JSON.stringify(scripts.concat(seen)) };
  })().then(done, (e) => done({ error: String(e) }));`;

// A fresh worker, spoken to as the window's client does; kept on the page for the throughput
// run, any earlier one ended first so that only one extra dictionary is held.
const CREATE_WORKER = `
  const [url, done] = arguments;
  if (window.__qrvBenchWorker) window.__qrvBenchWorker.terminate();
  window.__qrvBenchWorker = null;
  const t0 = performance.now();
  const w = new Worker(url, { type: "module" });
  w.onmessage = (ev) => {
    const r = ev.data;
    if (r && r.type === "ready") {
      const ms = performance.now() - t0;
      w.onmessage = null;
      window.__qrvBenchWorker = w;
      done({ ms });
    } else if (r && r.type === "error" && r.id === undefined) {
      w.terminate();
      done({ error: r.error });
    }
  };
  w.onerror = (ev) => { ev.preventDefault(); w.terminate(); done({ error: ev.message || "worker error" }); };`;

const THROUGHPUT = `
  const [lines, seconds, done] = arguments;
  const w = window.__qrvBenchWorker;
  const pending = new Map();
  w.onmessage = (ev) => {
    const r = ev.data;
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    r.type === "tokens" ? p.resolve(r.tokens) : p.reject(new Error(r.error));
  };
  const tokenize = (text) => new Promise((resolve, reject) => {
    const id = crypto.randomUUID();
    pending.set(id, { resolve, reject });
    w.postMessage({ id, text });
  });
  // Every line of a pass is posted at once; the worker answers them in order.
  const pass = async () => {
    const answers = await Promise.all(lines.map(tokenize));
    let n = 0;
    answers.forEach((t, i) => {
      if (t.map((x) => x.surface_form).join("") !== lines[i]) throw new Error("surface forms do not give back line " + i);
      n += t.length;
    });
    return n;
  };
  (async () => {
    const tokensPerPass = await pass();
    // Warm-up as long as the measurement, as on the other two sides.
    for (const w = performance.now(); performance.now() - w < seconds * 1000; ) await pass();
    let tokens = 0, passes = 0;
    const s = performance.now();
    while (performance.now() - s < seconds * 1000) {
      tokens += await pass();
      passes++;
    }
    const ms = performance.now() - s;
    // The same text as one request: the analysis with one message each way instead of 300.
    const whole = lines.join("\\n");
    await tokenize(whole);
    let wholeTokens = 0, wholePasses = 0;
    const ws = performance.now();
    while (performance.now() - ws < seconds * 1000) {
      wholeTokens += (await tokenize(whole)).length;
      wholePasses++;
    }
    const wholeMs = performance.now() - ws;
    w.terminate();
    window.__qrvBenchWorker = null;
    return { tokensPerPass, passes, tokens, ms, tokensPerSecond: (tokens * 1000) / ms,
             wholePasses, wholeTokensPerSecond: (wholeTokens * 1000) / wholeMs };
  })().then(done, (e) => done({ error: String(e) }));`;

// Without WebDriver the page's stores are not exposed: the script connects to the windows'
// shared worker itself, serving the files it asks for as a window does, and waits for "ready".
const WAIT_FOR_SHARED = `
  const [url, done] = arguments;
  const port = new SharedWorker(url, { type: "module" }).port;
  port.onmessage = (ev) => {
    const r = ev.data;
    if (r.type === "fetch") {
      const x = new XMLHttpRequest();
      x.open("GET", r.url);
      x.responseType = "arraybuffer";
      x.onload = () => port.postMessage({ type: "file", id: r.id, bytes: x.response }, [x.response]);
      x.onerror = () => port.postMessage({ type: "file", id: r.id, error: "network error" });
      x.send();
    } else if (r.type === "ready") {
      done({});
    } else if (r.type === "error" && r.id === undefined) {
      done({ error: r.error });
    }
  };
  port.postMessage({ type: "start" });`;

// The same steps as a page script: each step's text becomes a function's body, called with its
// arguments and the callback last, as WebDriver's asynchronous scripts are.
const PAGE_SCRIPT = `(() => {
  if (!window.__QRV_IPC__ || window.__QRV_IPC__.label !== "main") return;
  const step = (body, ...args) => new Promise((done) => body.apply(null, [...args, done]));
  const find = function () { ${FIND_WORKER_URL} };
  const waitForShared = function () { ${WAIT_FOR_SHARED} };
  const create = function () { ${CREATE_WORKER} };
  const throughput = function () { ${THROUGHPUT} };
  const report = (r) => console.log("QRV_BENCH " + JSON.stringify(r));
  window.addEventListener("load", () => (async () => {
    const found = await step(find);
    if (found.error) return { error: found.error };
    const own = await step(waitForShared, found.url);
    if (own.error) return { error: "the page's own tokenizer failed: " + own.error };
    const builds = [];
    for (let i = 0; i < ${BUILDS}; i++) {
      const r = await step(create, found.url);
      if (r.error) return { error: "worker build failed: " + r.error };
      builds.push(r.ms);
    }
    const t = await step(throughput, ${JSON.stringify(LINES)}, ${SECONDS});
    if (t.error) return { error: t.error };
    return { url: found.url, from: found.from, builds, throughput: t };
  })().then(report, (e) => report({ error: String(e) })));
})();`;

async function pageWithoutWebDriver(env) {
  const p = await launchPlain({ binary: BINARY, script: PAGE_SCRIPT, env });
  try {
    const r = await p.next(BUILDS * 120000 + SECONDS * 1000 + 120000);
    if (r.error) throw new Error(r.error);
    return r;
  } finally {
    await p.stop();
  }
}

async function pageUnderWebDriver() {
  const page = { builds: [] };
  const app = await launch();
  try {
    await app.switchToLabel("main");
    // The page's own worker loads its dictionary when the window opens; wait for it so the
    // fresh worker does not share the processor with that load.
    const own = await app.waitFor(
      "const t = window.__QRV_STATE__ && window.__QRV_STATE__.tokenizer(); return t && (t.ready || t.error) ? t : null",
      [],
      60000,
    );
    if (!own.ready) throw new Error(`the page's own tokenizer failed: ${own.error}`);
    const found = await app.executeAsync(FIND_WORKER_URL, [], 30000);
    if (found.error) throw new Error(found.error);
    page.url = found.url;
    page.from = found.from;
    for (let i = 0; i < BUILDS; i++) {
      const r = await app.executeAsync(CREATE_WORKER, [found.url], 120000);
      if (r.error) throw new Error(`worker build failed: ${r.error}`);
      page.builds.push(r.ms);
    }
    const t = await app.executeAsync(THROUGHPUT, [LINES, SECONDS], SECONDS * 1000 + 120000);
    if (t.error) throw new Error(t.error);
    page.throughput = t;
  } finally {
    await app.close();
  }
  return page;
}

// Each way's page side, one after the other.
const pages = [];
for (const way of WAYS) {
  if (way === "plain") pages.push({ name: "page, no WebDriver", ...(await pageWithoutWebDriver({})) });
  else if (way === "flag") pages.push({ name: "page, automation flag only", ...(await pageWithoutWebDriver({ QUORVILANTH_AUTOMATION: "1" })) });
  else if (way === "webdriver") pages.push({ name: "page under WebDriver", ...(await pageUnderWebDriver()) });
  else throw new Error(`unknown way ${way}: plain, flag or webdriver`);
}

// Node after the program has closed, so the two sides never run at the same time.
const NODE_SIDE = fileURLToPath(new URL("./node.mjs", import.meta.url));
const node = { builds: [] };
for (let i = 0; i < BUILDS; i++) {
  const last = i === BUILDS - 1;
  const r = JSON.parse(execFileSync(process.execPath, [NODE_SIDE, String(last ? SECONDS : 0)], { encoding: "utf8" }));
  node.builds.push(r.buildMs);
  if (last) node.throughput = r;
}

// JavaScriptCore alone, also after the program has closed: the wrapper bundled to one script.
const jscDir = mkdtempSync(join(tmpdir(), "qrv-jsc-bench-"));
const bundle = join(jscDir, "bundle.js");
const jsc = { builds: [] };
try {
  execFileSync(join(WEB, "node_modules/.bin/esbuild"), [fileURLToPath(new URL("./jsc_entry.ts", import.meta.url)), "--bundle",
    "--format=iife", "--target=es2022", "--log-level=warning", `--outfile=${bundle}`]);
  for (let i = 0; i < BUILDS; i++) {
    const last = i === BUILDS - 1;
    const r = JSON.parse(execFileSync(JSC, [bundle, join(WEB, "node_modules/kuromoji/dict"), String(last ? SECONDS : 0)], { encoding: "utf8" }));
    jsc.builds.push(r.buildMs);
    if (last) jsc.throughput = r;
  }
} finally {
  rmSync(jscDir, { recursive: true, force: true });
}

const chars = LINES.reduce((n, l) => n + l.length, 0);
const list = (xs) => xs.map((x) => x.toFixed(0)).join(", ");
const nb = median(node.builds);
const jb = median(jsc.builds);
const nt = node.throughput, jt = jsc.throughput;
const col = (name) => name.padEnd(28);
console.log(`worker script ${new URL(pages[0].url).pathname} (found in ${pages[0].from})`);
console.log(`text: ${LINES.length} lines, ${chars} characters`);
console.log("");
console.log(`creation to ready, median of ${BUILDS}`);
for (const p of pages) console.log(`  ${col(p.name)} ${median(p.builds).toFixed(0)} ms  (${list(p.builds)})  ratio to Node ${(median(p.builds) / nb).toFixed(2)}`);
console.log(`  ${col("kuromoji in Node")} ${nb.toFixed(0)} ms  (${list(node.builds)})`);
console.log(`  ${col("JavaScriptCore")} ${jb.toFixed(0)} ms  (${list(jsc.builds)}; files unzipped by the host, not timed)`);
const rates = (title, key, passes, unit) => {
  console.log("");
  console.log(title);
  for (const p of pages) {
    const t = p.throughput;
    console.log(`  ${col(p.name)} ${t[key].toFixed(0)}  (${t[passes]} ${unit})  ratio to Node ${(t[key] / nt[key]).toFixed(2)}, to JSC ${(t[key] / jt[key]).toFixed(2)}`);
  }
  console.log(`  ${col("kuromoji in Node")} ${nt[key].toFixed(0)}  (${nt[passes]} ${unit})`);
  console.log(`  ${col("JavaScriptCore")} ${jt[key].toFixed(0)}  (${jt[passes]} ${unit})  ratio to Node ${(jt[key] / nt[key]).toFixed(2)}`);
};
rates(`tokens per second over ~${SECONDS} s, one request per line`, "tokensPerSecond", "passes", "passes");
rates(`tokens per second, the whole text as one request (${LINES.length} lines joined by line breaks)`,
  "wholeTokensPerSecond", "wholePasses", "requests");
for (const p of pages) {
  if (p.throughput.tokensPerPass !== nt.tokensPerPass) {
    console.log(`  note: ${p.name} and Node cut the text into different numbers of tokens (${p.throughput.tokensPerPass} vs ${nt.tokensPerPass})`);
  }
}
