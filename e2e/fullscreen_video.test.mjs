// A video in full screen as a user's program shows it: started without WebDriver on a display
// without a GPU render node (Xvfb), under a window manager and a compositing manager, the
// Video screen driven with the X pointer and keyboard. A video of one known colour goes to full
// screen both ways, by the page's own request (handed to the player area) and by the player's
// full-screen control; the screen's pixels must show that colour, not black.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { answerDialog, BINARY } from "./lib/harness.mjs";
import { launchPlain, waitFor } from "./lib/plain.mjs";
import { programWindows } from "./lib/x11.mjs";

const SCREEN = { width: 1280, height: 800 };
const COLOUR = [0x20, 0xc0, 0x40];
// What the picture may drift by through YUV 4:2:0 and back to RGB.
const TOLERANCE = 40;

// Run in every page from its document's start. The main page reports where the test's targets
// lie and the player's state whenever it changes; F9 is the page's own full-screen request on
// the video element, made from a key press as a page's button would make it from a click. The
// video plays muted from when it is opened.
const PAGE_SCRIPT = `(() => {
  const ipc = window.__QRV_IPC__;
  if (!ipc || ipc.label !== "main") return;
  const $ = (id) => document.querySelector('[data-testid="' + id + '"]');
  const at = (id) => {
    const e = $(id);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
  };
  document.addEventListener("keydown", (e) => {
    if (e.key !== "F9") return;
    const v = $("video-element");
    if (v) v.requestFullscreen().catch((err) => console.log("QRV_BENCH " + JSON.stringify({ refused: String(err) })));
  });
  let last = "";
  setInterval(() => {
    const v = $("video-element");
    if (v && v.paused && !v.dataset.qrvStarted) {
      v.dataset.qrvStarted = "1";
      v.muted = true;
      v.loop = true;
      v.play().catch(() => { delete v.dataset.qrvStarted; });
    }
    const full = document.fullscreenElement;
    const state = {
      tab: at("tab-video"),
      placeholder: at("video-placeholder"),
      video: v && at("video-element"),
      playing: !!v && !v.paused && v.currentTime > 0.3,
      full: full ? (full.dataset.testid ?? full.tagName) : null,
    };
    const text = JSON.stringify(state);
    if (text !== last) {
      last = text;
      console.log("QRV_BENCH " + JSON.stringify(state));
    }
  }, 50);
})();`;

describe("video in full screen without a GPU", () => {
  let app;
  let dir;
  let movie;
  let clip;

  const xdo = (...args) => execFileSync("xdotool", args.map(String), { env: app.env, stdio: "ignore" });
  const mainWindow = () => programWindows(app.env).find((w) => !w.overrideRedirect && w.name === "Quorvilanth");
  // The page's latest report, and the wait for one that shows a state.
  let last = null;
  const state = async (pred, what, ms = 30000) => {
    if (last && pred(last)) return last;
    return app.until((r) => pred((last = r)), ms, what);
  };

  // The latest report once the page has sent none for `quiet` ms.
  async function settled(quiet = 1000) {
    for (;;) {
      try {
        last = await app.next(quiet);
      } catch {
        return last;
      }
    }
  }

  async function clickAt(x, y) {
    xdo("mousemove", x, y);
    await sleep(100);
    xdo("click", 1);
  }

  // Pixels of the screen as the compositing manager shows it, at points across the middle of
  // the picture (away from the controls and the subtitle line).
  function screenPixels() {
    const points = [];
    for (const fx of [0.35, 0.5, 0.65]) for (const fy of [0.35, 0.5, 0.6]) points.push([Math.round(SCREEN.width * fx), Math.round(SCREEN.height * fy)]);
    const rgb = execFileSync("import", ["-window", "root", "-depth", "8", "rgb:-"], { env: app.env, maxBuffer: 64 << 20 });
    return points.map(([x, y]) => {
      const i = (y * SCREEN.width + x) * 3;
      return [rgb[i], rgb[i + 1], rgb[i + 2]];
    });
  }

  const isColour = (p) => p.every((c, k) => Math.abs(c - COLOUR[k]) <= TOLERANCE);

  // The screen once it shows the video's colour at every point, or what it showed at the end.
  async function fullScreenShows() {
    const win = await waitFor("the window over the whole screen", () => {
      const w = mainWindow();
      return w && w.width === SCREEN.width && w.height === SCREEN.height && w;
    });
    assert.ok(win);
    let pixels;
    for (let i = 0; i < 100; i++) {
      pixels = screenPixels();
      if (pixels.every(isColour)) return pixels;
      await sleep(100);
    }
    return pixels;
  }

  async function leaveFullScreen() {
    xdo("key", "Escape");
    await state((r) => r.full === null, "full screen left");
    await waitFor("the window back from full screen", () => {
      const w = mainWindow();
      return w && w.width < SCREEN.width;
    });
  }

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "qrv-fullscreen-video-"));
    movie = join(dir, "green.mp4");
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      "color=c=0x20c040:size=320x180:rate=25:duration=20", "-c:v", "libx264", "-preset", "ultrafast",
      "-pix_fmt", "yuv420p", movie]);
    app = await launchPlain({ binary: BINARY, script: PAGE_SCRIPT, wm: true, compositor: true, screen: SCREEN });
    const first = await state((r) => r.tab, "the Video tab", 60000);
    let main = await waitFor("the main window", mainWindow);
    await clickAt(main.x + first.tab.x + first.tab.width / 2, main.y + first.tab.y + first.tab.height / 2);
    const screen = await state((r) => r.placeholder, "the Video screen");
    // The file chooser gets the path through the clipboard; typed key by key it would race the
    // location field's completion.
    clip = spawn("xclip", ["-selection", "clipboard", "-i", "-quiet"], { env: app.env, stdio: ["pipe", "ignore", "ignore"] });
    clip.stdin.end(movie);
    main = mainWindow();
    const p = screen.placeholder;
    await clickAt(main.x + p.x + p.width / 2, main.y + p.y + p.height / 2);
    answerDialog(app.env, "Open File", ["key", "ctrl+l", "sleep", "0.5", "key", "ctrl+a", "ctrl+v", "sleep", "1", "key", "Return"]);
    await state((r) => r.playing, "the video playing", 60000);
  });

  after(async () => {
    clip?.kill("SIGTERM");
    await app?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("by the page's own request, the player area fills the screen with the picture", async () => {
    xdo("windowactivate", "--sync", mainWindow().id);
    xdo("key", "F9");
    await state((r) => r.full === "video-player-area", "the player area in full screen");
    const pixels = await fullScreenShows();
    await leaveFullScreen();
    assert.ok(pixels.every(isColour), `the screen shows ${JSON.stringify(pixels)}, not the video's ${JSON.stringify(COLOUR)}`);
    assert.doesNotMatch(app.output.text, /\[shell\] the web process of window/);
  });

  // The player draws its full-screen button in the top left corner of the picture while the
  // pointer is over it.
  test("by the player's full-screen control, the video fills the screen with its picture", async () => {
    // Back from full screen, the window and the page's layout take their size in several steps;
    // a click aimed at a size on its way misses the button. On a busy machine the controls can
    // also be slow to show under the pointer, so a miss is tried again from the settled layout.
    for (let attempt = 1; ; attempt++) {
      await state((s) => s.video && s.full === null, "the player in the window");
      await settled();
      const { video } = last;
      const main = mainWindow();
      const bx = main.x + video.x + 30;
      const by = main.y + video.y + 22;
      xdo("mousemove", bx, by + 60, "sleep", "0.5", "mousemove", bx, by, "sleep", "1.2", "click", "1");
      try {
        await state((s) => s.full === "video-element", "the video in full screen", attempt < 3 ? 5000 : 30000);
        break;
      } catch (e) {
        if (attempt >= 3) throw e;
      }
    }
    // Away from the controls, which then fade.
    xdo("mousemove", SCREEN.width - 2, SCREEN.height / 2);
    const pixels = await fullScreenShows();
    await leaveFullScreen();
    assert.ok(pixels.every(isColour), `the screen shows ${JSON.stringify(pixels)}, not the video's ${JSON.stringify(COLOUR)}`);
    assert.doesNotMatch(app.output.text, /\[shell\] the web process of window/);
  });
});
