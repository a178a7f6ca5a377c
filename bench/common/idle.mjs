// Waiting for the program to have settled before a bench times it. Right after start-up the
// shared tokenizer worker builds its dictionary (seconds of processor time in a web process),
// and calls timed meanwhile measure that build as much as themselves, the more so the busier
// the machine is. So a bench waits until both windows' tokenizers are ready and then until the
// program's processes (itself and its WebKit helpers) stay nearly quiet for a while.
import { readdirSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY, programPid } from "../../e2e/lib/harness.mjs";

const TICKS_PER_SECOND = 100; // USER_HZ on Linux

// Processor time (user + system, in clock ticks) of `root` and every process below it.
function treeTicks(root) {
  const parent = new Map();
  const ticks = new Map();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parent.set(Number(pid), Number(f[1]));
      ticks.set(Number(pid), Number(f[11]) + Number(f[12]));
    } catch {}
  }
  let sum = 0;
  for (const [pid, t] of ticks) {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0)
      if (p === root) {
        sum += t;
        break;
      }
  }
  return sum;
}

/** The machine's one-minute load average, as the bench notes give it. */
export const load = () => loadavg()[0].toFixed(1);

/**
 * Waits for both windows' tokenizers, then for a stretch of `quietMs` in which the program's
 * processes use less than `share` of one processor core, and leaves the main window current.
 * Gives up on the quiet after `maxMs` and says so. Returns what it waited for, to print.
 * `binary` names another WebKit program of ours (the bare peer), which has no tokenizer.
 */
export async function waitIdle(app, { binary = BINARY, share = 0.1, quietMs = 2000, maxMs = 120000 } = {}) {
  const t0 = Date.now();
  for (const label of binary === BINARY ? ["overlay", "main"] : []) {
    await app.switchToLabel(label);
    const t = await app.waitFor(
      "const t = window.__QRV_STATE__ && window.__QRV_STATE__.tokenizer(); return t && (t.ready || t.error) ? t : null",
      [],
      maxMs,
    );
    if (!t.ready) throw new Error(`the ${label} window's tokenizer failed: ${t.error}`);
  }
  const tokenizerMs = Date.now() - t0;
  const pid = programPid(app.profile, binary);
  if (!pid) throw new Error("the program's process was not found");
  let used = Infinity;
  while (Date.now() - t0 < maxMs) {
    const before = treeTicks(pid);
    await sleep(quietMs);
    used = (treeTicks(pid) - before) / TICKS_PER_SECOND / (quietMs / 1000);
    if (used < share) break;
  }
  const quiet = used < share;
  const text =
    `settled after ${((Date.now() - t0) / 1000).toFixed(1)} s (` +
    `${binary === BINARY ? `tokenizers ready after ${(tokenizerMs / 1000).toFixed(1)} s; ` : ""}` +
    `program at ${(used * 100).toFixed(0)}% of a core over the last ${quietMs / 1000} s` +
    `${quiet ? "" : `, NOT below ${share * 100}%`}; load ${load()})`;
  return { quiet, text };
}
