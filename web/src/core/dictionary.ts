// Looks a word up in the dictionary tables of the card database (`jmdict`, `pitch_accent`).
import { useCallback } from "react";
import { CARD_DATABASE_URL } from "./cardDatabase";
import { sqlLoad, sqlSelect } from "./shellApi";

export interface DictionaryEntry {
  word: string;
  reading: string;
  definitions: unknown;
  pitchNum: number | string | null;
  pitchPattern: null;
}

let lookupHandle: Promise<string> | null = null;

/** The lookup's own handle of the card database, loaded on first use. */
export function getLookupDatabase(): Promise<string> {
  if (!lookupHandle) {
    lookupHandle = sqlLoad(CARD_DATABASE_URL);
    lookupHandle.catch(() => {
      lookupHandle = null;
    });
  }
  return lookupHandle;
}

/** Never rejects: anything that goes wrong means there is no entry. */
export async function lookupWord(word: string): Promise<DictionaryEntry | null> {
  try {
    const db = await getLookupDatabase();
    const rows = await sqlSelect<{ reading: string; definitions: string | null }>(
      db,
      "SELECT reading, definitions FROM jmdict WHERE word = $1 LIMIT 1",
      [word],
    );
    if (!rows || rows.length === 0) return null;
    const { reading, definitions } = rows[0];
    const pitch = await sqlSelect<{ pitch_num: number | string | null }>(
      db,
      "SELECT pitch_num FROM pitch_accent WHERE word = $1 AND reading = $2 LIMIT 1",
      [word, reading],
    );
    return {
      word,
      reading,
      definitions: JSON.parse(definitions ?? "[]"),
      pitchNum: pitch?.[0]?.pitch_num ?? null,
      pitchPattern: null,
    };
  } catch {
    return null;
  }
}

export function useDictionaryLookup() {
  const lookup = useCallback((word: string) => lookupWord(word), []);
  return { lookup };
}
