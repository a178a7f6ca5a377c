// Throughput and page stalls of a page loading large local files through `localvideo` in the real
// program, side by side with plain WebKit loading the same files from file:// URLs
// (qrv_fileurl_page, built from this folder). Both run at the same time under WebDriver and take
// turns, one timed group each per round, so a machine loaded by other work weighs on both alike.
//
//   node bench/localvideo_page/run.mjs
//
// Environment: QRV_BENCH_FILE_MB (size of the large file, 256), QRV_BENCH_ROUNDS (5),
// QRV_BENCH_GROUP_LOADS (8 MiB loads per timed group, 8), QRV_BINARY (the program, default
// build/quorvilanth), QRV_FILEURL_PAGE (default build/bench/localvideo_page/qrv_fileurl_page).
import { execFileSync } from "node:child_process";
import { randomFillSync } from "node:crypto";
import { closeSync, existsSync, openSync, readFileSync, writeFileSync, writeSync } from "node:fs";
import { loadavg } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY, launch, makeProfile, removeProfile } from "../../e2e/lib/harness.mjs";
import { cpuByName, pidOf, processTree } from "../common/procs.mjs";

const ROOT = new URL("../..", import.meta.url).pathname;
const FILE_MB = Number(process.env.QRV_BENCH_FILE_MB ?? 256);
const ROUNDS = Number(process.env.QRV_BENCH_ROUNDS ?? 5);
const GROUP_LOADS = Number(process.env.QRV_BENCH_GROUP_LOADS ?? 8);
const RANGE_BYTES = 8 * 1024 * 1024;
const FILEURL_PAGE = resolve(process.env.QRV_FILEURL_PAGE ?? join(ROOT, "build/bench/localvideo_page/qrv_fileurl_page"));
// A 256 MiB load takes seconds, and far longer on a busy machine: well past WebDriver's 30 s.
const SCRIPT_MS = 30 * 60_000;
const SETTLE_MS = 3000;

// Runs in the page on both sides: loads `url` as an <img> (or by XHR) `loads` times, one after the
// other, and reports the group's milliseconds as a whole (the page's clock is coarse, so a group
// is timed rather than each short load) with the longest gap between runs of a 1 ms timer in
// the meantime: how long the page's main thread was kept from anything else. A fresh query on
// every load keeps WebKit's memory cache out of it; neither the scheme handler nor the file
// loader reads it.
const MEASURE = `const done = arguments[arguments.length - 1];
(async ({ url, loads, how }) => {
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
  let stall = 0;
  let last = performance.now();
  let ticking = true;
  const tick = () => {
    const now = performance.now();
    stall = Math.max(stall, now - last);
    last = now;
    if (ticking) setTimeout(tick, 1);
  };
  setTimeout(tick, 1);
  const t0 = performance.now();
  const each = [];
  for (let i = 0; i < loads; i++) each.push(await once(i));
  const ms = performance.now() - t0;
  ticking = false;
  stall = Math.max(stall, performance.now() - last);
  return { ms, stall, each };
})(arguments[0]).then(done, (e) => done({ err: String(e) }));`;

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
const fileUrl = (p) => pathToFileURL(p).href;

// What one round times; `both` false: the file:// side only.
const kinds = (files) => [
  { name: "img, 8 MiB file", file: files.range, loads: GROUP_LOADS, how: "img", both: true },
  { name: `img, ${FILE_MB} MiB file`, file: files.whole, loads: 1, how: "img", both: true },
  { name: `xhr, ${FILE_MB} MiB file`, file: files.whole, loads: 1, how: "xhr", both: false },
];

// The CPU time that each of the side's processes spent on a group, by process name: a side can
// be as fast as the other on the clock while it takes more of the machine, which then shows on
// a machine with fewer free cores.
async function run(side, kind, url) {
  const before = cpuByName(side.procs ?? []);
  const r = await side.app.executeAsync(MEASURE, [{ url, loads: kind.loads, how: kind.how }], SCRIPT_MS + 60_000);
  const after = cpuByName(side.procs ?? []);
  r.cpu = Object.fromEntries(Object.entries(after).map(([name, ms]) => [name, ms - (before[name] ?? 0)]));
  if (r.err) throw new Error(`${side.name}, ${kind.name}: ${r.err}`);
  if (kind.how === "xhr" && r.each.some((x) => x.bytes !== kind.file.bytes))
    throw new Error(`the XHR read ${r.each.map((x) => x.bytes)} bytes`);
  return r;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);

if (!existsSync(FILEURL_PAGE)) throw new Error(`${FILEURL_PAGE} is missing: cmake --build build --target qrv_fileurl_page`);
const profile = makeProfile();
const sides = [];
try {
  const files = makeFiles(profile.TMPDIR);
  const blank = join(profile.root, "bench.html");
  writeFileSync(blank, `<!doctype html><meta charset="utf-8"><title>bench</title>`);
  console.log(`program: ${BINARY}\nfile:// page: ${FILEURL_PAGE}\n`);

  const program = await launch({ profile, timeouts: { script: SCRIPT_MS } });
  sides.push({ name: "localvideo", app: program, url: localvideo });
  await program.switchToLabel("main");
  // The shared tokenizer builds its dictionary once after start-up, for seconds of the page's
  // and the web process's time: timing starts once the program is idle.
  const t = await program.waitFor(
    "const t = window.__QRV_STATE__ && window.__QRV_STATE__.tokenizer(); return t && (t.ready || t.error) ? t : null",
    [], 300_000);
  if (!t.ready) throw new Error(`the tokenizer failed: ${t.error}`);
  await sleep(SETTLE_MS); // what the dictionary left behind (its last messages, a collection)
  const peer = await launch({
    profile, binary: FILEURL_PAGE, browserName: "qrv_fileurl_page", args: [fileUrl(blank)], timeouts: { script: SCRIPT_MS },
  });
  sides.push({ name: "file://", app: peer, url: fileUrl });
  await peer.waitFor("return document.readyState === 'complete'", [], 60_000);

  sides[0].procs = processTree(pidOf(BINARY, profile.HOME));
  sides[1].procs = processTree(pidOf(FILEURL_PAGE, profile.HOME));
  for (const side of sides) {
    await run(side, { name: "warm-up", file: files.tiny, loads: 3, how: "img" }, side.url(files.tiny));
    await run(side, { name: "warm-up", file: files.range, loads: 1, how: "img" }, side.url(files.range.path));
  }

  const results = new Map(kinds(files).map((k) => [k.name, { kind: k, localvideo: [], "file://": [], load: [] }]));
  for (let round = 0; round < ROUNDS; round++) {
    // Each side goes first in every other round.
    const order = round % 2 ? [sides[1], sides[0]] : sides;
    for (const kind of kinds(files)) {
      const entry = results.get(kind.name);
      for (const side of order) {
        if (!kind.both && side.name !== "file://") continue;
        entry.load.push(loadavg()[0]);
        entry[side.name].push(await run(side, kind, side.url(kind.file.path)));
      }
    }
  }

  const rows = [];
  for (const { kind, localvideo: lv, "file://": fu, load } of results.values()) {
    const bytes = kind.file.bytes * kind.loads;
    const rate = (rs) => median(rs.map((r) => mbps(bytes, r.ms)));
    const stall = (rs) => Math.round(Math.max(...rs.map((r) => r.stall)));
    const cpu = (rs) => median(rs.map((r) => Object.values(r.cpu).reduce((a, b) => a + b, 0) / (bytes / 1e6)));
    rows.push({
      load: kind.both ? kind.name : `${kind.name} (file:// only; pages may not fetch localvideo)`,
      "groups × loads": `${fu.length} × ${kind.loads}`,
      "localvideo MB/s": lv.length ? rate(lv).toFixed(1) : "-",
      "file:// MB/s": rate(fu).toFixed(1),
      // Each round's pair, run back to back, gives one ratio.
      "ratio (median of rounds)": lv.length ? median(lv.map((r, i) => fu[i].ms / r.ms)).toFixed(3) : "-",
      "longest stall ms (localvideo / file://)": `${lv.length ? stall(lv) : "-"} / ${stall(fu)}`,
      "CPU ms per MB (localvideo / file://)": `${lv.length ? cpu(lv).toFixed(2) : "-"} / ${cpu(fu).toFixed(2)}`,
      "load average (1 min)": `${Math.min(...load).toFixed(1)}–${Math.max(...load).toFixed(1)}`,
    });
  }
  console.table(rows);
  console.log("\nper group: milliseconds, longest stall in ms; then each group's CPU time by process");
  for (const { kind, localvideo: lv, "file://": fu } of results.values()) {
    const show = (rs) => JSON.stringify(rs.map((r) => [Math.round(r.ms), Math.round(r.stall)]));
    const cpu = (rs) => JSON.stringify(rs.map((r) => r.cpu));
    console.log(`  ${kind.name}\n    localvideo ${show(lv)}\n    file://    ${show(fu)}`);
    console.log(`    CPU ms by process, localvideo ${cpu(lv)}\n    CPU ms by process, file://    ${cpu(fu)}`);
  }
} finally {
  for (const side of sides.reverse()) await side.app.close();
  await removeProfile(profile);
}
