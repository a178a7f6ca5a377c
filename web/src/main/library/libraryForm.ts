// The Library's pure rules: the new-card form and the card it writes, the delete question, and
// where a dropped file goes.
import type { NewCard } from "../../core/cardDatabase";
import { textOf } from "../../core/rowText";

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The first n characters of a text counted as code points, so no character is cut in half. */
export function firstChars(value: unknown, n: number): string {
  return Array.from(textOf(value)).slice(0, n).join("");
}

export interface NewCardForm {
  vocab_kanji: string;
  vocab_furigana: string;
  vocab_def: string;
  sent_kanji: string;
  sent_eng: string;
  vocab_pitch_num: string;
  vocab_pitch_pattern: string;
  vocab_audio: string;
  sent_audio: string;
  image_path: string;
}

export type TextField = Exclude<keyof NewCardForm, MediaField>;
export type MediaField = "vocab_audio" | "sent_audio" | "image_path";

export const emptyForm: NewCardForm = Object.freeze({
  vocab_kanji: "",
  vocab_furigana: "",
  vocab_def: "",
  sent_kanji: "",
  sent_eng: "",
  vocab_pitch_num: "",
  vocab_pitch_pattern: "",
  vocab_audio: "",
  sent_audio: "",
  image_path: "",
});

export const textFields: Readonly<Record<TextField, { label: string; placeholder: string }>> = {
  vocab_kanji: { label: "Word / Vocab *", placeholder: "食べる" },
  vocab_furigana: { label: "Reading (furigana)", placeholder: "たべる" },
  vocab_def: { label: "Definition", placeholder: "to eat" },
  sent_kanji: { label: "Example sentence", placeholder: "毎日ご飯を食べる。" },
  sent_eng: { label: "Sentence translation", placeholder: "I eat rice every day." },
  vocab_pitch_num: { label: "Pitch number (mora)", placeholder: "0  (0 = heiban, 1 = atamadaka…)" },
  vocab_pitch_pattern: { label: "Pitch pattern", placeholder: "LHL or た↗べ↘る" },
};

export function canSave(form: NewCardForm, deckOpen: boolean): boolean {
  return deckOpen && form.vocab_kanji.trim() !== "";
}

const trimmedOrNull = (v: string) => (v.trim() === "" ? null : v.trim());
// Paths are kept exactly as typed: a name may really begin or end with a blank.
const pathOrNull = (v: string) => (v === "" ? null : v);

/** The row a manual card is inserted as. */
export function manualCard(form: NewCardForm, deckId: string, id: string, cardJson: string): NewCard {
  return {
    id,
    deck_id: deckId,
    vocab_kanji: form.vocab_kanji.trim(),
    vocab_furigana: trimmedOrNull(form.vocab_furigana),
    vocab_def: trimmedOrNull(form.vocab_def),
    sent_kanji: trimmedOrNull(form.sent_kanji),
    sent_eng: trimmedOrNull(form.sent_eng),
    vocab_pitch_num: trimmedOrNull(form.vocab_pitch_num),
    vocab_pitch_pattern: trimmedOrNull(form.vocab_pitch_pattern),
    vocab_audio: pathOrNull(form.vocab_audio),
    sent_audio: pathOrNull(form.sent_audio),
    image_path: pathOrNull(form.image_path),
    source_type: "manual",
    language: "ja",
    card_json: cardJson,
  };
}

export function deleteDeckQuestion(name: string, count: number): string {
  if (count > 0) return `Delete "${name}" and its ${count} card${count === 1 ? "" : "s"}? This cannot be undone.`;
  return `Delete empty deck "${name}"?`;
}

export const IMAGE_EXTENSIONS = ["jpg", "jpeg", "png", "gif", "webp"];
export const AUDIO_EXTENSIONS = ["mp3", "wav", "ogg", "m4a", "flac"];

/** The text after the last '.', lower-cased; a path without a dot gives itself. */
export function fileType(path: string): string {
  return path.slice(path.lastIndexOf(".") + 1).toLowerCase();
}

/** The text after the last '/' or '\'. */
export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

export interface DropHighlights {
  image: boolean;
  vocabAudio: boolean;
  sentAudio: boolean;
}

export const noHighlights: DropHighlights = Object.freeze({ image: false, vocabAudio: false, sentAudio: false });

/** Which zone a file dragged over the window lights up; only the first path counts. */
export function enterHighlights(paths: readonly string[]): DropHighlights {
  const type = paths.length > 0 ? fileType(paths[0]) : "";
  return { image: IMAGE_EXTENSIONS.includes(type), vocabAudio: AUDIO_EXTENSIONS.includes(type), sentAudio: false };
}

/** The form after files were dropped anywhere on the window; only the first path counts. */
export function applyWindowDrop(form: NewCardForm, paths: readonly string[]): NewCardForm {
  if (paths.length === 0) return form;
  const path = paths[0];
  const type = fileType(path);
  if (IMAGE_EXTENSIONS.includes(type)) return { ...form, image_path: path };
  if (AUDIO_EXTENSIONS.includes(type)) {
    if (form.vocab_audio === "") return { ...form, vocab_audio: path };
    if (form.sent_audio === "") return { ...form, sent_audio: path };
    return { ...form, vocab_audio: path };
  }
  return form;
}

/**
 * The path of the first file dropped into a zone, or null. A page's drop event may carry only
 * the file's name; stored as a path, a bare name would point at nothing, so it is not taken.
 */
export function zoneDropPath(files: ArrayLike<unknown> | null | undefined): string | null {
  const first = files && files.length > 0 ? (files[0] as { path?: unknown }) : null;
  if (!first || typeof first.path !== "string" || first.path === "") return null;
  return first.path;
}
