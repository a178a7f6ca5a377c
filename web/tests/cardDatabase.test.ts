// The card layer against a real SQLite holding the real schema.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CardsStore,
  countDeckCards,
  createDeck,
  deleteCard,
  deleteDeck,
  deleteOrphanMedia,
  getCardDatabase,
  insertCard,
  insertReviewLog,
  listCards,
  listDecks,
  listDueCards,
  updateCardState,
  type CardRow,
} from "../src/core/cardDatabase";
import { DEFAULT_SETTINGS, SettingsStore } from "../src/core/settings";
import { installIpcMock, type IpcMock } from "./ipcMock";
import { installSqlPlugin, rowsOf, type SqlFixture } from "./sqlPluginFixture";

let ipc: IpcMock;
let sql: SqlFixture;

beforeEach(async () => {
  ipc = installIpcMock();
  sql = await installSqlPlugin(ipc);
  ipc.handle("delete_media", () => null);
  SettingsStore.setState({ settings: { ...DEFAULT_SETTINGS } });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const count = (table: string) => Number(rowsOf(sql.db, `SELECT COUNT(*) AS n FROM ${table}`)[0].n);
const deletedMedia = () => ipc.callsOf("delete_media").map((a) => a.paths);

async function deckWithCards(paths: Array<[string | null, string | null, string | null]>) {
  const deck = await createDeck("Game");
  const ids: string[] = [];
  for (const [sent_audio, vocab_audio, image_path] of paths) {
    const id = await insertCard({ deck_id: deck, sent_audio, vocab_audio, image_path, vocab_kanji: "語" });
    await insertReviewLog(id, '{"rating":3}');
    ids.push(id);
  }
  return { deck, ids };
}

// Makes the deletion of a card row fail, as a locked or damaged database would part-way.
function failCardDeletes() {
  sql.db.exec("CREATE TRIGGER no_card_delete BEFORE DELETE ON cards BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
}

describe("insertCard", () => {
  it("names the 22 columns in table order with $1..$22 and applies the defaults", async () => {
    const id = await insertCard({ sent_kanji: "", tags: [], vocab_kanji: "食べる" });
    const { query, values } = sql.statements.at(-1)!;
    expect(query).toBe(
      "INSERT INTO cards (id, deck_id, sent_kanji, sent_furigana, sent_eng, sent_audio, morph_focus, vocab_kanji, " +
        "vocab_furigana, vocab_pitch_pattern, vocab_pitch_num, vocab_def, vocab_audio, image_path, notes, " +
        "make_production_card, source_type, source_title, source_timestamp, card_json, tags, language) VALUES " +
        "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22)",
    );
    expect(values).toHaveLength(22);
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const row = rowsOf(sql.db, "SELECT * FROM cards WHERE id = ?", [id])[0];
    expect(row).toMatchObject({
      sent_kanji: "",
      sent_eng: null,
      vocab_kanji: "食べる",
      make_production_card: 0,
      tags: "[]",
      language: "ja",
    });
    expect(JSON.parse(String(row.card_json))).toMatchObject({ state: 0, reps: 0 });
    expect(Number(row.created_at)).toBeGreaterThan(1_700_000_000);
    expect(row.updated_at).toBe(row.created_at);
  });

  it.each([
    [{ id: "", card_json: "" }, (r: Record<string, unknown>) => expect(JSON.parse(String(r.card_json)).state).toBe(0)],
    [{ id: "own-id", make_production_card: true }, (r: Record<string, unknown>) => expect(r).toMatchObject({ id: "own-id", make_production_card: 1 })],
    [{ card_json: '{"due":"x"}', language: "ko" }, (r: Record<string, unknown>) => expect(r).toMatchObject({ card_json: '{"due":"x"}', language: "ko" })],
  ])("takes the caller's values or fills them in (%j)", async (card, check) => {
    const id = await insertCard(card);
    check(rowsOf(sql.db, "SELECT * FROM cards WHERE id = ?", [id])[0]);
  });

  it("refuses a deck that does not exist with the database's foreign-key error", async () => {
    await expect(insertCard({ deck_id: "no-such-deck" })).rejects.toMatch(/FOREIGN KEY constraint failed/);
  });
});

describe("listDueCards", () => {
  const at = (iso: string) => JSON.stringify({ due: iso, state: 1 });

  it("lists cards due by the current second, no state, or a state that is no JSON, oldest first", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-03-01T12:00:00.700Z"));
    const cards: Array<[string, string, number]> = [
      ["due-this-second", at("2026-03-01T12:00:00.999Z"), 5],
      ["due-next-second", at("2026-03-01T12:00:01.000Z"), 4],
      ["no-state", "{}", 3],
      ["broken-json", "{not json", 2],
      ["unreadable-due", at("someday"), 1],
      ["long-ago", at("2020-01-01T00:00:00.000Z"), 6],
    ];
    for (const [id, card_json, created] of cards) {
      sql.db.run("INSERT INTO cards (id, card_json, created_at) VALUES (?, ?, ?)", [id, card_json, created]);
    }
    const due = await listDueCards();
    expect(due.map((c) => c.id)).toEqual(["broken-json", "no-state", "due-this-second", "long-ago"]);
    expect(sql.statements.at(-1)!.values).toEqual([Math.floor(new Date("2026-03-01T12:00:00.700Z").getTime() / 1000)]);
  });

  it("finds a card just made through insertCard", async () => {
    const id = await insertCard({ vocab_kanji: "今" });
    expect((await listDueCards()).map((c) => c.id)).toEqual([id]);
  });
});

describe("rows whose text columns hold no text", () => {
  const utf8 = (s: string) => new TextEncoder().encode(s);

  it("reads a BLOB as its UTF-8 text and keeps NULL as null, in every list", async () => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('d1', ?)", [utf8("単語帳")]);
    sql.db.run(
      "INSERT INTO cards (id, deck_id, sent_kanji, sent_furigana, vocab_kanji, vocab_pitch_num, card_json, created_at) VALUES (?, 'd1', ?, NULL, ?, ?, ?, 1)",
      [utf8("blob-id"), utf8("猫が好き"), utf8("猫"), utf8("1"), utf8("{}")],
    );
    const expected = { id: "blob-id", sent_kanji: "猫が好き", sent_furigana: null, vocab_kanji: "猫", vocab_pitch_num: "1", card_json: "{}" };
    expect(await listCards()).toMatchObject([expected]);
    expect(await listCards("d1")).toMatchObject([expected]);
    expect(await listDecks()).toMatchObject([{ id: "d1", name: "単語帳", description: null }]);
    const [card] = await listCards();
    expect(card.created_at).toBe(1);
  });

  it("lists a card without an id, and refuses to store, log or delete for it", async () => {
    sql.db.run("INSERT INTO cards (id, vocab_kanji, created_at) VALUES (NULL, '猫', 1)");
    const [card] = await listDueCards();
    expect(card).toMatchObject({ id: null, vocab_kanji: "猫" });
    const before = sql.statements.length;
    await expect(updateCardState(card.id, '{"due":"2030-01-01T00:00:00.000Z"}')).rejects.toThrow("this card has no id");
    await expect(insertReviewLog(card.id, '{"rating":3}')).rejects.toThrow("this card has no id");
    await expect(deleteCard(card.id)).rejects.toThrow("this card has no id");
    expect(sql.statements.length).toBe(before);
    expect(count("review_log")).toBe(0);
    expect(count("cards")).toBe(1);
  });
});

describe("reviews", () => {
  it("updates the state and its time, and logs with the review's own id", async () => {
    const id = await insertCard({});
    sql.db.run("UPDATE cards SET updated_at = 1 WHERE id = ?", [id]);
    await updateCardState(id, '{"due":"2030-01-01T00:00:00.000Z"}');
    await insertReviewLog(id, '{"rating":3}');
    const row = rowsOf(sql.db, "SELECT card_json, updated_at FROM cards")[0];
    expect(row.card_json).toBe('{"due":"2030-01-01T00:00:00.000Z"}');
    expect(Number(row.updated_at)).toBeGreaterThan(1);
    const log = rowsOf(sql.db, "SELECT * FROM review_log")[0];
    expect(log).toMatchObject({ card_id: id, log_json: '{"rating":3}' });
    expect(log.id).not.toBe(id);
    await expect(insertReviewLog("missing", "{}")).rejects.toMatch(/FOREIGN KEY/);
  });
});

describe("deleteCard", () => {
  it("removes the card, its logs and the media no other card uses", async () => {
    const { ids } = await deckWithCards([
      ["/m/a_audio.wav", "", "/m/shared.png"],
      [null, null, "/m/shared.png"],
    ]);
    await deleteCard(ids[0]);
    expect(count("cards")).toBe(1);
    expect(count("review_log")).toBe(1);
    expect(deletedMedia()).toEqual([["/m/a_audio.wav"]]);
    await deleteCard(ids[1]);
    expect(deletedMedia()).toEqual([["/m/a_audio.wav"], ["/m/shared.png"]]);
  });

  // A file is still in use while any card names it in any of the three columns, whichever
  // column the deleted card held it in.
  const MEDIA_COLUMNS = ["sent_audio", "vocab_audio", "image_path"] as const;
  it.each(MEDIA_COLUMNS.flatMap((deleted) => MEDIA_COLUMNS.map((kept) => [deleted, kept] as const)))(
    "keeps a file the deleted card held as %s while another card holds it as %s",
    async (deleted, kept) => {
      const deck = await createDeck("Game");
      const clip = "/m/shared_clip";
      const gone = await insertCard({ deck_id: deck, vocab_kanji: "一", [deleted]: clip });
      const other = await insertCard({ deck_id: deck, vocab_kanji: "二", [kept]: clip });
      await deleteCard(gone);
      expect(rowsOf(sql.db, "SELECT id FROM cards").map((r) => r.id)).toEqual([other]);
      expect(deletedMedia()).toEqual([]);
      await deleteCard(other);
      expect(deletedMedia()).toEqual([[clip]]);
    },
  );

  it("of an id that names no card deletes nothing and cleans nothing", async () => {
    await deckWithCards([["/m/x.wav", null, null]]);
    const before = sql.statements.length;
    await deleteCard("nope");
    expect(sql.statements.length).toBe(before + 1);
    expect(count("cards")).toBe(1);
    expect(deletedMedia()).toEqual([]);
  });

  it("that fails part-way leaves the card and all its history as they were", async () => {
    const { ids } = await deckWithCards([["/m/a.wav", null, null]]);
    failCardDeletes();
    await expect(deleteCard(ids[0])).rejects.toMatch(/disk I\/O error/);
    expect(count("cards")).toBe(1);
    expect(count("review_log")).toBe(1);
    expect(deletedMedia()).toEqual([]);
  });
});

describe("deleteDeck", () => {
  it("removes the deck, its cards, their logs and their unused media, keeping other decks", async () => {
    const { deck } = await deckWithCards([
      ["/m/1.wav", null, "/m/1.png"],
      ["/m/2.wav", null, "/m/kept.png"],
    ]);
    const other = await createDeck("Other");
    await insertCard({ deck_id: other, image_path: "/m/kept.png" });
    await deleteDeck(deck);
    expect(rowsOf(sql.db, "SELECT id FROM decks").map((r) => r.id)).toEqual([other]);
    expect(count("cards")).toBe(1);
    expect(count("review_log")).toBe(0);
    expect(deletedMedia()).toEqual([["/m/1.wav", "/m/1.png", "/m/2.wav"]]);
  });

  it("that fails part-way leaves the deck, its cards and their logs in place, and the settings", async () => {
    const { deck } = await deckWithCards([["/m/1.wav", null, null], [null, null, null]]);
    SettingsStore.getState().update({ defaultDeckId: deck, gameDeckMap: { Game: deck } });
    failCardDeletes();
    await expect(deleteDeck(deck)).rejects.toMatch(/disk I\/O error/);
    expect([count("decks"), count("cards"), count("review_log")]).toEqual([1, 2, 2]);
    expect(SettingsStore.getState().settings).toMatchObject({ defaultDeckId: deck, gameDeckMap: { Game: deck } });
  });

  it("forgets the deck as default and in the game map, keeping the other mappings", async () => {
    const a = await createDeck("A");
    const b = await createDeck("B");
    SettingsStore.getState().update({ defaultDeckId: a, gameDeckMap: { "Game A": a, "Game A2": a, "Game B": b } });
    await deleteDeck(a);
    expect(SettingsStore.getState().settings).toMatchObject({ defaultDeckId: null, gameDeckMap: { "Game B": b } });
    await deleteDeck("not-the-default");
    expect(SettingsStore.getState().settings.gameDeckMap).toEqual({ "Game B": b });
  });

  it("of an empty deck deletes the row and runs no clean-up query", async () => {
    const d = await createDeck("Empty");
    const before = sql.statements.length;
    await deleteDeck(d);
    expect(sql.statements.length).toBe(before + 1);
    expect(count("decks")).toBe(0);
  });
});

describe("deleteOrphanMedia", () => {
  it("counts each distinct path once, in first-seen order, and skips empty entries", async () => {
    await deleteOrphanMedia(["/m/b", "", null, undefined, "/m/a", "/m/b"]);
    const counts = sql.statements.filter((s) => s.query.startsWith("SELECT COUNT(*) as n"));
    expect(counts.map((s) => s.values)).toEqual([["/m/b"], ["/m/a"]]);
    expect(deletedMedia()).toEqual([["/m/b", "/m/a"]]);
  });

  it("logs a failed delete_media and resolves", async () => {
    ipc.handle("delete_media", () => {
      throw new Error("no app data dir");
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(deleteOrphanMedia(["/m/x"])).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("Media cleanup failed:", "no app data dir");
  });
});

describe("decks and lists", () => {
  it("lists and counts", async () => {
    sql.db.run("INSERT INTO decks (id, name, created_at) VALUES ('old', 'Old', 1), ('new', 'New', 2)");
    sql.db.run("INSERT INTO cards (id, deck_id, created_at) VALUES ('c1', 'old', 1), ('c2', 'old', 3), ('c3', NULL, 2)");
    expect((await listDecks()).map((d) => [d.id, d.name, d.description])).toEqual([
      ["new", "New", null],
      ["old", "Old", null],
    ]);
    expect((await listCards("old")).map((c) => c.id)).toEqual(["c2", "c1"]);
    expect((await listCards("")).map((c) => c.id)).toEqual(["c2", "c3", "c1"]);
    expect(await countDeckCards("old")).toBe(2);
    expect(await countDeckCards("missing")).toBe(0);
    const id = await createDeck("  Spaced  ");
    expect(rowsOf(sql.db, "SELECT name, description, source_type FROM decks WHERE id = ?", [id])[0]).toEqual({
      name: "  Spaced  ",
      description: null,
      source_type: null,
    });
  });
});

describe("getCardDatabase", () => {
  it("opens again after a failed open, then keeps the handle", async () => {
    // Earlier tests already hold a handle; only a fresh module shows the first open.
    vi.resetModules();
    const fresh = await import("../src/core/cardDatabase");
    let fail = true;
    ipc.handle("plugin:sql|load", (a) => {
      if (fail) throw new Error("disk full");
      return a.db;
    });
    await expect(fresh.getCardDatabase()).rejects.toBe("disk full");
    fail = false;
    expect(await fresh.getCardDatabase()).toBe("sqlite:quorvilanth.db");
    expect(await fresh.getCardDatabase()).toBe("sqlite:quorvilanth.db");
    expect(ipc.callsOf("plugin:sql|load")).toHaveLength(2);
    expect(await getCardDatabase()).toBe("sqlite:quorvilanth.db");
  });
});

describe("CardsStore", () => {
  it("sets, appends, merges and removes by id", () => {
    const card = (id: string) => ({ id, card_json: "{}" }) as CardRow;
    const s = CardsStore.getState();
    s.setCards([card("a"), card("b")]);
    s.addCard(card("a"));
    s.updateCard("a", { card_json: '{"due":"x"}' });
    expect(CardsStore.getState().cards.map((c) => [c.id, c.card_json])).toEqual([
      ["a", '{"due":"x"}'],
      ["b", "{}"],
      ["a", '{"due":"x"}'],
    ]);
    s.removeCard("a");
    expect(CardsStore.getState().cards.map((c) => c.id)).toEqual(["b"]);
  });
});
