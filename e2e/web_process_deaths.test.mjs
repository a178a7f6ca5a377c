// A page whose web process dies at every load, through the real program started as a user
// starts it: each window's page is loaded again after a death, a few times within a minute,
// and then left as it is, with a line on standard error; the program runs on.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY } from "./lib/harness.mjs";
import { launchPlain } from "./lib/plain.mjs";

const LABELS = ["main", "overlay"];
// Loads again after a death that the program allows within a minute.
const RELOADS = 3;

// Each page says when its document has loaded, so a process is ended only once it runs a page.
const PAGE_SCRIPT = `(() => {
  const ipc = window.__QRV_IPC__;
  if (!ipc) return;
  addEventListener("DOMContentLoaded", () => console.log("QRV_BENCH " + JSON.stringify({ label: ipc.label, loaded: true })));
})();`;

// The program's web processes, and which of them runs the pages' shared worker (a thread of
// that name) rather than a page.
function webProcessesOf(pid) {
  const out = [];
  for (const d of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid !== pid || !comm.startsWith("WebKitWebProc")) continue;
      const threads = readdirSync(`/proc/${d}/task`).map((t) => {
        try {
          return readFileSync(`/proc/${d}/task/${t}/comm`, "utf8");
        } catch {
          return "";
        }
      });
      out.push({ pid: Number(d), worker: threads.some((t) => t.includes("SharedWorker")) });
    } catch {}
  }
  return out;
}

describe("web processes that keep dying", () => {
  let app;

  // Every window's page loaded (each label reported once more).
  async function allLoaded(what) {
    const waiting = new Set(LABELS);
    while (waiting.size) {
      const r = await app.until((x) => x.loaded && waiting.has(x.label), 60000, what);
      waiting.delete(r.label);
    }
  }

  // Ends the processes of the pages. WebKit ends the program when a process it is still
  // starting goes, so this waits until the pages' shared worker runs in its own process (the
  // one process a load starts after the pages') and leaves that one alone.
  async function killWebProcesses() {
    let procs = webProcessesOf(app.pid);
    for (let i = 0; i < 600 && !procs.some((p) => p.worker); i++) {
      await sleep(50);
      procs = webProcessesOf(app.pid);
    }
    const pages = procs.filter((p) => !p.worker).map((p) => p.pid);
    assert.equal(pages.length, LABELS.length, `web processes of the program: ${JSON.stringify(procs)}`);
    for (const p of pages) process.kill(p, "SIGKILL");
    return procs.map((p) => p.pid);
  }

  const stderrCount = (re) => (app.output.text.match(new RegExp(re.source, "g")) ?? []).length;

  before(async () => {
    app = await launchPlain({ binary: BINARY, script: PAGE_SCRIPT });
    await allLoaded("the first loads");
  });

  after(async () => {
    await app?.stop();
  });

  test(`each page is loaded again ${RELOADS} times, then left as it is and said so`, async () => {
    for (let round = 1; round <= RELOADS; round++) {
      await killWebProcesses();
      await allLoaded(`the loads after death ${round}`);
    }
    assert.equal(stderrCount(/loading its page again/), RELOADS * LABELS.length, app.output.text.slice(-3000));

    const last = await killWebProcesses();
    for (const label of LABELS) {
      const said = new RegExp(`web process of window ${label} crashed; its page was loaded again ${RELOADS} times within a minute and is not loaded again`);
      for (let i = 0; i < 200 && !said.test(app.output.text); i++) await sleep(50);
      assert.match(app.output.text, said);
    }
    // Nothing more is loaded: no page reports, no new web process starts, the program runs on.
    const late = await app.until((x) => x.loaded, 5000, "no load").then((r) => r, () => null);
    assert.equal(late, null, `a page was loaded again: ${JSON.stringify(late)}`);
    assert.deepEqual(webProcessesOf(app.pid).filter((p) => !last.includes(p.pid)), []);
    assert.equal(stderrCount(/loading its page again/), RELOADS * LABELS.length);
    assert.equal(app.exited && (await Promise.race([app.exited.then(() => "exited"), sleep(10).then(() => "running")])), "running");
  });
});
