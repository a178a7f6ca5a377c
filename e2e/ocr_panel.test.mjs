// The Game screen's OCR panel in the real program: it lists a real X window of another process,
// shows that window's snapshot, takes a region dragged over it with the mouse and starts a session
// whose recognised line (read by Debian's tesseract behind a test sidecar) reaches the history.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { BINARY, launch, makeProfile } from "./lib/harness.mjs";

const FIXTURES = new URL("../tests/screen/", import.meta.url).pathname;
const TEXT_WINDOW = process.env.QRV_TEXT_WINDOW_FIXTURE ?? join(dirname(BINARY), "tests/screen/qrv_text_window_fixture");
const SHOTS = process.env.QRV_SHOTS ?? join(process.env.TMPDIR ?? "/tmp", "qrv-ocr-panel-shots");
const TITLE = "ノベルゲーム — 第一章";
const LINE = "今日は良い天気ですね";

/** The text window fixture as a child process: one command line in, one answer line out. */
async function startTextWindow(env, args) {
  const child = spawn(TEXT_WINDOW, args, { env, stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiters = [];
  let buf = "";
  child.stdout.on("data", (d) => {
    buf += d.toString();
    for (let i; (i = buf.indexOf("\n")) >= 0; ) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      const w = waiters.shift();
      if (w) w(line);
      else lines.push(line);
    }
  });
  const next = () =>
    new Promise((res, rej) => {
      if (lines.length) return res(lines.shift());
      const t = setTimeout(() => rej(new Error("the text window did not answer")), 30000);
      waiters.push((l) => {
        clearTimeout(t);
        res(l);
      });
    });
  const first = await next();
  const id = Number(first.split(" ")[1]);
  assert.ok(Number.isInteger(id) && id > 0, `text window said ${first}`);
  return {
    id,
    async command(line) {
      child.stdin.write(line + "\n");
      return next();
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await gone;
    },
  };
}

const panelText = (app, id) => app.execute("const e = document.querySelector(`[data-testid=${arguments[0]}]`); return e ? e.textContent : null", [id]);

describe("OCR panel", () => {
  let app;
  let win;
  const profile = makeProfile();

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    // The program looks for its sidecar in python/ under its working directory.
    mkdirSync(join(profile.root, "python"));
    copyFileSync(join(FIXTURES, "tesseract_sidecar.py"), join(profile.root, "python", "ocr_sidecar.py"));
    app = await launch({ profile, wm: true });
    win = await startTextWindow(app.env, ["--title", TITLE, "--geometry", "720x160+40+600", "--font-size", "44"]);
    assert.equal(await win.command("show 準備中"), "shown");
    await app.switchToLabel("main");
  });

  after(async () => {
    await win?.stop();
    await app?.close();
    rmSync(profile.root, { recursive: true, force: true });
  });

  test("the Game tab's OCR section lists the window and shows its snapshot", async () => {
    await app.click("[data-testid=tab-game]");
    const header = await app.waitFor("const h = document.querySelector('[data-testid=ocr-section-header]'); return h && h.textContent");
    assert.equal(header, "▸ Screen OCR — for games text hookers can't read");
    await app.click("[data-testid=ocr-section-header]");
    await app.waitFor("return !!document.querySelector('[data-testid=ocr-list]')");
    assert.equal(await panelText(app, "ocr-list"), "List windows");
    await app.click("[data-testid=ocr-list]");
    const options = await app.waitFor(
      "const s = document.querySelector('[data-testid=ocr-window]'); return s ? [...s.options].map((o) => [o.value, o.textContent]) : null",
    );
    assert.deepEqual(options[0], ["", "pick the game window…"]);
    assert.ok(options.some(([v, t]) => v === String(win.id) && t === TITLE), JSON.stringify(options));
    // Our own windows are never offered.
    assert.ok(!options.some(([, t]) => t === "Quorvilanth"), JSON.stringify(options));
    assert.equal(await panelText(app, "ocr-list"), "Refresh windows");

    await app.click(`[data-testid=ocr-window] option[value="${win.id}"]`);
    const size = await app.waitFor(
      "const i = document.querySelector('[data-testid=ocr-snapshot]'); return i && i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight, i.getAttribute('src')] : null",
      [],
      30000,
    );
    assert.deepEqual(size.slice(0, 2), [720, 160]);
    assert.match(size[2], /^localvideo:\/\/localhost\/.*quorvilanth_ocr_snapshot\.png\?t=\d+$/);
    assert.equal(await panelText(app, "ocr-start"), "Start OCR (whole window)");
    assert.equal(await panelText(app, "ocr-hint"), "Drag a box around the dialogue text (or leave empty to OCR the whole window):");
  });

  test("a region dragged on the snapshot is sent with the start, and the new line reaches the history", async () => {
    const geo = await app.execute(
      "const i = document.querySelector('[data-testid=ocr-snapshot]'); return { f: i.naturalWidth / i.clientWidth, border: i.clientLeft, width: i.clientWidth }",
    );
    // From the picture's (8, 4) down to 150 and on past its right edge: the drag ends where the
    // pointer leaves, and the box is cut to the picture.
    const at = (x, y) => [x / geo.f + geo.border, y / geo.f + geo.border];
    await app.drag("[data-testid=ocr-snapshot]", [at(8, 4), at(300, 80), at(600, 150), [geo.width + 40, 150 / geo.f + geo.border]]);
    // WebDriver can answer before the page has handled the last of the pointer's events, and the
    // box is drawn during the drag too: the button's label tells that the drag has ended in a region.
    await app.waitFor("const b = document.querySelector('[data-testid=ocr-start]'); return b && b.textContent === 'Start OCR'");
    const box = await app.execute("const b = document.querySelector('[data-testid=ocr-box]'); return b ? b.style.width : null");
    assert.ok(parseFloat(box) > 0, String(box));
    await app.screenshot(join(SHOTS, "ocr-panel-region.png"));

    await app.click("[data-testid=ocr-start]");
    await app.waitFor("return !!document.querySelector('[data-testid=ocr-stop]')", [], 30000);
    assert.equal(await panelText(app, "ocr-stop"), "● OCR running — stop");
    assert.equal(await app.execute("return document.querySelector('[data-testid=ocr-snapshot]')"), null);
    const saved = await app.execute("return window.__QRV_STATE__.settings().ocrRegions[arguments[0]]", [TITLE]);
    // WebDriver places the pointer on whole CSS pixels.
    const near = (a, b) => Math.abs(a - b) <= Math.ceil(geo.f) + 1;
    assert.ok(near(saved.x, 8) && near(saved.y, 4) && near(saved.x + saved.w, 720) && near(saved.y + saved.h, 150), JSON.stringify(saved));
    assert.equal(saved.x + saved.w, 720, JSON.stringify(saved));

    assert.equal(await win.command(`show ${LINE}`), "shown");
    // The session may read the window once before the new line is drawn, and that first reading
    // ("準備中") is a line of its own; the new line is the one looked for.
    const ocrLines = () =>
      app.execute("return window.__QRV_STATE__.capture().history.filter((h) => h.source === 'ocr').map((h) => [h.text, h.windowTitle])");
    let lines = [];
    for (const end = Date.now() + 60000; Date.now() < end; await new Promise((r) => setTimeout(r, 200))) {
      lines = await ocrLines();
      if (lines.some(([text]) => text.replace(/\s/g, "") === LINE)) break;
    }
    const got = lines.find(([text]) => text.replace(/\s/g, "") === LINE);
    assert.ok(got, `no OCR line reads ${LINE}: ${JSON.stringify(lines)}`);
    assert.equal(got[1], TITLE);
    // The Game screen's history lists it too, and the panel has seen the session's statuses.
    await app.waitFor("return document.body.innerText.includes(arguments[0])", [got[0]]);
    assert.match(await panelText(app, "ocr-status"), /^watching for changes( · last OCR \d+ ms)?$/);
    await app.screenshot(join(SHOTS, "ocr-panel-running.png"));

    await app.click("[data-testid=ocr-stop]");
    await app.waitFor("return !!document.querySelector('[data-testid=ocr-start]')");
    assert.equal(await panelText(app, "ocr-start"), "Start OCR");
    assert.equal(await panelText(app, "ocr-status"), null);
    // The same snapshot comes back with the region's box.
    await app.waitFor("return !!document.querySelector('[data-testid=ocr-snapshot]') && !!document.querySelector('[data-testid=ocr-box]')");

    // Picking the same window again takes a fresh snapshot and brings back its saved region.
    const before = await app.execute("return document.querySelector('[data-testid=ocr-snapshot]').getAttribute('src')");
    assert.equal(await app.execute("return document.querySelector('[data-testid=ocr-window]').value"), String(win.id));
    await app.click(`[data-testid=ocr-window] option[value="${win.id}"]:not([hidden])`);
    const again = await app.waitFor(
      "const i = document.querySelector('[data-testid=ocr-snapshot]'); const s = i && i.getAttribute('src'); return s && s !== arguments[0] && i.complete && i.naturalWidth ? s : null",
      [before],
      30000,
    );
    assert.match(again, /quorvilanth_ocr_snapshot\.png\?t=\d+$/);
    await app.waitFor("return !!document.querySelector('[data-testid=ocr-box]')");
    assert.equal(await panelText(app, "ocr-start"), "Start OCR");
  });

  test("a window too small for its saved region ends the session at once, and the panel shows it ended", async () => {
    assert.equal(await win.command("resize 400x100"), "resized 400x100");
    // A fresh panel (the section collapsed and opened again) picks the window anew.
    await app.click("[data-testid=ocr-section-header]");
    await app.waitFor("return !document.querySelector('[data-testid=ocr-list]')");
    await app.click("[data-testid=ocr-section-header]");
    await app.waitFor("return !!document.querySelector('[data-testid=ocr-list]')");
    await app.click("[data-testid=ocr-list]");
    await app.waitFor("return !!document.querySelector(`[data-testid=ocr-window] option[value='${arguments[0]}']`)", [String(win.id)]);
    await app.click(`[data-testid=ocr-window] option[value="${win.id}"]:not([hidden])`);
    await app.waitFor(
      "const i = document.querySelector('[data-testid=ocr-snapshot]'); return i && i.complete && i.naturalWidth === 400",
      [],
      30000,
    );
    // The saved region is the one from the wider window.
    assert.equal(await panelText(app, "ocr-start"), "Start OCR");
    await app.click("[data-testid=ocr-start]");
    const err = await app.waitFor("const e = document.querySelector('[data-testid=ocr-error]'); return e && e.textContent", [], 30000);
    assert.equal(err, "window size changed — re-select the OCR region");
    // Nothing that comes after the error (the start's reply among it) makes it read as running.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await panelText(app, "ocr-error"), "window size changed — re-select the OCR region");
    assert.equal(await panelText(app, "ocr-stop"), null);
    assert.equal(await panelText(app, "ocr-status"), null);
    assert.equal(await panelText(app, "ocr-start"), "Start OCR");
    await app.screenshot(join(SHOTS, "ocr-panel-too-small.png"));
    assert.equal(await win.command("resize 720x160"), "resized 720x160");
  });

  test("closing the watched window is reported in the panel", async () => {
    await app.click("[data-testid=ocr-start]");
    await app.waitFor("return !!document.querySelector('[data-testid=ocr-stop]')", [], 30000);
    assert.equal(await win.command("close"), "closed");
    const err = await app.waitFor("const e = document.querySelector('[data-testid=ocr-error]'); return e && e.textContent", [], 30000);
    assert.equal(err, "captured window was closed");
    assert.equal(await panelText(app, "ocr-start"), "Start OCR");
    // A refresh no longer lists the closed window (another one still is): the choice shows its
    // disabled first entry, not the first window listed.
    const other = await startTextWindow(app.env, ["--title", "別の窓", "--geometry", "200x80+0+0"]);
    try {
      await app.click("[data-testid=ocr-list]");
      const shown = await app.waitFor(
        "const s = document.querySelector('[data-testid=ocr-window]'); const o = s && s.selectedOptions[0]; return o && [...s.options].some((x) => x.value === arguments[1]) && ![...s.options].some((x) => x.value === arguments[0]) ? [s.value, o.textContent, o.disabled] : null",
        [String(win.id), String(other.id)],
        30000,
      );
      assert.deepEqual(shown, ["", "pick the game window…", true]);
    } finally {
      await other.stop();
    }
  });
});

if (!existsSync(TEXT_WINDOW)) console.error(`missing ${TEXT_WINDOW}: build the tests first`);
