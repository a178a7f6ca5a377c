// The harness's own services and clean-up: a temp profile is removed only once the processes
// started in it have ended, as WebKit's web processes go on writing into it for a moment after
// the program; a launch that fails half-way ends what it started; a failing test shows what
// the program wrote.
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { answerDialog, BINARY, launch, makeProfile, portLock, programFaults, removeProfile, startXvfb } from "./lib/harness.mjs";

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
  // Gone from /proc by then, though Node may hear of its exit a moment later (on a loaded
  // machine, more than a moment). A removal that did not wait is caught below: the writer makes
  // the folders again.
  assert.deepEqual(await within(writer.exited, 10000), { code: 0, signal: null },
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
    try {
      await app.switchToLabel("main");
    } finally {
      await app.close();
    }
    assert.deepEqual(inProfile(profile), [], "processes of the closed program still ran");
  } finally {
    await removeProfile(profile);
  }
});

test("a process that the program's tree starts as it ends has ended too when close returns", async () => {
  // The program behind a wrapper that starts one more process once the program has ended: as a
  // web process that WebKit launches while the pages close, which was not yet below the driver
  // when the close began and is no longer below it once the program is gone.
  const bin = mkdtempSync(join(tmpdir(), "qrv-late-child-"));
  const wrapper = join(bin, "quorvilanth");
  writeFileSync(wrapper, `#!/bin/sh\n"${BINARY}" "$@"\ncode=$?\nsleep 1 &\nexit $code\n`);
  chmodSync(wrapper, 0o755);
  const profile = makeProfile();
  try {
    const app = await launch({ profile, binary: wrapper });
    try {
      await app.switchToLabel("main");
    } finally {
      await app.close();
    }
    assert.deepEqual(inProfile(profile), [], "processes of the closed program still ran");
  } finally {
    await removeProfile(profile);
    rmSync(bin, { recursive: true, force: true });
  }
});

test("a key that closes the dialog it answers is pressed once, however long it is held", async () => {
  const app = await launch({ wm: true });
  try {
    await app.switchToLabel("main");
    await app.execute(`window.__pick = "open";
      window.__QRV__.invoke("plugin:dialog|open", { title: "Pick nothing" }).then((v) => { window.__pick = { ok: v }; });`);
    // The dialog goes with the press; the release comes 300 ms later, to a window that is gone.
    await answerDialog(app.env, "Pick nothing", ["key", "--delay", "300", "Escape"]);
    assert.deepEqual(await app.waitFor("return window.__pick !== 'open' && window.__pick", [], 20000), { ok: null });
  } finally {
    await app.close();
  }
});

test("answering a dialog on a display that has stopped answering fails within its bound", async () => {
  const xvfb = await startXvfb({ width: 640, height: 480 });
  try {
    // Stopped, it still takes connections (the kernel's backlog) but answers no request.
    process.kill(xvfb.child.pid, "SIGSTOP");
    const env = { PATH: process.env.PATH, DISPLAY: xvfb.display };
    await assert.rejects(answerDialog(env, "Open File", ["key", "ctrl+l", "Return"], 3000),
      /could not find and focus the dialog Open File within 3000 ms: no answer within \d+ ms/);
  } finally {
    process.kill(xvfb.child.pid, "SIGCONT");
    await xvfb.stop();
  }
});

// The live processes this test process started itself, by name.
function ourChildProcesses() {
  const out = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (f[0] !== "Z" && Number(f[1]) === process.pid) out.push({ pid: Number(pid), name: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")) });
    } catch {}
  }
  return out;
}
const ourChildren = () => ourChildProcesses().map(({ name }) => name);

test("the X server does not reset when its last client leaves", async () => {
  const xvfb = await startXvfb({ width: 640, height: 480 });
  try {
    const env = { PATH: process.env.PATH, DISPLAY: xvfb.display };
    execFileSync("xprop", ["-root", "-f", "QRV_MARK", "8u", "-set", "QRV_MARK", "kept"], { env });
    // A reset clears the root window's properties (and refuses clients while it runs).
    await sleep(500);
    assert.match(execFileSync("xprop", ["-root", "QRV_MARK"], { env, encoding: "utf8" }), /"kept"/);
  } finally {
    await xvfb.stop();
  }
});

// A launch that fails, before it takes the machine's port lock or once it holds it, ends what it
// started, the lock's holder included, and says why; the lock is free for the next launch.
for (const [name, fake, options, why] of [
  ["a launch whose window manager fails ends the X server and the bus it started, and says why",
    ["openbox", "#!/bin/sh\necho 'Openbox-Message: Failed to open the display' >&2\nexit 1\n"],
    (bin) => ({ wm: true, env: { PATH: `${bin}:${process.env.PATH}` } }), /openbox ended: Openbox-Message: Failed to open the display/],
  ["a launch whose driver ends at once lets the port lock go and ends what it started, and says why",
    ["WebKitWebDriver", "#!/bin/sh\necho 'qrv-fixture: the driver gave up at once' >&2\nexit 1\n"],
    (bin) => ({ env: { PATH: `${bin}:${process.env.PATH}` } }), /qrv-fixture: the driver gave up at once/],
]) {
  test(name, async () => {
    const bin = mkdtempSync(join(tmpdir(), "qrv-fake-"));
    writeFileSync(join(bin, fake[0]), fake[1]);
    chmodSync(join(bin, fake[0]), 0o755);
    const before = ourChildProcesses().map(({ pid }) => pid);
    const left = () => ourChildProcesses().filter(({ pid }) => !before.includes(pid));
    try {
      await assert.rejects(launch(options(bin)), why);
      assert.deepEqual(left().map(({ name }) => name), [], "processes of the failed launch still ran");
      // Another launch on the machine may hold it a while, not for the lock's whole allowance.
      const unlock = await portLock(60000);
      await unlock();
    } finally {
      // What the launch left (a lock's holder among them would hold every launch on the machine).
      for (const { pid } of left()) process.kill(pid, "SIGKILL");
      rmSync(bin, { recursive: true, force: true });
    }
  });
}

test("the port lock is held until the program has come up through the driver's port", async () => {
  // The program behind a wrapper that says it has started and then waits to be let through, so
  // the driver is up and the session still being made while the test looks at the lock.
  const bin = mkdtempSync(join(tmpdir(), "qrv-gated-"));
  const wrapper = join(bin, "quorvilanth");
  const gate = join(bin, "gate");
  execFileSync("mkfifo", [gate]);
  writeFileSync(wrapper, `#!/bin/sh\n: >"${join(bin, "started")}"\nread go <"${gate}"\nexec "${BINARY}" "$@"\n`);
  chmodSync(wrapper, 0o755);
  const launching = launch({ binary: wrapper }).then((a) => ({ a }), (e) => ({ e }));
  let app = null;
  try {
    let failed = null;
    try {
      for (let i = 0; i < 600 && !existsSync(join(bin, "started")); i++) await sleep(100);
      assert.ok(existsSync(join(bin, "started")), "the driver never started the program");
      // Had, it is let go at once: a lock this test keeps would hold every launch on the machine.
      const had = await portLock(1000).then(async (unlock) => {
        await unlock();
        return true;
      }, (e) => (/the port lock .* was not had/.test(e.message) ? false : Promise.reject(e)));
      assert.equal(had, false, "the lock was let go before the program had come up through its port");
    } finally {
      // Opened for writing once the wrapper reads it, however the look ended.
      if (existsSync(join(bin, "started"))) writeFileSync(gate, "go\n");
      ({ a: app, e: failed } = await launching);
    }
    if (failed) throw failed;
    await app.switchToLabel("main");
    const unlock = await portLock(60000);
    await unlock();
  } finally {
    await app?.close();
    rmSync(bin, { recursive: true, force: true });
  }
});

// The fixture's tests, run once by a test runner of their own (this file's runner marks its
// children, which would then report to it), as TAP text.
let fixtureRun;
function runFixture() {
  const fixture = new URL("./fixtures/fails_with_program_output.mjs", import.meta.url).pathname;
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  fixtureRun ??= new Promise((res) => {
    execFile(process.execPath, ["--test", "--test-reporter=tap", fixture], {
      env: { ...env, QRV_BINARY: BINARY },
      maxBuffer: 64 << 20,
    }, (err, stdout, stderr) => res({ code: err ? err.code : 0, out: stdout + stderr }));
  });
  return fixtureRun;
}

// The result line of the test (or suite) `name` and what the reporter wrote below it.
function resultOf(out, name) {
  const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const m = new RegExp(`^ *(not ok|ok) \\d+ - ${escaped}$`, "m").exec(out);
  assert.ok(m, `no result for "${name}":\n${out.slice(-3000)}`);
  const rest = out.slice(m.index + m[0].length);
  const next = rest.search(/^ *(# Subtest:|(not )?ok \d+ - )/m);
  return { ok: m[1] === "ok", block: m[0] + (next >= 0 ? rest.slice(0, next) : rest) };
}

test("a failing test shows the end of the program's output, its pages' console included", async () => {
  const { code, out } = await runFixture();
  assert.notEqual(code, 0, "the fixture's tests were to fail");
  for (const [name, marker] of [["WebDriver-launched", "qrv-console-marker-webdriver"], ["started as a user starts it", "qrv-console-marker-plain"]]) {
    const { block } = resultOf(out, name);
    assert.match(block, /failing on purpose/, `"${name}" did not fail as meant:\n${block.slice(0, 3000)}`);
    assert.match(block, /--- .*output.* \(last \d+ characters\) ---/, `"${name}"'s failure lacks the program's output:\n${block.slice(0, 3000)}`);
    assert.ok(block.includes(marker), `"${name}"'s failure lacks the page's console line ${marker}:\n${block.slice(-3000)}`);
  }
});

test("a test whose program printed a GLib critical fails with the critical and the output's tail", async () => {
  const { out } = await runFixture();
  const critical = (how) => `Gtk-CRITICAL **: 00:00:00.000: qrv_fixture_${how}: assertion 'FALSE' failed`;
  // Stopped in the test, by either launch; still running at the test's end; printed as it
  // exits; printed after the file's last test, before the program shared by its tests is closed.
  for (const [name, how] of [
    ["prints a critical, WebDriver-launched", "webdriver"],
    ["prints a critical, started as a user starts it", "plain"],
    ["prints a critical while it runs on", "running"],
    ["prints a critical as it exits, WebDriver-launched", "exit-webdriver"],
    ["prints a critical as it exits, started as a user starts it", "exit-plain"],
    ["a program shared by the tests of a file", "after"],
  ]) {
    const { ok, block } = resultOf(out, name);
    assert.equal(ok, false, `"${name}" passed:\n${block.slice(0, 3000)}`);
    assert.match(block, /printed \d+ line\(s\) that mark a programming error/, `"${name}" failed otherwise:\n${block.slice(0, 3000)}`);
    assert.ok(block.includes(critical(how)), `"${name}"'s failure lacks the critical:\n${block.slice(0, 3000)}`);
    assert.match(block, /--- .*output.* \(last \d+ characters\) ---/, `"${name}"'s failure lacks the program's output:\n${block.slice(0, 3000)}`);
  }
  // A line counts once: the running program's next test passes.
  assert.equal(resultOf(out, "prints nothing of the kind").ok, true, resultOf(out, "prints nothing of the kind").block.slice(0, 3000));
});

test("GTK's critical for a file chooser's location entry is let pass only while a chooser is driven with it", async () => {
  const { out } = await runFixture();
  for (const [name, passes] of [
    ["the chooser's critical while it is driven", true],
    ["the chooser's critical once it has gone", false],
    ["the chooser's critical before it is driven", false],
    ["the chooser's critical while a dialog is answered without its location entry", false],
  ]) {
    const { ok, block } = resultOf(out, name);
    assert.equal(ok, passes, `"${name}":\n${block.slice(0, 3000)}`);
    if (!passes) assert.match(block, /printed 1 line\(s\) that mark a programming error:.*WIDGET_REALIZED_FOR_EVENT/s, block.slice(0, 3000));
  }
});

test("a line that marks a programming error is found wherever it begins", () => {
  // Standard output and standard error reach the harness joined as they are written.
  for (const [text, found] of [
    ["/work/src/a.cpp:12:3: runtime error: signed integer overflow: 2147483647 + 1", 1],
    ["[page] half a line/work/src/a.cpp:12:3: runtime error: load of misaligned address", 1],
    ['QRV_BENCH {"up":true}src/b.cpp:7: runtime error: shift exponent 40 is too large', 1],
    ["==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020", 1],
    ["half a line(quorvilanth:12): GLib-CRITICAL **: 10:00:00.000: g_source_remove: assertion 'tag > 0' failed", 1],
    // Not allowed outside a chooser's drive.
    ["(quorvilanth:12): Gtk-CRITICAL **: 10:00:00.000: gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT (widget, event)' failed", 1],
    ["(WebKitWebProcess:9): GStreamer-CRITICAL **: 10:00:00.000: gst_sample_set_caps: assertion 'gst_sample_is_writable (sample)' failed", 0],
    ["the page says: a runtime error: happened", 0],
    ["CRITICAL without its stars", 0],
  ]) assert.equal(programFaults(text).length, found, text);
});

test("a launch picks its ports only while it holds the machine's port lock, which a holder that dies lets go", async () => {
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const lib = new URL("./lib/harness.mjs", import.meta.url).href;
  const holder = spawn(process.execPath, ["--input-type=module", "-e",
    `import { portLock } from ${JSON.stringify(lib)}; await portLock(); console.log("held"); setInterval(() => {}, 60000);`],
  { env, stdio: ["ignore", "pipe", "inherit"] });
  const holderEnded = new Promise((r) => holder.once("exit", (code, signal) => r(signal ?? code)));
  let launching;
  let failed = null;
  try {
    await new Promise((res, rej) => {
      let text = "";
      holder.stdout.on("data", (d) => {
        text += d;
        if (text.includes("held\n")) res();
      });
      holderEnded.then((how) => rej(new Error(`the holder ended before it held the lock: ${how}`)));
    });
    launching = launch();
    // The launch waits on the lock (its flock is up): its display and bus are started, its
    // driver is not, and stays so.
    for (let i = 0; i < 600 && !ourChildren().includes("flock"); i++) await sleep(100);
    assert.ok(ourChildren().includes("flock"), `the launch never asked for the lock: ${ourChildren()}`);
    await sleep(1000);
    assert.deepEqual(ourChildren().filter((n) => n === "WebKitWebDriver"), [], "the driver started while another process held the lock");
  } catch (e) {
    failed = e;
  } finally {
    holder.kill("SIGKILL");
    await holderEnded;
  }
  const app = await launching;
  try {
    if (failed) throw failed;
    await app.switchToLabel("main");
  } finally {
    await app?.close();
  }
  // Two launches at the same moment both come up, each driving its own program.
  const started = await Promise.allSettled([launch(), launch()]);
  const apps = started.filter((r) => r.status === "fulfilled").map((r) => r.value);
  try {
    for (const r of started) if (r.status === "rejected") throw r.reason;
    for (const [i, a] of apps.entries()) {
      await a.switchToLabel("main");
      await a.execute("localStorage.setItem('qrv-which', arguments[0])", [String(i)]);
    }
    for (const [i, a] of apps.entries()) assert.equal(await a.execute("return localStorage.getItem('qrv-which')"), String(i));
  } finally {
    await Promise.all(apps.map((a) => a.close()));
  }
});
