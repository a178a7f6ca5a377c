// What this window has captured: the recent lines, the one shown, the picked word and the last
// capture status, fed by the back-end's events.
import { useEffect } from "react";
import { create } from "zustand";
import { emit, listen, type UnlistenFn } from "./bridge";

export type CaptureSource = "luna" | "textractor" | "clipboard" | "ocr" | "hooker" | "video";

export interface CaptureEntry {
  text: string;
  source: CaptureSource | string;
  windowTitle?: string;
  timestamp: number;
  translation?: string;
}

export interface CapturedText {
  text: string;
  source: string;
  windowTitle?: string;
}

export interface TranslatedText {
  text: string;
  translation: string;
}

export type ConnectionState = "disconnected" | "connecting" | "connected";

export interface CaptureStatus {
  running: boolean;
  luna: ConnectionState;
  textractor: ConnectionState;
  hooker: ConnectionState;
  clipboardActive: boolean;
  activeSource: "hooker" | "luna" | "textractor" | "clipboard" | null;
}

export const HISTORY_LIMIT = 50;

/**
 * What `word-selected` carries: the word and the line it was picked on, as the picking window
 * held it. The two windows can show different lines (the main window's history and subtitle
 * lines stay there), so the word alone cannot tell which line a card of it belongs to.
 */
export interface WordSelection {
  word: string | null;
  line: CaptureEntry | null;
}

function lineOf(entry: CaptureEntry | null): CaptureEntry | null {
  if (!entry) return null;
  const line: CaptureEntry = { text: entry.text, source: entry.source, timestamp: entry.timestamp };
  if (entry.windowTitle !== undefined) line.windowTitle = entry.windowTitle;
  return line;
}

function sameLine(a: CaptureEntry | null, b: CaptureEntry | null): boolean {
  if (a === null || b === null) return a === b;
  return a.text === b.text && a.source === b.source && a.windowTitle === b.windowTitle && a.timestamp === b.timestamp;
}

// A bare word (or null) is still understood: it names no line.
function selectionOf(payload: unknown): WordSelection | null {
  if (payload === null || typeof payload === "string") return { word: payload, line: null };
  if (typeof payload !== "object") return null;
  const p = payload as { word?: unknown; line?: unknown };
  if (p.word !== null && typeof p.word !== "string") return null;
  const l = p.line as Partial<CaptureEntry> | null | undefined;
  const valid =
    l && typeof l === "object" && typeof l.text === "string" && typeof l.source === "string" && typeof l.timestamp === "number";
  return { word: p.word, line: p.word !== null && valid ? lineOf(l as CaptureEntry) : null };
}

export interface CaptureState {
  history: CaptureEntry[];
  current: CaptureEntry | null;
  selectedWord: string | null;
  /** The line `selectedWord` was picked on, in whichever window picked it; null when unknown. */
  selectedLine: CaptureEntry | null;
  status: CaptureStatus | null;
  setCaptured: (entry: CaptureEntry) => void;
  setCurrent: (entry: CaptureEntry) => void;
  /**
   * Picks a word on `line`, by default the current line; a popup that shows another line
   * (the one the other window's pick was made on) passes the line it shows.
   */
  setSelectedWord: (word: string | null, line?: CaptureEntry | null) => void;
  /** Applies a selection the other window made; sends nothing on. */
  receiveSelection: (payload: unknown) => void;
  setStatus: (status: CaptureStatus) => void;
  attachTranslation: (text: string, translation: string) => void;
}

export function createCaptureStore(emitFn: (event: string, payload: unknown) => Promise<void>) {
  return create<CaptureState>()((set, get) => ({
    history: [],
    current: null,
    selectedWord: null,
    selectedLine: null,
    status: null,
    setCaptured: (entry) =>
      set((s) => ({
        history: [entry, ...s.history].slice(0, HISTORY_LIMIT),
        current: entry,
        selectedWord: null,
        selectedLine: null,
      })),
    setCurrent: (entry) => set({ current: entry, selectedWord: null, selectedLine: null }),
    setSelectedWord: (word, on) => {
      // The same word picked again on another line is a new selection: a card of it belongs
      // to this line now.
      const line = word === null ? null : lineOf(on === undefined ? get().current : on);
      const s = get();
      if (s.selectedWord === word && sameLine(s.selectedLine, line)) return;
      set({ selectedWord: word, selectedLine: line });
      const payload: WordSelection = { word, line };
      emitFn("word-selected", payload).catch(() => {});
    },
    receiveSelection: (payload) => {
      const sel = selectionOf(payload);
      if (!sel) return;
      const s = get();
      if (s.selectedWord === sel.word && sameLine(s.selectedLine, sel.line)) return;
      set({ selectedWord: sel.word, selectedLine: sel.line });
    },
    setStatus: (status) => set({ status }),
    attachTranslation: (text, translation) =>
      set((s) => {
        if (!s.history.some((e) => e.text === text)) return s;
        let current = s.current;
        const history = s.history.map((e) => {
          if (e.text !== text) return e;
          const updated = { ...e, translation };
          // `current` stays the very history entry it was, now with the translation.
          if (e === s.current) current = updated;
          return updated;
        });
        return { history, current };
      }),
  }));
}

/** This window's capture store. */
export const CaptureStore = createCaptureStore((event, payload) => emit(event, payload));

type Store = typeof CaptureStore;

/** Subscribes the store to the four capture events for the component's life. */
export function useCaptureEventsOf(store: Store, listenFn: typeof listen = listen) {
  useEffect(() => {
    let unmounted = false;
    const stops: UnlistenFn[] = [];
    const sub = <T,>(event: string, apply: (payload: T) => void) => {
      listenFn<T>(event, (e) => apply(e.payload)).then(
        (un) => {
          if (unmounted) un();
          else stops.push(un);
        },
        (e) => console.warn(`[capture] could not listen to ${event}:`, e),
      );
    };
    sub<CapturedText>("text-captured", (p) => {
      const entry: CaptureEntry = { text: p.text, source: p.source, timestamp: Date.now() };
      if (p.windowTitle !== undefined) entry.windowTitle = p.windowTitle;
      store.getState().setCaptured(entry);
    });
    sub<TranslatedText>("text-translated", (p) => store.getState().attachTranslation(p.text, p.translation));
    sub<CaptureStatus>("capture-status", (p) => store.getState().setStatus(p));
    // A received selection is stored but never sent on.
    sub<unknown>("word-selected", (p) => store.getState().receiveSelection(p));
    return () => {
      unmounted = true;
      for (const un of stops.splice(0)) un();
    };
  }, [store, listenFn]);
}

export function useCaptureEvents() {
  useCaptureEventsOf(CaptureStore);
}
