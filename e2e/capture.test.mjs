// Text capture through the real program: the Game screen's capture button against two fake
// WebSocket sources, the clipboard (xclip) as fall-back, the fake text-hooker host with its
// streams, the game list with a test window of its own process (run as a Windows game under
// Wine would be: as Wine's loader, with the game's .exe as its first argument), and the
// overlay's placement.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { launch, makeProfile } from "./lib/harness.mjs";
import { programWindows } from "./lib/x11.mjs";
import { startWsServer } from "./lib/ws_server.mjs";

const BUILD = new URL("../build/", import.meta.url).pathname;
const FAKE_HOST = join(BUILD, "tests/capture/qrv_fake_hooker_host");
const WINDOW_FIXTURE = join(BUILD, "tests/platform/qrv_x11_window_fixture");
const SHOTS = process.env.QRV_SHOTS ?? join(process.env.TMPDIR ?? "/tmp", "qrv-capture-shots");
const LUNA_PATH = "/api/ws/text/origin";

const GAME_TITLE = "テストゲーム Window";
const GAME_EXE = "C:\\Games\\テスト\\Game.exe";
// The menu's hook code holds a tab: it is saved when the menu stream is chosen, and sent again
// by the next attach of the game.
const MENU_HOOK = "HB\t0@0";
// Stream 2 is the dialogue: the most Japanese lines. The stream list goes out at most every
// 400 ms, so the host pauses until the test drops "more" (and later "go") into its folder.
const HOST_SCRIPT = [
  `line [1:0:0:0:0:Menu:${MENU_HOOK}] Start`,
  "line [2:0:0:0:0:Dialogue:HS-8@4A1C] おはよう、朝だよ",
  "line [2:0:0:0:0:Dialogue:HS-8@4A1C] 今日はいい天気だね",
  "line [3:0:0:0:0:Name:HQ@77] ええと",
  "wait_file more",
  "line [2:0:0:0:0:Dialogue:HS-8@4A1C] 学校に行こうか",
  "wait_file go",
  `line [1:0:0:0:0:Menu:${MENU_HOOK}] メニューを開いた`,
  "stay",
].join("\n");

describe("text capture", () => {
  let app;
  let luna;
  let textractor;
  let gameWindow;
  let clip;
  const profile = makeProfile();
  const hookerDir = join(profile.root, "hooker");

  const history = () => app.execute("return window.__QRV_STATE__.capture().history.map((e) => e.source + ':' + e.text)");
  const status = () => app.execute("return window.__QRV_STATE__.capture().status");
  const chip = (label) => app.execute(`const c = document.querySelector('[data-testid="chip-${label}"]'); return c && c.dataset.state`);
  const waitChip = (label, state, ms = 30000) =>
    app.waitFor(`const c = document.querySelector('[data-testid="chip-${label}"]'); return c && c.dataset.state === arguments[0]`, [state], ms);
  const waitHistory = (entry, ms = 15000) =>
    app.waitFor("return window.__QRV_STATE__.capture().history.some((e) => e.source + ':' + e.text === arguments[0])", [entry], ms);

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    // The host folder is found as ./hooker under the program's working directory.
    mkdirSync(hookerDir, { recursive: true });
    for (const name of ["LunaHostCLI64.exe", "LunaHostCLI32.exe"]) copyFileSync(FAKE_HOST, join(hookerDir, name));
    writeFileSync(join(hookerDir, "script.txt"), HOST_SCRIPT + "\n");

    luna = await startWsServer({ path: LUNA_PATH });
    textractor = await startWsServer({ path: "/" });
    app = await launch({ profile, cwd: profile.root });
    await app.switchToLabel("main");
    await app.execute(`localStorage.setItem("qrv-settings", arguments[0]); location.reload();`, [
      JSON.stringify({ state: { settings: { lunaPort: luna.port, textractorPort: textractor.port, autoShowOverlay: true } }, version: 0 }),
    ]);
    await app.waitFor("return window.__QRV_STATE__ && window.__QRV_STATE__.settings().lunaPort === arguments[0]", [luna.port], 30000);
    await app.waitFor("return !!document.querySelector('[data-testid=tab-game]')", [], 30000);
    await app.click('[data-testid="tab-game"]');
    await app.waitFor("return !!document.querySelector('[data-testid=capture-button]')");
  });
  after(async () => {
    clip?.kill("SIGTERM");
    gameWindow?.kill("SIGTERM");
    await app?.close();
    await luna?.stop();
    await textractor?.stop();
  });

  test("Start capture connects both sources, shows the overlay at the primary monitor's top right", async () => {
    assert.match(
      await app.execute("return document.querySelector('[data-testid=history-help]').textContent"),
      new RegExp(`port ${luna.port} is available.*port ${textractor.port}\\)`),
    );
    await app.click('[data-testid="capture-button"]');
    await waitChip("LunaTranslator", "connected");
    await waitChip("Textractor", "connected");
    assert.equal(await app.execute("return document.querySelector('[data-testid=capture-button]').textContent"), "● Capturing");
    assert.equal(await chip("Clipboard"), "disconnected");
    assert.equal(await app.execute(`return document.querySelector('[data-testid="chip-LunaTranslator"]').dataset.active`), "true");

    // 1920×1080 at scale 1: 1920 − 420 − 24 across, 24 down.
    let overlay;
    for (let i = 0; i < 100 && !(overlay && overlay.x === 1476); i++) {
      overlay = programWindows(app.env).find((w) => w.mapped && w.width === 420);
      await sleep(100);
    }
    assert.ok(overlay, "the overlay is shown");
    assert.deepEqual({ x: overlay.x, y: overlay.y }, { x: 1476, y: 24 });
  });

  test("a line on each source shows once; a repeat within two seconds and a short Textractor line are dropped", async () => {
    // The same line from both sources, and Luna's own repeat within two seconds: shown once.
    // Sent back to back: the repeat must reach the emitter well inside the two seconds, however
    // slowly the page is polled.
    luna.send(JSON.stringify({ text: "  今日は晴れです  " }));
    luna.send(JSON.stringify({ text: "今日は晴れです" }));
    textractor.send("今日は晴れです");
    await waitHistory("luna:今日は晴れです");
    await sleep(1200);
    assert.deepEqual(await history(), ["luna:今日は晴れです"]);

    // Without Luna, Textractor's lines count; one of three characters is not emitted.
    await luna.stop();
    await waitChip("LunaTranslator", "disconnected");
    textractor.send("短い文");
    await sleep(800);
    textractor.send("ゲームの台詞です");
    await waitHistory("textractor:ゲームの台詞です");
    await sleep(500);
    assert.deepEqual(await history(), ["textractor:ゲームの台詞です", "luna:今日は晴れです"]);
  });

  test("a server that went comes back: its chip reconnects", async () => {
    luna = await startWsServer({ port: luna.port, path: LUNA_PATH });
    await waitChip("LunaTranslator", "connected", 30000);
    luna.send("帰ってきた");
    await waitHistory("luna:帰ってきた");
  });

  test("the clipboard is read only while no WebSocket source is connected", async () => {
    const copy = async (text) => {
      clip?.kill("SIGTERM");
      clip = spawn("xclip", ["-selection", "clipboard", "-i", "-quiet"], { env: app.env, stdio: ["pipe", "ignore", "ignore"] });
      clip.stdin.end(text);
      await sleep(300);
    };
    await copy("クリップボードの文です");
    await sleep(1000);
    assert.ok(!(await history()).some((e) => e.startsWith("clipboard:")));
    assert.equal((await status()).clipboardActive, false);

    await luna.stop();
    await textractor.stop();
    await waitChip("LunaTranslator", "disconnected");
    await waitChip("Textractor", "disconnected");
    await waitChip("Clipboard", "connected");
    // What was copied meanwhile is new to the watcher once it reads again.
    await waitHistory("clipboard:クリップボードの文です");
    await copy("コピーした日本語");
    await waitHistory("clipboard:コピーした日本語");
  });

  test("the test window is listed with its executable; attaching shows streams, the auto choice and a selection", async () => {
    const loader = join(profile.root, "wine", "wine64-preloader");
    mkdirSync(join(profile.root, "wine"), { recursive: true });
    copyFileSync(WINDOW_FIXTURE, loader);
    gameWindow = spawn(loader, [GAME_EXE, "--net-name", GAME_TITLE, "--pid", "self"], { env: app.env, stdio: ["pipe", "pipe", "ignore"] });
    await new Promise((res) => gameWindow.stdout.once("data", res));
    await app.click('[data-testid="hooker-list"]');
    // Listed by the Windows program's own file name, not by the loader's.
    const label = `${GAME_TITLE} — Game.exe (64-bit)`;
    await app.waitFor(
      "return [...document.querySelectorAll('[data-testid=hooker-games] option')].some((o) => o.textContent === arguments[0])",
      [label],
    );
    // Neither of the program's own windows is a game.
    const options = await app.execute("return [...document.querySelectorAll('[data-testid=hooker-games] option')].map((o) => o.textContent)");
    assert.ok(!options.some((o) => o.startsWith("Quorvilanth")), JSON.stringify(options));

    await app.execute(
      `const s = document.querySelector('[data-testid=hooker-games]');
       const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
       set.call(s, String(arguments[0]));
       s.dispatchEvent(new Event("change", { bubbles: true }));`,
      [gameWindow.pid],
    );
    await app.click('[data-testid="hooker-attach"]');
    await app.waitFor("return !!document.querySelector('[data-testid=hooker-detach]')");
    await waitChip("Hooker", "connected");
    // The first line's list: one stream so far.
    await app.waitFor("return document.querySelectorAll('[data-testid=hooker-stream]').length === 1");
    await sleep(500);
    writeFileSync(join(hookerDir, "more"), "");

    const rows = () =>
      app.execute("return [...document.querySelectorAll('[data-testid=hooker-stream]')].map((b) => [b.dataset.streamId, b.dataset.effective === 'true', b.textContent])");
    await app.waitFor("return document.querySelectorAll('[data-testid=hooker-stream]').length === 3");
    await app.waitFor("return document.querySelector('[data-testid=hooker-stream][data-effective=true]')?.dataset.streamId === '2'");
    const shown = await rows();
    assert.deepEqual(shown[0], ["2", true, "✓学校に行こうか🇯🇵 ×3 · auto"]);
    await waitHistory("hooker:学校に行こうか");
    const entry = await app.execute("return window.__QRV_STATE__.capture().history[0]");
    assert.equal(entry.windowTitle, GAME_TITLE);
    // The stream's hook is remembered for the game's executable.
    await app.waitFor("return window.__QRV_STATE__.settings().gameHookMap['Game.exe'] === 'HS-8@4A1C'");

    await app.execute("document.querySelector('[data-testid=hooker-stream][data-stream-id=\"1\"]').click()");
    await app.waitFor("return document.querySelector('[data-testid=hooker-stream][data-effective=true]')?.dataset.streamId === '1'");
    assert.ok(!(await rows()).some(([, , text]) => text.includes("auto")));
    await sleep(500);
    writeFileSync(join(hookerDir, "go"), "");
    await waitHistory("hooker:メニューを開いた");
    await app.waitFor("return document.querySelector('[data-testid=hooker-stream][data-stream-id=\"1\"]').textContent.includes('メニューを開いた')");
    await app.waitFor("return window.__QRV_STATE__.settings().gameHookMap['Game.exe'] === arguments[0]", [MENU_HOOK]);
    await app.screenshot(join(SHOTS, "game-screen.png"));
  });

  test("stopping capture ends the host, and the panel no longer shows it hooked", async () => {
    await app.click('[data-testid="capture-button"]');
    await app.waitFor("return document.querySelector('[data-testid=capture-button]').textContent === 'Start capture'");
    await waitChip("Hooker", "disconnected");
    await app.waitFor("return !document.querySelector('[data-testid=hooker-detach]') && !!document.querySelector('[data-testid=hooker-attach]')");
    for (let i = 0; i < 50 && programWindows(app.env).some((w) => w.mapped && w.width === 420); i++) await sleep(100);
    assert.ok(!programWindows(app.env).some((w) => w.mapped && w.width === 420), "the overlay is hidden");
  });

  test("the next attach of the game sends its saved hook code, a tab and all", async () => {
    writeFileSync(join(hookerDir, "stdin.bin"), "");
    await app.click('[data-testid="hooker-attach"]');
    await app.waitFor("return !!document.querySelector('[data-testid=hooker-detach]')");
    await waitChip("Hooker", "connected");
    assert.equal(await app.execute("return document.querySelector('[data-testid=hooker-error]')?.textContent ?? null"), null);
    const sent = Buffer.from(`attach -P${gameWindow.pid}\r\n${MENU_HOOK} -P${gameWindow.pid}\r\n`, "utf16le");
    for (let i = 0; i < 100 && readFileSync(join(hookerDir, "stdin.bin")).length < sent.length; i++) await sleep(100);
    assert.deepEqual(readFileSync(join(hookerDir, "stdin.bin")), sent);
    await app.click('[data-testid="hooker-detach"]');
    await waitChip("Hooker", "disconnected");
  });
});
