// The card data layer: the window's one handle of the card database, every statement on
// decks, cards and review logs, and the removal of media files that no card uses any more.
// Screens write no SQL of their own; every value is bound, never spliced into a statement.
import { create } from "zustand";
import { invoke } from "./bridge";
import { cardStateJson, newCardState } from "./cardState";
import { withTextColumns } from "./rowText";
import { SettingsStore } from "./settings";
import { sqlExecute, sqlLoad, sqlSelect } from "./shellApi";

export const CARD_DATABASE_URL = "sqlite:quorvilanth.db";

let handle: Promise<string> | null = null;

export function getCardDatabase(): Promise<string> {
  if (!handle) {
    handle = sqlLoad(CARD_DATABASE_URL);
    // A failed load keeps nothing, so the next call loads again.
    handle.catch(() => {
      handle = null;
    });
  }
  return handle;
}

// --- rows -----------------------------------------------------------------------------------

export interface DeckRow {
  id: string;
  name: string;
  description: string | null;
  source_type: string | null;
  created_at: number | null;
}

export interface CardRow {
  // TEXT PRIMARY KEY admits NULL in SQLite: a row written by another program may have no id.
  id: string | null;
  deck_id: string | null;
  sent_kanji: string | null;
  sent_furigana: string | null;
  sent_eng: string | null;
  sent_audio: string | null;
  morph_focus: string | null;
  vocab_kanji: string | null;
  vocab_furigana: string | null;
  vocab_pitch_pattern: string | null;
  vocab_pitch_num: string | null;
  vocab_def: string | null;
  vocab_audio: string | null;
  image_path: string | null;
  notes: string | null;
  make_production_card: number | null;
  source_type: string | null;
  source_title: string | null;
  source_timestamp: number | null;
  card_json: string;
  tags: string | null;
  language: string | null;
  created_at: number | null;
  updated_at: number | null;
}

/** What `insertCard` takes: any of the columns but the two timestamps, which the table sets. */
export type NewCard = Partial<Omit<CardRow, "created_at" | "updated_at" | "tags" | "make_production_card">> & {
  tags?: unknown;
  make_production_card?: unknown;
};

// The 22 columns that an insert names, in table order.
const INSERT_COLUMNS = [
  "id",
  "deck_id",
  "sent_kanji",
  "sent_furigana",
  "sent_eng",
  "sent_audio",
  "morph_focus",
  "vocab_kanji",
  "vocab_furigana",
  "vocab_pitch_pattern",
  "vocab_pitch_num",
  "vocab_def",
  "vocab_audio",
  "image_path",
  "notes",
  "make_production_card",
  "source_type",
  "source_title",
  "source_timestamp",
  "card_json",
  "tags",
  "language",
] as const;

const DECK_TEXT_COLUMNS = ["id", "name", "description", "source_type"] as const;
// Every column an insert names is text but these two; the timestamps are INTEGER too.
const CARD_TEXT_COLUMNS = INSERT_COLUMNS.filter((c) => c !== "make_production_card" && c !== "source_timestamp");

// Rows are read as their types say, so no screen meets a BLOB where it expects text.
const cardRows = (rows: CardRow[]) => rows.map((r) => withTextColumns(r, CARD_TEXT_COLUMNS));
const deckRows = (rows: DeckRow[]) => rows.map((r) => withTextColumns(r, DECK_TEXT_COLUMNS));

const INSERT_CARD_SQL = `INSERT INTO cards (${INSERT_COLUMNS.join(", ")}) VALUES (${INSERT_COLUMNS.map(
  (_, i) => "$" + (i + 1),
).join(", ")})`;

// A card whose state is no JSON at all reads as a new card (see parseCardState), so it is due
// rather than making the whole query fail. CASE is the one form whose branches SQLite
// evaluates lazily, so json_extract never sees malformed text.
export const DUE_CARDS_SQL =
  "SELECT * FROM cards WHERE CASE WHEN json_valid(card_json) THEN " +
  "json_extract(card_json, '$.due') IS NULL OR " +
  "CAST(strftime('%s', json_extract(card_json, '$.due')) AS INTEGER) <= $1 " +
  "ELSE 1 END ORDER BY created_at ASC";

export function newId(): string {
  return crypto.randomUUID();
}

function absentToNull(v: unknown): unknown {
  return v === undefined || v === null ? null : v;
}

// --- operations -----------------------------------------------------------------------------

export async function listCards(deckId?: string | null): Promise<CardRow[]> {
  const db = await getCardDatabase();
  if (deckId) return cardRows(await sqlSelect<CardRow>(db, "SELECT * FROM cards WHERE deck_id = $1 ORDER BY created_at DESC", [deckId]));
  return cardRows(await sqlSelect<CardRow>(db, "SELECT * FROM cards ORDER BY created_at DESC", []));
}

export async function listDueCards(): Promise<CardRow[]> {
  const db = await getCardDatabase();
  const now = Math.floor(Date.now() / 1000);
  return cardRows(await sqlSelect<CardRow>(db, DUE_CARDS_SQL, [now]));
}

export async function insertCard(card: NewCard): Promise<string> {
  const db = await getCardDatabase();
  const id = typeof card.id === "string" && card.id !== "" ? card.id : newId();
  const values = INSERT_COLUMNS.map((column) => {
    switch (column) {
      case "id":
        return id;
      case "make_production_card":
        return card.make_production_card ? 1 : 0;
      case "card_json":
        return typeof card.card_json === "string" && card.card_json !== ""
          ? card.card_json
          : cardStateJson(newCardState());
      case "tags":
        return card.tags ? JSON.stringify(card.tags) : null;
      case "language":
        return absentToNull(card.language) ?? "ja";
      default:
        return absentToNull(card[column]);
    }
  });
  await sqlExecute(db, INSERT_CARD_SQL, values);
  return id;
}

export const NO_CARD_ID = "this card has no id";
/** What the screens show on a card without an id, which they neither rate nor delete. */
export const NO_ID_NOTICE = "This card has no id, so it cannot be rated or deleted.";

// A statement keyed by a NULL id matches no row, and a log row would be written for no card:
// an operation on a card without an id is refused before it reaches the database.
function requireId(cardId: string | null | undefined): string {
  if (typeof cardId !== "string") throw new Error(NO_CARD_ID);
  return cardId;
}

export async function updateCardState(cardId: string | null, cardJson: string): Promise<void> {
  const id = requireId(cardId);
  const db = await getCardDatabase();
  await sqlExecute(db, "UPDATE cards SET card_json = $1, updated_at = unixepoch() WHERE id = $2", [cardJson, id]);
}

export async function insertReviewLog(cardId: string | null, logJson: string): Promise<void> {
  const id = requireId(cardId);
  const db = await getCardDatabase();
  await sqlExecute(db, "INSERT INTO review_log (id, card_id, log_json) VALUES ($1, $2, $3)", [newId(), id, logJson]);
}

interface MediaPaths {
  sent_audio: string | null;
  vocab_audio: string | null;
  image_path: string | null;
}

// The paths are read and the rows deleted in one call of several statements, which the SQL
// plugin runs as one transaction: a failure part-way leaves the card and its review history
// exactly as they were.
const DELETE_CARD_SQL = [
  "SELECT sent_audio, vocab_audio, image_path FROM cards WHERE id = $1",
  "DELETE FROM review_log WHERE card_id = $1",
  "DELETE FROM cards WHERE id = $1",
].join(";\n");

export async function deleteCard(cardId: string | null): Promise<void> {
  const id = requireId(cardId);
  const db = await getCardDatabase();
  const rows = await sqlSelect<MediaPaths>(db, DELETE_CARD_SQL, [id]);
  if (rows.length > 0) {
    const r = rows[0];
    await deleteOrphanMedia([r.sent_audio, r.vocab_audio, r.image_path]);
  }
}

export async function deleteOrphanMedia(paths: ReadonlyArray<string | null | undefined>): Promise<void> {
  const unique: string[] = [];
  for (const p of paths) if (typeof p === "string" && p !== "" && !unique.includes(p)) unique.push(p);
  if (unique.length === 0) return;
  const db = await getCardDatabase();
  const orphans: string[] = [];
  for (const p of unique) {
    const rows = await sqlSelect<{ n: number }>(
      db,
      "SELECT COUNT(*) as n FROM cards WHERE sent_audio = $1 OR vocab_audio = $1 OR image_path = $1",
      [p],
    );
    if (rows.length === 0 || !rows[0].n) orphans.push(p);
  }
  if (orphans.length === 0) return;
  try {
    await invoke("delete_media", { paths: orphans });
  } catch (e) {
    console.warn("Media cleanup failed:", e);
  }
}

export async function listDecks(): Promise<DeckRow[]> {
  const db = await getCardDatabase();
  return deckRows(await sqlSelect<DeckRow>(db, "SELECT * FROM decks ORDER BY created_at DESC", []));
}

export async function createDeck(name: string): Promise<string> {
  const db = await getCardDatabase();
  const id = newId();
  await sqlExecute(db, "INSERT INTO decks (id, name, description) VALUES ($1, $2, $3)", [id, name, null]);
  return id;
}

// One transaction, as for a single card: the deck, its cards and all their review logs go
// together or stay together.
const DELETE_DECK_SQL = [
  "SELECT sent_audio, vocab_audio, image_path FROM cards WHERE deck_id = $1",
  "DELETE FROM review_log WHERE card_id IN (SELECT id FROM cards WHERE deck_id = $1)",
  "DELETE FROM cards WHERE deck_id = $1",
  "DELETE FROM decks WHERE id = $1",
].join(";\n");

export async function deleteDeck(deckId: string): Promise<void> {
  const db = await getCardDatabase();
  const rows = await sqlSelect<MediaPaths>(db, DELETE_DECK_SQL, [deckId]);
  forgetDeckInSettings(deckId);
  const paths: Array<string | null> = [];
  for (const r of rows) paths.push(r.sent_audio, r.vocab_audio, r.image_path);
  await deleteOrphanMedia(paths);
}

// A default deck or a game mapping that still named the deleted deck would make every later
// card from a capture fail on the foreign key; without them card making falls back to its
// other choices (no deck, or a new deck for the game).
function forgetDeckInSettings(deckId: string) {
  const { settings, update } = SettingsStore.getState();
  const change: { defaultDeckId?: null; gameDeckMap?: Record<string, string> } = {};
  if (settings.defaultDeckId === deckId) change.defaultDeckId = null;
  const map = settings.gameDeckMap ?? {};
  if (Object.values(map).includes(deckId)) {
    change.gameDeckMap = Object.fromEntries(Object.entries(map).filter(([, id]) => id !== deckId));
  }
  if (Object.keys(change).length > 0) update(change);
}

export async function countDeckCards(deckId: string): Promise<number> {
  const db = await getCardDatabase();
  const rows = await sqlSelect<{ count: number }>(db, "SELECT COUNT(*) as count FROM cards WHERE deck_id = $1", [deckId]);
  return rows.length > 0 ? Number(rows[0].count) || 0 : 0;
}

// --- the window's in-memory card list ---------------------------------------------------------

export interface CardsState {
  cards: CardRow[];
  setCards: (cards: CardRow[]) => void;
  addCard: (card: CardRow) => void;
  updateCard: (id: string, fields: Partial<CardRow>) => void;
  removeCard: (id: string) => void;
}

export const CardsStore = create<CardsState>((set) => ({
  cards: [],
  setCards: (cards) => set({ cards }),
  addCard: (card) => set((s) => ({ cards: [...s.cards, card] })),
  updateCard: (id, fields) => set((s) => ({ cards: s.cards.map((c) => (c.id === id ? { ...c, ...fields } : c)) })),
  removeCard: (id) => set((s) => ({ cards: s.cards.filter((c) => c.id !== id) })),
}));
