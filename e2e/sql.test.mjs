// The card database through the real program: pages load, write and read the real file; the
// file is checked with the sqlite3 CLI between starts on one profile.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { launch, makeProfile, programPid } from "./lib/harness.mjs";
import { programWindows } from "./lib/x11.mjs";

const DB = "sqlite:quorvilanth.db";
const profile = makeProfile();
const dbFile = join(profile.XDG_CONFIG_HOME, "com.quorvilanth.app", "quorvilanth.db");

// The migration text as the program declares it; every database records its digest.
const schemaSql = (() => {
  const header = readFileSync(new URL("../src/sqlplugin/sql_plugin.hpp", import.meta.url), "utf8");
  const m = header.match(/R"sql\(([\s\S]*?)\)sql"/);
  assert.ok(m, "schema text found in sql_plugin.hpp");
  return m[1];
})();

/** Runs SQL on the file with the sqlite3 CLI; rows as objects. */
function cli(sql) {
  const out = execFileSync("sqlite3", ["-json", dbFile, sql], { encoding: "utf8" }).trim();
  return out ? JSON.parse(out) : [];
}

const migrationRow = () =>
  cli("SELECT version, description, installed_on, success, hex(checksum) AS checksum, length(checksum) AS len, execution_time FROM applied_migrations");

const schemaObjects = () =>
  cli("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name");

const residentKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+)/m)[1]);

const exec = (app, query, values = []) => app.invoke("plugin:sql|execute", { db: DB, query, values });
const select = (app, query, values = []) => app.invoke("plugin:sql|select", { db: DB, query, values });

// Fires `n` inserts of decks from the page without awaiting them; results land in window.__burst.
const burstScript = `window.__fireBurst = (prefix, n, db) => {
  window.__burst = null;
  const started = Date.now();
  const calls = [];
  for (let i = 0; i < n; i++)
    calls.push(window.__QRV__.invoke("plugin:sql|execute", {
      db, query: "INSERT INTO decks (id, name) VALUES ($1, $2)", values: [prefix + "-" + i, "burst " + prefix],
    }).then((v) => ({ ok: v, at: Date.now() }), (e) => ({ err: e, at: Date.now() })));
  Promise.all(calls).then((r) => {
    window.__burst = { started, last: Math.max(...r.map((x) => x.at)), errors: r.filter((x) => "err" in x).map((x) => x.err),
                       affected: r.filter((x) => "ok" in x).map((x) => x.ok[0]) };
  });
};`;

after(() => rmSync(profile.root, { recursive: true, force: true }));

describe("first start on a new profile", () => {
  let app;
  before(async () => {
    app = await launch({ profile, keepProfile: true });
  });
  after(async () => {
    await app?.close();
  });

  // The main window opens on the Review screen, whose load of the due cards races these two.
  test("loads from both windows at once migrate once", async () => {
    await app.switchToLabel("main");

    await app.switchToLabel("overlay");
    await app.executeAsync(`const done = arguments[0];
      window.__load = null;
      window.__QRV__.invoke("plugin:sql|load", { db: "${DB}" }).then((v) => (window.__load = { ok: v }), (e) => (window.__load = { err: e }));
      done(true);`);
    await app.switchToLabel("main");
    assert.deepEqual(await app.invoke("plugin:sql|load", { db: DB }), { ok: DB });
    await app.switchToLabel("overlay");
    assert.deepEqual(await app.waitFor("return window.__load"), { ok: DB });

    assert.ok(existsSync(dbFile));
    const rows = (await select(app, "SELECT version, description, success, checksum, execution_time FROM applied_migrations")).ok;
    assert.equal(rows.length, 1, JSON.stringify(rows));
    assert.equal(rows[0].version, 1);
    assert.equal(rows[0].description, "initial_schema");
    assert.equal(rows[0].success, 1);
    assert.equal(rows[0].checksum.length, 48, "checksum comes back as its 48 bytes");
    assert.ok(rows[0].execution_time > 0, `execution_time ${rows[0].execution_time}`);
  });

  test("URLs that are not sqlite: ones and handles never loaded are refused", async () => {
    await app.switchToLabel("main");
    const cases = [
      ["plugin:sql|load", { db: "mysql://localhost/quorvilanth" }, "invalid connection url: mysql://localhost/quorvilanth"],
      ["plugin:sql|load", { db: "quorvilanth.db" }, "invalid connection url: quorvilanth.db"],
      ["plugin:sql|select", { db: "sqlite:other.db", query: "SELECT 1", values: [] }, "database sqlite:other.db not loaded"],
      ["plugin:sql|execute", { db: "sqlite:other.db", query: "SELECT 1", values: [] }, "database sqlite:other.db not loaded"],
    ];
    for (const [cmd, args, err] of cases) assert.deepEqual(await app.invoke(cmd, args), { err }, `${cmd} ${args.db}`);
    assert.equal(existsSync(join(profile.XDG_CONFIG_HOME, "com.quorvilanth.app", "other.db")), false);
  });

  test("bound values of every kind arrive as their SQLite types and come back unchanged", async () => {
    await app.switchToLabel("main");
    const tricky = "猫が好き 🐈 'single' \"double\" $1 ?2\nline two";
    const injection = "x'); DROP TABLE cards; --";
    const kinds = [
      // value, SQLite type, value read back
      ["text", "text", "text"],
      [tricky, "text", tricky],
      [injection, "text", injection],
      ["", "text", ""],
      [42, "integer", 42],
      [-7, "integer", -7],
      [9007199254740991, "integer", 9007199254740991],
      [2.5, "real", 2.5],
      [-0.125, "real", -0.125],
      [null, "null", null],
      [true, "integer", 1],
      [false, "integer", 0],
    ];
    const query = "SELECT " + kinds.map((_, i) => `$${i + 1} AS v${i}, typeof($${i + 1}) AS t${i}`).join(", ");
    const r = await select(app, query, kinds.map((k) => k[0]));
    assert.equal(r.ok?.length, 1, JSON.stringify(r));
    kinds.forEach(([value, type, back], i) => {
      assert.equal(r.ok[0][`t${i}`], type, `type of ${JSON.stringify(value)}`);
      assert.deepEqual(r.ok[0][`v${i}`], back, `value of ${JSON.stringify(value)}`);
    });

    // Numbered parameters name their value wherever they stand, and may repeat.
    assert.deepEqual(await select(app, "SELECT $2 AS second, $1 AS first, $1 || $1 AS twice", ["a", "b"]), {
      ok: [{ second: "b", first: "a", twice: "aa" }],
    });
    assert.deepEqual(await select(app, "SELECT x'00ff10' AS bytes"), { ok: [{ bytes: [0, 255, 16] }] });
  });

  test("inserts and selects through the card schema; defaults fill what a writer leaves out", async () => {
    await app.switchToLabel("main");
    const before = Math.floor(Date.now() / 1000);
    assert.deepEqual(await exec(app, "INSERT INTO decks (id, name, source_type) VALUES ($1, $2, $3)", ["deck-1", "Deck één", "game"]), {
      ok: [1, 1],
    });
    const ins = await exec(
      app,
      `INSERT INTO cards (id, deck_id, sent_kanji, sent_eng, vocab_pitch_num, source_timestamp, make_production_card, card_json, tags, notes)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)`,
      ["card-1", "deck-1", "猫が好きです。", "It's \"cats\".", 2, 1700000000123, true, JSON.stringify({ due: "2025-01-01T00:00:00.000Z", reps: 0 }), "a b", null],
    );
    assert.deepEqual(ins, { ok: [1, 1] });
    assert.deepEqual(await exec(app, "INSERT INTO cards (id) VALUES ($1)", ["card-bare"]), { ok: [1, 2] });
    assert.deepEqual(await exec(app, "INSERT INTO review_log (id, card_id, log_json) VALUES ($1, $2, $3)", ["log-1", "card-1", "{}"]), {
      ok: [1, 1],
    });
    const after = Math.floor(Date.now() / 1000);

    const cards = (await select(app, "SELECT * FROM cards WHERE deck_id = $1 OR deck_id IS NULL ORDER BY id", ["deck-1"])).ok;
    assert.deepEqual(
      cards.map((c) => c.id),
      ["card-1", "card-bare"],
    );
    const [full, bare] = cards;
    assert.equal(full.sent_kanji, "猫が好きです。");
    assert.equal(full.sent_eng, "It's \"cats\".");
    assert.equal(full.vocab_pitch_num, "2", "vocab_pitch_num is a TEXT column");
    assert.equal(full.source_timestamp, 1700000000123);
    assert.equal(full.make_production_card, 1);
    assert.deepEqual(JSON.parse(full.card_json), { due: "2025-01-01T00:00:00.000Z", reps: 0 });
    assert.equal(full.notes, null);
    assert.equal(bare.deck_id, null, "a NULL deck_id is accepted");
    assert.equal(bare.card_json, "{}");
    assert.equal(bare.language, "ja");
    assert.equal(bare.make_production_card, 0);
    for (const col of ["created_at", "updated_at"]) {
      assert.ok(bare[col] >= before && bare[col] <= after, `${col} ${bare[col]} within [${before}, ${after}]`);
    }
    const logs = (await select(app, "SELECT id, card_id, reviewed_at FROM review_log WHERE card_id = $1", ["card-1"])).ok;
    assert.equal(logs.length, 1);
    assert.ok(logs[0].reviewed_at >= before && logs[0].reviewed_at <= after);

    // The injection text bound as a value stays data.
    assert.equal((await exec(app, "UPDATE cards SET notes = $1 WHERE id = $2", ["x'); DROP TABLE cards; --", "card-bare"])).ok?.[0], 1);
    assert.deepEqual((await select(app, "SELECT notes FROM cards WHERE id = $1", ["card-bare"])).ok, [{ notes: "x'); DROP TABLE cards; --" }]);
  });

  test("broken references and missing tables fail with SQLite's own texts", async () => {
    await app.switchToLabel("main");
    const fk = "error returned from database: (code: 787) FOREIGN KEY constraint failed";
    const cases = [
      ["INSERT INTO cards (id, deck_id) VALUES ($1, $2)", ["card-x", "no-such-deck"], fk],
      ["INSERT INTO review_log (id, card_id, log_json) VALUES ($1, $2, '{}')", ["log-x", "no-such-card"], fk],
      ["UPDATE cards SET deck_id = $1 WHERE id = $2", ["no-such-deck", "card-1"], fk],
      ["DELETE FROM decks WHERE id = $1", ["deck-1"], fk],
      ["DELETE FROM cards WHERE id = $1", ["card-1"], fk],
      ["SELECT word, reading, definitions FROM jmdict WHERE word = $1", ["猫"], "error returned from database: (code: 1) no such table: jmdict"],
      ["SELECT pitch_num FROM pitch_accent WHERE word = $1", ["猫"], "error returned from database: (code: 1) no such table: pitch_accent"],
      ["INSERT INTO decks (id, name) VALUES ($1, $2)", ["deck-1", "again"], "error returned from database: (code: 1555) UNIQUE constraint failed: decks.id"],
      ["INSERT INTO decks (id) VALUES ($1)", ["deck-nameless"], "error returned from database: (code: 1299) NOT NULL constraint failed: decks.name"],
    ];
    for (const [query, values, err] of cases) {
      const via = query.startsWith("SELECT") ? select : exec;
      assert.deepEqual(await via(app, query, values), { err }, query);
    }
    const counts = (await select(app, "SELECT (SELECT count(*) FROM decks) AS decks, (SELECT count(*) FROM cards) AS cards, (SELECT count(*) FROM review_log) AS logs")).ok;
    assert.deepEqual(counts, [{ decks: 1, cards: 2, logs: 1 }]);
    assert.deepEqual((await select(app, "SELECT deck_id FROM cards WHERE id = $1", ["card-1"])).ok, [{ deck_id: "deck-1" }]);
  });

  test("a multi-statement delete that fails part-way leaves every row in place", async () => {
    await app.switchToLabel("main");
    await exec(app, "INSERT INTO decks (id, name) VALUES ('deck-del', 'to delete')");
    await exec(app, "INSERT INTO cards (id, deck_id) VALUES ('card-del', 'deck-del')");
    await exec(app, "INSERT INTO review_log (id, card_id, log_json) VALUES ('log-del', 'card-del', '{}')");
    const state = async () =>
      (await select(app, `SELECT (SELECT count(*) FROM decks WHERE id = 'deck-del') AS decks,
                                 (SELECT count(*) FROM cards WHERE deck_id = 'deck-del') AS cards,
                                 (SELECT count(*) FROM review_log WHERE card_id = 'card-del') AS logs`)).ok[0];
    const values = ["card-del", "deck-del"];
    const failing = [
      // The deck goes before its card: the second statement breaks the reference.
      ["DELETE FROM review_log WHERE card_id = $1; DELETE FROM decks WHERE id = $2; DELETE FROM cards WHERE id = $1",
        "error returned from database: (code: 787) FOREIGN KEY constraint failed"],
      // Two deletes succeed, then the last statement cannot even be prepared.
      ["DELETE FROM review_log WHERE card_id = $1; DELETE FROM cards WHERE id = $1; DELETE FROM no_such_table WHERE id = $2",
        "error returned from database: (code: 1) no such table: no_such_table"],
      // Two deletes succeed, then the last one fails while running.
      ["DELETE FROM review_log WHERE card_id = $1; DELETE FROM cards WHERE id = $1; INSERT INTO decks (id, name) VALUES ($2 || '-new', NULL)",
        "error returned from database: (code: 1299) NOT NULL constraint failed: decks.name"],
    ];
    for (const [query, err] of failing) {
      assert.deepEqual(await exec(app, query, values), { err }, query);
      assert.deepEqual(await state(), { decks: 1, cards: 1, logs: 1 }, `after: ${query}`);
    }
    // The other window sees the same untouched rows, so nothing was left in an open transaction.
    await app.switchToLabel("overlay");
    assert.deepEqual(await state(), { decks: 1, cards: 1, logs: 1 });
    const done = await exec(app, "DELETE FROM review_log WHERE card_id = $1; DELETE FROM cards WHERE id = $1; DELETE FROM decks WHERE id = $2", values);
    assert.equal(done.ok?.[0], 3, JSON.stringify(done));
    assert.deepEqual(await state(), { decks: 0, cards: 0, logs: 0 });
  });

  test("a page reaches no file outside the configuration folder, nor past its call's transaction", async () => {
    await app.switchToLabel("main");
    const folder = join(profile.XDG_CONFIG_HOME, "com.quorvilanth.app");
    const outside = join(profile.TMPDIR, "outside.db");
    const suffix = ' (the part after "sqlite:" must be a file name inside the configuration folder, without a path)';
    for (const db of ["sqlite:../../outside.db", `sqlite:${outside}`, "sqlite:/dev/null", "sqlite:", "sqlite:..", "sqlite:sub/x.db"])
      assert.deepEqual(await app.invoke("plugin:sql|load", { db }), { err: `invalid connection url: ${db}${suffix}` }, db);
    assert.equal(existsSync(outside), false);
    assert.equal(existsSync(join(profile.XDG_CONFIG_HOME, "outside.db")), false);
    assert.equal(existsSync(join(profile.root, "outside.db")), false);
    // Nor a second database under the card database's companion names, which SQLite would take
    // for (and throw away as) that database's journal.
    for (const ending of ["-journal", "-wal", "-shm"]) {
      const db = `sqlite:quorvilanth.db${ending}`;
      assert.deepEqual(await app.invoke("plugin:sql|load", { db }),
        { err: `invalid connection url: ${db} (a name ending in "${ending}" is that of a database's companion file)` }, db);
    }
    assert.equal(existsSync(join(folder, "quorvilanth.db-journal")), false);

    const noFile = "ATTACH and VACUUM INTO cannot name a file: statements work on the loaded database only";
    const tx = (what) => `${what} cannot stand in a call of several statements: the call runs as one transaction, which only the call itself ends`;
    const global = (pragma) => `PRAGMA ${pragma} cannot be used: it acts on the database library for the whole program, outside the loaded database`;
    const cases = [
      // statement, values, answer
      [`VACUUM INTO '${outside}'`, [], { err: noFile }],
      ["VACUUM INTO $1", [outside], { err: noFile }],
      ["ATTACH $1 AS other", [outside], { err: noFile }],
      ["INSERT INTO decks (id, name) VALUES ('tx-a', 'x'); COMMIT; INSERT INTO decks (id, name) VALUES ('tx-b', NULL)", [], { err: tx("COMMIT") }],
      ["SAVEPOINT s; INSERT INTO decks (id, name) VALUES ('tx-a', 'x'); RELEASE s", [], { err: tx("SAVEPOINT") }],
      ["SELECT $99999999999999999999 AS v", ["first"], { err: "wrong number of parameters: parameter $99999999999999999999 requested but 1 values given" }],
      ["SELECT ?32766 AS v", ["first"], { err: "wrong number of parameters: parameter ?32766 requested but 1 values given" }],
      ["SELECT $1x AS v", ["first"], { err: "malformed parameter $1x: a number after $ or ? names a value by its position" }],
      // Where the library makes every connection's temporary files is the program's, not a page's.
      [`PRAGMA temp_store_directory = '${profile.TMPDIR}'`, [], { err: global("temp_store_directory") }],
      [`PRAGMA data_store_directory = '${profile.TMPDIR}'`, [], { err: global("data_store_directory") }],
      ["PRAGMA hard_heap_limit = 1", [], { err: global("hard_heap_limit") }],
    ];
    for (const [query, values, answer] of cases) assert.deepEqual(await exec(app, query, values), answer, query);
    assert.equal(existsSync(outside), false, "nothing written outside");
    assert.deepEqual((await select(app, "SELECT count(*) AS n FROM decks WHERE id LIKE 'tx-%'")).ok, [{ n: 0 }], "nothing of a refused call kept");
    assert.deepEqual(readdirSync(folder).filter((f) => !f.startsWith("quorvilanth.db")), [], "no other file in the folder");

    // A bound object is stored as the text the page wrote, keys in its order.
    const tags = { z: 1, a: { y: [3, { k: null, b: true }], b: "x" } };
    const stored = await app.invokeText("plugin:sql|select", { db: DB, query: "SELECT $1 AS t", values: [tags] });
    assert.deepEqual(stored, { ok: JSON.stringify([{ t: JSON.stringify(tags) }]) });
  });

  test("a page cannot read where the database library lies in memory", async () => {
    await app.switchToLabel("main");
    const err = "fts3_tokenizer cannot be called: it hands out addresses inside the database library";
    // A select runs on the main thread's connection, an execute on a database thread's.
    for (const query of ["SELECT fts3_tokenizer('simple') AS p", "SELECT hex(fts3_tokenizer($1)) AS p",
      "SELECT 1 AS n; SELECT fts3_tokenizer($1) AS p"]) {
      assert.deepEqual(await select(app, query, ["porter"]), { err }, `select: ${query}`);
      assert.deepEqual(await exec(app, query, ["porter"]), { err }, `execute: ${query}`);
    }
    await app.switchToLabel("overlay");
    assert.deepEqual(await select(app, "SELECT fts3_tokenizer('simple') AS p"), { err });
    await app.switchToLabel("main");
  });

  test("a page cannot load a library into the program", async () => {
    await app.switchToLabel("main");
    const err = "load_extension cannot be called: it would run a library's code inside the program";
    // A library that is there to be loaded: the database library itself.
    const library = execFileSync("ldconfig", ["-p"], { encoding: "utf8" }).match(/libsqlite3\.so\.0 .*=> (\S+)/)?.[1];
    assert.ok(existsSync(library), `libsqlite3 found: ${library}`);
    for (const query of ["SELECT load_extension($1) AS p", "SELECT load_extension($1, 'sqlite3_os_init') AS p",
      "SELECT 1 AS n; SELECT load_extension($1) AS p"]) {
      assert.deepEqual(await select(app, query, [library]), { err }, `select: ${query}`);
      assert.deepEqual(await exec(app, query, [library]), { err }, `execute: ${query}`);
    }
    await app.switchToLabel("overlay");
    assert.deepEqual(await select(app, "SELECT load_extension($1) AS p", [library]), { err });
    await app.switchToLabel("main");
  });

  // A string of the page that holds half of a surrogate pair (a line cut through an emoji) is
  // taken with U+FFFD in place of the half, in a call alone and in several sent at once.
  test("a card whose sentence was cut through an emoji is saved with U+FFFD in place of the half", async () => {
    await app.switchToLabel("main");
    const r = await app.executeAsync(`const done = arguments[arguments.length - 1];
      const db = arguments[0];
      const cut = "猫😀".slice(0, 2), tail = "😀".slice(1) + "だ";
      const answer = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
      (async () => {
        const saved = await answer(window.__QRV__.invoke("plugin:sql|execute", { db,
          query: "INSERT INTO cards (id, sent_kanji, vocab_kanji) VALUES ($1, $2, $3)", values: ["cut-card", cut, tail] }));
        const read = await answer(window.__QRV__.invoke("plugin:sql|select", { db,
          query: "SELECT sent_kanji, vocab_kanji FROM cards WHERE id = $1", values: ["cut-card"] }));
        const together = JSON.parse(await window.__QRV_IPC__.postAll([
          { cmd: "plugin:sql|select", args: { db, query: "SELECT hex($1) AS h", values: [cut] } },
          { cmd: "plugin:sql|select", args: { db, query: "SELECT hex($1) AS h", values: [cut + "😀" + tail] } },
        ]));
        const hook = await answer(window.__QRV__.invoke("select_hook_stream", { streamId: cut }));
        const hookReplaced = await answer(window.__QRV__.invoke("select_hook_stream", { streamId: "猫\ufffd" }));
        done({ saved, read, together, hook, hookReplaced });
      })();`, [DB]);
    assert.equal(r.saved.ok?.[0], 1, JSON.stringify(r.saved));
    assert.deepEqual(r.read, { ok: [{ sent_kanji: "猫\ufffd", vocab_kanji: "\ufffdだ" }] });
    assert.deepEqual(r.together, [{ ok: [{ h: "E78CABEFBFBD" }] }, { ok: [{ h: "E78CABEFBFBDF09F9880EFBFBDE381A0" }] }]);
    assert.deepEqual(r.hook, r.hookReplaced);
    // In the file as UTF-8, read without the program.
    assert.deepEqual(cli("SELECT hex(sent_kanji) AS s, hex(vocab_kanji) AS v FROM cards WHERE id = 'cut-card'"),
      [{ s: "E78CABEFBFBD", v: "EFBFBDE381A0" }]);
    assert.equal((await exec(app, "DELETE FROM cards WHERE id = $1", ["cut-card"])).ok?.[0], 1);
  });

  // Long replies take another way into the page than short ones; the text must not differ.
  test("a long reply is the same text as its rows read one by one", async () => {
    await app.switchToLabel("main");
    const tricky = "猫が好き 🐈 'single' \"double\" \\ back\tslash\n\u0001 ".repeat(8);
    const n = 300;
    const texts = await app.executeAsync(`const [db, tricky, n, done] = arguments;
      const ipc = window.__QRV_IPC__;
      const all = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2) SELECT i, $1 || i AS t FROM n";
      (async () => {
        const whole = await ipc.post("plugin:sql|select", { db, query: all, values: [tricky, n] });
        const one = [];
        for (let i = 1; i <= n; i++)
          one.push(await ipc.post("plugin:sql|select", { db, query: "SELECT $2 AS i, $1 || $2 AS t", values: [tricky, i] }));
        const rows = await window.__QRV__.invoke("plugin:sql|select", { db, query: all, values: [tricky, n] });
        return { whole, one, rows };
      })().then(done, (e) => done({ error: String(e) }));`, [DB, tricky, n], 120000);
    assert.equal(texts.error, undefined, texts.error);
    assert.ok(texts.whole.length > 100000, `a reply of ${texts.whole.length} characters`);
    const inner = (t) => t.slice('{"ok":['.length, -"]}".length);
    assert.ok(texts.one.every((t) => t.length < 4000 && t.startsWith('{"ok":[')), texts.one[0]);
    assert.equal(texts.whole, '{"ok":[' + texts.one.map(inner).join(",") + "]}");
    assert.deepEqual(texts.rows, Array.from({ length: n }, (_, k) => ({ i: k + 1, t: tricky + (k + 1) })));
    // A long error comes back as an error too.
    const err = await app.invoke("plugin:sql|select", { db: DB, query: "SELECT * FROM no_such_table_" + "x".repeat(70000), values: [] });
    const head = String(err.err).slice(0, 90);
    assert.ok(/^error returned from database: \(code: 1\) no such table: no_such_table_x+$/.test(String(err.err)), head);
  });

  test("calls sent in one message are answered together, each as it would be alone", async () => {
    await app.switchToLabel("main");
    const many = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) SELECT i, 'row ' || i AS t FROM n";
    const r = await app.executeAsync(`const [db, many, done] = arguments;
      const ipc = window.__QRV_IPC__;
      const raw = (text) => window.webkit.messageHandlers.qrv.postMessage(text).then((t) => t, (e) => "thrown: " + String(e));
      const calls = [
        { cmd: "plugin:sql|execute", args: { db, query: "INSERT INTO decks (id, name) VALUES ($1, $2)", values: ["batch-1", "batched"] } },
        { cmd: "plugin:sql|select", args: { db, query: "SELECT $1 AS v, $2 AS w", values: ["猫", null] } },
        { cmd: "plugin:sql|select", args: { db, query: "SELECT * FROM no_such_table", values: [] } },
        { cmd: "plugin:fs|write_text_file", args: { path: "/tmp/qrv-never-written", data: "x" } },
        { cmd: "no_such_command", args: {} },
        { cmd: "plugin:sql|select", args: { db, query: "SELECT 2 AS two", values: [] } },
      ];
      (async () => {
        const mixed = JSON.parse(await ipc.postAll(calls));
        const long = await ipc.postAll([{ cmd: "plugin:sql|select", args: { db, query: many, values: [] } },
                                        { cmd: "plugin:sql|select", args: { db, query: "SELECT 1 AS one", values: [] } }]);
        const alone = await ipc.post("plugin:sql|select", { db, query: many, values: [] });
        const hostile = [
          await raw(JSON.stringify({ calls: [] })),
          await raw(JSON.stringify({ calls: 5 })),
          await raw(JSON.stringify({ calls: [5, { args: {} }, { calls: [] }, { cmd: "plugin:sql|select", args: [] }] })),
        ];
        return { mixed, long, alone, hostile };
      })().then(done, (e) => done({ error: String(e) }));`, [DB, many], 60000);
    assert.equal(r.error, undefined, r.error);
    assert.equal(r.mixed[0].ok[0], 1, JSON.stringify(r.mixed[0]));
    assert.deepEqual(r.mixed.slice(1), [
      { ok: [{ v: "猫", w: null }] },
      { err: "error returned from database: (code: 1) no such table: no_such_table" },
      { err: "plugin:fs|write_text_file not allowed for window main" },
      { err: "Command no_such_command not found" },
      { ok: [{ two: 2 }] },
    ]);
    assert.deepEqual((await select(app, "SELECT name FROM decks WHERE id = $1", ["batch-1"])).ok, [{ name: "batched" }]);
    assert.deepEqual((await exec(app, "DELETE FROM decks WHERE id = $1", ["batch-1"])).ok[0], 1);  // later tests count the decks
    assert.equal(existsSync("/tmp/qrv-never-written"), false);
    // Past 64 KB the reply takes the long way, and is still the same text as the call alone.
    assert.ok(r.long.length > 64 * 1024, `${r.long.length} characters`);
    assert.equal(r.long, "[" + r.alone + ',{"ok":[{"one":1}]}]');
    const malformed = JSON.stringify({ err: "malformed bridge message" });
    assert.deepEqual(r.hostile.slice(0, 2), ["[]", malformed]);
    assert.deepEqual(JSON.parse(r.hostile[2]), [
      { err: "malformed bridge message" },
      { err: "malformed bridge message" },
      { err: "malformed bridge message" },
      { err: "invalid args for command `select`: invalid type: sequence, expected a map" },
    ]);
  });

  test("a 20 MB blob comes back whole and the program gives its memory back", async () => {
    await app.switchToLabel("main");
    const pid = programPid(profile);
    assert.ok(pid, "program process found");
    const before = residentKiB(pid);
    const r = await app.executeAsync(`const done = arguments[0];
      window.__QRV__.invoke("plugin:sql|select", { db: "${DB}", query: "SELECT zeroblob(20000000) AS b", values: [] })
        .then((rows) => done({ length: rows[0].b.length, zeros: rows[0].b.every((x) => x === 0) }), (e) => done({ err: e }));`, [], 120000);
    assert.deepEqual(r, { length: 20000000, zeros: true });
    const after = residentKiB(pid);
    assert.ok(after - before < 100 * 1024, `program resident ${before} KiB before, ${after} KiB after`);
  });

  test("both windows writing at once all succeed", async () => {
    const n = 400;
    // The overlay starts its writes when main's event arrives, while main starts its own.
    await app.switchToLabel("overlay");
    await app.executeAsync(`const [n, db, done] = arguments;
      ${burstScript}
      window.__QRV__.listen("sql-burst", () => window.__fireBurst("ov", n, db)).then(() => done(true));`, [n, DB]);
    await app.switchToLabel("main");
    await app.executeAsync(`const [n, db, done] = arguments;
      ${burstScript}
      window.__QRV__.invoke("plugin:event|emit", { event: "sql-burst", payload: null }).then(() => {
        window.__fireBurst("main", n, db);
        done(true);
      });`, [n, DB]);
    const main = await app.waitFor("return window.__burst", [], 60000);
    await app.switchToLabel("overlay");
    const overlay = await app.waitFor("return window.__burst", [], 60000);
    assert.ok(
      overlay.started < main.last && main.started < overlay.last,
      `both windows' writes were in flight together: ${JSON.stringify({ main: [main.started, main.last], overlay: [overlay.started, overlay.last] })}`,
    );
    for (const [label, r] of [["main", main], ["overlay", overlay]]) {
      assert.deepEqual(r.errors, [], label);
      assert.equal(r.affected.length, n, label);
      assert.ok(r.affected.every((a) => a === 1), label);
    }
    assert.deepEqual((await select(app, "SELECT name, count(*) AS n FROM decks WHERE name LIKE 'burst %' GROUP BY name ORDER BY name")).ok, [
      { name: "burst main", n },
      { name: "burst ov", n },
    ]);
  });

  test("plugin commands that the capability does not grant are refused in both windows and do nothing", async () => {
    const marker = join(profile.TMPDIR, "refused-write.txt");
    const spawned = join(profile.TMPDIR, "refused-spawn.txt");
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      const mainBefore = programWindows(app.env).find((w) => w.name === "Quorvilanth");
      const cases = [
        ["plugin:fs|write_text_file", { path: marker, data: "written" }],
        ["plugin:window|set_position", { label: "main", value: { Physical: { x: 7, y: 9 } } }],
        ["plugin:shell|spawn", { program: "touch", args: [spawned], options: {} }],
        ["plugin:sql|drop_everything", { db: DB }],
      ];
      for (const [cmd, args] of cases)
        assert.deepEqual(await app.invoke(cmd, args), { err: `${cmd} not allowed for window ${label}` }, `${label}: ${cmd}`);
      const mainAfter = programWindows(app.env).find((w) => w.name === "Quorvilanth");
      assert.deepEqual([mainAfter.x, mainAfter.y], [mainBefore.x, mainBefore.y], "main window not moved");
      // The granted SQL commands pass in the same window.
      assert.deepEqual((await select(app, "SELECT count(*) AS n FROM decks WHERE id = $1", ["deck-1"])).ok, [{ n: 1 }]);
    }
    assert.equal(existsSync(marker), false);
    assert.equal(existsSync(spawned), false);
  });
});

describe("the file after the first start", () => {
  test("holds the schema, one migration row with the text's SHA-384, in write-ahead-log mode", () => {
    assert.equal(Buffer.byteLength(schemaSql, "utf8"), 1679);
    const objects = schemaObjects().map((o) => [o.type, o.name, o.tbl_name]);
    assert.deepEqual(objects, [
      ["table", "applied_migrations", "applied_migrations"],
      ["table", "cards", "cards"],
      ["table", "decks", "decks"],
      ["index", "idx_cards_deck", "cards"],
      ["index", "idx_cards_language", "cards"],
      ["index", "idx_review_log_card", "review_log"],
      ["table", "review_log", "review_log"],
      ["table", "settings", "settings"],
    ]);
    assert.deepEqual(
      cli("SELECT name, type FROM pragma_table_info('cards') ORDER BY cid").map((c) => `${c.name} ${c.type}`),
      [
        "id TEXT", "deck_id TEXT", "sent_kanji TEXT", "sent_furigana TEXT", "sent_eng TEXT", "sent_audio TEXT",
        "morph_focus TEXT", "vocab_kanji TEXT", "vocab_furigana TEXT", "vocab_pitch_pattern TEXT", "vocab_pitch_num TEXT",
        "vocab_def TEXT", "vocab_audio TEXT", "image_path TEXT", "notes TEXT", "make_production_card INTEGER",
        "source_type TEXT", "source_title TEXT", "source_timestamp INTEGER", "card_json TEXT", "tags TEXT", "language TEXT",
        "created_at INTEGER", "updated_at INTEGER",
      ],
    );
    assert.deepEqual(
      cli("SELECT name, type, pk, \"notnull\" AS nn, dflt_value AS dflt FROM pragma_table_info('applied_migrations') ORDER BY cid"),
      [
        { name: "version", type: "BIGINT", pk: 1, nn: 0, dflt: null },
        { name: "description", type: "TEXT", pk: 0, nn: 1, dflt: null },
        { name: "installed_on", type: "TIMESTAMP", pk: 0, nn: 1, dflt: "CURRENT_TIMESTAMP" },
        { name: "success", type: "BOOLEAN", pk: 0, nn: 1, dflt: null },
        { name: "checksum", type: "BLOB", pk: 0, nn: 1, dflt: null },
        { name: "execution_time", type: "BIGINT", pk: 0, nn: 1, dflt: null },
      ],
    );
    const rows = migrationRow();
    assert.equal(rows.length, 1);
    const [row] = rows;
    assert.equal(row.version, 1);
    assert.equal(row.description, "initial_schema");
    assert.equal(row.success, 1);
    assert.equal(row.len, 48);
    assert.equal(row.checksum, createHash("sha384").update(schemaSql, "utf8").digest("hex").toUpperCase());
    assert.ok(row.execution_time > 0);
    assert.match(row.installed_on, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.deepEqual(cli("PRAGMA journal_mode"), [{ journal_mode: "wal" }]);
    // What the pages wrote is in the file.
    assert.deepEqual(cli("SELECT count(*) AS n FROM decks WHERE name LIKE 'burst %'"), [{ n: 800 }]);
  });
});

describe("second start on the same profile", () => {
  let app;
  let rowBefore;
  let schemaBefore;
  before(async () => {
    rowBefore = migrationRow();
    schemaBefore = schemaObjects();
    app = await launch({ profile, keepProfile: true });
  });
  after(async () => {
    await app?.close();
  });

  test("load compares the recorded migration and changes nothing", async () => {
    await app.switchToLabel("main");
    assert.deepEqual(await app.invoke("plugin:sql|load", { db: DB }), { ok: DB });
    await app.switchToLabel("overlay");
    assert.deepEqual(await app.invoke("plugin:sql|load", { db: DB }), { ok: DB });
    assert.deepEqual((await select(app, "SELECT id, name FROM decks WHERE id = $1", ["deck-1"])).ok, [{ id: "deck-1", name: "Deck één" }]);
    const rows = (await select(app, "SELECT version, execution_time FROM applied_migrations")).ok;
    assert.deepEqual(rows, [{ version: 1, execution_time: rowBefore[0].execution_time }]);
    await app.close();
    app = null;
    assert.deepEqual(migrationRow(), rowBefore);
    assert.deepEqual(schemaObjects(), schemaBefore);
  });
});

describe("a start after the recorded checksum was changed", () => {
  let app;
  const zeros = "00".repeat(48);
  before(async () => {
    cli(`UPDATE applied_migrations SET checksum = x'${zeros}' WHERE version = 1`);
    app = await launch({ profile, keepProfile: true });
  });
  after(async () => {
    await app?.close();
  });

  test("every load reports the modified migration and no query reaches the database", async () => {
    const modified = "migration 1 was previously applied but has been modified";
    await app.switchToLabel("main");
    assert.deepEqual(await app.invoke("plugin:sql|load", { db: DB }), { err: modified });
    assert.deepEqual(await app.invoke("plugin:sql|load", { db: DB }), { err: modified }, "a failed migration keeps failing");
    assert.deepEqual(await select(app, "SELECT count(*) AS n FROM decks"), { err: `database ${DB} not loaded` });
    await app.switchToLabel("overlay");
    assert.deepEqual(await app.invoke("plugin:sql|load", { db: DB }), { err: modified });
    assert.deepEqual(await exec(app, "DELETE FROM decks"), { err: `database ${DB} not loaded` });
    await app.close();
    app = null;
    const [row] = migrationRow();
    assert.equal(row.checksum, zeros.toUpperCase(), "the recorded row is left as it was");
    assert.deepEqual(cli("SELECT count(*) AS n FROM decks"), [{ n: 801 }]);
  });
});
