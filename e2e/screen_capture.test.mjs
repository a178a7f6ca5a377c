// Window listing, window snapshots and the OCR frame command through the real program, with a
// text window of another process on the same display under openbox.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { launch } from "./lib/harness.mjs";
import { programWindows } from "./lib/x11.mjs";
import { startTextWindow } from "./lib/text_window.mjs";

let app;
let game;

before(async () => {
  app = await launch({ wm: true });
  await app.switchToLabel("main");
  game = await startTextWindow(app.env, ["--title", " ゲーム 画面 ", "--geometry", "420x150+40+40"]);
  assert.equal(await game.command("show 画面の文字です"), "shown");
});

after(async () => {
  await game?.stop();
  await app?.close();
});

function pngSize(path) {
  const bytes = readFileSync(path);
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

test("list_windows lists the other program's window as it is titled, and none of ours", async () => {
  let listed;
  for (let i = 0; i < 100 && !listed; i++) {
    const r = await app.invokeText("list_windows");
    assert.ok(r.ok, JSON.stringify(r));
    listed = JSON.parse(r.ok);
    if (!listed.some((w) => w.id === game.id)) listed = undefined;
  }
  assert.ok(listed, "the text window was listed");
  const r = await app.invokeText("list_windows");
  assert.ok(r.ok.includes(`{"id":${game.id},"title":" ゲーム 画面 "}`), r.ok);
  const ours = programWindows(app.env, { onlyVisible: false }).map((w) => Number(w.id));
  assert.ok(ours.length > 0);
  for (const w of JSON.parse(r.ok)) assert.ok(!ours.includes(w.id), `our window ${w.id} (${w.title}) was listed`);
});

test("snapshot_window writes a PNG of the whole window into the private work folder", async () => {
  const r = await app.invoke("snapshot_window", { windowId: game.id });
  assert.ok(typeof r.ok === "string", JSON.stringify(r));
  assert.equal(r.ok, join(app.profile.XDG_CACHE_HOME, "quorvilanth", "quorvilanth_ocr_snapshot.png"));
  assert.deepEqual(pngSize(r.ok), { width: 420, height: 150 });
  const again = await app.invoke("snapshot_window", { windowId: game.id });
  assert.equal(again.ok, r.ok);
});

test("a bogus or closed window fails to start its capture and the program lives on", async () => {
  for (const windowId of [0, -1, 536870896]) {
    const r = await app.invoke("snapshot_window", { windowId });
    assert.ok(typeof r.err === "string" && r.err.startsWith("capture start failed: "), JSON.stringify(r));
  }
  const gone = await startTextWindow(app.env, ["--title", "closing"]);
  assert.equal(await gone.command("close"), "closed");
  const r = await app.invoke("snapshot_window", { windowId: gone.id });
  assert.ok(r.err?.startsWith("capture start failed: "), JSON.stringify(r));
  await gone.stop();
  const list = await app.invoke("list_windows");
  assert.ok(Array.isArray(list.ok));
  assert.deepEqual(await app.invoke("snapshot_window", { windowId: "x" }), {
    err: 'invalid args `windowId` for command `snapshot_window`: invalid type: string "x", expected i64',
  });
});

test("save_ocr_frame before any OCR frame says so", async () => {
  assert.deepEqual(await app.invoke("save_ocr_frame", { cardId: "card-1" }), { err: "no OCR frame captured yet" });
});
