// The open dialog through the real program: a file the learner picks can be read by the page,
// a path typed by hand cannot.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { answerDialog as answer, launch } from "./lib/harness.mjs";

test("a picked file passes read_text_file and a path never picked is refused", async () => {
  const app = await launch({ wm: true });
  try {
    const dir = join(app.profile.root, "picks");
    mkdirSync(dir);
    const picked = join(dir, "episode 1.srt");
    const other = join(dir, "other.srt");
    writeFileSync(picked, "1\n00:00:01,000 --> 00:00:02,000\nこんにちは\n");
    writeFileSync(other, "not picked");
    await app.switchToLabel("main");

    const before = await app.invoke("plugin:fs|read_text_file", { path: picked });
    assert.deepEqual(before, { err: `forbidden path: ${picked}` });

    // The path reaches the location field through the clipboard: typed key by key it would
    // race the field's own completion.
    assert.deepEqual(await app.invoke("plugin:clipboard-manager|write_text", { text: picked }), { ok: null });
    await app.execute(`window.__pick = null;
      window.__QRV__.invoke("plugin:dialog|open", { title: "Pick subtitles", multiple: false,
        filters: [{ name: "Subtitle", extensions: ["srt", "ass", "ssa", "vtt"] }] })
        .then((v) => { window.__pick = { ok: v }; }, (e) => { window.__pick = { err: e }; });`);
    // On a loaded machine keys can reach the chooser before its location field is ready: while
    // the dialog is still open and has not answered, type the path again.
    let pick = null;
    for (let attempt = 0; attempt < 4 && !pick; attempt++) {
      await answer(app.env, "Pick subtitles", ["key", "ctrl+l", "sleep", "0.5", "key", "ctrl+a", "ctrl+v", "sleep", "1", "key", "Return"]);
      pick = await app.waitFor("return window.__pick", [], 8000).catch(() => null);
    }
    assert.deepEqual(pick, { ok: picked });

    assert.deepEqual(await app.invoke("plugin:fs|read_text_file", { path: picked }), {
      ok: "1\n00:00:01,000 --> 00:00:02,000\nこんにちは\n",
    });
    assert.deepEqual(await app.invoke("plugin:fs|read_text_file", { path: other }), { err: `forbidden path: ${other}` });
    assert.deepEqual(await app.invoke("plugin:fs|read_text_file", { path: join(dir, "..", "picks", "other.srt") }), {
      err: `forbidden path: ${join(dir, "..", "picks", "other.srt")}`,
    });
    // The scope belongs to the process, so the overlay page may read the picked file too.
    await app.switchToLabel("overlay");
    assert.equal((await app.invoke("plugin:fs|read_text_file", { path: picked })).ok.length > 0, true);

    // A cancelled dialog answers null.
    await app.switchToLabel("main");
    await app.execute(`window.__pick = null;
      window.__QRV__.invoke("plugin:dialog|open", { title: "Pick nothing" }).then((v) => { window.__pick = { ok: v }; });`);
    await answer(app.env, "Pick nothing", ["key", "Escape"]);
    assert.deepEqual(await app.waitFor("return window.__pick", [], 20000), { ok: null });
    await sleep(100);
  } finally {
    await app.close();
  }
});
