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
