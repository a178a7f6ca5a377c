// The Review and Library screens through the real program: a deck and a card made on the
// Library's page with a picked picture, the card rated on the Review tab and its log row in the
// real file, the deck deleted after the warning dialog with its rows and unused media, and a
// kill -9 in the middle of a run of ratings that loses none the page saw stored.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { answerDialog, launch, makeProfile, programPid } from "./lib/harness.mjs";

const DB = "sqlite:quorvilanth.db";
const shots = process.env.QRV_SCREENSHOTS;

const dbFileOf = (app) => join(app.profile.XDG_CONFIG_HOME, "com.quorvilanth.app", "quorvilanth.db");

/** Runs SQL on the program's file with the sqlite3 CLI; rows as objects. */
function cli(app, sql) {
  const out = execFileSync("sqlite3", ["-json", dbFileOf(app), sql], { encoding: "utf8" }).trim();
  return out ? JSON.parse(out) : [];
}

const text = (app, css) => app.execute(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, [css]);

async function snap(app, name) {
  if (shots) await app.screenshot(join(shots, `${name}.png`));
}

// The picker takes the path through the clipboard into its location field; keys that reach it
// before the field is ready are typed again while the page has no answer.
async function pickInOpenDialog(app, fieldCss, path) {
  assert.deepEqual(await app.invoke("plugin:clipboard-manager|write_text", { text: path }), { ok: null });
  for (let attempt = 0; attempt < 4; attempt++) {
    await answerDialog(app.env, "Open File", ["key", "ctrl+l", "sleep", "0.5", "key", "ctrl+a", "ctrl+v", "sleep", "1", "key", "Return"]);
    const got = await app
      .waitFor("const e = document.querySelector(arguments[0]); return e && e.value === arguments[1];", [fieldCss, path], 8000)
      .catch(() => false);
    if (got) return;
  }
  throw new Error(`the picker did not fill ${fieldCss}`);
}

test("Library card with a picked picture, rated Good on Review, deck deleted after the warning", async () => {
  const app = await launch({ wm: true });
  try {
    await app.switchToLabel("main");
    const dir = join(app.profile.root, "pictures");
    mkdirSync(dir);
    const picture = join(dir, "scene 1.png");
    execFileSync("convert", ["-size", "64x40", "xc:#3366cc", picture]);
    const wavSource = join(dir, "line.wav");
    execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", wavSource]);
    // A clip in the media folder, as card making stores one: the deck's deletion must remove it.
    const stored = await app.invoke("persist_media", { srcPath: wavSource, cardId: "e2e-library", kind: "audio" });
    assert.ok(stored.ok && existsSync(stored.ok), JSON.stringify(stored));

    // The start tab loads the due cards of an empty file.
    await app.waitFor(`return document.querySelector('[data-testid="review-end"]')?.textContent.includes("No cards due!")`);

    await app.click('[data-testid="tab-library"]');
    await app.waitFor(`return document.body.textContent.includes("No decks yet. Create one above.")`);
    await app.type('[data-testid="new-deck-name"]', "  Test Deck  ");
    await app.click('[data-testid="create-deck"]');
    await app.waitFor(`return document.querySelector('[data-testid="deck-count"]')?.textContent === "0 cards"`);
    assert.deepEqual(cli(app, "SELECT name, description FROM decks"), [{ name: "Test Deck", description: null }]);

    await app.click('[data-testid="open-deck"]');
    await app.waitFor(`return document.body.textContent.includes("No cards in this deck yet.")`);
    await app.click('[data-testid="toggle-card-form"]');
    await app.type('[data-testid="field-vocab_kanji"]', "食べる");
    await app.type('[data-testid="field-vocab_furigana"]', "たべる");
    await app.type('[data-testid="field-vocab_pitch_num"]', " 2 ");
    await app.type('[data-testid="field-sent_kanji"]', "毎日ご飯を食べる。");
    await app.type('[data-testid="zone-sentence-audio-path"]', stored.ok);
    await app.click('[data-testid="zone-image-browse"]');
    await pickInOpenDialog(app, '[data-testid="zone-image-path"]', picture);
    await app.waitFor(`return document.querySelector('[data-testid="zone-image-preview"]')?.naturalWidth === 64`);
    await snap(app, "library-form");
    await app.click('[data-testid="save-card"]');
    await app.waitFor(`return document.querySelectorAll('[data-testid="card-row"]').length === 1`);
    await app.waitFor(`return document.querySelector('[data-testid="card-row"] img')?.naturalWidth === 64`);
    await snap(app, "library-cards");
    const [card] = cli(app, "SELECT id, vocab_kanji, vocab_pitch_num, image_path, sent_audio, source_type, language, card_json FROM cards");
    assert.equal(card.vocab_kanji, "食べる");
    assert.equal(card.vocab_pitch_num, "2");
    assert.equal(card.image_path, picture);
    assert.equal(card.sent_audio, stored.ok);
    assert.deepEqual([card.source_type, card.language, JSON.parse(card.card_json).state], ["manual", "ja", 0]);

    // A new card is due at once: the next visit of the Review tab shows it.
    await app.click('[data-testid="tab-review"]');
    await app.waitFor(`return document.querySelector('[data-testid="review-progress"]')?.textContent === "0 / 10%"`);
    await app.waitFor(`return document.querySelector('[data-testid="card-front"] img')?.naturalWidth === 64`);
    await app.click('[data-testid="show-answer"]');
    assert.equal(await text(app, '[data-testid="card-back"]').then((t) => t.startsWith("食べる")), true);
    await snap(app, "review-back");
    await app.click('[data-testid="rate-good"]');
    await app.waitFor(`return document.querySelector('[data-testid="review-end"]')?.textContent.includes("Session complete!")`);
    assert.match(await text(app, '[data-testid="review-end"]'), /Again: 0 · Hard: 0 · Good: 1 · Easy: 0/);
    await snap(app, "review-end");
    const logs = cli(app, "SELECT card_id, log_json FROM review_log");
    assert.equal(logs.length, 1);
    assert.equal(logs[0].card_id, card.id);
    assert.deepEqual(
      [JSON.parse(logs[0].log_json).rating, JSON.parse(logs[0].log_json).state],
      [3, 0],
    );
    const after = JSON.parse(cli(app, "SELECT card_json FROM cards")[0].card_json);
    assert.deepEqual([after.state, after.reps], [1, 1]);

    // Back on the Library the count is read again; the deck goes after the warning is answered.
    await app.click('[data-testid="tab-library"]');
    await app.waitFor(`return document.querySelector('[data-testid="deck-count"]')?.textContent === "1 cards"`);
    await snap(app, "library-decks");
    await app.click('[data-testid="delete-deck"]');
    await answerDialog(app.env, "Delete deck", ["key", "Return"]);
    await app.waitFor(`return document.body.textContent.includes("No decks yet. Create one above.")`);
    assert.deepEqual(cli(app, "SELECT (SELECT COUNT(*) FROM decks) d, (SELECT COUNT(*) FROM cards) c, (SELECT COUNT(*) FROM review_log) l"), [
      { d: 0, c: 0, l: 0 },
    ]);
    assert.equal(existsSync(stored.ok), false, "the clip in the media folder is removed");
    assert.equal(existsSync(picture), true, "a picked file outside the media folder stays");
  } finally {
    await app.close();
  }
});

test("kill -9 during a run of ratings loses no rating the page saw stored", async () => {
  const app = await launch();
  try {
    await app.switchToLabel("main");
    await app.waitFor(`return document.querySelector('[data-testid="review-end"]')`);
    const n = 200;
    const r = await app.invoke("plugin:sql|execute", {
      db: DB,
      query: `INSERT INTO cards (id, sent_kanji, vocab_kanji, created_at)
               WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < $1)
               SELECT printf('card-%03d', i), '文' || i, '語' || i, 1000 + i FROM k`,
      values: [n],
    });
    assert.deepEqual(r.ok?.[0], n, JSON.stringify(r));
    // A new visit of the tab loads them.
    await app.click('[data-testid="tab-library"]');
    await app.click('[data-testid="tab-review"]');
    await app.waitFor(`return document.querySelector('[data-testid="review-progress"]')?.textContent.startsWith("0 / ${n}")`);

    // The page rates card after card as fast as it can, each press once the card is shown.
    await app.execute(`(async () => {
      const q = (id) => document.querySelector('[data-testid="' + id + '"]');
      const frame = () => new Promise((r) => setTimeout(r, 0));
      while (true) {
        while (!q("show-answer") && !q("review-end")) await frame();
        if (q("review-end")) return;
        q("show-answer").click();
        while (!q("rate-good")) await frame();
        q("rate-good").click();
        while (q("rate-good")) await frame();
      }
    })();`);
    const shown = async () => Number((await text(app, '[data-testid="review-progress"]'))?.split(" / ")[0] ?? 0);
    await app.waitFor(`return Number(document.querySelector('[data-testid="review-progress"]')?.textContent.split(" / ")[0]) >= 5`, [], 60000);
    const pid = programPid(app.profile);
    assert.ok(pid, "program process found");
    const seen = await shown();
    process.kill(pid, "SIGKILL");

    const logs = cli(app, "SELECT card_id, log_json FROM review_log ORDER BY reviewed_at, card_id");
    assert.ok(seen >= 5 && seen < n, `ratings seen ${seen}`);
    assert.ok(logs.length >= seen, `${logs.length} log rows for ${seen} ratings seen stored`);
    // The session goes oldest first, one log per card: the first `seen` cards are all logged.
    const logged = new Set(logs.map((l) => l.card_id));
    assert.equal(logged.size, logs.length, "no card was rated twice");
    for (let i = 0; i < seen; i++) assert.ok(logged.has(`card-${String(i).padStart(3, "0")}`), `card ${i} logged`);
    const states = cli(app, "SELECT id, json_extract(card_json, '$.reps') AS reps FROM cards WHERE id IN (SELECT card_id FROM review_log)");
    assert.ok(states.every((s) => s.reps === 1), JSON.stringify(states.filter((s) => s.reps !== 1)));
  } finally {
    await app.close();
  }
});

// Rows written by another program, put into the real file with the sqlite3 CLI while the
// program is not running: text columns holding BLOBs, a state the scheduler refuses, a card
// without an id. Each due card is shown in turn and none holds up the next; the Library lists
// them all; nothing is stored for the card without an id.
test("broken card rows: Review shows each and goes on, the Library lists them", async () => {
  const profile = makeProfile();
  // Each row: its id (NULL for none), its columns as SQL, what its front shows, what is pressed.
  const rows = [
    ["'blob-kanji'", "CAST('猫が好き' AS BLOB)", "NULL", "CAST('猫' AS BLOB)", "'{}'", "猫が好き", "good"],
    ["'blob-furigana'", "'猫'", "CAST('<ruby>猫<rt>ねこ</rt></ruby>' AS BLOB)", "'猫'", "'{}'", "猫ねこ", "good"],
    ["'refused'", "'壊れた'", "NULL", "'壊'",
      `'{"due":"2026-01-01T00:00:00.000Z","state":2,"reps":4,"stability":9,"difficulty":5,"last_review":"garbage"}'`, "壊れた", "good"],
    ["NULL", "'名無し'", "NULL", "'名'", "'{}'", "名無し", "skip"],
    ["'after'", "'最後'", "NULL", "'後'", "'{}'", "最後", "easy"],
  ];
  let app = await launch({ profile });
  try {
    await app.switchToLabel("main");
    // The first start makes the file and its tables.
    await app.waitFor(`return document.querySelector('[data-testid="review-end"]')`);
  } finally {
    await app.close();
  }
  const values = rows
    .map(([id, kanji, furigana, vocab, state], i) => `(${id}, 'd1', ${kanji}, ${furigana}, ${vocab}, ${state}, ${i + 1})`)
    .join(", ");
  execFileSync("sqlite3", [dbFileOf({ profile }), `INSERT INTO decks (id, name) VALUES ('d1', 'Broken');
    INSERT INTO cards (id, deck_id, sent_kanji, sent_furigana, vocab_kanji, card_json, created_at) VALUES ${values};`]);

  app = await launch({ profile });
  try {
    await app.switchToLabel("main");
    await app.waitFor(`return document.querySelector('[data-testid="review-progress"]')?.textContent.startsWith("0 / 5")`);
    for (const [, , , , , front, press] of rows) {
      assert.equal(await text(app, '[data-testid="card-front"]'), front);
      await app.click('[data-testid="show-answer"]');
      if (press === "skip") {
        assert.match(await text(app, '[data-testid="review-no-id"]'), /This card has no id, so it cannot be rated or deleted\./);
        assert.equal(await text(app, '[data-testid="rate-good"]'), null);
        await app.click('[data-testid="review-skip"]');
      } else {
        await app.click(`[data-testid="rate-${press}"]`);
      }
      await app.waitFor(`return !document.querySelector('[data-testid="card-back"]')`);
    }
    await app.waitFor(`return document.querySelector('[data-testid="review-end"]')?.textContent.includes("Session complete!")`);
    assert.match(await text(app, '[data-testid="review-end"]'), /Again: 0 · Hard: 0 · Good: 3 · Easy: 1/);
    assert.deepEqual(cli(app, "SELECT card_id FROM review_log ORDER BY reviewed_at, rowid"), [
      { card_id: "blob-kanji" }, { card_id: "blob-furigana" }, { card_id: "refused" }, { card_id: "after" },
    ]);
    assert.deepEqual(cli(app, "SELECT json_extract(card_json, '$.state') AS state, json_extract(card_json, '$.reps') AS reps FROM cards WHERE id = 'refused'"),
      [{ state: 1, reps: 1 }]);
    assert.deepEqual(cli(app, "SELECT card_json FROM cards WHERE id IS NULL"), [{ card_json: "{}" }]);

    await app.click('[data-testid="tab-library"]');
    await app.click('[data-testid="open-deck"]');
    await app.waitFor(`return document.querySelectorAll('[data-testid="card-row"]').length === 5`);
    const shown = await app.execute(`return [...document.querySelectorAll('[data-testid="card-row"]')].map((r) => r.textContent)`);
    assert.deepEqual(shown, ["後最後✕", "名名無しThis card has no id, so it cannot be rated or deleted.", "壊壊れた✕", "猫猫✕", "猫猫が好き✕"]);
    assert.equal(await app.execute(`return document.querySelectorAll('[data-testid="delete-card"]').length`), 4);
    assert.equal(cli(app, "SELECT COUNT(*) AS n FROM cards")[0].n, 5);
  } finally {
    await app.close();
    rmSync(profile.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
});
