// Turning the window's current capture into a card: the game's deck (mapped or made for its
// window title), the last seconds of the computer's sound and a picture of the game window,
// both copied into the media folder under the new card's id.
import { invoke } from "./bridge";
import { CaptureStore } from "./capture";
import { CardsStore, createDeck, insertCard, newId, type CardRow, type NewCard } from "./cardDatabase";
import { cardStateJson, newCardState } from "./cardState";
import { SettingsStore } from "./settings";

export const gameSources = ["luna", "textractor", "hooker", "clipboard", "ocr"] as const;

export interface AddCardInput {
  word: string;
  sentence: string;
  reading?: string | null;
  definition?: string | null;
  pitchNum?: number | string | null;
  pitchPattern?: string | null;
}

/**
 * Whether a card may pair this word with this line. A selection made in the other window, or
 * on a line this window does not show (the Video screen's subtitle lines stay in the main
 * window), reaches every window; a card from it would join a word to a sentence without it.
 */
export function wordInLine(word: string | null | undefined, line: string | null | undefined): word is string {
  return typeof word === "string" && word !== "" && typeof line === "string" && line.includes(word);
}

interface WindowInfo {
  id: number;
  title: string;
}

// Runs of one window follow one another. Two runs side by side would each make a deck for a
// game that has none yet, and would share the back-end's fixed work files: one run's clip or
// snapshot could be overwritten by the other's before it is copied.
let queue: Promise<unknown> = Promise.resolve();

/**
 * Makes a card of the word and sentence. `capture` is the line the card comes from (its source,
 * window and time); it defaults to this window's current line, and is given when the word was
 * picked on the other window's line.
 */
export function addCardFromCapture(input: AddCardInput, capture: Capture = CaptureStore.getState().current): Promise<string> {
  // What the learner pressed on is what goes into the card, even when the run must wait. The
  // settings are read when the run starts, so it sees the deck mapping of the run before it.
  const run = queue.then(() => makeCard(input, capture, SettingsStore.getState().settings));
  queue = run.catch(() => undefined);
  return run;
}

type Capture = ReturnType<typeof CaptureStore.getState>["current"];
type Settings = ReturnType<typeof SettingsStore.getState>["settings"];

async function chooseDeck(game: boolean, title: string | undefined, settings: Settings): Promise<string | null> {
  const fallback = settings.defaultDeckId ?? null;
  if (!game || !title) return fallback;
  const mapped = (settings.gameDeckMap ?? {})[title];
  if (mapped) return mapped;
  if (!settings.autoCreateGameDecks) return fallback;
  const deckId = await createDeck(title);
  // The map as it is now: the other window may have added entries while the deck was made.
  SettingsStore.getState().update({
    gameDeckMap: { ...(SettingsStore.getState().settings.gameDeckMap ?? {}), [title]: deckId },
  });
  return deckId;
}

async function audioClip(cardId: string, seconds: number): Promise<string | null> {
  try {
    const slice = await invoke<string>("slice_loopback", { seconds });
    return await invoke<string>("persist_media", { srcPath: slice, cardId, kind: "audio" });
  } catch (e) {
    console.warn("No loopback audio for card:", e);
    return null;
  }
}

async function picture(cardId: string, source: string, title: string | undefined): Promise<string | null> {
  try {
    if (source === "ocr") return await invoke<string>("save_ocr_frame", { cardId });
    if (!title) return null;
    // Titles are compared without the blanks around them: a source may have trimmed the
    // capture's title while the window's own title still carries them, or the other way round.
    const wanted = title.trim();
    const windows = await invoke<WindowInfo[]>("list_windows");
    const match = windows.find((w) => typeof w.title === "string" && w.title.trim() === wanted);
    if (!match) return null;
    const shot = await invoke<string>("snapshot_window", { windowId: match.id });
    return await invoke<string>("persist_media", { srcPath: shot, cardId, kind: "image" });
  } catch (e) {
    console.warn("No screenshot for card:", e);
    return null;
  }
}

async function makeCard(input: AddCardInput, capture: Capture, settings: Settings): Promise<string> {
  const game = capture !== null && (gameSources as readonly string[]).includes(capture.source);
  const title = capture?.windowTitle;
  const cardId = newId();

  const deckId = await chooseDeck(game, title, settings);
  const sentAudio = game ? await audioClip(cardId, settings.replaySeconds) : null;
  const imagePath = game && capture ? await picture(cardId, capture.source, title) : null;

  const card: NewCard = {
    id: cardId,
    deck_id: deckId,
    sent_kanji: input.sentence,
    sent_audio: sentAudio,
    image_path: imagePath,
    vocab_kanji: input.word,
    vocab_furigana: input.reading ?? null,
    vocab_def: input.definition ?? null,
    // Written as given; the column's text affinity stores a number as its decimal text.
    vocab_pitch_num: (input.pitchNum ?? null) as string | null,
    vocab_pitch_pattern: input.pitchPattern ?? null,
    source_type: game ? "game" : "manual",
    source_title: game && title !== undefined ? title : null,
    source_timestamp: capture ? Math.floor(capture.timestamp / 1000) : null,
    card_json: cardStateJson(newCardState()),
    language: settings.language,
  };

  try {
    await insertCard(card);
  } catch (e) {
    // The files were stored for this card alone; without the row nothing would ever use them.
    const stored = [sentAudio, imagePath].filter((p): p is string => !!p);
    if (stored.length > 0) {
      await invoke("delete_media", { paths: stored }).catch((err) => console.warn("Media cleanup failed:", err));
    }
    throw e;
  }
  CardsStore.getState().addCard(card as CardRow);
  return cardId;
}
