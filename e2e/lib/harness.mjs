// Runs the real program under a private Xvfb (and, when asked, openbox and a D-Bus session),
// driven through WebKitWebDriver. Every service is started here and ended by its process id;
// HOME and the XDG folders point into a temp dir so no real profile is touched.
import { execFile, execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { afterEach, beforeEach } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

export const BINARY = resolve(process.env.QRV_BINARY ?? new URL("../../build/quorvilanth", import.meta.url).pathname);

const LAUNCH_MARK = "QRV_E2E_LAUNCH";

/**
 * The environment that makes the program's `localvideo` reads of the file named `name` (its
 * last path component) come `ms` late after each play and seek: the tests' own GStreamer source
 * (tests/video_protocol/late_reads_src.cpp), built beside the program, put on GST_PLUGIN_PATH.
 */
export function lateReads(name, ms) {
  const dir = join(dirname(BINARY), "test-gst-plugins");
  if (!existsSync(join(dir, "libgstqrvlatereads.so"))) throw new Error(`no late-reads plugin in ${dir}: build the tests`);
  return { GST_PLUGIN_PATH: dir, QRV_LATE_READS_OF: name, QRV_LATE_READS_MS: String(ms) };
}

/**
 * `promise`'s value, or false after `ms`. The timer is cancelled once the promise settles, so a
 * finished wait does not hold the process open for the rest of the allowance.
 */
export async function within(promise, ms) {
  const timer = new AbortController();
  try {
    return await Promise.race([promise, sleep(ms, false, { signal: timer.signal }).catch(() => false)]);
  } finally {
    timer.abort();
  }
}

// Launches on one machine choose their ports in turn. A port found free is let go before the
// one who asked binds it (the driver's port by the driver, the inspector port WebKitWebDriver
// picks by the program as its session starts), and two launches at the same moment can be
// handed the same one. The lock is flock(1)'s, held by a child that ends when its standard input
// does, so a test process that dies lets it go.
const LAUNCH_LOCK = "/tmp/qrv-e2e-ports.lock";

/** Takes the machine's port lock; resolves to its release. Fails after `ms`. */
export async function portLock(ms = 300000) {
  const child = spawn("flock", ["--exclusive", "--timeout", String(Math.ceil(ms / 1000)), LAUNCH_LOCK,
    "sh", "-c", "echo locked; exec cat >/dev/null"], { stdio: ["pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d.toString()));
  const exited = new Promise((r) => child.once("exit", (code, signal) => r(signal ?? code)));
  const locked = await new Promise((res) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d.toString();
      if (out.includes("locked\n")) res(true);
    });
    exited.then(() => res(false));
  });
  if (!locked) throw new Error(`the port lock ${LAUNCH_LOCK} was not had: ${await exited} ${err.trim()}`);
  return async () => {
    child.stdin.end();
    if (!(await within(exited, 5000))) {
      killPid(child, "SIGKILL");
      await exited;
    }
  };
}

export async function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

function killPid(child, signal = "SIGTERM") {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(child.pid, signal);
  } catch {}
}

async function waitExit(child, ms) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return true;
  return Promise.race([new Promise((r) => child.once("exit", () => r(true))), sleep(ms).then(() => false)]);
}

async function stopChild(child) {
  killPid(child, "SIGTERM");
  if (!(await waitExit(child, 3000))) {
    killPid(child, "SIGKILL");
    await waitExit(child, 2000);
  }
}

// The programs of the running test, each as { name, output: { text } }: a failing test shows
// the end of what each of them wrote. A program stopped during the test (in its own finally)
// counts until the test has ended.
const testOutputs = new Set();
const TAIL = 6000;

/** The last part of a program's output, to put in a failure. */
export function outputTail(text, name = "program output") {
  return `--- ${name} (last ${TAIL} characters) ---\n${text.slice(-TAIL)}`;
}

// Lines by which a program says it has a programming error, whatever else the test saw: a GLib
// critical (GLib's, GTK's, GStreamer's, WebKit's own domains alike) is an assertion that failed
// and let the process go on; the sanitizers report before they end it, or go on (UBSan).
const FAULT_LINES = [
  /CRITICAL \*\*/,
  /==\d+==ERROR: \w+Sanitizer/,
  /SUMMARY: \w+Sanitizer/,
  // Standard output and standard error come joined as they are written, so a report can begin
  // after another's half line.
  /\S+:\d+(:\d+)?: runtime error: /,
];

// Fault lines that come from an outside library's own code, with nothing of ours in their cause,
// each with what causes it.
const ALLOWED_FAULTS = [
  {
    line: /GStreamer-CRITICAL \*\*: .*gst_sample_set_caps: assertion 'gst_sample_is_writable \(sample\)' failed/,
    why: "GStreamer 1.22's appsink (WebKit's video sink) puts the pad's caps on its reused sample after a seek's flush without making it writable while WebKit holds it",
  },
];

// GTK's file chooser focuses its location entry (Ctrl+L) before the entry is mapped, and keys
// typed then reach it unrealized. Allowed only in what the program wrote while answerDialog drove
// a chooser that way, as the same line for a key sent to a window of ours would be our fault.
const CHOOSER_FAULT = /Gtk-CRITICAL \*\*: .*gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT \(widget, event\)' failed/;

const isFault = (line) => FAULT_LINES.some((re) => re.test(line)) && !ALLOWED_FAULTS.some(({ line: re }) => re.test(line));

/** The lines of `text` that mark a programming error, less the allowed ones. */
export function programFaults(text) {
  return text.split("\n").filter(isFault);
}

// What a program wrote since its last check that marks a programming error, as a failure's text
// (the lines, then the output's tail), or null. A running program's last line may be half
// written: it is checked once complete.
function faultsSinceLastCheck(entry) {
  const text = entry.output.text;
  const end = entry.stopped ? text.length : text.lastIndexOf("\n") + 1;
  const faults = [];
  let at = entry.checked;
  for (const line of text.slice(entry.checked, end).split("\n")) {
    const driven = entry.choosers.some(([from, to]) => at + line.length >= from && at < to);
    if (isFault(line) && !(driven && CHOOSER_FAULT.test(line))) faults.push(line);
    at += line.length + 1;
  }
  entry.checked = end;
  entry.choosers = entry.choosers.filter(([, to]) => to > end);
  if (!faults.length) return null;
  return `${entry.name} printed ${faults.length} line(s) that mark a programming error:\n${faults.join("\n")}\n${outputTail(text, entry.name)}`;
}

/** How long a stopped program's output may take to close. */
export const OUTPUT_END_MS = 10000;

const UNDER_TEST_RUNNER = !!(process.env.NODE_TEST_CONTEXT || process.execArgv.includes("--test") || /\.test\.mjs$/.test(process.argv[1] ?? ""));
let testRunning = false;

/**
 * Shows `output` ({ text }) in the failure of any test while the program runs, and fails the
 * test in which it printed a programming error (see FAULT_LINES). Returns the call for its stop,
 * made once the program has ended: outside a test (a file's `after`) it throws if the rest of
 * the output has such a line; inside one the test's end checks it. `now` leaves it out of the
 * running test's failure too (an error that already carries the output).
 */
export function showOutputOnFailure(name, output) {
  // choosers: the spans of the output written while a file chooser was driven ([from, to)).
  const entry = { name, output, stopped: false, checked: 0, choosers: [] };
  testOutputs.add(entry);
  return ({ now = false } = {}) => {
    entry.stopped = true;
    if (now) testOutputs.delete(entry);
    else if (UNDER_TEST_RUNNER && !testRunning && testOutputs.delete(entry)) {
      const faults = faultsSinceLastCheck(entry);
      if (faults) throw new Error(faults);
    }
  };
}

// Under the test runner, a test that fails while a program of ours runs says what it wrote, and
// a test whose program printed a programming error fails (the whole output of one stopped in the
// test, what one still running wrote since the last test).
if (UNDER_TEST_RUNNER) {
  beforeEach(() => {
    testRunning = true;
  });
  afterEach((t) => {
    testRunning = false;
    const faults = [];
    for (const entry of testOutputs) {
      const found = faultsSinceLastCheck(entry);
      // One line each: a reporter writes a diagnostic's line breaks as an escaped "\n".
      if (!t.passed) for (const line of (found ?? outputTail(entry.output.text, entry.name)).split("\n")) t.diagnostic(line);
      else if (found) faults.push(found);
      if (entry.stopped) testOutputs.delete(entry);
    }
    if (faults.length) throw new Error(faults.join("\n"));
  });
}

/**
 * A private X server. It keeps running when its last client leaves: by default Xvfb resets
 * then and refuses connections for a moment, and a client that starts in that moment (openbox
 * after a probe of the display) fails to open the display.
 */
export async function startXvfb({ width = 1920, height = 1080 } = {}) {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let text = "";
  const display = await new Promise((res, rej) => {
    // A server that never reports would outlive the test file and hold its run open.
    const t = setTimeout(() => {
      child.kill("SIGKILL");
      rej(new Error("Xvfb did not report a display"));
    }, 15000);
    child.stdio[3].on("data", (d) => {
      text += d.toString();
      if (text.includes("\n")) {
        clearTimeout(t);
        res(`:${text.trim()}`);
      }
    });
    child.once("exit", (code) => rej(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, child, stop: () => stopChild(child) };
}

/** Starts a helper process and keeps its output for diagnostics. */
export function startProcess(cmd, args, env) {
  const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { text: "" };
  child.stdout.on("data", (d) => (out.text += d.toString()));
  child.stderr.on("data", (d) => (out.text += d.toString()));
  return { child, out, stop: () => stopChild(child) };
}

/** A D-Bus session bus of its own. */
export async function startDbus(env) {
  const child = spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"], {
    env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  let text = "";
  const address = await new Promise((res, rej) => {
    const t = setTimeout(() => rej(new Error("dbus-daemon did not report an address")), 10000);
    child.stdout.on("data", (d) => {
      text += d.toString();
      if (text.includes("\n")) {
        clearTimeout(t);
        res(text.trim().split("\n")[0]);
      }
    });
  });
  return { address, child, stop: () => stopChild(child) };
}

// A Secret Service (gnome-keyring) on the launch's session bus, its login collection created or
// unlocked with a fixed test password.
async function startKeyring(env) {
  const child = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env,
    stdio: ["pipe", "ignore", "ignore"],
  });
  child.stdin.end("qrv-test-password");
  for (let i = 0; i < 100; i++) {
    try {
      const out = execFileSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { env, encoding: "utf8" });
      if (/boolean true/.test(out)) return { child, stop: () => stopChild(child) };
    } catch {}
    await sleep(100);
  }
  await stopChild(child);
  throw new Error("gnome-keyring did not come up");
}

/** The environment of a program run in `profile`: its HOME and XDG folders, and the display. */
export function profileEnv(profile, display) {
  return {
    PATH: process.env.PATH,
    LANG: "C.UTF-8",
    ...(display ? { DISPLAY: display } : {}),
    HOME: profile.HOME,
    XDG_CONFIG_HOME: profile.XDG_CONFIG_HOME,
    XDG_DATA_HOME: profile.XDG_DATA_HOME,
    XDG_CACHE_HOME: profile.XDG_CACHE_HOME,
    XDG_RUNTIME_DIR: profile.XDG_RUNTIME_DIR,
    TMPDIR: profile.TMPDIR,
    NO_AT_BRIDGE: "1",
  };
}

/** A temp profile: HOME and XDG folders. */
export function makeProfile() {
  const root = mkdtempSync(join(tmpdir(), "qrv-e2e-"));
  const dirs = {
    root,
    HOME: join(root, "home"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_DATA_HOME: join(root, "data"),
    XDG_CACHE_HOME: join(root, "cache"),
    XDG_RUNTIME_DIR: join(root, "runtime"),
    TMPDIR: join(root, "tmp"),
  };
  for (const [k, v] of Object.entries(dirs)) if (k !== "root") mkdirSync(v, { recursive: true, mode: 0o700 });
  return dirs;
}

// Live processes started in `profile` (their environment's HOME is its HOME): the program,
// WebKit's web and network processes, and whatever they started. A zombie has no environment
// left to read and holds no files, so it does not count.
function profileProcesses(profile) {
  return markedProcesses(`HOME=${profile.HOME}`);
}

// `root` and every process below it, each with its start time so that a reused id is not
// taken for it.
function processTree(root) {
  const parent = new Map();
  const start = new Map();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parent.set(Number(pid), Number(f[1]));
      start.set(Number(pid), f[19]);
    } catch {}
  }
  const below = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  return [...parent.keys()].filter(below).map((pid) => ({ pid, start: start.get(pid) }));
}

function running({ pid, start }) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return f[0] !== "Z" && f[19] === start;
  } catch {
    return false;
  }
}

// Live processes whose environment holds `mark` (NAME=value).
function markedProcesses(mark) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(mark)) found.push(Number(pid));
    } catch {}
  }
  return found;
}

// Waits up to `ms` for the processes of a closed program (itself, its web and network
// processes) to end, so that whoever removes or reuses its profile next finds nobody writing.
// `tree` is what ran below the driver before the close. WebKit starts the process of the pages'
// shared worker a while after they load, on a loaded machine as late as the close itself; one
// still starting when the program ends is no longer below the driver (it was not there for the
// snapshot, and its parent is gone), so it is known by the launch's mark in the environment it
// inherited; so is the accessibility bus that the launch's session bus started for the web
// processes, which ends a moment after the session bus.
async function programEnded(tree, mark, ms = 10000) {
  const end = Date.now() + ms;
  while ((tree.some(running) || markedProcesses(mark).length) && Date.now() < end) await sleep(50);
}

/**
 * Removes a temp profile once nothing started in it runs any more. The web processes of a
 * closed program end a moment after it and may still be writing (their shader cache) while the
 * folder is removed, which then fails with ENOTEMPTY. What is still running after `ms` is ended
 * by its id, and said so on standard error.
 */
export async function removeProfile(profile, ms = 10000) {
  const end = Date.now() + ms;
  let left = profileProcesses(profile);
  while (left.length && Date.now() < end) {
    await sleep(50);
    left = profileProcesses(profile);
  }
  if (left.length) {
    process.stderr.write(`[harness] ending processes that outlived their program: ${left.join(", ")}\n`);
    for (const pid of left) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    for (let i = 0; i < 40 && profileProcesses(profile).length; i++) await sleep(50);
  }
  rmSync(profile.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

// A window manager says it manages the screen by naming its check window on the root window;
// a window mapped before that is never decorated or placed by it.
async function wmReady(wm, env) {
  for (let i = 0; i < 200; i++) {
    if (wm.child.exitCode !== null || wm.child.signalCode !== null) throw new Error(`openbox ended: ${wm.out.text}`);
    try {
      const out = execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
      if (/window id # 0x/.test(out)) return;
    } catch {}
    await sleep(50);
  }
  throw new Error("openbox did not take the screen");
}

async function wd(base, method, path, body, ms = 30000) {
  const res = await fetch(base + path, {
    method,
    headers: body ? { "content-type": "application/json" } : undefined,
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(ms),
  }).catch((e) => {
    // fetch's own message says only that it failed; the reason (the driver gone, the
    // connection closed, the time out) is its cause.
    const why = e.cause ? `${e.cause.code ?? ""} ${e.cause.message ?? e.cause}`.trim() : "";
    throw new Error(`WebDriver ${method} ${path}: ${e.message}${why ? `: ${why}` : ""}`, { cause: e });
  });
  const json = await res.json().catch(() => ({}));
  if (!res.ok) {
    const v = json.value ?? {};
    throw new Error(`WebDriver ${method} ${path}: ${v.error ?? res.status} ${v.message ?? ""}`);
  }
  return json.value;
}

/**
 * Starts the program with WebDriver in a fresh environment.
 * options: env (extra variables), profile (reuse one for restarts), xvfb (reuse a display),
 * wm (start openbox), cwd; binary, args and browserName start another WebKit program of ours
 * (the benches' bare peers); timeouts, the session's WebDriver timeouts in milliseconds (such as
 * { script: 600000 } for a page script that runs longer than WebDriver's 30 s).
 */
export async function launch(options = {}) {
  const owned = [];
  const profile = options.profile ?? makeProfile();
  // Only the driver's and the bus's environments have it, so it marks the program, what the
  // program, WebKit and the bus start, and nothing the test starts itself (app.env lacks it).
  const launchId = randomUUID();
  const log = { text: "" };
  const forgetLog = showOutputOnFailure("program output", log);
  // A set-up step that fails ends what the steps before it started, so nothing keeps the test
  // file's process alive, and says what the program wrote.
  const stopOwned = async () => {
    for (const o of owned.splice(0).reverse()) await o.stop();
  };
  let xvfb, env, driver, base, sessionId, outputClosed, unlockPorts;
  try {
    xvfb = options.xvfb ?? (await startXvfb());
    if (!options.xvfb) owned.push(xvfb);
    log.display = xvfb.display;
    // The pages' console goes to the program's standard error, which a failing test shows.
    const baseEnv = { ...profileEnv(profile, xvfb.display), QUORVILANTH_AUTOMATION: "1", QUORVILANTH_CONSOLE: "1" };
    // Marked too: the services it starts on demand (the accessibility bus the web processes ask
    // for) outlive it by a moment.
    const dbus = await startDbus({ ...baseEnv, [LAUNCH_MARK]: launchId });
    owned.push(dbus);
    env = { ...baseEnv, DBUS_SESSION_BUS_ADDRESS: dbus.address, ...(options.env ?? {}) };
    if (options.keyring) owned.push(await startKeyring(env));
    if (options.wm) {
      const wm = startProcess("openbox", ["--sm-disable"], env);
      owned.push(wm);
      await wmReady(wm, env);
    }
    // Held until the program has bound the inspector port its session came through.
    unlockPorts = await portLock();
    const port = await freePort();
    driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: { ...env, [LAUNCH_MARK]: launchId },
      cwd: options.cwd ?? profile.root,
      stdio: ["ignore", "pipe", "pipe"],
    });
    driver.stdout.on("data", (d) => (log.text += d.toString()));
    driver.stderr.on("data", (d) => (log.text += d.toString()));
    // The program and its web processes write into the driver's pipes, which end once the last
    // of them has gone.
    outputClosed = new Promise((r) => driver.once("close", () => r(true)));
    owned.push({ stop: () => stopChild(driver) });
    base = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 100; i++) {
      try {
        await wd(base, "GET", "/status", undefined, 2000);
        break;
      } catch {
        await sleep(100);
      }
    }
    const value = await wd(base, "POST", "/session", {
      capabilities: {
        alwaysMatch: {
          browserName: options.browserName ?? "quorvilanth",
          "webkitgtk:browserOptions": { binary: options.binary ?? BINARY, args: options.args ?? [] },
          ...(options.timeouts ? { timeouts: options.timeouts } : {}),
        },
      },
    }, 60000);
    sessionId = value.sessionId;
    await unlockPorts();
  } catch (e) {
    await unlockPorts?.();
    await stopOwned();
    forgetLog({ now: true });
    if (!options.profile) await removeProfile(profile);
    throw new Error(`${e.message}\n${outputTail(log.text)}`);
  }
  const s = `/session/${sessionId}`;
  // A failed call says what the program wrote up to then.
  const withOutput = (e) => {
    const gone = driver.exitCode !== null || driver.signalCode !== null ? ` (WebKitWebDriver ended: ${driver.signalCode ?? `exit ${driver.exitCode}`})` : "";
    return new Error(`${e.message}${gone}\n${outputTail(log.text)}`, { cause: e });
  };
  const call = (method, path, body, ms) => wd(base, method, path, body, ms).catch((e) => {
    throw withOutput(e);
  });
  let scriptTimeout = 30000; // WebDriver's default
  const app = {
    profile,
    xvfb,
    env,
    log,
    async windowHandles() {
      return call("GET", `${s}/window/handles`);
    },
    async switchTo(handle) {
      await call("POST", `${s}/window`, { handle });
    },
    /** Switches to the page whose window label is `label` ("main" or "overlay"). */
    async switchToLabel(label) {
      for (let i = 0; i < 100; i++) {
        for (const h of await app.windowHandles()) {
          await app.switchTo(h);
          const l = await app.execute("return window.__QRV_IPC__ ? window.__QRV_IPC__.label : null");
          if (l === label) {
            // The label is there from the document's start, the page's state and bridge only
            // once its bundle has run; a window can be up, and its frame painted, in between.
            await app.bridgeReady();
            return h;
          }
        }
        await sleep(100);
      }
      throw new Error(`no page with label ${label}`);
    },
    async execute(script, args = []) {
      return call("POST", `${s}/execute/sync`, { script, args });
    },
    /**
     * Runs an asynchronous page script for up to `ms`. That is the session's script time-out
     * too (WebDriver's own is 30 s whatever the request waits), and the request waits a little
     * longer, so a script that runs out of time fails with WebDriver's reason.
     */
    async executeAsync(script, args = [], ms = 30000) {
      if (ms !== scriptTimeout) {
        await call("POST", `${s}/timeouts`, { script: ms });
        scriptTimeout = ms;
      }
      return call("POST", `${s}/execute/async`, { script, args }, ms + 10000);
    },
    /**
     * Waits until the current page's bundle has put up its bridge. A window's label is there
     * from the document's start, the bridge only once the bundle has run.
     */
    async bridgeReady(ms = 30000) {
      return app.waitFor("return !!window.__QRV__", [], ms);
    },
    /** Calls a command from the current page as the front-end does: {ok} or {err}. */
    async invoke(cmd, args = {}, ms = 30000) {
      await app.bridgeReady();
      return app.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.__QRV__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: e }));`,
        [cmd, args],
        ms,
      );
    },
    /** Like invoke, but the result comes back as the page's own JSON text (key order kept). */
    async invokeText(cmd, args = {}, ms = 30000) {
      await app.bridgeReady();
      return app.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.__QRV__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: JSON.stringify(v) }), (e) => done({ err: e }));`,
        [cmd, args],
        ms,
      );
    },
    async find(css) {
      // A page paints its first frame from the document before its React tree is in, and a
      // test may ask for an element of that tree just after the window has come up.
      await app.waitFor("return !!document.querySelector(arguments[0])", [css]).catch(() => {});
      const el = await call("POST", `${s}/element`, { using: "css selector", value: css });
      return Object.values(el)[0];
    },
    async click(css) {
      await call("POST", `${s}/element/${await app.find(css)}/click`, {});
    },
    /**
     * Moves the mouse with the button held along `points`, offsets in CSS pixels from the top-left
     * corner of the element `css`'s bounding box (real pointer events, as a person drags).
     */
    async drag(css, points) {
      const rect = await app.execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { left: r.left, top: r.top }",
        [css],
      );
      const at = ([x, y]) => ({ type: "pointerMove", duration: 50, origin: "viewport", x: Math.round(rect.left + x), y: Math.round(rect.top + y) });
      const [first, ...rest] = points;
      const actions = [at(first), { type: "pointerDown", button: 0 }, ...rest.map(at), { type: "pointerUp", button: 0 }];
      await call("POST", `${s}/actions`, {
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
      });
      await call("DELETE", `${s}/actions`);
    },
    /** Presses a key combination through xdotool, as a person presses a hot key. */
    async pressKeys(keys) {
      execFileSync("xdotool", ["key", keys], { env });
    },
    /** Types into a field as a user would (WebDriver key events). */
    async type(css, text) {
      await call("POST", `${s}/element/${await app.find(css)}/value`, { text });
    },
    async waitFor(script, args = [], ms = 15000) {
      const end = Date.now() + ms;
      let last;
      while (Date.now() < end) {
        last = await app.execute(script, args);
        if (last) return last;
        await sleep(100);
      }
      throw withOutput(new Error(`condition not met: ${script} (last ${JSON.stringify(last)})`));
    },
    async screenshot(path) {
      const png = await call("GET", `${s}/screenshot`);
      const { writeFileSync } = await import("node:fs");
      writeFileSync(path, Buffer.from(png, "base64"));
    },
    async close() {
      const program = processTree(driver.pid).filter(({ pid }) => pid !== driver.pid);
      try {
        await wd(base, "DELETE", s, undefined, 10000);
      } catch {}
      await stopOwned();
      if (!options.profile && !options.keepProfile) await removeProfile(profile);
      else await programEnded(program, `${LAUNCH_MARK}=${launchId}`);
      // What it printed as it ended is in once its output has closed.
      if (!(await within(outputClosed, OUTPUT_END_MS))) log.text += `\n[harness] the program's output was still open ${OUTPUT_END_MS} ms after it was closed\n`;
      forgetLog();
    },
  };
  return app;
}

export function readText(path) {
  return readFileSync(path, "utf8");
}

/** The program process started on `profile` (found by its executable and HOME). */
// Gone, or a zombie that whatever adopted it has not reaped: either way it no longer runs.
export function processRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat[stat.lastIndexOf(")") + 2] !== "Z";
  } catch {
    return false;
  }
}

export function programPid(p, binary = BINARY) {
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== binary) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${p.HOME}`)) return Number(pid);
    } catch {}
  }
  return null;
}

/**
 * Finds a dialog of the program by its title, focuses it (retried while it maps) and then
 * presses the keys once, as a person would. A dialog that cannot be found or focused within
 * `ms` says how each try ended (xdotool dies of an X error when a window it looks at goes away
 * under it) and which windows were up, with the focus. Every X client it runs has a bound, so a
 * display that stops answering fails the call instead of holding the test's process past its
 * own time-out.
 *
 * The keys go in a run of xdotool of their own. Chained after the search they would go to the
 * found window as synthetic events, one request per press and release; when a press closes the
 * dialog (Escape, Return) the release then fails on a window that is gone, xdotool exits with an
 * error for a dialog it did answer, and a second try would wait for a dialog that never comes.
 * On their own they go through XTEST to the focus, which is the dialog.
 *
 * Keys that open a file chooser's location entry (Ctrl+L) may reach it before it is realized,
 * which GTK reports as a critical: see CHOOSER_FAULT, allowed from the first key until the
 * dialog has gone, or until the call ends if it stays (its keys did not take, and the caller
 * drives it again).
 */
// How long xdotool may take to press a dialog's keys, the pauses between them included.
const KEYS_MS = 60000;

export async function answerDialog(env, title, keys, ms = 60000) {
  const end = Date.now() + ms;
  const left = () => Math.max(1, end - Date.now());
  const chooser = keys.some((k) => /^ctrl\+l$/i.test(k)) ? drivingChooser(env.DISPLAY) : null;
  try {
    const tries = [];
    let focused = false;
    while (!focused && tries.length < 5 && Date.now() < end) {
      try {
        await x11(env, ["xdotool", "search", "--sync", "--onlyvisible", "--name", `^${title}$`, "windowfocus", "--sync"], Math.min(20000, left()));
        focused = true;
      } catch (e) {
        tries.push(e.timedOut ? `no answer within ${e.timedOut} ms` : `exit ${e.code}: ${(e.stderr ?? "").trim().slice(0, 300)}`);
        await sleep(Math.min(300, left()));
      }
    }
    if (!focused) {
      const [windows, focus] = await Promise.all([
        x11(env, ["xwininfo", "-root", "-tree"], 5000).catch((e) => `(xwininfo: ${e.message})`),
        x11(env, ["xdotool", "getwindowfocus", "getwindowname"], 5000).catch((e) => `(xdotool: ${e.message})`),
      ]);
      throw new Error(`could not find and focus the dialog ${title} within ${ms} ms: ${tries.join("; ")}\nfocus: ${focus}\n${windows}`);
    }
    await x11(env, ["xdotool", "sleep", "0.5", ...keys], KEYS_MS);
    if (chooser) {
      // Once the dialog has gone its keys have all been handled, and what they made the program
      // print is in its pipes; it is read before the loop's second turn from now. One still up
      // after a while did not take its keys, and its caller drives it again.
      const gone = Date.now() + 10000;
      while (Date.now() < gone && (await dialogShown(env, title))) await sleep(100);
      await new Promise((r) => setImmediate(r));
      await new Promise((r) => setImmediate(r));
    }
  } finally {
    chooser?.done();
  }
}

// Runs an X client on `env`'s display for up to `ms`; resolves to its standard output. One that
// runs out of time is ended and fails with `timedOut` set, whatever else it would have said.
function x11(env, [cmd, ...args], ms) {
  return new Promise((res, rej) => {
    execFile(cmd, args, { env, timeout: ms, killSignal: "SIGKILL", encoding: "utf8" }, (err, stdout, stderr) => {
      if (!err) return res(stdout);
      if (err.killed) err.timedOut = ms;
      err.stderr = stderr;
      rej(err);
    });
  });
}

// Whether the dialog is still up. xdotool exits 1 when nothing matches, and dies of an X error
// when a window it looks at goes away under it (as the dialog does), which tells nothing; a
// search that does not answer is a display that no longer answers, not a dialog still shown.
async function dialogShown(env, title) {
  try {
    await x11(env, ["xdotool", "search", "--onlyvisible", "--name", `^${title}$`], 10000);
    return true;
  } catch (e) {
    if (e.timedOut) throw new Error(`xdotool did not say within ${e.timedOut} ms whether the dialog ${title} was still shown`);
    return e.code !== 1;
  }
}

// Opens a span of allowance in the output of each program on `display`; `done` closes every
// span still open there (a chooser whose keys did not take is driven again, and goes later).
function drivingChooser(display) {
  const spans = [];
  for (const entry of testOutputs) {
    if (!display || entry.output.display !== display) continue;
    entry.choosers.push([entry.output.text.length, Infinity]);
    spans.push(entry);
  }
  return {
    done: () => {
      for (const entry of spans) for (const span of entry.choosers) if (span[1] === Infinity) span[1] = entry.output.text.length;
    },
  };
}
