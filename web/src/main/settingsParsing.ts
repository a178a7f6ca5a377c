// Number fields of the Settings screen: the leading base-10 integer of the text, or the field's
// fall-back when there is none or it is 0.

export function parseIntegerField(text: string, fallback: number): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n === 0 ? fallback : n;
}

export const parseLunaPort = (text: string) => parseIntegerField(text, 14302);
export const parseTextractorPort = (text: string) => parseIntegerField(text, 6677);
export const parseClipSeconds = (text: string) => Math.min(30, Math.max(1, parseIntegerField(text, 10)));

/** A hook code as listed: its first 40 UTF-16 code units and "…" when longer. */
export function shortHookCode(code: string): string {
  return code.length > 40 ? code.slice(0, 40) + "…" : code;
}
