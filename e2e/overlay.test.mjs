// The overlay's handles through the real program under openbox, the pointer driven by xdotool:
// each target (hide button, drag bar, edge strips, corner grips) with each gesture (press, move,
// release; click; double click) does what it should to the real X window.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { launch, startProcess } from "./lib/harness.mjs";
import { programWindows } from "./lib/x11.mjs";

const SCREEN = { width: 1920, height: 1080 };
const HOME = { x: 300, y: 200, width: 420, height: 360 };
const DRAG = { dx: 80, dy: 60 };
// The move starts a few pixels after the press, so a moved window trails the pointer by up to
// the first step of the gesture.
const FIRST_STEP = 10;
// WebKit takes a press as the second of a double click only when the X server stamped it within
// GTK's double-click time of the first (the default: no settings daemon runs here). On a loaded
// machine xdotool's pause between its two clicks can stretch past that, and then the program was
// given two clicks, not a double click.
const DOUBLE_CLICK_MS = 400;

// Where each target lies in a window of the given size (window pixels), and which element the
// page must find there.
const TARGETS = [
  { name: "hide button", testid: "overlay-hide", at: (g) => [g.width - 14 - 8, 9], kind: "hide" },
  { name: "drag bar", testid: "overlay-drag-bar", at: (g) => [g.width / 2, 12], kind: "move" },
  { name: "top strip", testid: "overlay-strip-top", at: (g) => [g.width / 2, 3], kind: "move" },
  { name: "bottom strip", testid: "overlay-strip-bottom", at: (g) => [g.width / 2, g.height - 3], kind: "move" },
  { name: "left strip", testid: "overlay-strip-left", at: (g) => [3, g.height / 2], kind: "move" },
  { name: "right strip", testid: "overlay-strip-right", at: (g) => [g.width - 3, g.height / 2], kind: "move" },
  { name: "NorthWest grip", testid: "overlay-grip-NorthWest", at: () => [7, 7], kind: "resize", west: true, north: true },
  { name: "NorthEast grip", testid: "overlay-grip-NorthEast", at: (g) => [g.width - 7, 7], kind: "resize", north: true },
  { name: "SouthWest grip", testid: "overlay-grip-SouthWest", at: (g) => [7, g.height - 7], kind: "resize", west: true },
  { name: "SouthEast grip", testid: "overlay-grip-SouthEast", at: (g) => [g.width - 7, g.height - 7], kind: "resize" },
];

describe("overlay handles", () => {
  let app;
  let compositor;
  const shots = process.env.QRV_SCREENSHOT_DIR;

  const xdo = (...args) => execFileSync("xdotool", args.map(String), { env: app.env, stdio: "ignore" });
  const overlayWindow = () => programWindows(app.env).find((w) => w.mapped && !w.overrideRedirect && w.name !== "Quorvilanth");
  const geometry = () => {
    const w = overlayWindow();
    return w && { x: w.x, y: w.y, width: w.width, height: w.height };
  };
  const visible = async () => (await app.invoke("plugin:window|is_visible", { label: "overlay" })).ok;

  async function waitGeometry(pred, what, explain) {
    let g;
    for (let i = 0; i < 100; i++) {
      g = geometry();
      if (g && pred(g)) return g;
      await sleep(100);
    }
    assert.fail(`${what}: overlay at ${JSON.stringify(g)}${explain ? `; ${await explain()}` : ""}`);
  }

  // The page's mouse events carry the X server's stamps, so the presses it was given tell a
  // double click that did nothing from one that never was a double click.
  async function listenForPresses() {
    await app.switchToLabel("overlay");
    await app.execute(`if (!window.__presses)
        document.addEventListener("mousedown", (e) => window.__presses.push({ detail: e.detail, at: e.timeStamp }), true);
      window.__presses = [];`);
    await app.switchToLabel("main");
  }
  async function pressesSeen() {
    await app.switchToLabel("overlay");
    const text = await app.execute("return JSON.stringify(window.__presses ?? null)");
    await app.switchToLabel("main");
    const presses = JSON.parse(text) ?? [];
    if (presses.length === 2 && presses[1].detail === 1) {
      const gap = Math.round(presses[1].at - presses[0].at);
      if (gap >= DOUBLE_CLICK_MS)
        return `not a double click: the X server stamped its presses ${gap} ms apart (double-click time ${DOUBLE_CLICK_MS} ms), the page got ${text}`;
    }
    return `the page got the presses ${text}`;
  }

  // Nothing is coming: one command round trip through the program and a pause for the window
  // manager, then the window is read as it stands.
  async function settled() {
    await app.invoke("plugin:window|is_visible", { label: "overlay" });
    await sleep(700);
    return geometry();
  }

  // Back to the home place and size, shown and not maximised.
  async function reset() {
    if (!(await visible())) await app.invoke("show_overlay", {});
    await waitGeometry(() => true, "shown");
    xdo("windowsize", overlayWindow().id, HOME.width, HOME.height);
    await app.invoke("move_overlay", { x: HOME.x, y: HOME.y });
    return waitGeometry((g) => g.x === HOME.x && g.y === HOME.y && g.width === HOME.width && g.height === HOME.height,
      "back home");
  }

  const point = (g, target) => {
    const [x, y] = target.at(g);
    return [g.x + Math.round(x), g.y + Math.round(y)];
  };

  async function pointAt(g, target) {
    const [x, y] = point(g, target);
    xdo("mousemove", x, y);
    await sleep(200);
    return [x, y];
  }

  const gestures = {
    async "press-move-release"(g, target) {
      const [x, y] = await pointAt(g, target);
      xdo("mousedown", 1);
      await sleep(300);
      xdo("mousemove", x + FIRST_STEP, y + FIRST_STEP);
      await sleep(800);
      for (let i = 1; i <= 4; i++) {
        xdo("mousemove", x + FIRST_STEP + ((DRAG.dx - FIRST_STEP) * i) / 4, y + FIRST_STEP + ((DRAG.dy - FIRST_STEP) * i) / 4);
        await sleep(150);
      }
      await sleep(400);
      xdo("mouseup", 1);
    },
    async click(g, target) {
      await pointAt(g, target);
      xdo("click", 1);
    },
    async "double-click"(g, target) {
      await listenForPresses();
      await pointAt(g, target);
      xdo("click", "--repeat", 2, "--delay", 80, 1);
    },
  };

  before(async () => {
    app = await launch({ wm: true });
    if (shots) {
      mkdirSync(shots, { recursive: true });
      compositor = startProcess("xcompmgr", [], app.env);
    }
    await app.switchToLabel("main");
    assert.deepEqual(await app.invoke("show_overlay", { x: HOME.x, y: HOME.y }), { ok: null });
    await waitGeometry((g) => g.x === HOME.x && g.width === HOME.width, "shown at home");
  });
  after(async () => {
    await compositor?.stop();
    await app?.close();
  });

  test("each point lands on its own handle", async () => {
    const g = await reset();
    await app.switchToLabel("overlay");
    for (const t of TARGETS) {
      const [x, y] = t.at(g);
      const hit = await app.execute("const e = document.elementFromPoint(arguments[0], arguments[1]); return e && e.dataset.testid",
        [x, y]);
      assert.equal(hit, t.testid, t.name);
    }
    await app.switchToLabel("main");
  });

  for (const target of TARGETS) {
    for (const gesture of Object.keys(gestures)) {
      test(`${target.name} × ${gesture}`, async () => {
        const g = await reset();
        await gestures[gesture](g, target);

        if (target.kind === "hide") {
          // The press is the button's: a drag away from it neither moves nor hides; a click hides.
          if (gesture === "press-move-release") {
            assert.deepEqual(await settled(), g, "the hide button moved the window");
            assert.equal(await visible(), true);
            return;
          }
          for (let i = 0; i < 50 && (await visible()); i++) await sleep(100);
          assert.equal(await visible(), false, "the overlay did not hide");
          await app.invoke("show_overlay", {});
          await waitGeometry(() => true, "shown again");
          assert.deepEqual(await settled(), g, "the window moved or changed while hiding");
          return;
        }

        if (gesture === "click" || (gesture === "double-click" && target.kind === "resize")) {
          assert.deepEqual(await settled(), g, "the window changed");
          return;
        }

        if (gesture === "double-click") {
          // Maximise, restore, and once more both ways from the drag bar.
          const rounds = target.name === "drag bar" ? 2 : 1;
          for (let r = 0; r < rounds; r++) {
            const max = await waitGeometry((m) => m.width === SCREEN.width && m.height === SCREEN.height,
              `maximised (round ${r + 1})`, pressesSeen);
            // The page follows the window: its bar spans the whole screen.
            await app.switchToLabel("overlay");
            await app.waitFor("return document.querySelector('[data-testid=overlay-drag-bar]').getBoundingClientRect().width === arguments[0]",
              [SCREEN.width]);
            await app.switchToLabel("main");
            if (shots && r === 0 && target.name === "drag bar") {
              await sleep(500);
              execFileSync("import", ["-window", "root", join(shots, "overlay-maximised.png")], { env: app.env });
            }
            await sleep(300);
            await gestures["double-click"](max, target);
            await waitGeometry((m) => m.x === g.x && m.y === g.y && m.width === g.width && m.height === g.height,
              `restored (round ${r + 1})`, pressesSeen);
            if (shots && r === 0 && target.name === "drag bar") execFileSync("import", ["-window", "root", join(shots, "overlay-restored.png")], { env: app.env });
            if (r + 1 < rounds) {
              await sleep(300);
              await gestures["double-click"](g, target);
            }
          }
          return;
        }

        // press-move-release
        const near = (v, want, slack) => v >= want - slack && v <= want + 2;
        if (target.kind === "move") {
          const m = await waitGeometry((m) => m.x !== g.x || m.y !== g.y, "moved");
          const last = await settled();
          assert.ok(near(last.x - g.x, DRAG.dx, FIRST_STEP + 4) && near(last.y - g.y, DRAG.dy, FIRST_STEP + 4),
            `moved by ${last.x - g.x}, ${last.y - g.y} (first seen ${JSON.stringify(m)})`);
          assert.equal(last.width, g.width);
          assert.equal(last.height, g.height);
          return;
        }
        // A corner resizes from itself: its own edges follow the pointer, the opposite ones stay.
        await waitGeometry((m) => m.width !== g.width || m.height !== g.height, "resized");
        const r = await settled();
        const slack = FIRST_STEP + 4;
        const axes = [
          { pos: "x", size: "width", d: DRAG.dx, grabbed: target.west, edges: ["left", "right"] },
          { pos: "y", size: "height", d: DRAG.dy, grabbed: target.north, edges: ["top", "bottom"] },
        ];
        for (const a of axes) {
          const [moving, fixed] = a.grabbed ? a.edges : [...a.edges].reverse();
          const moved = a.grabbed ? r[a.pos] - g[a.pos] : r[a.size] - g[a.size];
          const stays = a.grabbed ? [r[a.pos] + r[a.size], g[a.pos] + g[a.size]] : [r[a.pos], g[a.pos]];
          assert.ok(near(moved, a.d, slack), `${moving} edge moved by ${moved}: ${JSON.stringify({ from: g, to: r })}`);
          assert.equal(stays[0], stays[1], `${fixed} edge stays`);
        }
      });
    }
  }
});

// Without a window manager the X server places the window where it is asked to, so what X
// does with each position is seen as it is.
describe("overlay positions out of X's range", () => {
  let app;
  before(async () => {
    app = await launch();
    await app.switchToLabel("main");
  });
  after(async () => app?.close());

  const overlayWindow = () => programWindows(app.env).find((w) => w.mapped && !w.overrideRedirect && w.name !== "Quorvilanth");
  async function waitAt(x, y, what) {
    let w;
    for (let i = 0; i < 100; i++) {
      w = overlayWindow();
      if (w && w.x === x && w.y === y) return;
      await sleep(100);
    }
    assert.fail(`${what}: overlay at ${JSON.stringify(w && { x: w.x, y: w.y })}, expected ${x},${y}`);
  }

  // given, placed: X keeps 16 bits of a window's position, and a value cut to them would land
  // near the origin (3000000000 saturated to 2147483647 is -1 there, 65636 is 100).
  const cases = [
    [{ x: 3000000000, y: 3000000000 }, [32767, 32767]],
    [{ x: -3000000000, y: -3000000000 }, [-32768, -32768]],
    [{ x: 65636, y: -65436 }, [32767, -32768]],
    [{ x: 32767.9, y: -32768.9 }, [32767, -32768]],
    [{ x: 1e300, y: -1e300 }, [32767, -32768]],
    [{ x: 100.9, y: -50.7 }, [100, -50]],
  ];

  test("show_overlay places the overlay at the nearest position X can hold", async () => {
    for (const [given, [x, y]] of cases) {
      assert.deepEqual(await app.invoke("hide_overlay"), { ok: null });
      for (let i = 0; i < 50 && overlayWindow(); i++) await sleep(100);
      assert.equal(overlayWindow(), undefined, "hidden before the next case");
      assert.deepEqual(await app.invoke("show_overlay", given), { ok: null });
      await waitAt(x, y, `show_overlay ${JSON.stringify(given)}`);
    }
  });

  test("move_overlay does the same for a shown overlay", async () => {
    if (!(await app.invoke("plugin:window|is_visible", { label: "overlay" })).ok) await app.invoke("show_overlay", {});
    for (const [given, [x, y]] of cases) {
      // From a place of its own first, so that each case is seen to move the window.
      assert.deepEqual(await app.invoke("move_overlay", { x: 10, y: 20 }), { ok: null });
      await waitAt(10, 20, "moved to the start");
      assert.deepEqual(await app.invoke("move_overlay", given), { ok: null });
      await waitAt(x, y, `move_overlay ${JSON.stringify(given)}`);
    }
  });
});

// A selection reaches both windows through word-selected with the line it was picked on, and a
// card pairs a word only with a line that holds it. The main window's subtitle line (put there
// the way the Video screen puts it) stays in the main window, so a word picked in it must not
// make a card of the overlay's game line; a word picked in the overlay is shown in the main
// window with the overlay's line, which both received, and makes a card of that line, by its
// button or by the hot key, whatever line the main window has gone to.
describe("overlay cards from a selection made elsewhere", () => {
  const GAME_LINE = "毎日ご飯を食べる。";
  const SUBTITLE = "猫が好きです";
  let app;
  const cards = async () => {
    const r = await app.invoke("plugin:sql|select", {
      db: "sqlite:quorvilanth.db",
      query: "SELECT vocab_kanji, sent_kanji, source_type FROM cards ORDER BY created_at",
      values: [],
    });
    assert.ok(!("err" in r), r.err);
    return r.ok;
  };
  const overlayState = (expr) => app.execute(`const s = window.__QRV_STATE__.capture(); return ${expr};`);
  // Waits until the popup of the window in view shows `line` as words with `word` marked.
  const popupShows = (line, word) =>
    app.waitFor(
      `const t = [...document.querySelectorAll('[data-testid=capture-token]')];
       const shown = { line: t.map((e) => e.textContent).join(""), marked: t.filter((e) => e.dataset.selected).map((e) => e.textContent) };
       window.__qrvLastPopup = JSON.stringify(shown);
       return shown.line === arguments[0] && shown.marked.length > 0 && shown.marked.every((m) => m === arguments[1]);`,
      [line, word],
      30000,
    ).catch(async (e) => {
      throw new Error(`the popup never showed ${line} with ${word} marked; last seen: ${await app.execute("return window.__qrvLastPopup")}`, { cause: e });
    });

  before(async () => {
    app = await launch({ wm: true });
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      await app.waitFor("const t = window.__QRV_STATE__.tokenizer(); return t.ready || t.error", [], 60000);
    }
    await app.switchToLabel("main");
    assert.deepEqual(await app.invoke("show_overlay", {}), { ok: null });
    assert.deepEqual(
      await app.invoke("automation_emit_from_worker", { event: "text-captured", payload: { text: GAME_LINE, source: "hooker", windowTitle: "Game" } }),
      { ok: null },
    );
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      await app.waitFor("const c = window.__QRV_STATE__.capture().current; return c && c.text === arguments[0]", [GAME_LINE]);
    }
    // The main window's popup is on its Game screen.
    await app.switchToLabel("main");
    await app.waitFor("return !!document.querySelector('[data-testid=tab-game]')", [], 30000);
    await app.click('[data-testid="tab-game"]');
  });
  after(async () => {
    await app?.close();
  });

  test("a subtitle word picked in the main window is selected in the overlay but offers no card there", async () => {
    await app.switchToLabel("main");
    await app.execute(
      `const s = window.__QRV_STATE__.capture();
       s.setCaptured({ text: arguments[0], source: "video", timestamp: Date.now() });
       window.__QRV_STATE__.capture().setSelectedWord("好き");`,
      [SUBTITLE],
    );
    await app.switchToLabel("overlay");
    await app.waitFor("return window.__QRV_STATE__.capture().selectedWord === '好き'");
    assert.equal(await overlayState("s.current.text"), GAME_LINE);
    // The popup has drawn the selection (its lookup runs for it) and still offers no button.
    await app.waitFor("return document.querySelectorAll('[data-testid=capture-token]').length > 0");
    await sleep(500);
    assert.equal(await app.execute("return !!document.querySelector('[data-testid=add-card-button]')"), false);
    assert.deepEqual(await cards(), []);
  });

  test("a word picked in the overlay's line makes the overlay's card with the hot key, not one of the main window's line", async () => {
    await app.switchToLabel("overlay");
    await app.execute(
      "[...document.querySelectorAll('[data-testid=capture-token]')].find((e) => e.textContent === '食べる').click()",
    );
    await app.switchToLabel("main");
    await app.waitFor("return window.__QRV_STATE__.capture().selectedWord === '食べる'");
    assert.equal(await app.execute("return window.__QRV_STATE__.capture().current.text"), SUBTITLE);
    await popupShows(GAME_LINE, "食べる");
    await app.pressKeys("alt+a");
    const toast = await app.waitFor(
      "const t = document.querySelector('[data-testid=hotkey-toast]'); return t && /^(Alt\\+A|Card )/.test(t.textContent) && t.textContent",
      [],
      30000,
    );
    assert.equal(toast, "Card added: 食べる");
    assert.deepEqual(await cards(), [{ vocab_kanji: "食べる", sent_kanji: GAME_LINE, source_type: "game" }]);
  });

  test("the overlay's button makes the card of a word its line holds", async () => {
    await app.switchToLabel("overlay");
    await app.click("[data-testid=add-card-button]");
    await app.waitFor("return document.querySelector('[data-testid=add-card-button]')?.textContent === '✓ Saved!'", [], 30000);
    assert.deepEqual(await cards(), [
      { vocab_kanji: "食べる", sent_kanji: GAME_LINE, source_type: "game" },
      { vocab_kanji: "食べる", sent_kanji: GAME_LINE, source_type: "game" },
    ]);
  });
});
