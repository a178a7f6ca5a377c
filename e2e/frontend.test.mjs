// The front-end core in the real program: both windows' stores, the tokenizer worker with the
// real dictionary, the capture popup, settings across windows and restarts, the overlay hot key.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, makeProfile } from "./lib/harness.mjs";

const SHOTS = process.env.QRV_SHOTS ?? join(process.env.TMPDIR ?? "/tmp", "qrv-frontend-shots");

describe("front-end core", () => {
  let app;
  const profile = makeProfile();
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    app = await launch({ profile, wm: true });
  });
  after(async () => {
    await app?.close();
  });
  // The restart test reuses the profile; it is removed with the temp dir of the run.

  test("each window's tokenizer loads the real dictionary", async () => {
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      const state = await app.waitFor(
        "const t = window.__QRV_STATE__ && window.__QRV_STATE__.tokenizer(); return t && (t.ready || t.error) ? t : null",
        [],
        60000,
      );
      assert.deepEqual(state, { ready: true, error: null }, label);
    }
  });

  test("a captured line reaches both windows and is tokenized in the overlay's popup", async () => {
    await app.switchToLabel("main");
    // Sent from a worker thread of the back-end, the way captured text leaves it.
    assert.deepEqual(await app.invoke("automation_emit_from_worker", { event: "text-captured", payload: { text: "今日は良い天気ですね", source: "hooker", windowTitle: "Game" } }), { ok: null });
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      const cur = await app.waitFor("const c = window.__QRV_STATE__.capture().current; return c && c.text");
      assert.equal(cur, "今日は良い天気ですね");
    }
    await app.switchToLabel("overlay");
    const tokens = await app.waitFor(
      "const s = [...document.querySelectorAll('[data-testid=capture-token]')].map(e => e.textContent); return s.length ? s : null",
    );
    assert.deepEqual(tokens, ["今日", "は", "良い", "天気", "です", "ね"]);
    await app.execute("document.querySelectorAll('[data-testid=capture-token]')[3].click()");
    for (const label of ["overlay", "main"]) {
      await app.switchToLabel(label);
      assert.equal(await app.waitFor("return window.__QRV_STATE__.capture().selectedWord"), "天気");
    }
  });

  test("a setting changed in the main window reaches the overlay", async () => {
    await app.switchToLabel("main");
    await app.execute("document.querySelector('[data-testid=tab-settings]').click()");
    await app.waitFor("return !!document.querySelector('[data-testid=setting-ttsVoice]')");
    // Synthetic input right after the screen mounts can be dropped by React; a person types later.
    await new Promise((r) => setTimeout(r, 500));
    await app.execute(
      `const el = document.querySelector('[data-testid=setting-ttsVoice]');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
       set.call(el, 'ja-JP-KeitaNeural'); el.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    assert.equal(await app.execute("return window.__QRV_STATE__.settings().ttsVoice"), "ja-JP-KeitaNeural");
    await app.switchToLabel("overlay");
    assert.equal(await app.waitFor("return window.__QRV_STATE__.settings().ttsVoice === 'ja-JP-KeitaNeural'"), true);
  });

  test("the overlay hot key shows and hides the overlay; hot-key feedback shows in its toast", async () => {
    await app.switchToLabel("main");
    const visible = () =>
      app.executeAsync(
        "const d = arguments[arguments.length-1]; window.__QRV__.invoke('plugin:window|is_visible', {label: 'overlay'}).then(d, () => d(null));",
      );
    const until = async (want) => {
      for (let i = 0; i < 100 && (await visible()) !== want; i++) await new Promise((r) => setTimeout(r, 100));
      return visible();
    };
    await app.pressKeys("alt+o");
    assert.equal(await until(true), true);
    // Replay without loopback capture fails and says so in both windows' toasts.
    await app.pressKeys("F2");
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      const toast = await app.waitFor("const t = document.querySelector('[data-testid=hotkey-toast]'); return t && t.textContent");
      assert.match(toast, /^Replay failed: /);
    }
    await app.screenshot(join(SHOTS, "overlay.png"));
    await app.switchToLabel("main");
    await app.screenshot(join(SHOTS, "main.png"));
    await app.pressKeys("alt+o");
    assert.equal(await until(false), false);
  });

  test("settings survive a restart", async () => {
    await app.close();
    app = await launch({ profile, wm: true });
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      assert.equal(await app.waitFor("return window.__QRV_STATE__ && window.__QRV_STATE__.settings().ttsVoice"), "ja-JP-KeitaNeural");
    }
  });
});

// The windows can show different lines: the main window's history takes the learner back to an
// older line while the overlay goes on showing the newest. Alt+A makes the card that the button
// beside the picked word makes, in whichever window the word was picked.
describe("Alt+A while the main window shows an older line", () => {
  const OLDER = "昨日は雨が降った";
  const NEWER = "今日は良い天気ですね";
  let app;
  const cards = async () => {
    const r = await app.invoke("plugin:sql|select", {
      db: "sqlite:quorvilanth.db",
      query: "SELECT vocab_kanji, sent_kanji, source_type, source_title FROM cards ORDER BY created_at, rowid",
      values: [],
    });
    assert.ok(!("err" in r), r.err);
    return r.ok;
  };
  const token = (word) =>
    `[...document.querySelectorAll('[data-testid=capture-token]')].find((e) => e.textContent === ${JSON.stringify(word)})`;
  const toastText = "const t = document.querySelector('[data-testid=hotkey-toast]'); return t ? t.textContent : null";
  // Presses the key and waits for the toast of this press (a toast of an earlier one may still
  // be up, so the wait is for a different text).
  async function pressAddCard() {
    const before = await app.execute(toastText);
    await app.pressKeys("alt+a");
    return app.waitFor(
      `const t = document.querySelector('[data-testid=hotkey-toast]'); return t && t.textContent !== arguments[0] && /^(Alt\\+A|Card )/.test(t.textContent) && t.textContent`,
      [before],
      30000,
    );
  }

  before(async () => {
    app = await launch({ wm: true });
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      await app.waitFor("const t = window.__QRV_STATE__.tokenizer(); return t.ready || t.error", [], 60000);
    }
    await app.switchToLabel("main");
    assert.deepEqual(await app.invoke("show_overlay", {}), { ok: null });
    for (const text of [OLDER, NEWER]) {
      assert.deepEqual(
        await app.invoke("automation_emit_from_worker", { event: "text-captured", payload: { text, source: "hooker", windowTitle: "Game" } }),
        { ok: null },
      );
      for (const label of ["main", "overlay"]) {
        await app.switchToLabel(label);
        await app.waitFor("const c = window.__QRV_STATE__.capture().current; return c && c.text === arguments[0]", [text]);
      }
    }
    await app.switchToLabel("main");
    await app.click('[data-testid="tab-game"]');
    await app.waitFor("return document.querySelectorAll('[data-testid=history-entry]').length === 2");
    await app.execute("document.querySelectorAll('[data-testid=history-entry]')[1].click()");
    await app.waitFor("return window.__QRV_STATE__.capture().current.text === arguments[0]", [OLDER]);
  });
  after(async () => {
    await app?.close();
  });

  test("a word picked on the overlay's newer line makes a card of that line", async () => {
    await app.switchToLabel("overlay");
    await app.waitFor(`return !!${token("天気")}`);
    await app.execute(`${token("天気")}.click()`);
    await app.switchToLabel("main");
    await app.waitFor("return window.__QRV_STATE__.capture().selectedWord === '天気'");
    assert.equal(await app.execute("return window.__QRV_STATE__.capture().current.text"), OLDER);
    assert.equal(await pressAddCard(), "Card added: 天気");
    assert.deepEqual(await cards(), [{ vocab_kanji: "天気", sent_kanji: NEWER, source_type: "game", source_title: "Game" }]);
  });

  test("a word picked on the main window's older line makes a card of that line", async () => {
    await app.switchToLabel("main");
    // The overlay's pick showed its line here; the learner goes back to the older one.
    await app.execute("document.querySelectorAll('[data-testid=history-entry]')[1].click()");
    await app.waitFor(`return !!${token("雨")}`);
    await app.execute(`${token("雨")}.click()`);
    await app.switchToLabel("overlay");
    await app.waitFor("return window.__QRV_STATE__.capture().selectedWord === '雨'");
    // The overlay shows the word in the line it was picked on, which it holds too.
    await app.waitFor(`return !!${token("雨")} && !!document.querySelector('[data-testid=add-card-button]')`);
    await app.switchToLabel("main");
    assert.equal(await pressAddCard(), "Card added: 雨");
    assert.deepEqual((await cards()).map((c) => [c.vocab_kanji, c.sent_kanji]), [
      ["天気", NEWER],
      ["雨", OLDER],
    ]);
  });
});
