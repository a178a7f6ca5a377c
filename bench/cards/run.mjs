// The card layer on a database of 20,000 cards, from the page of the real program: listing the
// due cards (the Review screen's load) and the Library's opening queries (the deck list with
// every deck's count, all counts at once), then one deck's card list; beside the same
// statements on the same file through the SQLite C API (qrv_cards_direct), as ratios.
// Run: cmake --build build --target qrv_cards_direct qrv_bare_webkit && node bench/cards/run.mjs [reps=10] [dueEvery=10]
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { launch, makeProfile, removeProfile } from "../../e2e/lib/harness.mjs";
import { inBareWithReplies, requireBare } from "../common/bare.mjs";

const REPS = Number(process.argv[2] ?? 10);
const CARDS = 20000;
const DECKS = 20;
// One card in `dueEvery` is due; the rest are scheduled years ahead.
const DUE_EVERY = Number(process.argv[3] ?? 10);
const DIRECT = resolve(
  process.env.QRV_CARDS_DIRECT ?? new URL("../../build/bench/cards/qrv_cards_direct", import.meta.url).pathname,
);
const DB = "sqlite:quorvilanth.db";

requireBare();
if (!existsSync(DIRECT)) {
  console.error(`${DIRECT} is missing: cmake --build build --target qrv_cards_direct`);
  process.exit(1);
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Made by SQLite itself so the page sends one short statement, not 20,000.
const SEED = [
  `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${DECKS - 1})
   INSERT INTO decks (id, name, created_at) SELECT 'deck-' || i, 'Game ' || i, 1700000000 + i FROM n`,
  `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${CARDS - 1})
   INSERT INTO cards (id, deck_id, sent_kanji, sent_audio, vocab_kanji, vocab_furigana, vocab_def, image_path,
                      source_type, source_title, source_timestamp, card_json, created_at)
   SELECT printf('%08d-0000-4000-8000-000000000000', i), 'deck-' || (i % ${DECKS}),
          '猫が好きです。今日は良い天気ですね。', '/home/u/.local/share/com.quorvilanth.app/media/' || i || '_audio.wav',
          '猫', 'ねこ', 'cat', '/home/u/.local/share/com.quorvilanth.app/media/' || i || '_image.png',
          'game', 'Game ' || (i % ${DECKS}), 1700000000 + i,
          '{"due":"' || CASE WHEN i % ${DUE_EVERY} = 0 THEN '2025-01-01T00:00:00.000Z' ELSE '2099-01-01T00:00:00.000Z' END ||
          '","stability":12.5,"difficulty":5.2,"elapsed_days":3,"scheduled_days":9,"reps":4,"lapses":0,' ||
          '"learning_steps":0,"state":2,"last_review":"2024-12-23T00:00:00.000Z"}',
          1700000000 + i
   FROM n`,
].join(";\n");

// One repetition of one operation; the layer's own functions run as the screens call them.
// Each operation's repetitions run one after the other (see pageReps), as the C API side runs
// them, so both sides time the same sequence.
const OPERATIONS = {
  // The Library's opening takes a few milliseconds and the page clock is about 1 ms coarse:
  // it is timed as the mean of ten openings.
  library: `const L = window.__QRV_CARDS__;
       const t0 = performance.now();
       let decks, counts;
       for (let k = 0; k < 10; k++) {
         decks = await L.listDecks();
         counts = await Promise.all(decks.map((d) => L.countDeckCards(d.id)));
       }
       return { libraryMs: (performance.now() - t0) / 10, decks: decks.length, counted: counts.reduce((a, b) => a + b, 0),
                deckId: decks[0].id, decksIds: decks.map((d) => d.id) };`,
  due: `const L = window.__QRV_CARDS__;
       let t0 = performance.now();
       const due = await L.listDueCards();
       const dueMs = performance.now() - t0;
       // The same select through the bridge primitive alone, then JSON.parse of its reply text.
       t0 = performance.now();
       const text = await window.__QRV_IPC__.post("plugin:sql|select", { db: "${DB}", query: L.DUE_CARDS_SQL, values: [Math.floor(Date.now() / 1000)] });
       const duePostMs = performance.now() - t0;
       t0 = performance.now();
       JSON.parse(text);
       const dueParseMs = performance.now() - t0;
       return { dueMs, duePostMs, dueParseMs, replyChars: text.length, due: due.length, dueSql: L.DUE_CARDS_SQL };`,
  deck: `const L = window.__QRV_CARDS__;
       const [deckId] = args;
       const t0 = performance.now();
       const cards = await L.listCards(deckId);
       return { deckMs: performance.now() - t0, deckCards: cards.length };`,
};

// `reps` repetitions of one operation in one page script, one after the other, as the C API
// side and the bare WebKit side run theirs: a WebDriver command between two of them would leave
// every process idle for milliseconds first, which the other two sides never are.
async function pageReps(app, operation, reps, args = []) {
  const out = await app.executeAsync(
    `const done = arguments[arguments.length - 1];
     const [reps, ...args] = Array.prototype.slice.call(arguments, 0, -1);
     const one = async () => { ${OPERATIONS[operation]} };
     (async () => {
       const all = [];
       for (let r = 0; r < reps; r++) all.push(await one());
       return all;
     })().then(done, (e) => done({ error: String(e) }));`,
    [reps, ...args],
    120000,
  );
  if (!Array.isArray(out)) throw new Error(out?.error ?? "no repetitions came back");
  return out;
}

// WebKit's own share of the Library's opening, in qrv_bare_webkit (nothing of ours in it): the
// same messages in the same order (the deck list, answered with the text the program gave, then
// all the counts in one message, answered with an array of two characters each, as the page's
// statements made at once travel), each reply parsed, timed as the mean of ten openings as the
// page side is.
function bareLibrary(replyFile) {
  return inBareWithReplies(
    replyFile,
    `const [reps, decks, done] = arguments;
       (async () => {
         const h = window.webkit.messageHandlers.bare;
         const open = async () => {
           JSON.parse(await h.postMessage("decks"));
           JSON.parse(await h.postMessage("small*" + decks));
         };
         for (let i = 0; i < 30; i++) await open();
         const ms = [];
         for (let r = 0; r < reps; r++) {
           const t0 = performance.now();
           for (let i = 0; i < 10; i++) await open();
           ms.push((performance.now() - t0) / 10);
         }
         ms.sort((a, b) => a - b);
         done({ libraryMs: ms[Math.floor(ms.length / 2)] });
       })().catch((e) => done({ error: String(e) }));`,
    [REPS, DECKS],
  );
}

const profile = makeProfile();
const file = join(profile.XDG_CONFIG_HOME, "com.quorvilanth.app", "quorvilanth.db");
try {
  const app = await launch({ profile, keepProfile: true });
  const page = { dueMs: [], duePostMs: [], dueParseMs: [], libraryMs: [], deckMs: [] };
  const shape = {};
  try {
    await app.switchToLabel("main");
    const loaded = await app.invoke("plugin:sql|load", { db: DB });
    if (loaded.err) throw new Error(loaded.err);
    const seeded = await app.invoke("plugin:sql|execute", { db: DB, query: SEED, values: [] }, 120000);
    if (seeded.err) throw new Error(seeded.err);
    // The seed's pages go from the write-ahead log into the file first, as they are when the C
    // API side opens it after the program has closed; reads through a large log are slower.
    const checkpoint = await app.invoke("plugin:sql|execute", { db: DB, query: "PRAGMA wal_checkpoint(TRUNCATE)", values: [] });
    if (checkpoint.err) throw new Error(checkpoint.err);
    // The shared tokenizer builds its dictionary once after start-up, for several seconds of
    // CPU beside the page: it is waited out, so the times are the layer's alone.
    await app.waitFor("return window.__QRV_STATE__.tokenizer().ready", [], 60000);
    // Each operation: three warm-up runs (SQLite's page cache and schema, the JIT), then its timed runs.
    const timed = async (operation, args) => {
      for (const rep of await pageReps(app, operation, 3, args)) Object.assign(shape, rep);
      // In runs of at most 20, so that a script stays well inside WebDriver's 30 s script timeout.
      for (let left = REPS; left > 0; left -= 20)
        for (const rep of await pageReps(app, operation, Math.min(20, left), args))
          for (const k of Object.keys(page)) if (k in rep) page[k].push(rep[k]);
    };
    await timed("library");
    await timed("due");
    await timed("deck", [shape.deckId]);
    const decksText = await app.executeAsync(
      `const [db, done] = arguments;
       window.__QRV_IPC__.post("plugin:sql|select", { db, query: "SELECT * FROM decks ORDER BY created_at DESC", values: [] })
         .then(done, (e) => done(String(e)));`,
      [DB],
      30000,
    );
    writeFileSync(join(profile.root, "decks.json"), decksText);
  } finally {
    await app.close();
  }
  if (shape.due !== CARDS / DUE_EVERY || shape.counted !== CARDS || shape.decks !== DECKS)
    throw new Error(`unexpected shape: ${JSON.stringify({ due: shape.due, counted: shape.counted, decks: shape.decks })}`);

  // The same statements with the same values, as the layer sends them.
  const plan = {
    due: [{ query: shape.dueSql, values: [Math.floor(Date.now() / 1000)] }],
    library: [
      { query: "SELECT * FROM decks ORDER BY created_at DESC", values: [] },
      ...shape.decksIds.map((id) => ({ query: "SELECT COUNT(*) as count FROM cards WHERE deck_id = $1", values: [id] })),
    ],
    deck: [{ query: "SELECT * FROM cards WHERE deck_id = $1 ORDER BY created_at DESC", values: [shape.deckId] }],
  };
  const planFile = join(profile.root, "plan.json");
  writeFileSync(planFile, JSON.stringify(plan));
  const direct = JSON.parse(execFileSync(DIRECT, [file, String(REPS), planFile], { encoding: "utf8" }));

  const row = (what, pageMs, directMs) => {
    const p = median(pageMs), d = median(directMs);
    console.log(`${what.padEnd(44)} page ${p.toFixed(2).padStart(8)} ms   SQLite C API ${d.toFixed(2).padStart(7)} ms   ratio ${(p / d).toFixed(2)}`);
  };
  console.log(`Card layer on ${CARDS} cards in ${DECKS} decks (median of ${REPS} runs, WAL, foreign keys on)`);
  row(`due cards (${shape.due} of ${CARDS})`, page.dueMs, direct.due);
  console.log(
    `  its parts: bridge call to the reply's text in the page ${median(page.duePostMs).toFixed(2)} ms, ` +
      `JSON.parse ${median(page.dueParseMs).toFixed(2)} ms (${shape.replyChars} characters)`,
  );
  row(`Library: decks and ${DECKS} counts`, page.libraryMs, direct.library);
  row(`one deck's cards (${shape.deckCards})`, page.deckMs, direct.deck);
  const bare = await bareLibrary(join(profile.root, "decks.json"));
  if (bare.error) throw new Error(bare.error);
  const dLibrary = median(direct.library);
  console.log(
    `WebKit alone (qrv_bare_webkit): the Library's ${DECKS + 1} calls in two messages ${bare.libraryMs.toFixed(2)} ms; with the C API's own ` +
      `statements ${(bare.libraryMs + dLibrary).toFixed(2)} ms (${((bare.libraryMs + dLibrary) / dLibrary).toFixed(2)}x the C API)`,
  );
} finally {
  await removeProfile(profile);
}
