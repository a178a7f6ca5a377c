// Cards through the real program: a line captured from a titled game window (the text hooker's
// stand-in reads it out on our signal) becomes a card with Alt+A in a deck made for that title,
// with the last seconds of the computer's sound (a PulseAudio null sink of our own) and a
// picture of the window; then the card layer against the real SQL
// plugin: due cards, deletions as one transaction, the media folder cleaned.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY, launch, makeProfile, profileEnv, startProcess, startXvfb } from "./lib/harness.mjs";
import { startTextWindow } from "./lib/text_window.mjs";

const BUILD = resolve(BINARY, "..");
const FAKE_HOST = join(BUILD, "tests/capture/qrv_fake_hooker_host");
const TITLE = "Visual Novel 2";
// The game window's own title carries blanks the hooked title does not; they match all the same.
const WINDOW_TITLE = ` ${TITLE}  `;
const LINE = "猫が好きです";

async function startPulse(dir, env) {
  mkdirSync(dir, { recursive: true });
  const socket = join(dir, "native");
  const pulseEnv = { ...env, PULSE_SERVER: `unix:${socket}` };
  const daemon = startProcess(
    "pulseaudio",
    [
      "--daemonize=no",
      "--exit-idle-time=-1",
      "-n",
      "--disable-shm",
      `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      "--load=module-null-sink sink_name=qrv_cards rate=48000 channels=2",
    ],
    pulseEnv,
  );
  for (let i = 0; i < 200; i++) {
    try {
      execFileSync("pactl", ["info"], { env: pulseEnv, stdio: "ignore", timeout: 10000 });
      return { ...daemon, server: pulseEnv.PULSE_SERVER };
    } catch {
      await sleep(50);
    }
  }
  await daemon.stop();
  throw new Error(`pulseaudio did not come up\n${daemon.out.text}`);
}

describe("cards from captures", () => {
  const profile = makeProfile();
  const gameDir = join(profile.root, "game");
  const hookerDir = join(gameDir, "hooker");
  let xvfb, pulse, tone, gameWindow, app;
  // The test's own reads of the database, never through the layer under test.
  const sql = async (query, values = []) => {
    const r = await app.invoke("plugin:sql|select", { db: "sqlite:quorvilanth.db", query, values });
    assert.ok(!("err" in r), r.err);
    return r.ok;
  };
  const layer = async (fn, ...args) =>
    app.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__QRV_CARDS__[arguments[0]](...arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
      [fn, args],
    );

  before(async () => {
    mkdirSync(hookerDir, { recursive: true });
    copyFileSync(FAKE_HOST, join(hookerDir, "LunaHostCLI64.exe"));
    execFileSync("chmod", ["+x", join(hookerDir, "LunaHostCLI64.exe")]);
    // The host waits for our signal, then reads out a talk stream; the stream is taken up at its
    // third Japanese line, which is the one captured.
    writeFileSync(
      join(hookerDir, "script.txt"),
      `wait_file go\nline [1:0:0:0:0:Talk:HX] 前の行\nline [1:0:0:0:0:Talk:HX] 次の行\nline [1:0:0:0:0:Talk:HX] ${LINE}\nstay\n`,
    );

    xvfb = await startXvfb();
    const env = profileEnv(profile, xvfb.display);
    pulse = await startPulse(join(profile.root, "pulse"), env);
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=30", join(profile.root, "tone.wav")]);
    tone = startProcess("paplay", [join(profile.root, "tone.wav")], { ...env, PULSE_SERVER: pulse.server });
    gameWindow = await startTextWindow(env, ["--pid", "--title", WINDOW_TITLE, "--geometry", "420x150+40+40"]);
    assert.equal(await gameWindow.command(`show ${LINE}`), "shown");
    app = await launch({ profile, xvfb, wm: true, cwd: gameDir, env: { PULSE_SERVER: pulse.server } });
    await app.switchToLabel("main");
  });
  after(async () => {
    await app?.close();
    await gameWindow?.stop();
    await tone?.stop();
    await pulse?.stop();
    await xvfb?.stop();
  });

  test("Alt+A on a captured game line makes a card in a deck named after the window", async () => {
    const started = await app.invoke("start_loopback");
    assert.ok(!("err" in started), started.err);
    const attached = await app.invoke("attach_hooker", { pid: gameWindow.child.pid, isX86: false, title: TITLE });
    assert.deepEqual(attached, { ok: null });
    // The loopback needs some sound in its ring before a clip can be cut.
    for (let i = 0; i < 300; i++) {
      const st = await app.invoke("loopback_status");
      if (st.ok && st.ok.buffered_seconds >= 1) break;
      await sleep(100);
    }
    writeFileSync(join(hookerDir, "go"), "");
    const current = await app.waitFor("const c = window.__QRV_STATE__.capture().current; return c && c.text ? c : null", [], 30000);
    assert.equal(current.text, LINE);
    assert.equal(current.source, "hooker");
    assert.equal(current.windowTitle, TITLE);
    // The dictionary must be loaded for the hot key to pick the word.
    await app.waitFor("const t = window.__QRV_STATE__.tokenizer(); return t.ready || t.error", [], 60000);

    await app.pressKeys("alt+a");
    const toast = await app.waitFor(
      "const t = document.querySelector('[data-testid=hotkey-toast]'); return t && /^Card (added|failed)/.test(t.textContent) && t.textContent",
      [],
      60000,
    );
    assert.equal(toast, "Card added: 猫");

    const decks = await sql("SELECT id, name, description FROM decks");
    assert.equal(decks.length, 1);
    assert.equal(decks[0].name, TITLE);
    assert.deepEqual((await app.execute("return window.__QRV_STATE__.settings().gameDeckMap")), { [TITLE]: decks[0].id });
    const [card] = await sql("SELECT * FROM cards");
    assert.equal(card.deck_id, decks[0].id);
    assert.equal(card.sent_kanji, LINE);
    assert.equal(card.vocab_kanji, "猫");
    assert.equal(card.source_type, "game");
    assert.equal(card.source_title, TITLE);
    assert.equal(JSON.parse(card.card_json).state, 0);

    const mediaDir = join(profile.XDG_DATA_HOME, "com.quorvilanth.app", "media");
    assert.equal(card.sent_audio, join(mediaDir, `${card.id}_audio.wav`));
    const wav = readFileSync(card.sent_audio);
    assert.equal(wav.subarray(0, 4).toString(), "RIFF");
    assert.ok(wav.length > 16000, `clip of ${wav.length} bytes`);

    assert.equal(card.image_path, join(mediaDir, `${card.id}_image.png`));
    const png = readFileSync(card.image_path);
    assert.equal(png.subarray(1, 4).toString(), "PNG");
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [420, 150]);
    assert.deepEqual((await app.execute("return window.__QRV_STATE__.cards().map(c => c.id)")), [card.id]);

    // A second press goes into the same deck, and both cards are due.
    await app.pressKeys("alt+a");
    await app.waitFor("return window.__QRV_STATE__.cards().length === 2", [], 60000);
    assert.equal((await sql("SELECT COUNT(*) AS n FROM decks"))[0].n, 1);
    const due = await layer("listDueCards");
    assert.equal(due.ok.length, 2);
  });

  test("a card whose state is no JSON still comes up, with the other due cards", async () => {
    const r = await app.invoke("plugin:sql|execute", {
      db: "sqlite:quorvilanth.db",
      query: "INSERT INTO cards (id, card_json, created_at) VALUES ($1, $2, 1)",
      values: ["broken", "{oops"],
    });
    assert.ok(!("err" in r), r.err);
    const due = await layer("listDueCards");
    assert.equal(due.ok.length, 3);
    assert.equal(due.ok[0].id, "broken");
    assert.deepEqual(await layer("deleteCard", "broken"), { ok: null });
  });

  test("deleting the deck is all or nothing, then removes its cards, logs, media and mapping", async () => {
    const [deck] = await sql("SELECT id FROM decks");
    const cards = await sql("SELECT id, sent_audio, image_path FROM cards WHERE deck_id = $1", [deck.id]);
    for (const c of cards) assert.deepEqual(await layer("insertReviewLog", c.id, '{"rating":3}'), { ok: null });
    const files = cards.flatMap((c) => [c.sent_audio, c.image_path]).filter(Boolean);
    assert.ok(files.length >= 2);
    const counts = async () =>
      (await sql("SELECT (SELECT COUNT(*) FROM decks) AS d, (SELECT COUNT(*) FROM cards) AS c, (SELECT COUNT(*) FROM review_log) AS l"))[0];

    // A database that refuses part of the work half-way: nothing of the deck may go.
    const exec = (query) => app.invoke("plugin:sql|execute", { db: "sqlite:quorvilanth.db", query, values: [] });
    assert.ok(!("err" in (await exec("CREATE TRIGGER keep_cards BEFORE DELETE ON cards BEGIN SELECT RAISE(ABORT, 'refused for the test'); END"))));
    const refused = await layer("deleteDeck", deck.id);
    assert.match(refused.err, /refused for the test/);
    assert.deepEqual(await counts(), { d: 1, c: 2, l: 2 });
    for (const f of files) assert.ok(existsSync(f), f);
    assert.ok(!("err" in (await exec("DROP TRIGGER keep_cards"))));

    assert.deepEqual(await layer("deleteDeck", deck.id), { ok: null });
    assert.deepEqual(await counts(), { d: 0, c: 0, l: 0 });
    for (const f of files) assert.ok(!existsSync(f), `${f} still there`);
    assert.deepEqual(await app.execute("return window.__QRV_STATE__.settings().gameDeckMap"), {});
  });
});
