// Memory at idle: every process of the program (itself, its web processes and its network
// process) once both windows' tokenizers are ready, beside the bare two-window WebKitGTK program
// (bench/bridge/bare_webkit.cpp) plus kuromoji built in Node on the same dictionary files.
// Resident sizes are read from /proc/PID/smaps_rollup: PSS (shared pages split between the
// processes that map them) and RSS. Run: node bench/memory/run.mjs [settle-seconds=5]
import { spawn } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY, launch } from "../../e2e/lib/harness.mjs";
import { BARE, launchBare, requireBare } from "../common/bare.mjs";
import { processTree } from "../common/procs.mjs";

const SETTLE = Number(process.argv[2] ?? 5) * 1000;

function pidOf(binary, home) {
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== binary) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) return Number(pid);
    } catch {}
  }
  throw new Error(`no process of ${binary} found`);
}

// The process and all its descendants, each with its name and resident sizes in kB.
function tree(root) {
  const out = [];
  for (const { pid, name } of processTree(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      const kb = (key) => Number(rollup.match(new RegExp(`^${key}:\\s+(\\d+) kB`, "m"))?.[1] ?? 0);
      out.push({ pid, name, pss: kb("Pss"), rss: kb("Rss") });
    } catch {}
  }
  return out;
}

const mb = (kb) => (kb / 1024).toFixed(0).padStart(5);
const sum = (rows, k) => rows.reduce((n, r) => n + r[k], 0);
function show(title, rows) {
  console.log(title);
  for (const r of rows.sort((a, b) => b.pss - a.pss)) console.log(`  ${r.name.padEnd(18)} PSS ${mb(r.pss)} MB  RSS ${mb(r.rss)} MB`);
  console.log(`  ${"total".padEnd(18)} PSS ${mb(sum(rows, "pss"))} MB  RSS ${mb(sum(rows, "rss"))} MB`);
}

requireBare();

// The program, idle once both windows report their tokenizer ready.
let ours;
{
  const app = await launch();
  try {
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      const t = await app.waitFor(
        "const t = window.__QRV_STATE__ && window.__QRV_STATE__.tokenizer(); return t && (t.ready || t.error) ? t : null",
        [],
        120000,
      );
      if (!t.ready) throw new Error(`the ${label} window's tokenizer failed: ${t.error}`);
    }
    await sleep(SETTLE);
    ours = tree(pidOf(BINARY, app.profile.HOME));
  } finally {
    await app.close();
  }
}

// The bare program with its two windows, idle once its first page has loaded.
let bare;
{
  const app = await launchBare({ args: ["2"] });
  try {
    await app.waitFor("return document.readyState === 'complete'", [], 60000);
    await sleep(SETTLE);
    bare = tree(pidOf(BARE, app.profile.HOME));
  } finally {
    await app.close();
  }
}

// kuromoji in Node, idle once built.
let node;
{
  const child = spawn(process.execPath, [fileURLToPath(new URL("./node_dict.mjs", import.meta.url))], { stdio: ["ignore", "pipe", "inherit"] });
  try {
    await new Promise((res, rej) => {
      child.stdout.on("data", (d) => d.toString().includes("ready") && res());
      child.once("exit", (code) => rej(new Error(`node_dict.mjs exited with ${code}`)));
    });
    await sleep(SETTLE);
    node = tree(child.pid);
  } finally {
    child.kill("SIGTERM");
  }
}

console.log(`idle memory, ${SETTLE / 1000} s after ready (${BINARY})`);
show("the program", ours);
show("bare two-window WebKitGTK program", bare);
show("kuromoji built in Node", node);
const peerPss = sum(bare, "pss") + sum(node, "pss");
const peerRss = sum(bare, "rss") + sum(node, "rss");
console.log(`peer (bare + Node)  PSS ${mb(peerPss)} MB  RSS ${mb(peerRss)} MB`);
console.log(`ratio program/peer  PSS ${(sum(ours, "pss") / peerPss).toFixed(2)}  RSS ${(sum(ours, "rss") / peerRss).toFixed(2)}`);
