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

// Every window's page loaded (each label reported once more).
async function allLoaded(app, what) {
  const waiting = new Set(LABELS);
  while (waiting.size) {
    const r = await app.until((x) => x.loaded && waiting.has(x.label), 60000, what);
    waiting.delete(r.label);
  }
}

// The web processes of the program, once the pages' shared worker runs in its own process (the
// one process a load starts after the pages'): WebKit ends the program when a process it is
// still starting goes, so a test ends only the pages' processes, and only then.
async function settledWebProcesses(app) {
  let procs = webProcessesOf(app.pid);
  for (let i = 0; i < 600 && !procs.some((p) => p.worker); i++) {
    await sleep(50);
    procs = webProcessesOf(app.pid);
  }
  return { all: procs.map((p) => p.pid), pages: procs.filter((p) => !p.worker).map((p) => p.pid), procs };
}

// The web processes that run in the run's profile (their environment names its HOME), the
// program's children or not: one that outlives the program is no longer its child.
function profileWebProcesses(app) {
  const home = `HOME=${app.profile.HOME}\0`;
  return readdirSync("/proc").filter((d) => {
    try {
      return /^\d+$/.test(d) && readFileSync(`/proc/${d}/comm`, "utf8").startsWith("WebKitWebProc")
        && readFileSync(`/proc/${d}/environ`, "utf8").includes(home);
    } catch {
      return false;
    }
  }).map(Number);
}

// Ends the program by SIGTERM and gives its exit code, with the web processes that started from
// then until it had ended (each ended here).
async function endWatchingStarts(app) {
  const before = new Set(profileWebProcesses(app));
  const started = new Set();
  const look = () => profileWebProcesses(app).forEach((p) => before.has(p) || started.add(p));
  let code = null;
  app.exited.then((c) => (code = c));
  process.kill(app.pid, "SIGTERM");
  for (const end = Date.now() + 30000; code === null && Date.now() < end; await sleep(5)) look();
  look();
  for (const p of started) {
    try {
      process.kill(p, "SIGKILL");
    } catch {}
  }
  return { code, started: [...started] };
}

describe("web processes that keep dying", () => {
  let app;

  // Ends the processes of the pages; the result is every web process of the program then.
  async function killWebProcesses() {
    const { all, pages, procs } = await settledWebProcesses(app);
    assert.equal(pages.length, LABELS.length, `web processes of the program: ${JSON.stringify(procs)}`);
    for (const p of pages) process.kill(p, "SIGKILL");
    return all;
  }

  const stderrCount = (re) => (app.output.text.match(new RegExp(re.source, "g")) ?? []).length;

  before(async () => {
    app = await launchPlain({ binary: BINARY, script: PAGE_SCRIPT });
    await allLoaded(app, "the first loads");
  });

  after(async () => {
    await app?.stop();
  });

  test(`each page is loaded again ${RELOADS} times, then left as it is and said so`, async () => {
    for (let round = 1; round <= RELOADS; round++) {
      await killWebProcesses();
      await allLoaded(app, `the loads after death ${round}`);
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

  // The end asks each live page for an answer before it goes; a page whose process is dead has
  // nothing to answer with, and a question sent to it would start a web process for it while the
  // program ends.
  test("ending the program after the pages were left as they are starts no web process", async () => {
    for (const label of LABELS)
      assert.match(app.output.text, new RegExp(`web process of window ${label} crashed; .* is not loaded again`),
        `the test before left both pages dead\n${app.output.text.slice(-3000)}`);
    const tail = () => `\n${app.output.text.slice(-3000)}`;
    const { code, started } = await endWatchingStarts(app);
    assert.equal(code, 0, `the program's end${tail()}`);
    assert.deepEqual(started, [], `web processes started while the program ended${tail()}`);
    assert.ok(await app.outputEnded(15000), `the program's output closed once it ended${tail()}`);
    const lines = app.output.text.split("\n").filter((l) => l.trim() !== "");
    assert.match(lines.at(-1), /^\[exit\] stages done in \d+ ms; no thread of ours left running$/, tail());
  });
});

// One page's process dies until its page is left as it is, while the other page lives on; that
// one's process is then stopped, so it answers nothing. The end asks the live page only: it waits
// for it its while and says so, and a question to the dead page would be counted as asked (and
// answered at once, or start a web process for it).
describe("a page left dead beside a live one that hangs, as the program ends", () => {
  let app;
  let stopped = null;

  before(async () => {
    app = await launchPlain({ binary: BINARY, script: PAGE_SCRIPT });
    await allLoaded(app, "the first loads");
  });

  after(async () => {
    if (stopped) {
      try {
        process.kill(stopped, "SIGKILL");
      } catch {}
    }
    await app?.stop();
  });

  test("the end asks only the live page and starts no web process", async () => {
    const tail = () => `\n${app.output.text.slice(-3000)}`;
    const deaths = () => [...app.output.text.matchAll(/web process of window (\w+) crashed; loading its page again/g)].map((m) => m[1]);
    const first = await settledWebProcesses(app);
    assert.equal(first.pages.length, LABELS.length, `web processes of the program: ${JSON.stringify(first.procs)}`);
    const [dying, live] = first.pages;
    let victim = dying;
    let label = null;
    for (let death = 1; death <= RELOADS; death++) {
      process.kill(victim, "SIGKILL");
      for (let i = 0; i < 600 && deaths().length < death; i++) await sleep(50);
      assert.equal(deaths().length, death, `the page loaded again after death ${death}${tail()}`);
      label ??= deaths()[0];
      assert.deepEqual(new Set(deaths()), new Set([label]), `only one window's page died${tail()}`);
      await app.until((x) => x.loaded && x.label === label, 60000, `the ${label} page loaded after death ${death}`);
      const now = await settledWebProcesses(app);
      assert.ok(now.pages.includes(live), `the other page's process lives on: ${JSON.stringify(now.procs)}`);
      victim = now.pages.find((p) => p !== live && p !== victim);
      assert.ok(victim, `the ${label} page's new process: ${JSON.stringify(now.procs)}`);
    }
    process.kill(victim, "SIGKILL");
    const left = new RegExp(`web process of window ${label} crashed; its page was loaded again ${RELOADS} times within a minute and is not loaded again`);
    for (let i = 0; i < 200 && !left.test(app.output.text); i++) await sleep(50);
    assert.match(app.output.text, left, tail());

    process.kill((stopped = live), "SIGSTOP");
    const { code, started } = await endWatchingStarts(app);
    assert.equal(code, 0, `the program's end${tail()}`);
    assert.deepEqual(started, [], `web processes started while the program ended${tail()}`);
    assert.match(app.output.text, /\[shell\] 1 of the pages \(1 asked\) did not answer within \d+ ms/, `the end asked the live page only${tail()}`);
    process.kill(live, "SIGKILL");
    stopped = null;
    assert.ok(await app.outputEnded(15000), `the program's output closed once it ended${tail()}`);
    const lines = app.output.text.split("\n").filter((l) => l.trim() !== "");
    assert.match(lines.at(-1), /^\[exit\] stages done in \d+ ms; no thread of ours left running$/, tail());
  });
});
