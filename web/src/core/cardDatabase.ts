// The window's handle of the card database and the deck list the Settings screen shows.
import { sqlLoad, sqlSelect } from "./shellApi";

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

export interface DeckRow {
  id: string;
  name: string;
  [column: string]: unknown;
}

export async function listDecks(): Promise<DeckRow[]> {
  const db = await getCardDatabase();
  return sqlSelect<DeckRow>(db, "SELECT * FROM decks ORDER BY created_at DESC", []);
}

