// The harness's own clean-up: a temp profile is removed only once the processes started in it
// have ended, as WebKit's web processes go on writing into it for a moment after the program.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { launch, makeProfile, removeProfile } from "./lib/harness.mjs";

// A process of the profile (its HOME) that runs `script` and says "ready" on standard output
// once it has begun.
async function startIn(profile, script) {
  const child = spawn("sh", ["-c", script], {
    env: { PATH: process.env.PATH, HOME: profile.HOME, ROOT: profile.root },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  await new Promise((res, rej) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d;
      if (text.includes("ready\n")) res();
    });
    exited.then(({ code, signal }) => rej(new Error(`the writer ended before it was ready: ${code ?? signal}`)));
  });
  return { child, exited };
}

// Live processes whose HOME is the profile's, by name.
function inProfile(profile) {
  const out = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      if (stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z")) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${profile.HOME}`))
        out.push(readFileSync(`/proc/${pid}/comm`, "utf8").trim());
    } catch {}
  }
  return out;
}

const alive = (child) => child.exitCode === null && child.signalCode === null;
const within = (promise, ms) => Promise.race([promise, sleep(ms, "still running", { ref: false })]);

test("a profile that a late writer still fills is removed once the writer has ended, and stays removed", async () => {
  const profile = makeProfile();
  // As a web process writing its shader cache: it makes the folders again whenever they are gone.
  const writer = await startIn(profile, `
    i=0
    while [ $i -lt 30 ]; do
      mkdir -p "$ROOT/cache/mesa_shader_cache" && echo x > "$ROOT/cache/mesa_shader_cache/f$i"
      [ $i -eq 0 ] && echo ready
      i=$((i + 1))
      sleep 0.05
    done
    exit 0`);
  await removeProfile(profile);
  // Gone from /proc by then, though Node may hear of its exit a moment later.
  assert.deepEqual(await within(writer.exited, 1000), { code: 0, signal: null },
    "the removal did not wait for the writer, or ended it instead of waiting");
  assert.equal(existsSync(profile.root), false);
});

test("a process that outlives the wait is ended by its id, one of another profile is left alone", async () => {
  const profile = makeProfile();
  const other = makeProfile();
  const stuck = await startIn(profile, "echo ready; exec sleep 600");
  const bystander = await startIn(other, "echo ready; exec sleep 600");
  try {
    const t0 = Date.now();
    await removeProfile(profile, 300);
    assert.ok(Date.now() - t0 < 5000, `the removal took ${Date.now() - t0} ms`);
    assert.equal((await within(stuck.exited, 5000)).signal, "SIGKILL");
    assert.equal(existsSync(profile.root), false);
    await sleep(100);
    assert.equal(alive(bystander.child), true, "a process of another profile was ended");
    assert.equal(existsSync(other.root), true);
  } finally {
    stuck.child.kill("SIGKILL");
    bystander.child.kill("SIGKILL");
    await bystander.exited;
    await removeProfile(other);
  }
});

test("a closed program's processes have all ended when close returns, on a profile the caller keeps", async () => {
  const profile = makeProfile();
  try {
    const app = await launch({ profile });
    await app.switchToLabel("main");
    await app.close();
    assert.deepEqual(inProfile(profile), [], "processes of the closed program still ran");
  } finally {
    await removeProfile(profile);
  }
});
