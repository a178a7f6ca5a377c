// The program's children end with it, however it ends: with the screen recorder, the OCR
// sidecar (our fixture) and a fake text-hooker host running, the program is killed outright
// (SIGKILL: no exit hook runs) and none of the three may go on. Commands waiting on a child when
// the program is told to end start no next one. Fake tools on the search path show how a tool's
// failure reaches the page.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { launch, makeProfile, programPid, processRunning as running } from "./lib/harness.mjs";

const ROOT = new URL("../", import.meta.url).pathname;
const FAKE_HOST = join(ROOT, "build/tests/capture/qrv_fake_hooker_host");

// pyenv's shims read standard input before they hand over to Python and would swallow the
// sidecar's first request: the program gets a search path without them.
const PLAIN_PATH = process.env.PATH.split(":").filter((d) => d && !d.includes("/.pyenv/")).join(":");

// pid -> [state, command line] of every process whose parent is `parent`.
function childrenOf(parent) {
  const out = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(ppid) === parent) out.set(Number(name), [state, readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0").join(" ")]);
    } catch {}
  }
  return out;
}


describe("child processes", () => {
  let app;
  const profile = makeProfile();

  before(async () => {
    mkdirSync(join(profile.root, "python"), { recursive: true });
    copyFileSync(join(ROOT, "tests/screen/ocr_sidecar.py"), join(profile.root, "python", "ocr_sidecar.py"));
    // Without a script the fake host stays until it is ended.
    mkdirSync(join(profile.root, "hooker"), { recursive: true });
    copyFileSync(FAKE_HOST, join(profile.root, "hooker", "LunaHostCLI64.exe"));
    app = await launch({ profile, cwd: profile.root, env: { PATH: PLAIN_PATH } });
    await app.switchToLabel("main");
  });
  after(async () => {
    await app?.close();
  });

  test("recorder, OCR sidecar and hooker host all end when the program is killed with SIGKILL", async () => {
    const rolling = await app.invoke("start_screen_recording", {}, 60000);
    assert.ok(rolling.ok?.endsWith("/quorvilanth_screen.mp4"), JSON.stringify(rolling));
    assert.deepEqual(await app.invoke("start_sidecar"), { ok: null });
    assert.deepEqual(await app.invoke("attach_hooker", { pid: process.pid, isX86: false, title: "ゲーム" }, 60000), { ok: null });

    const program = programPid(profile);
    assert.ok(program, "the program's pid");
    const kids = [...childrenOf(program)];
    const find = (what) => kids.find(([, [, cmd]]) => cmd.includes(what));
    const found = { recorder: find("x11grab"), sidecar: find("python/ocr_sidecar.py"), host: find("LunaHostCLI64.exe") };
    for (const [name, entry] of Object.entries(found)) assert.ok(entry && running(entry[0]), `${name} runs: ${JSON.stringify(kids)}`);

    process.kill(program, "SIGKILL");
    await sleep(2000);
    const left = Object.entries(found).filter(([, [pid]]) => running(pid)).map(([name, [pid]]) => `${name} ${pid}`);
    // Left running, they would still be recording the screen; end them here so none lingers.
    for (const [, [pid]] of Object.entries(found)) {
      try {
        if (running(pid)) process.kill(pid, "SIGKILL");
      } catch {}
    }
    assert.deepEqual(left, [], "children still running two seconds after the program was killed");
  });
});

// Whether any thread of process `pid` still runs: its main thread can be a zombie while the
// others are still being torn down, and only once the last is gone are its children orphans.
function anyThreadRuns(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).some((tid) => {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        return stat[stat.lastIndexOf(")") + 2] !== "Z";
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

// pid -> [parent, group, command line] of every process.
function processTable() {
  const out = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const [, ppid, pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      out.set(Number(name), [Number(ppid), Number(pgrp), readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0").join(" ")]);
    } catch {}
  }
  return out;
}

// Each fake here starts a `sleep 600` in its own process group before it does its work: the
// program is then ended in a way that runs none of its code, and what the children started must
// go with them. Not a grandchild that leaves the group (setsid): that one may stay.
describe("what the children start ends with the program", () => {
  for (const signal of ["SIGKILL", "SIGABRT"]) {
    test(`recorder, OCR sidecar and hooker host and a grandchild of each all end when the program gets ${signal}`, async () => {
      const profile = makeProfile();
      const bin = join(profile.root, "bin");
      mkdirSync(bin, { recursive: true });
      // Each fake notes its name here once its grandchild is started.
      const ready = join(profile.root, "ready.log");
      // The recorder: a start counts once ffmpeg has written to its file (the last argument)
      // since the start; written at once, the file's coarser clock could still show a time
      // before it.
      writeFileSync(
        join(bin, "ffmpeg"),
        `#!/bin/sh
for last; do :; done
/bin/sleep 600 &
/bin/sleep 0.1
printf 'recording' > "$last"
echo recorder >> '${ready}'
wait
`,
      );
      chmodSync(join(bin, "ffmpeg"), 0o755);
      mkdirSync(join(profile.root, "python"), { recursive: true });
      writeFileSync(
        join(profile.root, "python", "ocr_sidecar.py"),
        `import runpy, subprocess
subprocess.Popen(["/bin/sleep", "600"])
with open(${JSON.stringify(ready)}, "a") as f:
    f.write("sidecar\\n")
runpy.run_path(${JSON.stringify(join(ROOT, "tests/screen/ocr_sidecar.py"))}, run_name="__main__")
`,
      );
      mkdirSync(join(profile.root, "hooker"), { recursive: true });
      writeFileSync(join(profile.root, "hooker", "LunaHostCLI64.exe"), `#!/bin/sh
/bin/sleep 600 &
echo host >> '${ready}'
exec '${FAKE_HOST}'
`);
      chmodSync(join(profile.root, "hooker", "LunaHostCLI64.exe"), 0o755);
      const app = await launch({ profile, cwd: profile.root, env: { PATH: `${bin}:${PLAIN_PATH}` } });
      const everyone = [];
      try {
        await app.switchToLabel("main");
        const rolling = await app.invoke("start_screen_recording", {}, 60000);
        assert.ok(rolling.ok?.endsWith("/quorvilanth_screen.mp4"), JSON.stringify(rolling));
        assert.deepEqual(await app.invoke("start_sidecar"), { ok: null });
        assert.deepEqual(await app.invoke("attach_hooker", { pid: process.pid, isX86: false, title: "ゲーム" }, 60000), { ok: null });

        const program = programPid(profile);
        assert.ok(program, "the program's pid");
        const said = () => (existsSync(ready) ? readFileSync(ready, "utf8").trim().split("\n").sort() : []);
        for (let i = 0; said().length < 3 && i < 300; i++) await sleep(100);
        assert.deepEqual(said(), ["host", "recorder", "sidecar"], "each fake said its grandchild is started");
        const table = processTable();
        const kids = [...table].filter(([, [ppid]]) => ppid === program);
        const find = (what) => kids.find(([, [, , cmd]]) => cmd.includes(what))?.[0];
        const children = { recorder: find("x11grab"), sidecar: find("python/ocr_sidecar.py"), host: find("qrv_fake_hooker_host") };
        for (const [name, pid] of Object.entries(children)) {
          assert.ok(pid && running(pid), `${name} runs: ${JSON.stringify(kids)}`);
          // The shell's fork that becomes `sleep` may not have reached its exec yet: it counts
          // by its group alone.
          const grandchildren = [...table].filter(([gpid, [, pgrp]]) => gpid !== pid && pgrp === pid);
          assert.equal(grandchildren.length, 1, `${name}'s grandchild in its group: ${JSON.stringify([...table].filter(([, [, pgrp]]) => pgrp === pid))}`);
          everyone.push([name, pid], [`${name}'s grandchild`, grandchildren[0][0]]);
        }

        process.kill(program, signal);
        // An abort may write a core file first; the two seconds count from the program's end,
        // its last thread's.
        for (let i = 0; anyThreadRuns(program) && i < 600; i++) await sleep(100);
        assert.equal(anyThreadRuns(program), false, "the program ended");
        await sleep(2000);
        const left = everyone.filter(([, pid]) => running(pid)).map(([name, pid]) => `${name} ${pid}`);
        const guards = [...processTable()].filter(([, [, , cmd]]) => cmd.startsWith("qrv-child-guard"));
        assert.deepEqual(left, [], `still running two seconds after the program got ${signal}; guards: ${JSON.stringify(guards)}`);
      } finally {
        // Left running, the recorder's fake and the others would linger; end them here.
        for (const [, pid] of everyone) {
          try {
            if (running(pid)) process.kill(pid, "SIGKILL");
          } catch {}
        }
        await app.close();
      }
    });
  }
});

describe("tools that fail, flood or hang", () => {
  let app;
  const profile = makeProfile();
  const bin = join(profile.root, "bin");
  const starts = join(profile.root, "starts.log");

  const mode = join(profile.root, "mode");

  before(async () => {
    // ffmpeg and both interpreters act as the file "mode" says; without one they hang, each
    // noting its name and pid first.
    mkdirSync(bin, { recursive: true });
    for (const name of ["ffmpeg", "python", "python3"]) {
      writeFileSync(
        join(bin, name),
        `#!/bin/sh
case "$(cat '${mode}' 2>/dev/null)" in
  flood) /usr/bin/head -c 100000000 /dev/zero >&2; exit 1 ;;
  killed) kill -KILL $$ ;;
  progress) printf 'frame=1\\nout_time=00:00:00.500000\\nprogress=end' >&2; exit 0 ;;
esac
echo "${name} $$" >> '${starts}'
exec /bin/sleep 600
`,
      );
      chmodSync(join(bin, name), 0o755);
    }
    mkdirSync(join(profile.root, "python"), { recursive: true });
    writeFileSync(join(profile.root, "python", "whisper_sidecar.py"), "");
    writeFileSync(join(profile.root, "video.mkv"), "");
    app = await launch({ profile, cwd: profile.root, env: { PATH: `${bin}:${PLAIN_PATH}` } });
    await app.switchToLabel("main");
  });
  after(async () => {
    await app?.close();
  });

  const videoPath = join(profile.root, "video.mkv");
  const whisper = { videoPath, language: "ja", model: "small", device: "cpu", computeType: "int8", vad: false };

  test("what a failing tool says reaches the page bounded, a signal's end is a failure, the last line arrives", async () => {
    writeFileSync(mode, "flood");
    const flood = await app.invoke("extract_audio_for_playback", { videoPath, trackIndex: 0 }, 60000);
    assert.equal(flood.err, "Audio extraction failed: " + "\0".repeat(64 * 1024));

    writeFileSync(mode, "killed");
    assert.deepEqual(await app.invoke("transcribe_whisper", whisper, 60000), { err: "Whisper transcription failed:\nended by signal SIGKILL" });
    assert.deepEqual(await app.invoke("extract_audio_for_playback", { videoPath, trackIndex: 0 }, 60000), {
      err: "Audio extraction failed: ended by signal SIGKILL",
    });

    writeFileSync(mode, "progress");
    const lines = await app.executeAsync(
      `const done = arguments[arguments.length - 1];
       const got = [];
       window.__QRV__.listen("transcode-progress", (e) => got.push(e.payload)).then(() =>
         window.__QRV__.invoke("transcode_for_playback", { videoPath: arguments[0] }).then(() => done(got), (e) => done({ err: e })));`,
      [videoPath],
      60000,
    );
    assert.deepEqual(lines, ["frame=1", "out_time=00:00:00.500000", "progress=end"]);
    writeFileSync(mode, "");
  });

  test("SIGTERM ends the running tool, and no re-encode or second interpreter starts after it", async () => {
    const started = () => (existsSync(starts) ? readFileSync(starts, "utf8").trim().split("\n").map((l) => l.split(" ")) : []);
    await app.execute(
      `window.__QRV__.invoke("extract_audio_for_playback", { videoPath: arguments[0], trackIndex: 0 }).catch(() => {});
       window.__QRV__.invoke("transcribe_whisper", arguments[1]).catch(() => {});`,
      [videoPath, whisper],
    );
    for (let i = 0; started().length < 2 && i < 300; i++) await sleep(100);
    assert.deepEqual(started().map(([name]) => name).sort(), ["ffmpeg", "python"]);

    const program = programPid(profile);
    process.kill(program, "SIGTERM");
    for (let i = 0; running(program) && i < 300; i++) await sleep(100);
    assert.equal(running(program), false, "the program ended");
    await sleep(500);
    const left = started().filter(([, pid]) => running(Number(pid)));
    for (const [, pid] of left) process.kill(Number(pid), "SIGKILL");
    assert.deepEqual(started().map(([name]) => name).sort(), ["ffmpeg", "python"], "a child started after the end began");
    assert.deepEqual(left, []);
  });
});
