// Throughput of a page loading a large local file through `localvideo` in the real program,
// beside plain WebKit loading the same file from a file:// URL (qrv_fileurl_page, built from
// this folder). Prints MB/s (10^6 bytes per second) for both and their ratio.
//
//   node bench/localvideo_page/run.mjs
//
// Environment: QRV_BENCH_FILE_MB (size of the large file, 256), QRV_BENCH_WHOLE_LOADS (3),
// QRV_BENCH_RANGE_LOADS (32), QRV_BINARY (the program, default build/quorvilanth),
// QRV_FILEURL_PAGE (default build/bench/localvideo_page/qrv_fileurl_page).
import { execFileSync, spawn } from "node:child_process";
import { randomFillSync } from "node:crypto";
import { closeSync, existsSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY, launch, makeProfile, profileEnv, startXvfb } from "../../e2e/lib/harness.mjs";

const ROOT = new URL("../..", import.meta.url).pathname;
const FILE_MB = Number(process.env.QRV_BENCH_FILE_MB ?? 256);
const WHOLE_LOADS = Number(process.env.QRV_BENCH_WHOLE_LOADS ?? 3);
const RANGE_LOADS = Number(process.env.QRV_BENCH_RANGE_LOADS ?? 32);
const RANGE_BYTES = 8 * 1024 * 1024;
const FILEURL_PAGE = resolve(process.env.QRV_FILEURL_PAGE ?? join(ROOT, "build/bench/localvideo_page/qrv_fileurl_page"));

// Runs in the page on both sides. Loads `url` as an <img> (or by XHR) `loads` times, one after
// the other, and resolves with the milliseconds of each load. A fresh query on every load keeps
// WebKit's memory cache out of it; neither the scheme handler nor the file loader reads it.
const MEASURE = `async function measure({ url, loads, how }) {
  const once = (i) => new Promise((res, rej) => {
    const u = url + "?n=" + i + "-" + Math.random();
    const t0 = performance.now();
    if (how === "xhr") {
      const x = new XMLHttpRequest();
      x.open("GET", u);
      x.responseType = "arraybuffer";
      x.onload = () => res({ ms: performance.now() - t0, bytes: x.response ? x.response.byteLength : 0 });
      x.onerror = () => rej(new Error("xhr failed: " + url));
      x.send();
    } else {
      const img = new Image();
      img.onload = () => res({ ms: performance.now() - t0, width: img.naturalWidth });
      img.onerror = () => rej(new Error("img failed: " + url));
      img.src = u;
    }
  });
  const out = [];
  for (let i = 0; i < loads; i++) out.push(await once(i));
  return out;
}`;

function makeFiles(dir) {
  // A real (tiny) PNG followed by random bytes: the decoder is done after a few hundred bytes,
  // while the element's load event still waits for the whole body, so the time is the transfer.
  const tiny = join(dir, "tiny.png");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=16x16",
    "-frames:v", "1", tiny]);
  const head = readFileSync(tiny);
  const chunk = randomFillSync(Buffer.alloc(1 << 20));
  const make = (name, size) => {
    const p = join(dir, name);
    const fd = openSync(p, "w");
    writeSync(fd, head);
    for (let left = size - head.length; left > 0; left -= chunk.length) writeSync(fd, chunk, 0, Math.min(left, chunk.length));
    closeSync(fd);
    readFileSync(p); // into the page cache, so both sides read memory, not the disk
    return p;
  };
  return {
    tiny,
    whole: { path: make("large file.png", FILE_MB * 1024 * 1024), bytes: FILE_MB * 1024 * 1024 },
    // Exactly one range answer of the scheme: the largest reply it ever sends.
    range: { path: make("one range.png", RANGE_BYTES), bytes: RANGE_BYTES },
  };
}

const localvideo = (p) => `localvideo://localhost/${encodeURIComponent(p)}`;

const plan = (files, url) => [
  { name: "warm-up", url: url(files.tiny), loads: 3, how: "img" },
  { name: `img, ${FILE_MB} MiB file`, url: url(files.whole.path), loads: WHOLE_LOADS, how: "img", bytes: files.whole.bytes },
  { name: "img, 8 MiB file", url: url(files.range.path), loads: RANGE_LOADS, how: "img", bytes: files.range.bytes },
];

async function measureInProgram(files, profile) {
  const app = await launch({ profile });
  try {
    await app.switchToLabel("main");
    const results = {};
    for (const step of plan(files, localvideo)) {
      // Started in one call and polled, so no single WebDriver call outlives its script timeout.
      await app.execute(`${MEASURE}
        window.__bench = { done: false };
        measure(arguments[0]).then((r) => { window.__bench = { done: true, r }; },
                                   (e) => { window.__bench = { done: true, err: String(e) }; });`, [step]);
      let state;
      const end = Date.now() + 30 * 60_000;
      while (!(state = await app.execute("return window.__bench")).done && Date.now() < end) await sleep(250);
      if (!state.done || state.err) throw new Error(`${step.name}: ${state.err ?? "did not finish"}`);
      results[step.name] = state.r;
    }
    return results;
  } finally {
    await app.close();
  }
}

async function measureFromFileUrl(files, profile) {
  if (!existsSync(FILEURL_PAGE)) {
    throw new Error(`${FILEURL_PAGE} is missing: cmake --build build --target qrv_fileurl_page`);
  }
  const steps = [
    ...plan(files, (p) => pathToFileURL(p).href),
    // WebKit's own file loader with no element in between, as a reference.
    { name: `xhr, ${FILE_MB} MiB file`, url: pathToFileURL(files.whole.path).href, loads: WHOLE_LOADS, how: "xhr",
      bytes: files.whole.bytes },
  ];
  const page = join(profile.root, "bench.html");
  writeFileSync(page, `<!doctype html><meta charset="utf-8"><title>bench</title><script>
${MEASURE}
(async () => {
  const report = (text) => window.webkit.messageHandlers.result.postMessage(text);
  const results = {};
  try {
    for (const step of ${JSON.stringify(steps)}) results[step.name] = await measure(step);
    report("RESULT " + JSON.stringify(results));
  } catch (e) {
    report("ERROR " + e);
  }
})();
</script>`);
  const xvfb = await startXvfb();
  try {
    const env = { ...profileEnv(profile, xvfb.display), DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent" };
    const child = spawn(FILEURL_PAGE, [pathToFileURL(page).href, "1800"], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    const code = await new Promise((r) => child.once("exit", r));
    if (code !== 0) throw new Error(`qrv_fileurl_page exited with ${code}: ${err.trim()}`);
    return JSON.parse(out.trim().split("\n").pop());
  } finally {
    await xvfb.stop();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);

const profile = makeProfile();
try {
  const files = makeFiles(profile.TMPDIR);
  console.log(`program: ${BINARY}\nfile:// page: ${FILEURL_PAGE}\n`);
  const lv = await measureInProgram(files, profile);
  const fu = await measureFromFileUrl(files, profile);

  const rows = [];
  for (const step of plan(files, localvideo).slice(1)) {
    const a = lv[step.name].map((r) => r.ms);
    const b = fu[step.name].map((r) => r.ms);
    rows.push({
      load: step.name,
      loads: step.loads,
      "localvideo MB/s": mbps(step.bytes, median(a)).toFixed(1),
      "file:// MB/s": mbps(step.bytes, median(b)).toFixed(1),
      "ratio (localvideo / file://)": (median(b) / median(a)).toFixed(3),
    });
  }
  const xhrName = `xhr, ${FILE_MB} MiB file`;
  const xhr = fu[xhrName];
  if (xhr.some((r) => r.bytes !== files.whole.bytes)) throw new Error(`the XHR read ${xhr.map((r) => r.bytes)} bytes`);
  rows.push({
    load: `${xhrName} (file:// only; pages may not fetch localvideo)`,
    loads: WHOLE_LOADS,
    "localvideo MB/s": "-",
    "file:// MB/s": mbps(files.whole.bytes, median(xhr.map((r) => r.ms))).toFixed(1),
    "ratio (localvideo / file://)": "-",
  });
  console.table(rows);
  const ms = (side) => Object.fromEntries(Object.entries(side).map(([k, v]) => [k, v.map((r) => Math.round(r.ms))]));
  console.log("\nmilliseconds per load:");
  console.log("  localvideo", JSON.stringify(ms(lv)));
  console.log("  file://   ", JSON.stringify(ms(fu)));
} finally {
  rmSync(profile.root, { recursive: true, force: true });
}
