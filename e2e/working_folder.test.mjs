// What the program takes from its working folder, its parent and beside its executable: a
// `.env` or a `python/` script that another user could have placed or changed is skipped with a
// line that says why, and the next place is tried. The tests run as root, so another user's
// files are fixtures given to an unused uid.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, chownSync, copyFileSync, linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BINARY, freePort, launch, makeProfile, portLock, profileEnv, showOutputOnFailure } from "./lib/harness.mjs";
import { launchPlain } from "./lib/plain.mjs";

const OTHER_UID = 54321;
const FIXTURES = new URL("../tests/screen/", import.meta.url).pathname;
// pyenv's shims read standard input before they hand over to Python and would swallow the
// sidecar's first request: the program gets a search path without them.
const PLAIN_PATH = process.env.PATH.split(":").filter((d) => d && !d.includes("/.pyenv/")).join(":");

const foreign = (name) => `skipping ${name}: owned by uid ${OTHER_UID}, not by this user or root`;

// Runs `binary` in `cwd` on a display that does not exist: start-up applies the environment
// file and reads the bench page script it may name before it gives up on the display.
function runUntilDisplay(binary, env, cwd) {
  return new Promise((resolve) => {
    const child = spawn(binary, [], { env, cwd, stdio: ["ignore", "ignore", "pipe"] });
    const out = { text: "" };
    const forget = showOutputOnFailure("program output", out);
    child.stderr.on("data", (d) => (out.text += d.toString()));
    const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      forget();
      resolve({ code, signal, stderr: out.text });
    });
  });
}

function writeFile(path, text, { uid = 0, mode = 0o600 } = {}) {
  writeFileSync(path, text);
  chmodSync(path, mode);
  chownSync(path, uid, 0);
}

// Each case lays out, in a private folder: work/ (the working folder), ./.env in it, ../.env
// beside it, and a link to the program in bin/ with a .env beside it. Each .env names its own
// bench page script, none of which exists, so the one applied is the one start-up fails to read.
describe("environment file candidates", () => {
  const script = (where) => `/nonexistent/${where}.js`;
  const env = (where) => `QUORVILANTH_BENCH_PAGE_SCRIPT=${script(where)}\n`;
  const cases = [
    { name: "a good ./.env is used", here: {}, skipped: [], applied: "here" },
    { name: "another user's ../.env is skipped and the one beside the executable is used", parent: { uid: OTHER_UID }, exe: {},
      skipped: [foreign("../.env")], applied: "exe" },
    { name: "another user's ./.env is skipped and ../.env is used", here: { uid: OTHER_UID }, parent: {},
      skipped: [foreign(".env")], applied: "parent" },
    { name: "a group-writable ./.env of one's own is skipped", here: { mode: 0o660 }, parent: {},
      skipped: ["skipping .env: writable by its group"], applied: "parent" },
    { name: "a ../.env in a shared sticky folder is skipped", parent: {}, parentFolder: 0o1777,
      skipped: ["skipping ../.env: its folder (..) is writable by others"], applied: null },
    { name: "another user's ../.env alone applies nothing", parent: { uid: OTHER_UID },
      skipped: [foreign("../.env")], applied: null },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = makeProfile();
      try {
        const top = join(p.root, "top");
        const work = join(top, "work");
        const bin = join(p.root, "bin");
        for (const dir of [top, work, bin]) mkdirSync(dir, { mode: 0o700 });
        const binary = join(bin, "quorvilanth");
        try {
          linkSync(BINARY, binary);
        } catch {
          copyFileSync(BINARY, binary);
          chmodSync(binary, 0o755);
        }
        if (c.here) writeFile(join(work, ".env"), env("here"), c.here);
        if (c.parent) writeFile(join(top, ".env"), env("parent"), c.parent);
        if (c.exe) writeFile(join(bin, ".env"), env("exe"), c.exe);
        if (c.parentFolder) chmodSync(top, c.parentFolder);
        const r = await runUntilDisplay(binary, { ...profileEnv(p, ":9999"), DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent" }, work);
        assert.equal(r.code, 101, r.stderr);
        const read = r.stderr.match(/cannot read QUORVILANTH_BENCH_PAGE_SCRIPT (\S+)/);
        assert.equal(read?.[1] ?? null, c.applied && script(c.applied), `the file applied\n${r.stderr}`);
        const skips = r.stderr.split("\n").filter((l) => l.startsWith("skipping "));
        assert.deepEqual(skips, c.skipped, r.stderr);
        if (!c.applied) assert.match(r.stderr, /cannot open display/);
      } finally {
        rmSync(p.root, { recursive: true, force: true });
      }
    });
  }
});

// Whether anything accepts a connection on 127.0.0.1:port.
function answers(port) {
  return new Promise((resolve) => {
    const s = createConnection({ host: "127.0.0.1", port });
    s.setTimeout(5000);
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("timeout", () => {
      s.destroy();
      resolve(false);
    });
    s.once("error", () => resolve(false));
  });
}

// As a user runs it (no WebDriver, whose own inspector session would stand in the way): both
// pages report from our page script once they are up, and only then is the port looked at.
test("another user's ../.env naming an inspector port opens no port", async () => {
  const top = mkdtempSync(join(tmpdir(), "qrv-e2e-wf-"));
  const work = join(top, "work");
  mkdirSync(work, { mode: 0o700 });
  // Nobody else is handed the port while it is looked at.
  const unlock = await portLock();
  let p;
  try {
    const port = await freePort();
    writeFile(join(top, ".env"), `WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:${port}\n`, { uid: OTHER_UID, mode: 0o666 });
    p = await launchPlain({ binary: BINARY, cwd: work, script: `console.log("QRV_BENCH " + JSON.stringify({ label: window.__QRV_IPC__.label }));` });
    const labels = [(await p.next(60000)).label, (await p.next(60000)).label].sort();
    assert.deepEqual(labels, ["main", "overlay"]);
    assert.equal(await answers(port), false, `something answers on the inspector port ${port}\n${p.output.text.slice(-3000)}`);
    assert.ok(p.output.text.includes(foreign("../.env")), p.output.text);
  } finally {
    await p?.stop();
    await unlock();
    rmSync(top, { recursive: true, force: true });
  }
});

describe("another user's files in and above the working folder", () => {
  let app, profile, work;

  before(async () => {
    profile = makeProfile();
    work = join(profile.root, "work");
    mkdirSync(join(work, "python"), { recursive: true, mode: 0o700 });
    // A real script, so that one added to the pages would be seen there.
    const planted = join(profile.root, "planted.js");
    writeFile(planted, "window.__PLANTED__ = true;\n", { mode: 0o644 });
    writeFile(join(profile.root, ".env"), `QUORVILANTH_BENCH_PAGE_SCRIPT=${planted}\n`, { uid: OTHER_UID, mode: 0o666 });
    copyFileSync(join(FIXTURES, "ocr_sidecar.py"), join(work, "python", "ocr_sidecar.py"));
    chownSync(join(work, "python", "ocr_sidecar.py"), OTHER_UID, 0);
    app = await launch({ profile, cwd: work, env: { PATH: PLAIN_PATH } });
    await app.switchToLabel("main");
  });
  after(async () => {
    await app?.close();
  });

  test("their ../.env adds no page script", async () => {
    assert.equal(await app.execute("return window.__PLANTED__ === true"), false, "the planted page script ran");
    assert.ok(app.log.text.includes(foreign("../.env")), app.log.text);
  });

  test("their python/ocr_sidecar.py is not run, and the skip line says why", async () => {
    const script = join(work, "python", "ocr_sidecar.py");
    assert.deepEqual(await app.invoke("start_sidecar"), { err: "ocr_sidecar.py not found. Ensure the python/ directory is present." });
    assert.ok(app.log.text.includes(foreign("python/ocr_sidecar.py")), app.log.text);
    // The same file, once it is root's, is run.
    chownSync(script, 0, 0);
    assert.deepEqual(await app.invoke("start_sidecar"), { ok: null });
    await app.invoke("stop_sidecar");
  });
});
