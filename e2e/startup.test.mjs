// Start-up and exit of the real program, without WebDriver.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { writeFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY, makeProfile, profileEnv, removeProfile, showOutputOnFailure, startXvfb, startProcess } from "./lib/harness.mjs";
import { programWindows } from "./lib/x11.mjs";
import { launchPlain } from "./lib/plain.mjs";

function runProgram(env, cwd, ms = 20000) {
  return new Promise((resolve) => {
    const child = spawn(BINARY, [], { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
    const stderr = { text: "" };
    const forget = showOutputOnFailure("program output", stderr);
    child.stderr.on("data", (d) => (stderr.text += d.toString()));
    child.stdout.on("data", () => {});
    const timer = setTimeout(() => child.kill("SIGKILL"), ms);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      forget();
      resolve({ code, signal, stderr: stderr.text, child });
    });
  });
}

function baseEnv(p, display) {
  // No session bus: GLib would otherwise start a stray one for the program.
  return { ...profileEnv(p, display), DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent" };
}

test("without a display start-up fails with code 101 and a message", async () => {
  const p = makeProfile();
  try {
    for (const env of [baseEnv(p, ":9999"), baseEnv(p, undefined)]) {
      const r = await runProgram(env, p.root);
      assert.equal(r.code, 101);
      assert.match(r.stderr, /running the application failed: cannot open display/);
    }
  } finally {
    rmSync(p.root, { recursive: true, force: true });
  }
});

test("an environment variable that cannot be set ends start-up without printing its value", async () => {
  const p = makeProfile();
  try {
    writeFileSync(join(p.root, ".env"), Buffer.concat([Buffer.from("GEMINI_API_KEY=sk-very-secret"), Buffer.from([0]), Buffer.from("x\n")]));
    const r = await runProgram(baseEnv(p, ":9999"), p.root);
    assert.equal(r.code, 101);
    assert.match(r.stderr, /GEMINI_API_KEY/);
    assert.doesNotMatch(r.stderr, /sk-very-secret/);
  } finally {
    rmSync(p.root, { recursive: true, force: true });
  }
});

test("closing the main window ends the program with code 0, the overlay with it", async () => {
  const p = makeProfile();
  const xvfb = await startXvfb();
  const env = baseEnv(p, xvfb.display);
  const wm = startProcess("openbox", ["--sm-disable"], env);
  try {
    await sleep(500);
    const running = runProgram(env, p.root, 60000);
    // The overlay's window is made just after the main one: wait for both.
    let main;
    let overlays = [];
    for (let i = 0; i < 200 && !(main && overlays.length); i++) {
      main = programWindows(env).find((w) => w.name === "Quorvilanth" && w.width === 1200);
      overlays = programWindows(env, { onlyVisible: false }).filter((w) => w.width === 420);
      if (!(main && overlays.length)) await sleep(100);
    }
    assert.ok(main, "main window appeared");
    assert.equal(overlays.length, 1);
    // Painted without a GPU, as here, the overlay still gets a visual with an alpha channel.
    assert.equal(overlays[0].depth, 32);
    await sleep(1000);
    execFileSync("xdotool", ["windowactivate", "--sync", main.id], { env });
    execFileSync("xdotool", ["key", "--clearmodifiers", "alt+F4"], { env });
    const r = await running;
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(programWindows(env, { onlyVisible: false }).length, 0);
  } finally {
    await wm.stop();
    await xvfb.stop();
    // The program's web processes end a moment after it, writing their shader cache as they go.
    await removeProfile(p);
  }
});

// The benches' way into a program run as a user runs it: the named script runs at document
// start in every page, and what it logs reaches the program's output; no automation is on.
test("a bench page script runs in both pages without automation, and one that cannot be read ends start-up", async () => {
  const script = `console.log("QRV_BENCH " + JSON.stringify({ label: window.__QRV_IPC__.label,
    automation: window.__QRV_IPC__.automation, state: "__QRV_STATE__" in window, path: location.pathname }));`;
  const p = await launchPlain({ binary: BINARY, script });
  try {
    const reports = [await p.next(60000), await p.next(60000)].sort((a, b) => a.label.localeCompare(b.label));
    assert.deepEqual(reports, [
      { label: "main", automation: false, state: false, path: "/index.html" },
      { label: "overlay", automation: false, state: false, path: "/overlay.html" },
    ]);
  } finally {
    await p.stop();
  }

  const q = makeProfile();
  try {
    const missing = join(q.root, "no-such-script.js");
    const r = await runProgram({ ...baseEnv(q, ":9999"), QUORVILANTH_BENCH_PAGE_SCRIPT: missing }, q.root);
    assert.equal(r.code, 101);
    assert.match(r.stderr, /cannot read QUORVILANTH_BENCH_PAGE_SCRIPT/);
  } finally {
    rmSync(q.root, { recursive: true, force: true });
  }
});
