// The SQL plugin as a page sees it: a select of 1,000 rows and 1,000 single-row inserts through
// "plugin:sql|select" / "plugin:sql|execute", beside the same statements on the same file through
// the SQLite C API (qrv_sql_page_direct), as ratios.
// Run: node bench/sql_page/run.mjs [reps=10]
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { launch, makeProfile, removeProfile } from "../../e2e/lib/harness.mjs";
import { BARE, launchBare, requireBare } from "../common/bare.mjs";
import { load, waitIdle } from "../common/idle.mjs";

const REPS = Number(process.argv[2] ?? 10);
const ROWS = 1000;
const DIRECT = resolve(
  process.env.QRV_SQL_DIRECT ?? new URL("../../build/bench/sql_page/qrv_sql_page_direct", import.meta.url).pathname,
);
const DB = "sqlite:quorvilanth.db";
const SELECT = "SELECT * FROM cards WHERE deck_id = $1 ORDER BY created_at DESC";
const DECK = "deck-bench";
const INSERT = "INSERT INTO review_log (id, card_id, log_json) VALUES ($1, $2, $3)";
const CARD = "card-0";
const LOG = JSON.stringify({ rating: 3, state: 2, due: "2025-01-01T00:00:00.000Z", stability: 4.5, difficulty: 5.1 });

requireBare();
if (!existsSync(DIRECT)) {
  console.error(`${DIRECT} is missing: cmake --build build --target qrv_sql_page_direct`);
  process.exit(1);
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function seedSql() {
  let sql = `INSERT INTO decks (id, name) VALUES ('${DECK}', 'Bench');`;
  for (let i = 0; i < ROWS; i++)
    sql +=
      "INSERT INTO cards (id, deck_id, sent_kanji, sent_furigana, sent_eng, vocab_kanji, vocab_furigana, vocab_def, card_json, tags) VALUES " +
      `('card-${i}', '${DECK}', '猫が好きです。', '猫[ねこ]が好[す]きです。', 'I like cats.', '猫', 'ねこ', 'cat', ` +
      `'{"due":"2025-01-01T00:00:00.000Z","stability":0,"difficulty":0,"reps":0,"state":0}', 'bench');`;
  return sql;
}

// One repetition per script, each well inside WebDriver's script time-out. Beside the whole
// select (`inv`, as the front-end calls it) the page also times the bridge primitive alone
// (native work and the reply's text reaching the page) and JSON.parse of that text, so the
// select's time splits into its two halves.
async function pageRep(app) {
  return app.executeAsync(
    `const [db, rows, select, deck, insert, card, log, done] = arguments;
     (async () => {
       const inv = window.__QRV__.invoke;
       const ipc = window.__QRV_IPC__;
       const args = { db, query: select, values: [deck] };
       let t0 = performance.now();
       const got = await inv("plugin:sql|select", args);
       const selectMs = performance.now() - t0;
       if (got.length !== rows) throw new Error("select returned " + got.length + " rows");
       t0 = performance.now();
       const text = await ipc.post("plugin:sql|select", args);
       const postMs = performance.now() - t0;
       t0 = performance.now();
       JSON.parse(text);
       const parseMs = performance.now() - t0;
       t0 = performance.now();
       // One call per row, each awaited, as a card layer writes.
       for (let i = 0; i < 1000; i++)
         await inv("plugin:sql|execute", { db, query: insert, values: ["page-" + i, card, log] });
       const insertMs = performance.now() - t0;
       await inv("plugin:sql|execute", { db, query: "DELETE FROM review_log WHERE id LIKE 'page-%'", values: [] });
       done({ selectMs, postMs, parseMs, insertMs, replyBytes: text.length });
     })().catch((e) => done({ error: String(e) }));`,
    [DB, ROWS, SELECT, DECK, INSERT, CARD, LOG],
    120000,
  );
}

async function pageSide(app) {
  const out = { selectMs: [], postMs: [], parseMs: [], insertMs: [], replyChars: 0 };
  await pageRep(app); // warm-up: statement caches, JIT
  for (let r = 0; r < REPS; r++) {
    const rep = await pageRep(app);
    if (rep.error) return rep;
    for (const k of ["selectMs", "postMs", "parseMs", "insertMs"]) out[k].push(rep[k]);
    out.replyChars = rep.replyBytes;
  }
  return out;
}

// WebKit's own share, measured in qrv_bare_webkit (nothing of ours in it): the select's reply
// text handed to a page the way the shell hands long replies, and parsed there; and a bare
// round trip, a floor under every insert. One repetition per page script, as on the page side:
// all of them in one script outran WebDriver's script time-out on a loaded machine.
async function bareFloor(replyFile, stretchMs) {
  const bare = await launchBare({ env: { QRV_BARE_REPLY_FILE: replyFile } });
  try {
    const idle = await waitIdle(bare, { binary: BARE });
    const run = (script, args = []) =>
      bare.executeAsync(
        `const done = arguments[arguments.length - 1];
         const h = window.webkit.messageHandlers.bare;
         const long = () => h.postMessage("rows").then(null, (e) => e.message);
         (async () => { ${script} })().then(done, (e) => done({ error: String(e) }));`,
        args,
        120000,
      );
    const warm = await run(`for (let i = 0; i < 3; i++) JSON.parse(await long()); return {};`);
    if (warm.error) return warm;
    const reply = [], afterCalls = [], roundTrip = [];
    for (let r = 0; r < REPS; r++) {
      // As the page's select comes right after the previous repetition's thousand inserts: as
      // many round trips, and then as long a pause as makes them last as long as those inserts
      // did (a long reply after a stretch of small calls finds WebKit's memory cold).
      const rep = await run(
        `const stretchMs = arguments[0];
         let t0 = performance.now();
         for (let i = 0; i < 1000; i++) await h.postMessage("small");
         const spent = performance.now() - t0;
         if (stretchMs > spent) await new Promise((r) => setTimeout(r, stretchMs - spent));
         t0 = performance.now();
         JSON.parse(await long());
         const afterCalls = performance.now() - t0;
         t0 = performance.now();
         for (let i = 0; i < 5; i++) JSON.parse(await long());
         return { roundTrip: spent / 1000, afterCalls, reply: (performance.now() - t0) / 5 };`,
        [stretchMs],
      );
      if (rep.error) return rep;
      reply.push(rep.reply);
      afterCalls.push(rep.afterCalls);
      roundTrip.push(rep.roundTrip);
    }
    return { idle: idle.text, replyMs: median(reply), afterCallsMs: median(afterCalls), roundTripMs: median(roundTrip) };
  } finally {
    await bare.close();
  }
}

const profile = makeProfile();
const file = join(profile.XDG_CONFIG_HOME, "com.quorvilanth.app", "quorvilanth.db");
try {
  const app = await launch({ profile, keepProfile: true });
  let page, pageIdle;
  try {
    await app.switchToLabel("main");
    const loaded = await app.invoke("plugin:sql|load", { db: DB });
    if (loaded.err) throw new Error(JSON.stringify(loaded.err));
    const seeded = await app.invoke("plugin:sql|execute", { db: DB, query: seedSql(), values: [] });
    if (seeded.err) throw new Error(seeded.err);
    pageIdle = (await waitIdle(app)).text;
    page = await pageSide(app);
    if (page.error) throw new Error(page.error);
    const text = await app.executeAsync(
      `const [db, select, deck, done] = arguments;
       window.__QRV_IPC__.post("plugin:sql|select", { db, query: select, values: [deck] }).then(done, (e) => done(String(e)));`,
      [DB, SELECT, DECK],
      30000,
    );
    writeFileSync(join(profile.root, "reply.json"), text);
  } finally {
    await app.close();
  }

  // The program has closed the file; the direct side works on the very same one.
  const direct = JSON.parse(
    execFileSync(DIRECT, [file, String(REPS), SELECT, DECK, INSERT, CARD, LOG, String(ROWS)], { encoding: "utf8" }),
  );

  const floor = await bareFloor(join(profile.root, "reply.json"), median(page.insertMs));
  if (floor.error) throw new Error(floor.error);

  const row = (what, pageMs, directMs) => {
    const p = median(pageMs), d = median(directMs);
    console.log(`${what.padEnd(28)} page ${p.toFixed(2).padStart(9)} ms   SQLite C API ${d.toFixed(2).padStart(8)} ms   ratio ${(p / d).toFixed(2)}`);
  };
  console.log(`SQL from a page beside the SQLite C API on the same file (median of ${REPS} runs, WAL, foreign keys on)`);
  console.log(`  program ${pageIdle}; bare WebKit ${floor.idle}; load ${load()} at the end`);
  row("select of 1,000 rows", page.selectMs, direct.select_ms);
  row("1,000 single-row inserts", page.insertMs, direct.insert_ms);
  console.log(
    `  the select's parts: bridge call to the reply's text in the page ${median(page.postMs).toFixed(2)} ms, ` +
      `JSON.parse ${median(page.parseMs).toFixed(2)} ms (${page.replyChars} characters)`,
  );
  const dSelect = median(direct.select_ms), dInsert = median(direct.insert_ms) / ROWS;
  console.log(
    `WebKit alone (qrv_bare_webkit): the same reply into a page and JSON.parse ${floor.replyMs.toFixed(2)} ms ` +
      `(${(floor.replyMs / dSelect).toFixed(2)}x the C API's select), ${floor.afterCallsMs.toFixed(2)} ms right after a thousand ` +
      `round trips stretched to the page's ${median(page.insertMs).toFixed(0)} ms of inserts, as the page's select comes after them (with the C API's select ` +
      `${((floor.afterCallsMs + dSelect) / dSelect).toFixed(2)}x); a bare round trip ${floor.roundTripMs.toFixed(3)} ms, ` +
      `with the C API's own insert ${(floor.roundTripMs + dInsert).toFixed(3)} ms a row ` +
      `(${((floor.roundTripMs + dInsert) / dInsert).toFixed(2)}x the C API's inserts)`,
  );
} finally {
  await removeProfile(profile);
}
