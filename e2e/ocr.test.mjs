// Screen OCR through the real program: the sidecar commands against our fixture sidecar, and an
// OCR session on a real X window read by a sidecar that runs Debian's tesseract.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { createServer } from "node:http";
import { launch, makeProfile, programPid } from "./lib/harness.mjs";
import { startTextWindow } from "./lib/text_window.mjs";

const FIXTURES = new URL("../tests/screen/", import.meta.url).pathname;

/** Puts `fixture` where the program looks for the sidecar: python/ under its working directory. */
function placeSidecar(profile, fixture) {
  mkdirSync(join(profile.root, "python"), { recursive: true });
  copyFileSync(join(FIXTURES, fixture), join(profile.root, "python", "ocr_sidecar.py"));
}

/** Records the named events in the current page as window.__ocr[name]. */
async function record(app, names) {
  await app.bridgeReady();
  await app.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__ocr = window.__ocr || {};
     Promise.all(arguments[0].map((n) => { window.__ocr[n] = []; return window.__QRV__.listen(n, (e) => window.__ocr[n].push(e.payload)); }))
       .then(() => done(true));`,
    [names],
  );
}
const events = (app, name) => app.execute("return window.__ocr[arguments[0]]", [name]);

// pyenv's shims read standard input before they hand over to Python and would swallow the
// first request: the program gets a search path without them.
const PLAIN_PATH = process.env.PATH.split(":").filter((d) => d && !d.includes("/.pyenv/")).join(":");

/** The pids of the sidecars the program started in `cwd`. */
function sidecarPids(cwd) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmdline = readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (cmdline.includes("python/ocr_sidecar.py") && readlinkSync(`/proc/${name}/cwd`) === cwd) out.push(Number(name));
    } catch {}
  }
  return out;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

describe("OCR sidecar commands", () => {
  let app;
  let profile;

  before(async () => {
    profile = makeProfile();
    placeSidecar(profile, "ocr_sidecar.py");
    app = await launch({ profile, env: { PATH: PLAIN_PATH } });
    await app.switchToLabel("main");
    await record(app, ["ocr-sidecar-status"]);
  });

  after(async () => {
    await app?.close();
    if (profile) rmSync(profile.root, { recursive: true, force: true });
  });

  test("send_to_sidecar returns the whole reply, status lines reach the page, junk changes nothing", async () => {
    const r = await app.invokeText("send_to_sidecar", { payload: { cmd: "status", id: 424242, engine: "パドル" } });
    assert.ok(r.ok, JSON.stringify(r));
    const reply = JSON.parse(r.ok);
    assert.notEqual(reply.id, 424242);
    assert.ok(Number.isInteger(reply.id) && reply.id >= 1);
    assert.equal(r.ok, `{"id":${reply.id},"ok":true}`);
    await app.waitFor("return window.__ocr['ocr-sidecar-status'].length === 1");
    assert.deepEqual(await events(app, "ocr-sidecar-status"), [{ status: "loading_engine", engine: "パドル" }]);

    const junk = await app.invoke("send_to_sidecar", { payload: { cmd: "junk" } });
    assert.equal(junk.ok.ok, true);
    await app.waitFor("return window.__ocr['ocr-sidecar-status'].length === 2");
    assert.deepEqual((await events(app, "ocr-sidecar-status"))[1], { status: "after junk" });

    const echo = await app.invoke("send_to_sidecar", { payload: null });
    assert.equal(echo.ok.error, "unknown command None");
    for (const bad of [[1], "x", 5, true]) {
      const refused = await app.invoke("send_to_sidecar", { payload: bad });
      assert.ok(typeof refused.err === "string" && refused.err.startsWith("a sidecar request must be a JSON object"), JSON.stringify(refused));
    }
  });

  test("start is idempotent, stop ends the process, and the next request starts a new one", async () => {
    assert.deepEqual(await app.invoke("start_sidecar"), { ok: null });
    const pid = (await app.invoke("send_to_sidecar", { payload: { cmd: "pid" } })).ok.pid;
    assert.deepEqual(await app.invoke("start_sidecar"), { ok: null });
    assert.equal((await app.invoke("send_to_sidecar", { payload: { cmd: "pid" } })).ok.pid, pid);
    assert.deepEqual(await app.invoke("stop_sidecar"), { ok: null });
    assert.equal(alive(pid), false);
    assert.deepEqual(await app.invoke("stop_sidecar"), { ok: null });
    const next = (await app.invoke("send_to_sidecar", { payload: { cmd: "pid" } })).ok.pid;
    assert.notEqual(next, pid);
  });

  test("a sidecar that dies fails its waiting request at once; the next request restarts it", async () => {
    const pid = (await app.invoke("send_to_sidecar", { payload: { cmd: "pid" } })).ok.pid;
    const log = join(profile.XDG_CACHE_HOME, "quorvilanth", "quorvilanth_ocr_sidecar.log");
    const waiting = app.invoke("send_to_sidecar", { payload: { cmd: "late", delay: 60 } }, 60000);
    // Killed once it has taken the request, not before: a request sent after its end would go to the next one.
    for (const end = Date.now() + 30000; !readFileSync(log, "utf8").includes("took late ") && Date.now() < end; ) await sleep(50);
    assert.ok(readFileSync(log, "utf8").includes("took late "), "the sidecar took the request");
    process.kill(pid, "SIGKILL");
    const r = await waiting;
    assert.ok(r.err?.startsWith("OCR sidecar exited — check "), JSON.stringify(r));
    assert.ok(r.err.endsWith("/quorvilanth_ocr_sidecar.log"), r.err);
    const again = await app.invoke("send_to_sidecar", { payload: { cmd: "pid" } });
    assert.ok(again.ok.pid && again.ok.pid !== pid, JSON.stringify(again));
  });

  test("without the script every request says where it is looked for", async () => {
    await app.invoke("stop_sidecar");
    rmSync(join(profile.root, "python"), { recursive: true, force: true });
    const r = await app.invoke("send_to_sidecar", { payload: { cmd: "pid" } });
    assert.deepEqual(r, { err: "ocr_sidecar.py not found. Ensure the python/ directory is present." });
    assert.deepEqual(await app.invoke("start_sidecar"), { err: r.err });
    placeSidecar(profile, "ocr_sidecar.py");
    assert.deepEqual(await app.invoke("start_sidecar"), { ok: null });
  });
});

describe("OCR session on a real window", () => {
  let app;
  let profile;
  let game;
  let free;
  const freeQueries = [];

  before(async () => {
    profile = makeProfile();
    placeSidecar(profile, "tesseract_sidecar.py");
    // The free translation service, answering each line as EN(line).
    free = createServer((req, res) => {
      const q = new URL(req.url, "http://x").searchParams.get("q");
      freeQueries.push(q);
      res.writeHead(200, { "content-type": "application/json; charset=utf-8" });
      res.end(JSON.stringify([[[`EN(${q})`, q, null, null, 10]], null, "ja"]));
    });
    await new Promise((r) => free.listen(0, "127.0.0.1", r));
    app = await launch({
      profile,
      wm: true,
      env: { PATH: PLAIN_PATH, QUORVILANTH_FREE_TRANSLATE_BASE: `http://127.0.0.1:${free.address().port}` },
    });
    await app.switchToLabel("main");
    await record(app, ["ocr-status", "text-captured", "text-translated", "ocr-sidecar-status"]);
    game = await startTextWindow(app.env, ["--title", "冒険ゲーム", "--geometry", "720x110+40+40", "--font-size", "56"]);
    assert.equal(await game.command("show 今日は良い天気です"), "shown");
  });

  after(async () => {
    await app?.invoke("stop_ocr_session").catch(() => {});
    await game?.stop();
    await app?.close();
    free?.close();
    if (profile) rmSync(profile.root, { recursive: true, force: true });
  });

  const captured = async () => (await events(app, "text-captured")).filter((e) => e.source === "ocr");
  const statuses = () => events(app, "ocr-status");
  // The OCR text captured after the first `count`, once there is one.
  async function capturedAfter(count, ms = 30000) {
    await app.waitFor(`return window.__ocr["text-captured"].filter((e) => e.source === "ocr").length > ${count}`, [], ms);
    return (await captured())[count];
  }
  async function show(text) {
    assert.equal(await game.command(`show ${text}`), "shown");
  }
  // Shows a new line and waits until the session has read it.
  async function showAndRead(text) {
    const count = (await captured()).length;
    await show(text);
    return capturedAfter(count);
  }
  const SESSION = { region: { x: 0, y: 0, w: 720, h: 110 }, engine: "tesseract", refineEngine: "none" };
  // Starts a session on the game's window (ending one that runs) and waits until it has read the
  // window once, so that its sidecar runs. Each test that needs a session starts its own, and so
  // runs alone as well as after the others.
  async function startSession() {
    const seen = (await statuses()).length;
    assert.deepEqual(await app.invoke("start_ocr_session", { windowId: game.id, ...SESSION }), { ok: null });
    await app.waitFor(
      `return window.__ocr["ocr-status"].slice(${seen}).some((s) => s.state === "capturing" && Number.isInteger(s.lastMs))`,
      [],
      30000,
    );
    return seen;
  }

  test("a session reads the window's line once it settles, and nothing while it stays", async () => {
    const listed = await app.invoke("list_windows");
    assert.ok(listed.ok.some((w) => w.id === game.id && w.title === "冒険ゲーム"), JSON.stringify(listed));

    const count = (await captured()).length;
    const seen = (await statuses()).length;
    const r = await app.invoke("start_ocr_session", { windowId: game.id, ...SESSION });
    assert.deepEqual(r, { ok: null });
    assert.deepEqual((await statuses())[seen], { state: "capturing", engine: "tesseract" });
    const first = await capturedAfter(count);
    assert.deepEqual(first, { text: "今日は良い天気です", source: "ocr", windowTitle: "冒険ゲーム" });
    await app.waitFor(`return window.__ocr["ocr-status"].slice(${seen}).some((s) => s.state === "capturing" && Number.isInteger(s.lastMs))`);

    // A static window: no further recognition, no further text.
    const before = (await statuses()).length;
    await sleep(3000);
    assert.equal((await captured()).length, count + 1);
    assert.equal((await statuses()).length, before);

    assert.equal((await showAndRead("新しい台詞が出ました")).text, "新しい台詞が出ました");
  });

  test("with a translate target the new text is also translated", async () => {
    await startSession();
    assert.deepEqual(await app.invoke("set_ocr_translate_target", { target: "en" }), { ok: null });
    const translated = (await events(app, "text-translated")).length;
    assert.equal((await showAndRead("猫が走っています")).text, "猫が走っています");
    await app.waitFor(`return window.__ocr["text-translated"].length > ${translated}`, [], 30000);
    assert.deepEqual((await events(app, "text-translated"))[translated], { text: "猫が走っています", translation: "EN(猫が走っています)" });
    assert.deepEqual(await app.invoke("set_ocr_translate_target", { target: "none" }), { ok: null });
  });

  test("a sidecar killed mid-request is reported and the next frame starts a new one", async () => {
    await startSession();
    const [pid] = sidecarPids(profile.root);
    assert.ok(pid, "the sidecar runs");
    writeFileSync(join(profile.root, "python", "tesseract_sidecar_delay"), "20");
    const errorsBefore = (await statuses()).filter((s) => s.state === "error").length;
    await show("犬が寝ています");
    await app.waitFor(`return window.__ocr["ocr-status"].at(-1).state === "ocr"`, [], 30000);
    await sleep(500);
    process.kill(pid, "SIGKILL");
    await app.waitFor(`return window.__ocr["ocr-status"].filter((s) => s.state === "error").length > ${errorsBefore}`, [], 30000);
    const error = (await statuses()).filter((s) => s.state === "error").at(-1);
    assert.equal(error.engine, "tesseract");
    assert.ok(error.message.startsWith("OCR sidecar exited — check ") && error.message.endsWith("quorvilanth_ocr_sidecar.log"), error.message);

    rmSync(join(profile.root, "python", "tesseract_sidecar_delay"));
    assert.equal((await showAndRead("古い台詞が消えました")).text, "古い台詞が消えました");
    const [next] = sidecarPids(profile.root);
    assert.ok(next && next !== pid);
  });

  test("hiding the window pauses the session; shown again it reads on", async () => {
    await startSession();
    const errorsBefore = (await statuses()).filter((s) => s.state === "error").length;
    assert.equal(await game.command("unmap"), "unmapped");
    await sleep(2000);
    assert.equal((await statuses()).filter((s) => s.state === "error").length, errorsBefore);
    assert.equal(await game.command("map"), "mapped");
    assert.equal((await showAndRead("またあえましたね")).text, "またあえましたね");
    assert.equal((await statuses()).filter((s) => s.state === "error").length, errorsBefore);
  });

  test("closing the captured window ends the session with its message", async () => {
    await startSession();
    assert.equal(await game.command("close"), "closed");
    await app.waitFor(`return window.__ocr["ocr-status"].some((s) => s.message === "captured window was closed")`, [], 30000);
    assert.deepEqual(await app.invoke("stop_ocr_session"), { ok: null });
  });

  test("a bogus window fails to start, a bad region is the bridge's error, and the program lives", async () => {
    const before = (await statuses()).length;
    for (const windowId of [0, 536870896]) {
      const r = await app.invoke("start_ocr_session", { windowId, region: null, engine: "tesseract" });
      assert.ok(typeof r.err === "string" && r.err.startsWith("capture start failed: "), JSON.stringify(r));
    }
    const bad = await app.invoke("start_ocr_session", { windowId: 1, region: { x: 0, y: 0, w: 1 }, engine: "tesseract" });
    assert.deepEqual(bad, { err: "invalid args `region` for command `start_ocr_session`: missing field `h`" });
    assert.equal((await statuses()).length, before);
    assert.deepEqual(await app.invoke("stop_ocr_session"), { ok: null });
    assert.ok(Array.isArray((await app.invoke("list_windows")).ok));
  });
});

describe("OCR sessions against a sidecar that never answers", () => {
  let app;
  let profile;
  let game;

  before(async () => {
    profile = makeProfile();
    placeSidecar(profile, "ocr_sidecar.py");
    writeFileSync(join(profile.root, "python", "ocr_sidecar_mode"), "silent");
    // Nothing listens there: a translation fails at once.
    app = await launch({ profile, wm: true, env: { PATH: PLAIN_PATH, QUORVILANTH_FREE_TRANSLATE_BASE: "http://127.0.0.1:9" } });
    await app.switchToLabel("main");
    game = await startTextWindow(app.env, ["--title", "待つゲーム", "--geometry", "400x100+40+40"]);
    assert.equal(await game.command("show 返事を待つ行"), "shown");
  });

  after(async () => {
    await app?.invoke("stop_ocr_session").catch(() => {});
    await game?.stop();
    await app?.close();
    if (profile) rmSync(profile.root, { recursive: true, force: true });
  });

  test("sessions stopped while their request waits leave card making, snapshots and translation free", async () => {
    const log = join(profile.XDG_CACHE_HOME, "quorvilanth", "quorvilanth_ocr_sidecar.log");
    const requests = () => {
      try {
        return (readFileSync(log, "utf8").match(/^request /gm) ?? []).length;
      } catch {
        return 0;
      }
    };
    for (let cycle = 1; cycle <= 10; cycle++) {
      assert.deepEqual(await app.invoke("start_ocr_session", { windowId: game.id, region: null, engine: "paddleocr" }), { ok: null });
      for (const end = Date.now() + 30000; requests() < cycle && Date.now() < end; ) await sleep(50);
      assert.equal(requests(), cycle, `request ${cycle} reached the sidecar`);
      assert.deepEqual(await app.invoke("stop_ocr_session"), { ok: null });
    }
    const picture = join(profile.root, "picture.png");
    writeFileSync(picture, "not really a picture");
    // Answers within seconds, not after the sidecar's reply limit.
    const persisted = await app.invoke("persist_media", { srcPath: picture, cardId: "card1", kind: "image" }, 5000);
    assert.ok(typeof persisted.ok === "string", JSON.stringify(persisted));
    const snapshot = await app.invoke("snapshot_window", { windowId: game.id }, 5000);
    assert.ok(typeof snapshot.ok === "string", JSON.stringify(snapshot));
    const translated = await app.invoke("translate", { req: { lines: ["猫"], source_lang: "ja", target_lang: "en" } }, 5000);
    assert.ok("ok" in translated || "err" in translated);
  });

  test("thousands of requests waiting on the sidecar hold no thread each, and the stop ends them all at once", async () => {
    const WAITING = 3000;
    const THREAD_CEILING = 100;
    const log = join(profile.XDG_CACHE_HOME, "quorvilanth", "quorvilanth_ocr_sidecar.log");
    const requests = () => (readFileSync(log, "utf8").match(/^request \d+ flood$/gm) ?? []).length;
    const program = programPid(profile);
    assert.ok(program, "the program's pid");
    const threads = () => readdirSync(`/proc/${program}/task`).length;
    await app.execute(
      `window.__flood = [];
       for (let i = 0; i < arguments[0]; i++)
         window.__QRV__.invoke("send_to_sidecar", { payload: { cmd: "flood" } })
           .then((v) => window.__flood.push({ ok: v }), (e) => window.__flood.push({ err: e }));
       return true;`,
      [WAITING],
    );
    let most = 0;
    for (const end = Date.now() + 120000; requests() < WAITING && Date.now() < end; ) {
      most = Math.max(most, threads());
      await sleep(50);
    }
    most = Math.max(most, threads());
    assert.equal(requests(), WAITING, "every request reached the sidecar");
    assert.ok(most < THREAD_CEILING, `${most} threads while ${WAITING} requests wait`);

    // Other commands answer meanwhile, not after the reply limit (300 s).
    const picture = join(profile.root, "picture-flood.png");
    writeFileSync(picture, "not really a picture");
    const persisted = await app.invoke("persist_media", { srcPath: picture, cardId: "card-flood", kind: "image" }, 60000);
    assert.ok(typeof persisted.ok === "string", JSON.stringify(persisted));
    const snapshot = await app.invoke("snapshot_window", { windowId: game.id }, 60000);
    assert.ok(typeof snapshot.ok === "string", JSON.stringify(snapshot));
    assert.equal(await app.execute("return window.__flood.length"), 0, "the silent sidecar answered nothing");

    const stopped = Date.now();
    assert.deepEqual(await app.invoke("stop_sidecar", {}, 60000), { ok: null });
    await app.waitFor("return window.__flood.length === arguments[0]", [WAITING], 120000);
    assert.ok(Date.now() - stopped < 150000, "every request ended with the stop, not at its reply limit");
    const answers = await app.execute("return window.__flood");
    const wrong = answers.filter((a) => !a.err?.startsWith("OCR sidecar exited — check "));
    assert.deepEqual(wrong, []);
    assert.ok(threads() < THREAD_CEILING);
  });
});
