// The two lists of other programs' windows through the real program, the capture's window
// picker (list_windows) and the game list (list_game_processes), against windows of other
// processes marked as the window-manager standard allows: both leave out the same tool windows.
// No window manager runs, so the marks stay as the windows set them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { launch } from "./lib/harness.mjs";
import { startTextWindow } from "./lib/text_window.mjs";

const T = (t) => (t.startsWith("_") ? t : `_NET_WM_WINDOW_TYPE_${t}`);
// title, types (in the window's order of preference), states, whether it is a tool window
const CASES = [
  ["no type", [], [], false],
  ["normal", ["NORMAL"], [], false],
  ["dialog", ["DIALOG"], [], false],
  ["utility", ["UTILITY"], [], true],
  ["toolbar", ["TOOLBAR"], [], true],
  ["dock", ["DOCK"], [], true],
  ["normal before utility", ["NORMAL", "UTILITY"], [], false],
  ["utility before normal", ["UTILITY", "NORMAL"], [], true],
  ["desktop's own type before normal", ["_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "NORMAL"], [], false],
  ["left out of the task bar", ["NORMAL"], ["_NET_WM_STATE_SKIP_TASKBAR"], true],
  ["kept above", ["NORMAL"], ["_NET_WM_STATE_ABOVE"], false],
];

let app;
const windows = [];

before(async () => {
  app = await launch();
  await app.switchToLabel("main");
  for (const [title, types, states] of CASES) {
    const marks = [];
    if (types.length) marks.push("--atoms", `_NET_WM_WINDOW_TYPE=${types.map(T).join(",")}`);
    if (states.length) marks.push("--atoms", `_NET_WM_STATE=${states.join(",")}`);
    windows.push(await startTextWindow(app.env, ["--title", title, "--pid", ...marks]));
  }
});

after(async () => {
  for (const w of windows) await w.stop();
  await app?.close();
});

test("the window picker and the game list leave out the same tool windows", async () => {
  const plain = windows[0];
  let picker, games;
  for (let i = 0; i < 100; i++) {
    picker = (await app.invoke("list_windows")).ok ?? [];
    games = (await app.invoke("list_game_processes")).ok ?? [];
    if (picker.some((w) => w.id === plain.id) && games.some((g) => g.pid === plain.child.pid)) break;
    await sleep(100);
  }
  CASES.forEach(([title, , , tool], i) => {
    const w = windows[i];
    assert.equal(picker.some((p) => p.id === w.id && p.title === title), !tool, `window picker: ${title}`);
    assert.equal(games.some((g) => g.pid === w.child.pid && g.title === title), !tool, `game list: ${title}`);
  });
});
