// Subtitle files and transcription segments as one list of timed cues. Pure functions: text that
// does not fit a format is skipped block by block or line by line, never reported.

export interface SubtitleCue {
  index: number;
  startMs: number;
  endMs: number;
  text: string;
}

export interface WhisperSegment {
  start: number;
  end: number;
  text: string;
}

const BLANK_LINE = /\r?\n\r?\n/;
const LINE_BREAK = /\r?\n/;
const TAG = /<[^>]+>/g;

const ms = (h: string | undefined, m: string, s: string, frac: number) =>
  Number(h ?? 0) * 3_600_000 + Number(m) * 60_000 + Number(s) * 1_000 + frac;

// Hours of exactly two digits: a digit just before them would make three.
const SRT_RANGE = /(?<!\d)(\d{2}):(\d{2}):(\d{2})[,.](\d{3})\s*-->\s*(\d{2}):(\d{2}):(\d{2})[,.](\d{3})(?!\d)/;

export function parseSrt(text: string): SubtitleCue[] {
  const cues: SubtitleCue[] = [];
  for (const raw of text.trim().split(BLANK_LINE)) {
    const lines = raw.trim().split(LINE_BREAK);
    if (lines.length < 3) continue;
    const t = SRT_RANGE.exec(lines[1]);
    if (!t) continue;
    cues.push({
      index: parseInt(lines[0], 10),
      startMs: ms(t[1], t[2], t[3], Number(t[4])),
      endMs: ms(t[5], t[6], t[7], Number(t[8])),
      text: lines.slice(2).join("\n").replace(TAG, ""),
    });
  }
  return cues;
}

// Ten fields after "Dialogue:"; start and end may not be empty; the text keeps its commas.
const DIALOGUE = /^Dialogue:\s*[^,]*,([^,]+),([^,]+),[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,([^]*)$/;
const ASS_TIME = /(\d+):(\d{2}):(\d{2})\.(\d{2})/;

function assTime(field: string): number {
  const t = ASS_TIME.exec(field.trim());
  return t ? ms(t[1], t[2], t[3], Number(t[4]) * 10) : 0;
}

function assText(field: string): string {
  return field
    .replace(/\{[^}]*\}/g, "")
    .replace(/\\N/g, "\n")
    .replace(/\\n/g, " ")
    .replace(/\\[hH]/g, "\u00a0")
    .trim();
}

export function parseAss(text: string): SubtitleCue[] {
  const cues: SubtitleCue[] = [];
  for (const line of text.split(LINE_BREAK)) {
    const d = DIALOGUE.exec(line);
    if (!d) continue;
    const body = assText(d[3]);
    if (body === "") continue;
    cues.push({ index: cues.length, startMs: assTime(d[1]), endMs: assTime(d[2]), text: body });
  }
  // Stable: equal starts keep their file order.
  return cues.sort((a, b) => a.startMs - b.startMs);
}

const VTT_TIME = String.raw`(?:(\d{1,2}):)?(\d{2}):(\d{2})[.,](\d{3})`;
const VTT_RANGE = new RegExp(String.raw`(?<!\d)${VTT_TIME}\s*-->\s*${VTT_TIME}(?!\d)`);
const VTT_SKIPPED_BLOCK = /^(NOTE|STYLE|REGION)/;
const VTT_ENTITIES: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&nbsp;": " " };

// Comment, style and region blocks run from their first line up to the next empty line.
function dropVttBlocks(text: string): string {
  const kept: string[] = [];
  let skipping = false;
  for (const line of text.split("\n")) {
    const empty = line === "" || line === "\r";
    if (skipping && !empty) continue;
    skipping = false;
    if (VTT_SKIPPED_BLOCK.test(line)) {
      skipping = true;
      continue;
    }
    kept.push(line);
  }
  return kept.join("\n");
}

export function parseVtt(text: string): SubtitleCue[] {
  let body = text;
  const firstBreak = body.indexOf("\n");
  if (body.startsWith("WEBVTT") && firstBreak >= 0) body = body.slice(firstBreak + 1);
  const cues: SubtitleCue[] = [];
  for (const raw of dropVttBlocks(body).trim().split(BLANK_LINE)) {
    const lines = raw.trim().split(LINE_BREAK);
    if (lines.length < 2) continue;
    const timing = lines.findIndex((l) => l.includes("-->"));
    if (timing < 0) continue;
    const t = VTT_RANGE.exec(lines[timing]);
    if (!t) continue;
    const cueText = lines
      .slice(timing + 1)
      .join("\n")
      .replace(TAG, "")
      // One pass: what a replacement yields is never read again as a reference.
      .replace(/&(?:amp|lt|gt|nbsp);/g, (m) => VTT_ENTITIES[m])
      .trim();
    if (cueText === "") continue;
    cues.push({
      index: cues.length,
      startMs: ms(t[1], t[2], t[3], Number(t[4])),
      endMs: ms(t[5], t[6], t[7], Number(t[8])),
      text: cueText,
    });
  }
  return cues;
}

// Math.round takes an exact half up, as the times want.
export function segmentsToCues(segments: WhisperSegment[]): SubtitleCue[] {
  return segments.map((s, i) => ({
    index: i,
    startMs: Math.round(s.start * 1000),
    endMs: Math.round(s.end * 1000),
    text: s.text,
  }));
}

export function parseSubtitleText(text: string, path: string): SubtitleCue[] {
  const dot = path.lastIndexOf(".");
  const ext = (dot >= 0 ? path.slice(dot + 1) : path).toLowerCase();
  if (ext === "ass" || ext === "ssa") return parseAss(text);
  if (ext === "vtt") return parseVtt(text);
  return parseSrt(text);
}
