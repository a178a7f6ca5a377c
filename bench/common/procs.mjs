// The processes of a program under test, read from /proc: the program found by its executable
// and its profile's HOME, its descendants (WebKit's web and network processes), and their CPU
// time.
import { readFileSync, readdirSync, readlinkSync } from "node:fs";

const TICK_MS = 10; // USER_HZ is 100 on Linux

const pids = () => readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number);

// /proc/PID/stat's fields after the command's name, which may hold spaces and parentheses.
function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
}

/** The id of the process running `binary` with `HOME=home`, or null. */
export function pidOf(binary, home) {
  for (const pid of pids()) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== binary) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) return pid;
    } catch {}
  }
  return null;
}

/** `root` and all its descendants, each as { pid, name }. */
export function processTree(root) {
  const parent = new Map();
  for (const pid of pids()) {
    try {
      parent.set(pid, Number(statFields(pid)[1]));
    } catch {}
  }
  const within = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  const out = [];
  for (const pid of parent.keys()) {
    if (!within(pid)) continue;
    try {
      out.push({ pid, name: readFileSync(`/proc/${pid}/comm`, "utf8").trim() });
    } catch {}
  }
  return out;
}

/** CPU time (user + system) in ms of each process of `procs` that still runs, by name. */
export function cpuByName(procs) {
  const out = {};
  for (const { pid, name } of procs) {
    try {
      const f = statFields(pid);
      out[name] = (out[name] ?? 0) + (Number(f[11]) + Number(f[12])) * TICK_MS;
    } catch {}
  }
  return out;
}
