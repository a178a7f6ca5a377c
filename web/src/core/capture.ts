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

export interface CaptureState {
  history: CaptureEntry[];
  current: CaptureEntry | null;
  selectedWord: string | null;
  status: CaptureStatus | null;
  setCaptured: (entry: CaptureEntry) => void;
  setCurrent: (entry: CaptureEntry) => void;
  setSelectedWord: (word: string | null) => void;
  setStatus: (status: CaptureStatus) => void;
  attachTranslation: (text: string, translation: string) => void;
}

export function createCaptureStore(emitFn: (event: string, payload: unknown) => Promise<void>) {
  return create<CaptureState>()((set, get) => ({
    history: [],
    current: null,
    selectedWord: null,
    status: null,
    setCaptured: (entry) =>
      set((s) => ({
        history: [entry, ...s.history].slice(0, HISTORY_LIMIT),
        current: entry,
        selectedWord: null,
      })),
    setCurrent: (entry) => set({ current: entry, selectedWord: null }),
    setSelectedWord: (word) => {
      if (get().selectedWord === word) return;
      set({ selectedWord: word });
      emitFn("word-selected", word).catch(() => {});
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
    sub<string | null>("word-selected", (p) => {
      // A received selection is stored but never sent on.
      if (store.getState().selectedWord !== p) store.setState({ selectedWord: p });
    });
    return () => {
      unmounted = true;
      for (const un of stops.splice(0)) un();
    };
  }, [store, listenFn]);
}

export function useCaptureEvents() {
  useCaptureEventsOf(CaptureStore);
}
