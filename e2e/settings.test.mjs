// The Settings screen in the real program, typed into with real keystrokes (xdotool through the
// X server), its field boxes as WebKit draws them, and the toast of a long message.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch } from "./lib/harness.mjs";
import { programWindows } from "./lib/x11.mjs";

const SHOTS = process.env.QRV_SHOTS ?? join(process.env.TMPDIR ?? "/tmp", "qrv-settings-shots");

describe("Settings screen", () => {
  let app;
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    app = await launch({ wm: true });
    await app.switchToLabel("main");
    // The page may still be rendering when the window is switched to.
    await app.waitFor(`return !!document.querySelector('[data-testid="tab-settings"]')`, [], 30000);
    await app.click('[data-testid="tab-settings"]');
    await app.waitFor("return !!document.querySelector('[data-testid=setting-lunaPort]')");
  });
  after(async () => {
    await app?.close();
  });

  const xdo = (...args) => execFileSync("xdotool", args, { env: app.env, timeout: 20000 });
  const stored = (key) => app.execute(`return window.__QRV_STATE__.settings()[arguments[0]]`, [key]);
  const shown = (id) => app.execute(`return document.querySelector(arguments[0]).value`, [`[data-testid=setting-${id}]`]);
  const focused = (id) => app.execute(`return document.activeElement === document.querySelector(arguments[0])`, [`[data-testid=setting-${id}]`]);

  function activateMain() {
    const main = programWindows(app.env).find((w) => w.mapped && w.width > 600);
    assert.ok(main, "the main window is mapped");
    xdo("windowactivate", "--sync", main.id);
  }

  // field, value it shows first, keys pressed ("select": select all; "clear": select all and
  // erase; other text is typed), the value stored, the value shown once the field is left.
  const rows = [
    ["replaySeconds", "10", ["select", "-3"], 1, "1"],
    ["lunaPort", "14302", ["clear", "9000"], 9000, "9000"],
    ["replaySeconds", "1", ["select", "8.5"], 8, "8"],
    ["replaySeconds", "8", ["select", "0"], 10, "10"],
    ["replaySeconds", "10", ["select", "45"], 30, "30"],
    ["replaySeconds", "30", ["clear"], 10, "10"],
    ["textractorPort", "6677", ["select", "0"], 6677, "6677"],
    ["textractorPort", "6677", ["select", "-3"], -3, "-3"],
    // A port outside 1..65535 is stored as typed; the next capture start reports it.
    ["lunaPort", "9000", ["select", "70000"], 70000, "70000"],
    ["lunaPort", "70000", ["clear"], 14302, "14302"],
  ];

  for (const [id, start, keys, want, after] of rows) {
    test(`${id}: ${start} then ${keys.join(" ")} stores ${want} and shows ${after}`, async () => {
      assert.equal(await shown(id), start);
      activateMain();
      await app.click(`[data-testid=setting-${id}]`);
      await app.waitFor(`return document.activeElement === document.querySelector(arguments[0])`, [`[data-testid=setting-${id}]`]);
      for (const k of keys) {
        if (k === "select") xdo("key", "--clearmodifiers", "ctrl+a");
        else if (k === "clear") xdo("key", "--clearmodifiers", "ctrl+a", "BackSpace");
        else xdo("type", "--delay", "60", "--", k);
      }
      // Tab comes after the typed keys in the X event queue, so once the focus has moved every
      // key before it has reached the field.
      xdo("key", "--clearmodifiers", "Tab");
      await app.waitFor(`return document.activeElement !== document.querySelector(arguments[0])`, [`[data-testid=setting-${id}]`]);
      assert.equal(await focused(id), false);
      assert.equal(await stored(id), want);
      assert.equal(await shown(id), after);
    });
  }

  test("the typed text stays in the field while it has the focus", async () => {
    activateMain();
    await app.click("[data-testid=setting-replaySeconds]");
    xdo("key", "--clearmodifiers", "ctrl+a");
    xdo("type", "--delay", "60", "--", "0");
    // The marker key below reaches the page after the "0", so the "0" has been handled then.
    await app.execute(`window.__qrvMark = false; document.addEventListener("keydown", (e) => { if (e.key === "F9") window.__qrvMark = true; }, { once: false });`);
    xdo("key", "F9");
    await app.waitFor("return window.__qrvMark === true");
    assert.equal(await focused("replaySeconds"), true);
    assert.equal(await shown("replaySeconds"), "0");
    assert.equal(await stored("replaySeconds"), 10);
    xdo("key", "--clearmodifiers", "Tab");
    await app.waitFor(`return document.activeElement !== document.querySelector("[data-testid=setting-replaySeconds]")`);
    assert.equal(await shown("replaySeconds"), "10");
  });

  test("drop-downs have the text fields' box: colours, border, font and height", async () => {
    const boxes = await app.execute(`
      const look = (id) => {
        const el = document.querySelector('[data-testid=setting-' + id + ']');
        const s = getComputedStyle(el);
        return { bg: s.backgroundColor, color: s.color, border: s.borderTopColor + " " + s.borderTopWidth,
                 radius: s.borderTopLeftRadius, font: s.fontSize + " " + s.fontFamily,
                 height: Math.round(el.getBoundingClientRect().height) };
      };
      return { text: look("ttsVoice"), number: look("lunaPort"),
               selects: ["language", "defaultDeckId", "ocrEngine", "ocrRefineEngine"].map(look) };`);
    assert.deepEqual(boxes.number, boxes.text);
    for (const sel of boxes.selects) assert.deepEqual(sel, boxes.text);
    assert.equal(boxes.text.bg, "rgb(22, 33, 62)");
    assert.equal(boxes.text.color, "rgb(234, 234, 234)");
    await app.screenshot(join(SHOTS, "settings-fields.png"));
  });

  // WebKit's native drop-down ignores the page's colours and draws a light field under the light
  // text, and a fixed width cut "manga-ocr (accurate)" short: read the pixels X draws.
  test("every drop-down of the Settings and Game screens is drawn dark and fits its longest option", async () => {
    const measure = `
      const canvas = document.createElement("canvas").getContext("2d");
      return JSON.stringify([...document.querySelectorAll("select")].filter((el) => el.offsetWidth > 0).map((el) => {
        const s = getComputedStyle(el);
        canvas.font = s.fontSize + " " + s.fontFamily;
        const widest = Math.max(...[...el.options].map((o) => canvas.measureText(o.text).width));
        const r = el.getBoundingClientRect();
        const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        return { id: el.dataset.testid, widest: Math.ceil(widest), room, x: Math.round(r.left + 3), y: Math.round(r.top + r.height / 2) };
      }));`;
    activateMain();
    const main = programWindows(app.env).find((w) => w.mapped && w.width > 600);
    const pixel = (x, y) => {
      const out = execFileSync("import", ["-window", "root", "-crop", `1x1+${main.x + x}+${main.y + y}`, "txt:-"], { env: app.env, timeout: 20000 }).toString();
      return out.split("\n")[1].match(/#([0-9A-F]{6})/i)[1].toLowerCase();
    };
    // The window is shown before its page is first drawn: wait for the theme's page background.
    const painted = async () => {
      for (let i = 0; i < 100 && pixel(main.width - 10, main.height - 10) !== "1a1a2e"; i++) await new Promise((r) => setTimeout(r, 200));
    };
    const check = async (expected) => {
      await painted();
      const boxes = JSON.parse(await app.execute(measure));
      assert.deepEqual(boxes.map((b) => b.id).sort(), [...expected].sort());
      for (const b of boxes) {
        assert.ok(b.room >= b.widest, `${b.id} shows its longest option whole: ${JSON.stringify(b)}`);
        const rgb = pixel(b.x, b.y);
        const lum = parseInt(rgb.slice(0, 2), 16) + parseInt(rgb.slice(2, 4), 16) + parseInt(rgb.slice(4, 6), 16);
        assert.ok(lum < 3 * 0x60, `${b.id} is drawn on a dark field, not the native light one: #${rgb}`);
      }
    };
    await check(["setting-language", "setting-defaultDeckId", "setting-ocrEngine", "setting-ocrRefineEngine"]);
    await app.click('[data-testid="tab-game"]');
    await app.execute(`window.__QRV_STATE__.capture().setCaptured({ text: "毎日ご飯を食べる。", source: "hooker", windowTitle: "テストゲーム", timestamp: Date.now() })`);
    await app.execute(`for (const b of document.querySelectorAll("button")) if (/Screen OCR/.test(b.textContent)) b.click();`);
    await app.waitFor(`return !!document.querySelector("[data-testid=ocr-translate]") && !!document.querySelector("[data-testid=deck-select]")`);
    await check(["ocr-translate", "deck-select"]);
    await app.screenshot(join(SHOTS, "game-fields.png"));
    await app.click('[data-testid="tab-settings"]');
    await app.waitFor("return !!document.querySelector('[data-testid=setting-lunaPort]')");
  });

  test("a long toast message wraps inside the window", async () => {
    const sentence =
      "no loopback audio has been recorded yet, so there is nothing to play back — start a capture first and wait a few seconds before pressing the replay hot key again";
    const message = `Replay failed: ${sentence}; ${sentence}; ${sentence}`;
    await app.execute(`window.__QRV__.emit("hotkey-feedback", arguments[0])`, [message]);
    const box = await app.waitFor(`
      const t = document.querySelector('[data-testid=hotkey-toast]');
      if (!t) return null;
      const r = t.getBoundingClientRect();
      return { left: r.left, right: r.right, height: r.height, width: innerWidth, text: t.textContent,
               overflow: t.scrollWidth > t.clientWidth, line: parseFloat(getComputedStyle(t).lineHeight) || 20 };`);
    assert.equal(box.text, message);
    assert.ok(box.left >= 0 && box.right <= box.width, JSON.stringify(box));
    assert.equal(box.overflow, false);
    assert.ok(box.height > 2 * box.line, `the message is wrapped onto several lines: ${JSON.stringify(box)}`);
    await app.screenshot(join(SHOTS, "settings-toast.png"));
  });
});
