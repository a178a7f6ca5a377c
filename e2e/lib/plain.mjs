// Starts a WebKit program of ours as a user runs it: its own Xvfb and D-Bus session, a temp
// profile, no WebDriver and no automation. The pages report through a script given in
// QUORVILANTH_BENCH_PAGE_SCRIPT, which logs "QRV_BENCH <json>" to the console; the console goes
// out (QUORVILANTH_CONSOLE=1; WebKit writes it to the web process's standard error), where
// `next()` picks the reports up.
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  makeProfile, OUTPUT_END_MS, outputTail, profileEnv, removeProfile, showOutputOnFailure, startDbus, startProcess, startXvfb, within,
} from "./harness.mjs";

const REPORT = /QRV_BENCH (\{.*\})\s*$/;

/** Polls `fn` every 50 ms until it returns something truthy, which it returns; fails after `ms`. */
export async function waitFor(what, fn, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what} within ${ms} ms`);
    await sleep(50);
  }
}

// Wall-clock start of a process from /proc: its start in clock ticks after boot, and the boot's
// wall-clock time as now less the uptime. /proc/stat's btime is whole seconds and drifts from
// the wall clock (here by about 0.6 s), which would add a constant to every start-up measured.
export function processStartEpochMs(pid) {
  const ticks = 100; // USER_HZ on Linux
  const uptimeMs = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000;
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Date.now() - uptimeMs + (Number(fields[19]) / ticks) * 1000;
}

// A desktop service on the display, once X clients can see it running: a window manager by its
// check window on the root, xcompmgr by the window that owns the compositing selection.
const RUNNING = {
  openbox: ["xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], /window id/],
  xcompmgr: ["xdotool", ["search", "--name", "^xcompmgr$"], /\d/],
};

async function startOnDisplay(cmd, args, env) {
  const p = startProcess(cmd, args, env);
  const [query, queryArgs, running] = RUNNING[cmd];
  for (let i = 0; i < 200 && p.child.exitCode === null; i++) {
    try {
      if (running.test(execFileSync(query, queryArgs, { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }))) return p;
    } catch {}
    await sleep(50);
  }
  await p.stop();
  throw new Error(`${cmd} did not come up: ${p.out.text.slice(-2000)}`);
}

/**
 * options: binary, args, script (the page script's text), env (extra variables), cwd; screen
 * ({ width, height } of the display); wm (openbox) and compositor (xcompmgr), started on the
 * display before the program, as a user's desktop runs them.
 */
export async function launchPlain({ binary, args = [], script, env = {}, cwd, screen, wm = false, compositor = false }) {
  const profile = makeProfile();
  const owned = [];
  const output = { text: "" };
  const forgetOutput = showOutputOnFailure(`output of ${binary}`, output);
  // Its web processes hold its output open until they have gone too.
  let outputClosed = null;
  const stopAll = async ({ now = false } = {}) => {
    for (const o of owned.splice(0).reverse()) await o.stop();
    await removeProfile(profile);
    // What it printed as it ended is in once its output has closed.
    if (outputClosed && !(await within(outputClosed, OUTPUT_END_MS))) {
      output.text += `\n[harness] the program's output was still open ${OUTPUT_END_MS} ms after it was stopped\n`;
    }
    forgetOutput({ now });
  };
  try {
    const xvfb = await startXvfb(screen);
    owned.push(xvfb);
    output.display = xvfb.display;
    const baseEnv = profileEnv(profile, xvfb.display);
    const dbus = await startDbus(baseEnv);
    owned.push(dbus);
    if (wm) owned.push(await startOnDisplay("openbox", ["--sm-disable"], baseEnv));
    if (compositor) owned.push(await startOnDisplay("xcompmgr", [], baseEnv));
    const scriptPath = join(profile.root, "bench-page.js");
    writeFileSync(scriptPath, script);
    const child = spawn(binary, args, {
      cwd,
      env: { ...baseEnv, DBUS_SESSION_BUS_ADDRESS: dbus.address, QUORVILANTH_BENCH_PAGE_SCRIPT: scriptPath,
             QUORVILANTH_CONSOLE: "1", ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const reports = [];
    const waiters = [];
    const reader = () => {
      let buffered = "";
      return (d) => {
        output.text += d.toString();
        buffered += d.toString();
        let nl;
        while ((nl = buffered.indexOf("\n")) >= 0) {
          const m = buffered.slice(0, nl).match(REPORT);
          buffered = buffered.slice(nl + 1);
          if (!m) continue;
          reports.push(JSON.parse(m[1]));
          // Every waiter: one whose wait timed out has left its resolver here.
          for (const w of waiters.splice(0)) w();
        }
      };
    };
    child.stdout.on("data", reader());
    child.stderr.on("data", reader());
    const exited = new Promise((r) => child.once("exit", r));
    outputClosed = new Promise((r) => child.once("close", () => r(true)));
    owned.push({
      stop: async () => {
        if (child.exitCode !== null || child.signalCode !== null) return;
        process.kill(child.pid, "SIGTERM");
        if (await within(exited.then(() => true), 5000)) return;
        process.kill(child.pid, "SIGKILL");
        await exited;
      },
    });
    const startMs = processStartEpochMs(child.pid);
    const app = {
      pid: child.pid,
      output,
      startMs,
      profile,
      display: xvfb.display,
      env: { ...baseEnv, DBUS_SESSION_BUS_ADDRESS: dbus.address },
      exited,
      /** True once the program's output has closed, or false after `ms`. */
      outputEnded: (ms) => within(outputClosed, ms),
      /** The next report of the pages, or a failure with the program's output after `ms`. */
      async next(ms) {
        if (reports.length === 0) {
          const arrived = new Promise((r) => waiters.push(r));
          const ok = await within(Promise.race([arrived.then(() => true), exited.then(() => false)]), ms);
          if (!ok && reports.length === 0) throw new Error(`no report from ${binary} within ${ms} ms\n${outputTail(output.text)}`);
        }
        return reports.shift();
      },
      /** Takes reports until one for which `pred` holds, which it returns; fails after `ms`. */
      async until(pred, ms, what = "a report") {
        const deadline = Date.now() + ms;
        const seen = [];
        for (;;) {
          const left = deadline - Date.now();
          let r;
          try {
            r = await app.next(Math.max(1, left));
          } catch (e) {
            throw new Error(`waiting for ${what}; reports seen: ${JSON.stringify(seen.slice(-5))}\n${e.message}`);
          }
          seen.push(r);
          if (pred(r)) return r;
        }
      },
      stop: () => stopAll(),
    };
    return app;
  } catch (e) {
    await stopAll({ now: true });
    throw new Error(`${e.message}\n${outputTail(output.text)}`, { cause: e });
  }
}
