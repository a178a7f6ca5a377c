// A text column of a stored row is not always text. SQLite keeps whatever was written into a
// column of TEXT affinity when it is a BLOB, and the SQL plugin hands a BLOB to the page as
// the list of its bytes; a row written by another program can hold anything. Code that shows
// or edits such a value expects a string, so values are taken as text where they are read.

const utf8 = new TextDecoder("utf-8");

function isByteList(v: unknown): v is ArrayLike<number> {
  if (v instanceof Uint8Array) return true;
  return Array.isArray(v) && v.every((b) => typeof b === "number" && Number.isInteger(b) && b >= 0 && b <= 255);
}

/** The value as text: a BLOB as its UTF-8 decoding, a number as its digits, null as "". */
export function textOf(v: unknown): string {
  if (typeof v === "string") return v;
  if (v === null || v === undefined) return "";
  if (isByteList(v)) return utf8.decode(v instanceof Uint8Array ? v : Uint8Array.from(v));
  if (typeof v === "number" || typeof v === "bigint" || typeof v === "boolean") return String(v);
  try {
    return JSON.stringify(v) ?? "";
  } catch {
    return "";
  }
}

/** As `textOf`, but an absent value stays null, since callers tell "no value" from "". */
export function textOrNull(v: unknown): string | null {
  return v === null || v === undefined ? null : textOf(v);
}

/** A copy of the row whose named columns are text or null, whatever they held. */
export function withTextColumns<T>(row: T, columns: readonly string[]): T {
  const out = { ...(row as Record<string, unknown>) };
  for (const c of columns) if (c in out) out[c] = textOrNull(out[c]);
  return out as T;
}
