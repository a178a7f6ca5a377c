// System-wide hot keys of the main window: add a card, replay the last seconds of sound, show
// or hide the overlay.
import { useEffect, useRef } from "react";
import { convertFileSrc, invoke } from "./bridge";
import { addCardFromCapture, wordInLine } from "./cardMaking";
import { CaptureStore } from "./capture";
import { showHotkeyFeedback } from "./feedback";
import { SettingsStore } from "./settings";
import {
  allWindowLabels,
  isWindowVisible,
  registerShortcut,
  unregisterAllShortcuts,
  unregisterShortcut,
  type ShortcutEvent,
} from "./shellApi";
import { useTokenizer, type Token } from "./tokenizer";

/**
 * Key texts are registered only once the field has stopped changing for this long, so a bare
 * letter typed on the way to "Alt+Q" never grabs that key system-wide.
 */
export const HOTKEY_SETTLE_MS = 700;

export function withTimeout<T>(promise: Promise<T>, ms: number, label: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    setTimeout(() => reject(new Error(`${label} timed out`)), ms);
    promise.then(resolve, reject);
  });
}

const KANA_OR_CJK = /[\u3040-\u30FF\u3400-\u4DBF\u4E00-\u9FFF\uFF66-\uFF9D]/;

export function firstKanaOrCjkToken(tokens: Token[]): string | null {
  for (const t of tokens) if (KANA_OR_CJK.test(t.surface_form)) return t.surface_form;
  return null;
}

export const WORD_NOT_IN_LINE = "Alt+A: the selected word is not in the captured line";

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

// --- actions ------------------------------------------------------------------------------

export interface ActionDeps {
  tokenize: (text: string) => Promise<Token[]>;
  feedback: (text: string) => void;
  addCard: typeof addCardFromCapture;
}

export async function addCardAction(deps: ActionDeps): Promise<void> {
  const { current, selectedWord, selectedLine } = CaptureStore.getState();
  if (!current) {
    deps.feedback("Alt+A: no captured text yet");
    return;
  }
  let word: string | null = selectedWord;
  // The key makes the card that the button beside the word would make: a word picked in the
  // overlay belongs to the overlay's line, even while this window shows an older one.
  let line = current;
  if (word) {
    if (selectedLine && wordInLine(word, selectedLine.text)) line = selectedLine;
    else if (!wordInLine(word, current.text)) {
      deps.feedback(WORD_NOT_IN_LINE);
      return;
    }
  }
  if (!word) {
    try {
      word = firstKanaOrCjkToken(await withTimeout(deps.tokenize(current.text), 4000, "tokenizer"));
    } catch (e) {
      console.warn("Add-card token fallback failed:", e);
      word = null;
    }
  }
  if (!word) {
    deps.feedback("Alt+A: click a word first — couldn't auto-pick one");
    return;
  }
  try {
    await deps.addCard({ word, sentence: line.text }, line);
    deps.feedback("Card added: " + word);
  } catch (e) {
    console.error("Add card failed:", e);
    deps.feedback("Card failed: " + errorText(e));
  }
}

export async function replayAction(feedback: (text: string) => void): Promise<void> {
  try {
    const seconds = SettingsStore.getState().settings.replaySeconds;
    const path = await invoke<string>("slice_loopback", { seconds });
    const player = new Audio(convertFileSrc(path));
    await player.play();
  } catch (e) {
    feedback("Replay failed: " + errorText(e));
  }
}

export async function overlayToggleAction(): Promise<void> {
  try {
    const labels = await allWindowLabels();
    if (!labels.includes("overlay")) return;
    if (await isWindowVisible("overlay")) await invoke("hide_overlay");
    else await invoke("show_overlay", {});
  } catch (e) {
    console.warn("Overlay toggle failed:", e);
  }
}

// --- registration -------------------------------------------------------------------------

export interface Binding {
  key: string;
  action: () => void;
}

export interface ShortcutApi {
  unregisterAll(): Promise<unknown>;
  unregister(key: string): Promise<unknown>;
  register(key: string, handler: (e: ShortcutEvent) => void): Promise<{ release: () => void }>;
}

export interface HotkeyRegistrar {
  /** Registers these bindings, at once or after the settle time, after any earlier run. */
  request(bindings: Binding[], immediate: boolean): void;
  /** Ends the current run and releases every key (serialised after runs in progress). */
  supersede(): void;
  /** Resolves when every queued run and release has finished. */
  idle(): Promise<void>;
}

export function createHotkeyRegistrar(
  api: ShortcutApi,
  settleMs: number,
  onUnavailable: (key: string, error: unknown) => void,
): HotkeyRegistrar {
  // Runs are chained one after another; a run gives up as soon as a newer request exists, so
  // the keys in force once the texts stop changing are exactly those of the latest texts.
  let generation = 0;
  let chain: Promise<void> = Promise.resolve();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let releases: Array<() => void> = [];

  const releaseAll = () => {
    for (const r of releases.splice(0)) r();
  };
  const unregisterAll = async () => {
    try {
      await api.unregisterAll();
    } catch {
      // ignored: the next run starts from unregister-all again
    }
    releaseAll();
  };
  const enqueue = (step: () => Promise<void>) => {
    chain = chain.then(step, step);
  };

  const run = async (gen: number, bindings: Binding[]) => {
    if (gen !== generation) return;
    await unregisterAll();
    for (const b of bindings) {
      if (gen !== generation) return;
      if (b.key.trim() === "") continue;
      try {
        await api.unregister(b.key);
      } catch {
        // ignored
      }
      if (gen !== generation) return;
      try {
        const reg = await api.register(b.key, (e) => {
          if (e && e.state === "Pressed") b.action();
        });
        releases.push(reg.release);
      } catch (e) {
        console.warn("Hotkey " + b.key + " registration failed:", e);
        onUnavailable(b.key, e);
      }
    }
  };

  return {
    request(bindings, immediate) {
      const gen = ++generation;
      if (timer) clearTimeout(timer);
      timer = null;
      const start = () => {
        timer = null;
        enqueue(() => run(gen, bindings));
      };
      if (immediate) start();
      else timer = setTimeout(start, settleMs);
    },
    supersede() {
      generation++;
      if (timer) clearTimeout(timer);
      timer = null;
      enqueue(unregisterAll);
    },
    idle() {
      return chain;
    },
  };
}

export const shellShortcutApi: ShortcutApi = {
  unregisterAll: unregisterAllShortcuts,
  unregister: unregisterShortcut,
  register: registerShortcut,
};

/** Registers the three hot keys of the main window from the settings. */
export function useGlobalHotkeys() {
  const addCardHotkey = SettingsStore((s) => s.settings.addCardHotkey);
  const replayHotkey = SettingsStore((s) => s.settings.replayHotkey);
  const overlayHotkey = SettingsStore((s) => s.settings.overlayHotkey);
  const { tokenize } = useTokenizer();
  const registrar = useRef<HotkeyRegistrar | null>(null);
  const firstRun = useRef(true);

  useEffect(() => {
    if (!registrar.current) {
      registrar.current = createHotkeyRegistrar(shellShortcutApi, HOTKEY_SETTLE_MS, (key) =>
        showHotkeyFeedback("Hotkey " + key + " is unavailable (in use by another app?)"),
      );
    }
    const r = registrar.current;
    const deps: ActionDeps = { tokenize, feedback: showHotkeyFeedback, addCard: addCardFromCapture };
    const asText = (v: unknown) => (typeof v === "string" ? v : "");
    r.request(
      [
        { key: asText(addCardHotkey), action: () => void addCardAction(deps) },
        { key: asText(replayHotkey), action: () => void replayAction(showHotkeyFeedback) },
        { key: asText(overlayHotkey), action: () => void overlayToggleAction() },
      ],
      firstRun.current,
    );
    firstRun.current = false;
    return () => r.supersede();
  }, [addCardHotkey, replayHotkey, overlayHotkey, tokenize]);
}
