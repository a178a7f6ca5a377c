// A video in full screen as a user's program shows it: started without WebDriver on a display
// without a GPU render node (Xvfb), under a window manager and a compositing manager, the
// Video screen driven with the X pointer and keyboard. A video of one known colour goes to full
// screen both ways, by the page's own request (handed to the player area) and by the player's
// full-screen control; the screen's pixels must show that colour, not black. So must they
// where a paused video is shown anew: in full screen, and back from another screen.
import { after, afterEach, before, describe, test } from "node:test";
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
// the video element, made from a key press as a page's button would make it from a click. With
// `autoplay` the video plays muted from when it is opened; it plays in a loop.
const pageScript = ({ autoplay }) => `(() => {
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
    // Looped: on a busy machine a test's steps can take longer than the video lasts.
    if (v && !v.loop) v.loop = true;
    if (${autoplay} && v && v.paused && !v.dataset.qrvStarted) {
      v.dataset.qrvStarted = "1";
      v.muted = true;
      v.play().catch(() => { delete v.dataset.qrvStarted; });
    }
    const full = document.fullscreenElement;
    const state = {
      tab: at("tab-video"),
      placeholder: at("video-placeholder"),
      video: v && at("video-element"),
      playing: !!v && !v.paused && v.currentTime > 0.3,
      paused: !!v && v.paused,
      // HAVE_CURRENT_DATA: the player has loaded the video and has a frame where it stands.
      loaded: !!v && v.readyState >= 2,
      game: at("tab-game"),
      full: full ? (full.dataset.testid ?? full.tagName) : null,
    };
    const text = JSON.stringify(state);
    if (text !== last) {
      last = text;
      console.log("QRV_BENCH " + JSON.stringify(state));
    }
  }, 50);
})();`;

// One program at a time, started as a user starts it, with the helpers that drive it.
let app;
let dir;
let clip;
// The page's latest report.
let last = null;

const xdo = (...args) => execFileSync("xdotool", args.map(String), { env: app.env, stdio: "ignore" });
const mainWindow = () => programWindows(app.env).find((w) => !w.overrideRedirect && w.name === "Quorvilanth");

// The latest report if it shows a state, else the wait for one that does.
async function state(pred, what, ms = 30000) {
  if (last && pred(last)) return last;
  return app.until((r) => pred((last = r)), ms, what);
}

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

// A point of the page, `r` a rectangle the page reported, at fractions of its size.
function onScreen(r, fx = 0.5, fy = 0.5) {
  const main = mainWindow();
  return [Math.round(main.x + r.x + r.width * fx), Math.round(main.y + r.y + r.height * fy)];
}

// Pixels of the screen as the compositing manager shows it, at points across the middle of
// `r` (the whole screen by default), away from the controls and the subtitle line.
function screenPixels(r = { x: 0, y: 0, width: SCREEN.width, height: SCREEN.height }) {
  const points = [];
  for (const fx of [0.35, 0.5, 0.65]) for (const fy of [0.35, 0.5, 0.6]) points.push([Math.round(r.x + r.width * fx), Math.round(r.y + r.height * fy)]);
  const rgb = execFileSync("import", ["-window", "root", "-depth", "8", "rgb:-"], { env: app.env, maxBuffer: 64 << 20 });
  return points.map(([x, y]) => {
    const i = (y * SCREEN.width + x) * 3;
    return [rgb[i], rgb[i + 1], rgb[i + 2]];
  });
}

const isColour = (p) => p.every((c, k) => Math.abs(c - COLOUR[k]) <= TOLERANCE);

// The pixels of `r` once they all show the video's colour, or what they showed after 10 s.
async function showsColour(r) {
  let pixels;
  for (let i = 0; i < 100; i++) {
    pixels = screenPixels(r);
    if (pixels.every(isColour)) return pixels;
    await sleep(100);
  }
  return pixels;
}

// The screen once it shows the video's colour at every point, or what it showed at the end.
async function fullScreenShows() {
  const win = await waitFor("the window over the whole screen", () => {
    const w = mainWindow();
    return w && w.width === SCREEN.width && w.height === SCREEN.height && w;
  });
  assert.ok(win);
  return showsColour();
}

async function leaveFullScreen() {
  xdo("key", "Escape");
  await state((r) => r.full === null, "full screen left");
  await waitFor("the window back from full screen", () => {
    const w = mainWindow();
    return w && w.width < SCREEN.width;
  });
}

// The player draws its full-screen button in the top left corner of the picture while the
// pointer is over it. Back from full screen, the window and the page's layout take their size
// in several steps; a click aimed at a size on its way misses the button. On a busy machine
// the controls can also be slow to show under the pointer, so a miss is tried again from the
// settled layout, unless the click before it has taken effect late: another one would land on
// the picture in full screen, which plays or pauses the video.
async function ownFullScreenControl() {
  for (let attempt = 1; ; attempt++) {
    await state((s) => s.video && (s.full === null || s.full === "video-element"), "the player in the window");
    await settled();
    if (last.full === "video-element") break;
    const [bx, by] = onScreen({ ...last.video, width: 0, height: 0 });
    xdo("mousemove", bx + 30, by + 82, "sleep", "0.5", "mousemove", bx + 30, by + 22, "sleep", "1.2", "click", "1");
    try {
      // A busy machine can take seconds to show the full screen of a click that hit the button;
      // clicked again meanwhile, the window on its way there would take the click on the picture.
      await state((s) => s.full === "video-element", "the video in full screen", attempt < 3 ? 15000 : 30000);
      break;
    } catch (e) {
      if (attempt >= 3) throw e;
    }
  }
  // Away from the controls, which then fade.
  xdo("mousemove", SCREEN.width - 2, SCREEN.height / 2);
}

// The video paused with a click on its picture, which plays or pauses it. The page's screen
// may load a stalled video again meanwhile, which leaves it paused for a moment and then plays
// it on, so the state is read once the page has settled, and clicked again while it plays; a
// click is given the time a busy machine takes to show its pause before the next one.
async function pausedByClick(video) {
  for (let attempt = 1; ; attempt++) {
    await settled(1500);
    if (last.paused) return;
    if (attempt > 4) assert.fail(`the video does not stay paused: ${JSON.stringify(last)}`);
    await clickAt(...onScreen(video, 0.5, 0.4));
    await state((r) => r.paused, "the video paused", 15000).catch(() => {});
  }
}

// A program of its own on a fresh display, the Video screen open and the test's video chosen
// through the file chooser.
async function startWithVideo(options) {
  dir = mkdtempSync(join(tmpdir(), "qrv-fullscreen-video-"));
  const movie = join(dir, "green.mp4");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "color=c=0x20c040:size=320x180:rate=25:duration=20", "-c:v", "libx264", "-preset", "ultrafast",
    "-pix_fmt", "yuv420p", movie]);
  last = null;
  app = await launchPlain({ binary: BINARY, script: pageScript(options), wm: true, compositor: true, screen: SCREEN });
  const first = await state((r) => r.tab, "the Video tab", 60000);
  await waitFor("the main window", mainWindow);
  await clickAt(...onScreen(first.tab));
  const screen = await state((r) => r.placeholder, "the Video screen");
  // The file chooser gets the path through the clipboard; typed key by key it would race the
  // location field's completion.
  clip = spawn("xclip", ["-selection", "clipboard", "-i", "-quiet"], { env: app.env, stdio: ["pipe", "ignore", "ignore"] });
  clip.stdin.end(movie);
  await clickAt(...onScreen(screen.placeholder));
  // Keys that reach the chooser before it is ready are lost, and it stays open: they are sent
  // again while it does. Once it has closed, the player gets the video in its own time.
  for (let attempt = 1; ; attempt++) {
    await answerDialog(app.env, "Open File", ["key", "ctrl+l", "sleep", "0.5", "key", "ctrl+a", "ctrl+v", "sleep", "1", "key", "Return"]);
    try {
      await waitFor("the file chooser closed", () => !dialogOpen(), 8000);
      break;
    } catch (e) {
      if (attempt >= 4) throw e;
    }
  }
  await state((r) => r.video, "the video in the player", 60000);
}

function dialogOpen() {
  try {
    execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Open File$"], { env: app.env, stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

async function stop() {
  clip?.kill("SIGTERM");
  await app?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
  app = clip = dir = undefined;
}

const noPageDeath = () => assert.doesNotMatch(app.output.text, /\[shell\] the web process of window/);

describe("video in full screen without a GPU", () => {
  before(async () => {
    await startWithVideo({ autoplay: true });
    await state((r) => r.playing, "the video playing", 60000);
  });

  after(stop);

  test("by the page's own request, the player area fills the screen with the picture", async () => {
    xdo("windowactivate", "--sync", mainWindow().id);
    xdo("key", "F9");
    await state((r) => r.full === "video-player-area", "the player area in full screen");
    const pixels = await fullScreenShows();
    await leaveFullScreen();
    assert.ok(pixels.every(isColour), `the screen shows ${JSON.stringify(pixels)}, not the video's ${JSON.stringify(COLOUR)}`);
    noPageDeath();
  });

  test("by the player's full-screen control, the video fills the screen with its picture", async () => {
    await ownFullScreenControl();
    const pixels = await fullScreenShows();
    await leaveFullScreen();
    assert.ok(pixels.every(isColour), `the screen shows ${JSON.stringify(pixels)}, not the video's ${JSON.stringify(COLOUR)}`);
    noPageDeath();
  });
});

// A paused video shows its frame wherever it is shown anew: in full screen, and back on the
// Video screen after another screen. Each case is met in a program's first full screen, so
// each test starts its own.
describe("a paused video's picture without a GPU", () => {
  afterEach(stop);

  // The picture clicked twice, as many players go to full screen on a double click: the player
  // starts and pauses again at once, near its start. The clicks wait for the player to have
  // loaded the video: the element is shown, paused, before its load has begun, and clicks that
  // come then can leave it playing once the load starts, after the test has seen it settle.
  test("paused by a double click, the video's own full screen shows the picture", async () => {
    await startWithVideo({ autoplay: false });
    const opened = await state((r) => r.video && r.video.width > 0 && r.paused && r.loaded, "the video loaded in the player", 60000);
    const [x, y] = onScreen(opened.video, 0.5, 0.4);
    xdo("mousemove", x, y, "sleep", "0.3", "click", "--repeat", "2", "--delay", "120", "1");
    await settled(2000);
    await pausedByClick(opened.video);
    const inWindow = await showsColour(last.video);
    assert.ok(inWindow.every(isColour), `the window shows ${JSON.stringify(inWindow)}, not the video's ${JSON.stringify(COLOUR)}`);
    await ownFullScreenControl();
    const pixels = await fullScreenShows();
    assert.ok(last.paused, `the video stayed paused: ${JSON.stringify(last)}`);
    await leaveFullScreen();
    assert.ok(pixels.every(isColour), `the screen shows ${JSON.stringify(pixels)}, not the video's ${JSON.stringify(COLOUR)}`);
    noPageDeath();
  });

  test("played, in full screen and back, then paused: back from another screen, the picture is shown", async () => {
    await startWithVideo({ autoplay: false });
    const opened = await state((r) => r.video && r.video.width > 0 && r.paused, "the video in the player", 60000);
    const [x, y] = onScreen(opened.video, 0.5, 0.4);
    xdo("mousemove", x, y, "sleep", "0.3", "click", "1");
    await state((r) => r.playing, "the video playing", 60000);
    xdo("windowactivate", "--sync", mainWindow().id);
    xdo("key", "F9");
    await state((r) => r.full === "video-player-area", "the player area in full screen");
    await fullScreenShows();
    await leaveFullScreen();
    const back = await state((r) => r.video && r.full === null && r.playing, "the video playing in the window");
    await pausedByClick(back.video);
    await clickAt(...onScreen(last.game));
    await state((r) => r.video && r.video.width === 0, "the Game screen");
    await clickAt(...onScreen(last.tab));
    const shown = await state((r) => r.video && r.video.width > 0, "the Video screen again");
    await settled();
    const pixels = await showsColour(last.video);
    assert.ok(last.paused, `the video stayed paused: ${JSON.stringify(last)}`);
    assert.ok(pixels.every(isColour), `the player shows ${JSON.stringify(pixels)}, not the video's ${JSON.stringify(COLOUR)}`);
    assert.ok(shown);
    noPageDeath();
  });
});
