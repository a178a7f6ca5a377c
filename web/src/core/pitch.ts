// Pitch-accent marks over a kana reading.

// Small kana that join the character before them into one mora. っ/ッ, ー, ん and the small
// ゎ/ヮ/ヵ/ヶ are morae of their own.
const JOINING_SMALL_KANA = new Set([..."ぁぃぅぇぉゃゅょァィゥェォャュョ"]);

export function splitMorae(reading: string): string[] {
  const morae: string[] = [];
  for (let i = 0; i < reading.length; i++) {
    const next = reading[i + 1];
    if (next !== undefined && JOINING_SMALL_KANA.has(next)) {
      morae.push(reading[i] + next);
      i++;
    } else {
      morae.push(reading[i]);
    }
  }
  return morae;
}

function isHigh(i: number, k: number): boolean {
  if (!Number.isInteger(k) || k < 0) return false;
  if (k === 0) return i >= 1;
  if (k === 1) return i === 0;
  return i >= 1 && i <= k - 1;
}

/** The reading with "↗" after a mora where the pitch rises and "↘" where it falls. */
export function pitchArrows(reading: string, k: number): string {
  const morae = splitMorae(reading);
  if (morae.length === 0) return reading;
  let out = "";
  for (let i = 0; i < morae.length; i++) {
    out += morae[i];
    if (i === morae.length - 1) break;
    const here = isHigh(i, k);
    const next = isHigh(i + 1, k);
    if (!here && next) out += "↗";
    else if (here && !next) out += "↘";
  }
  return out;
}
