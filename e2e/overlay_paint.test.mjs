// The transparent overlay's pixels as a user's program paints them: started without WebDriver
// on a display without a GPU render node (Xvfb), with a window manager and a compositing
// manager, fed lines by a fake LunaTranslator and driven by the X pointer and the hot keys.
// Wherever its page shrinks (a shorter line after a longer one, a toast that times out), the
// window must show what the page now holds: the same pixels as after hiding it and showing it
// again, which makes WebKit paint the whole window anew.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY } from "./lib/harness.mjs";
import { launchPlain, waitFor } from "./lib/plain.mjs";
import { programWindows } from "./lib/x11.mjs";
import { startWsServer } from "./lib/ws_server.mjs";

const LUNA_PATH = "/api/ws/text/origin";
const SHOTS = process.env.QRV_SHOTS ?? join(process.env.TMPDIR ?? "/tmp", "qrv-overlay-paint-shots");
const LONG = "明日は雨が降るでしょうから傘を持って行きなさい";
const SHORT = "彼は学校へ行った";

// Run in both pages from their document's start. Settings go in before the page reads them:
// the fake source's port, and no overlay shown by the capture start (the hot key shows it).
// Each page then reports what the test waits for whenever it changes: the main page where its
// Game tab and capture button lie, the overlay whether it is visible, its line's words and
// its toast.
const pageScript = (lunaPort) => `(() => {
  const ipc = window.__QRV_IPC__;
  if (!ipc) return;
  const label = ipc.label;
  if (!localStorage.getItem("qrv-settings"))
    localStorage.setItem("qrv-settings", JSON.stringify({ state: { settings: { lunaPort: ${lunaPort}, textractorPort: 1, autoShowOverlay: false } }, version: 0 }));
  const at = (id) => {
    const e = document.querySelector('[data-testid="' + id + '"]');
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), text: e.textContent };
  };
  let last = "";
  setInterval(() => {
    const state = label === "main"
      ? { tab: at("tab-game"), capture: at("capture-button"), chip: document.querySelector('[data-testid="chip-LunaTranslator"]')?.dataset.state ?? null }
      : { visible: document.visibilityState === "visible",
          line: [...document.querySelectorAll('[data-testid="capture-token"]')].map((t) => t.textContent).join(""),
          toast: document.querySelector('[data-testid="hotkey-toast"]')?.textContent ?? null };
    const text = JSON.stringify(state);
    if (text !== last) {
      last = text;
      console.log("QRV_BENCH " + JSON.stringify({ label, ...state }));
    }
  }, 50);
})();`;

describe("overlay paint without a GPU", () => {
  let app;
  let luna;
  let shotCount = 0;

  const xdo = (...args) => execFileSync("xdotool", args.map(String), { env: app.env, stdio: "ignore" });
  const windowNamed = (pred) => programWindows(app.env).find((w) => !w.overrideRedirect && pred(w.name));
  const mainWindow = () => windowNamed((n) => n === "Quorvilanth");
  const overlayWindow = () => windowNamed((n) => n !== "Quorvilanth");

  const capture = (id) => execFileSync("import", ["-window", id, "-depth", "8", "rgba:-"], { env: app.env, maxBuffer: 64 << 20 });

  // The window's pixels once they differ from `from` (when given) and then stand still for
  // `still` ms. Without a GPU a frame can take a while under load; a window that keeps old pixels
  // keeps them for good, so waiting costs a passing run time only.
  async function settledShot(id, from, what, { still = 1000 } = {}) {
    const deadline = Date.now() + 30000;
    let last = capture(id);
    while (from && last.equals(from)) {
      if (Date.now() > deadline) assert.fail(`${what}: the overlay's pixels never changed`);
      await sleep(100);
      last = capture(id);
    }
    let since = Date.now();
    while (Date.now() - since < still) {
      if (Date.now() > deadline) assert.fail(`${what}: the overlay's pixels kept changing`);
      await sleep(200);
      const now = capture(id);
      if (!now.equals(last)) since = Date.now();
      last = now;
    }
    return last;
  }

  function differing(a, b) {
    let n = 0;
    for (let i = 0; i < Math.min(a.length, b.length); i += 4)
      if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2] || a[i + 3] !== b[i + 3]) n++;
    return n;
  }

  function save(name, w, pixels) {
    mkdirSync(SHOTS, { recursive: true });
    const raw = join(SHOTS, `${name}.rgba`);
    writeFileSync(raw, pixels);
    try {
      execFileSync("convert", ["-size", `${w.width}x${w.height}`, "-depth", "8", `rgba:${raw}`, join(SHOTS, `${name}.png`)]);
    } catch {}
  }

  const overlayState = (pred, what) => app.until((r) => r.label === "overlay" && pred(r), 60000, what);

  // The overlay hot key, as the learner presses it, until the overlay's page and window agree.
  async function toggleOverlay(shown) {
    xdo("key", "--clearmodifiers", "alt+o");
    await overlayState((r) => r.visible === shown, `the overlay ${shown ? "shown" : "hidden"}`);
    return waitFor(`the overlay window ${shown ? "mapped" : "unmapped"}`, () => (shown ? overlayWindow() : !overlayWindow()));
  }

  // The window's pixels once they equal `want`; fails with shots of both after `ms`.
  async function shotEqualTo(id, want, what, ms = 30000) {
    const deadline = Date.now() + ms;
    let now = capture(id);
    while (!now.equals(want)) {
      if (Date.now() > deadline) {
        const w = overlayWindow();
        save(`${++shotCount}-${what}-wanted`, w, want);
        save(`${shotCount}-${what}-as-shown`, w, now);
        assert.fail(`${what}: ${differing(want, now)} pixels still differ (shots in ${SHOTS})`);
      }
      await sleep(100);
      now = capture(id);
    }
    return now;
  }

  // The overlay as it stands once its pixels have changed from `from` and settled, and again
  // after hiding it and showing it: the same pixels, once the shown window has painted.
  async function assertRepaintsInPlace(step, from) {
    const w = overlayWindow();
    const shown = await settledShot(w.id, from, step);
    await toggleOverlay(false);
    const again = await toggleOverlay(true);
    const deadline = Date.now() + 20000;
    let fresh = capture(again.id);
    while (!fresh.equals(shown) && Date.now() < deadline) {
      await sleep(200);
      fresh = capture(again.id);
    }
    if (!fresh.equals(shown)) {
      save(`${++shotCount}-${step}-as-shown`, w, shown);
      save(`${shotCount}-${step}-after-hide-and-show`, again, fresh);
    }
    assert.equal(shown.length, fresh.length, `${step}: the overlay changed size`);
    const n = differing(shown, fresh);
    assert.equal(n, 0, `${step}: ${n} pixels differ from the overlay painted anew (shots in ${SHOTS})`);
    return shown;
  }

  async function clickIn(win, point) {
    xdo("mousemove", win.x + point.x, win.y + point.y);
    await sleep(100);
    xdo("click", 1);
  }

  before(async () => {
    luna = await startWsServer({ path: LUNA_PATH });
    app = await launchPlain({
      binary: BINARY,
      script: pageScript(luna.port),
      wm: true,
      compositor: true,
      screen: { width: 1280, height: 800 },
    });
    // As the learner starts: the Game screen, then its capture button.
    const tab = await app.until((r) => r.label === "main" && r.tab, 60000, "the Game tab");
    const main = await waitFor("the main window", mainWindow);
    await clickIn(main, tab.tab);
    const button = await app.until((r) => r.label === "main" && r.capture, 30000, "the capture button");
    await clickIn(main, button.capture);
    await app.until((r) => r.label === "main" && r.chip === "connected", 30000, "LunaTranslator connected");
    await toggleOverlay(true);
  });

  after(async () => {
    await app?.stop();
    await luna?.stop();
  });

  test("a long line, then a shorter one, then a toast that times out: nothing of what went stays", async () => {
    const waiting = await settledShot(overlayWindow().id, null, "waiting for text");
    luna.send(JSON.stringify({ text: LONG }));
    await overlayState((r) => r.line === LONG, "the long line in words");
    const long = await assertRepaintsInPlace("long line", waiting);

    luna.send(JSON.stringify({ text: SHORT }));
    await overlayState((r) => r.line === SHORT, "the short line in words");
    const short = await assertRepaintsInPlace("short line", long);

    // F2 without the loopback capture running: the replay fails, and both windows say so.
    // The toast lives 3.5 s by the page's clock; on a loaded machine that can run out before
    // its pixels have stood still for a second, and a shot settled then is of the window
    // without it. So the toast need only have been painted; once the page has dropped it, the
    // page holds what it held before, and the window must come back to those very pixels.
    xdo("key", "--clearmodifiers", "F2");
    await overlayState((r) => r.toast !== null, "the toast");
    await settledShot(overlayWindow().id, short, "the toast", { still: 0 });
    await overlayState((r) => r.toast === null, "the toast gone");
    await shotEqualTo(overlayWindow().id, short, "toast gone: the short line as it stood before the toast");
    await assertRepaintsInPlace("toast gone", null);
  });
});
