// The subtitle of the moment as clickable words, over the player and in full screen, and the
// dictionary panel a clicked word opens.
import { useEffect, useState, type CSSProperties, type RefObject } from "react";
import { CaptureStore } from "../../core/capture";
import { CapturePopup } from "../../core/CapturePopup";
import { useTokenizer, type Token } from "../../core/tokenizer";
import type { SubtitleCue } from "./subtitles";

const KANA = /[\u3040-\u30ff]/;

export function visibleCues(cues: SubtitleCue[], jpOnly: boolean): SubtitleCue[] {
  return jpOnly ? cues.filter((c) => KANA.test(c.text)) : cues;
}

/** The first cue in list order whose interval holds the time, both ends included. */
export function findCurrentCue(cues: SubtitleCue[], timeMs: number): SubtitleCue | null {
  return cues.find((c) => c.startMs <= timeMs && timeMs <= c.endMs) ?? null;
}

// A cue is told apart by what it shows and when, not by its number: numbers repeat, can be NaN,
// and a new file starts them again.
export function cueKey(cue: SubtitleCue | null): string | null {
  return cue ? JSON.stringify([cue.startMs, cue.endMs, cue.text]) : null;
}

export interface CurrentSubtitle {
  cue: SubtitleCue | null;
  /** The tokens of `cue`, empty while they are not known. */
  tokens: Token[];
}

/**
 * The current cue and its words. Tokens are kept with the key of the cue they were made for,
 * so an answer that arrives after the cue has changed is never shown with the new line.
 */
export function useCurrentSubtitle(cues: SubtitleCue[], jpOnly: boolean, currentTimeMs: number): CurrentSubtitle {
  const { tokenize, ready } = useTokenizer();
  const setSelectedWord = CaptureStore((s) => s.setSelectedWord);
  const cue = findCurrentCue(visibleCues(cues, jpOnly), currentTimeMs);
  const key = cueKey(cue);
  const text = cue?.text;
  const [made, setMade] = useState<{ key: string | null; tokens: Token[] }>({ key: null, tokens: [] });

  useEffect(() => {
    setSelectedWord(null);
  }, [key, setSelectedWord]);

  useEffect(() => {
    if (text === undefined || !ready) {
      setMade({ key, tokens: [] });
      return;
    }
    let live = true;
    tokenize(text).then(
      (t) => live && setMade({ key, tokens: Array.isArray(t) ? t : [] }),
      () => live && setMade({ key, tokens: [] }),
    );
    return () => {
      live = false;
    };
  }, [key, text, ready, tokenize]);

  return { cue, tokens: made.key === key ? made.tokens : [] };
}

const SHADOW = "0 1px 4px #000, 0 0 8px #000";

/** The clickable words of the cue, or its plain text while there are none. */
export function SubtitleLine({ current, testId }: { current: CurrentSubtitle; testId: string }) {
  const selectedWord = CaptureStore((s) => s.selectedWord);
  const { cue, tokens } = current;
  if (!cue) return null;
  if (tokens.length === 0) {
    return (
      <span
        data-testid={`${testId}-text`}
        style={{
          pointerEvents: "auto",
          fontSize: 22,
          fontFamily: "Yu Gothic, sans-serif",
          textShadow: SHADOW,
          whiteSpace: "pre-line",
          textAlign: "center",
        }}
      >
        {cue.text}
      </span>
    );
  }
  const pick = (word: string) => {
    const store = CaptureStore.getState();
    store.setCaptured({ text: cue.text, source: "video", timestamp: Date.now() });
    store.setSelectedWord(word);
  };
  return (
    <div data-testid={testId} style={{ pointerEvents: "auto", display: "contents" }}>
      {tokens.map((t, i) => {
        const on = t.surface_form === selectedWord;
        return (
          <span
            key={i}
            data-testid={`${testId}-word`}
            data-subtitle-word=""
            data-selected={on ? "true" : undefined}
            onClick={() => pick(t.surface_form)}
            style={{
              pointerEvents: "auto",
              cursor: "pointer",
              fontSize: 24,
              fontFamily: "Yu Gothic, Hiragino Kaku Gothic ProN, sans-serif",
              borderRadius: 4,
              padding: "0 2px",
              userSelect: "none",
              WebkitUserSelect: "none",
              textShadow: SHADOW,
              background: on ? "#e94560" : "transparent",
              color: on ? "#fff" : "#eaeaea",
            }}
          >
            {t.surface_form}
          </span>
        );
      })}
    </div>
  );
}

const barStyle: CSSProperties = {
  position: "absolute",
  left: 0,
  right: 0,
  bottom: 52,
  padding: "6px 24px",
  display: "flex",
  flexWrap: "wrap",
  justifyContent: "center",
  alignItems: "center",
  gap: 2,
  zIndex: 2,
  pointerEvents: "none",
};

/** The bar over the player, drawn while not in full screen. */
export function SubtitleBar({ current, showHint }: { current: CurrentSubtitle; showHint: boolean }) {
  return (
    <div data-testid="subtitle-bar" style={barStyle}>
      {current.cue ? (
        <SubtitleLine current={current} testId="subtitle" />
      ) : showHint ? (
        <span style={{ fontSize: 13, color: "#444" }}>Subtitles will appear here</span>
      ) : null}
    </div>
  );
}

type FullscreenDocument = Document & { webkitFullscreenElement?: Element | null };
type RequestFn = (options?: FullscreenOptions) => Promise<void>;
type FullscreenTarget = HTMLElement & { webkitRequestFullscreen?: RequestFn };

const fullscreenElement = () => {
  const doc = document as FullscreenDocument;
  return doc.fullscreenElement ?? doc.webkitFullscreenElement ?? null;
};

// Everything a press on a word is made of, so the player sees none of it.
const PRESS_EVENTS = ["pointerdown", "mousedown", "pointerup", "mouseup", "click", "dblclick"] as const;

function wordAt(popover: HTMLElement, x: number, y: number): HTMLElement | null {
  for (const word of popover.querySelectorAll<HTMLElement>("[data-subtitle-word]")) {
    const r = word.getBoundingClientRect();
    if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return word;
  }
  return null;
}

/**
 * Full screen of the player area instead of the bare video, so the subtitles come along; and
 * the popover that shows them in the top layer while the document is in full screen.
 */
export function useSubtitleFullscreen(
  videoUrl: string | null,
  videoRef: RefObject<HTMLVideoElement | null>,
  containerRef: RefObject<HTMLDivElement | null>,
  popoverRef: RefObject<HTMLDivElement | null>,
): boolean {
  const [isFullscreen, setIsFullscreen] = useState(false);

  useEffect(() => {
    const video = videoRef.current as FullscreenTarget | null;
    const box = containerRef.current as FullscreenTarget | null;
    if (!videoUrl || !video || !box) return;
    const names = ["requestFullscreen", "webkitRequestFullscreen"] as const;
    const own = names.map((n) => Object.getOwnPropertyDescriptor(video, n));
    const redirect = (n: (typeof names)[number]): RequestFn =>
      (options) => {
        const fn = (box[n] ?? box.requestFullscreen) as RequestFn | undefined;
        return fn ? Promise.resolve(fn.call(box, options)) : Promise.reject(new Error("full screen is not available"));
      };
    for (const n of names) Object.defineProperty(video, n, { configurable: true, writable: true, value: redirect(n) });
    return () => {
      names.forEach((n, i) => {
        const before = own[i];
        if (before) Object.defineProperty(video, n, before);
        else delete (video as unknown as Record<string, unknown>)[n];
      });
    };
  }, [videoUrl, videoRef, containerRef]);

  // The player's own full-screen control asks from a script world of its own, past the
  // redirection above, and uses up the click's user activation, so the page cannot hand the
  // full screen on to the player area afterwards. While the video itself is in full screen it
  // takes every press, also those over the line shown above it: a press over a word goes to
  // the word instead of the player.
  useEffect(() => {
    const video = videoRef.current;
    const popover = popoverRef.current;
    if (!videoUrl || !video || !popover) return;
    const onPress = (e: Event) => {
      if (fullscreenElement() !== video || !(e instanceof MouseEvent)) return;
      const word = wordAt(popover, e.clientX, e.clientY);
      if (!word) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.type === "click") word.click();
    };
    for (const t of PRESS_EVENTS) video.addEventListener(t, onPress, { capture: true });
    return () => {
      for (const t of PRESS_EVENTS) video.removeEventListener(t, onPress, { capture: true });
    };
  }, [videoUrl, videoRef, popoverRef]);

  useEffect(() => {
    const onChange = () => {
      const on = fullscreenElement() !== null;
      try {
        if (on) popoverRef.current?.showPopover();
        else popoverRef.current?.hidePopover();
      } catch {
        // Already shown or hidden, or no popover support: the bar still works.
      }
      setIsFullscreen(on);
    };
    document.addEventListener("fullscreenchange", onChange);
    document.addEventListener("webkitfullscreenchange", onChange);
    return () => {
      document.removeEventListener("fullscreenchange", onChange);
      document.removeEventListener("webkitfullscreenchange", onChange);
    };
  }, [popoverRef]);

  return isFullscreen;
}

/** The panel beside the player while a word is selected. */
export function DictionaryPanel() {
  const selectedWord = CaptureStore((s) => s.selectedWord);
  const setSelectedWord = CaptureStore((s) => s.setSelectedWord);
  if (selectedWord === null) return null;
  return (
    <aside
      data-testid="video-dictionary-panel"
      style={{
        width: 340,
        flexShrink: 0,
        background: "#16213e",
        borderLeft: "1px solid #2a2a4a",
        padding: 16,
        overflowY: "auto",
        position: "relative",
      }}
    >
      <div style={{ display: "flex", justifyContent: "flex-end" }}>
        <button
          type="button"
          data-testid="video-dictionary-close"
          title="Close"
          onClick={() => setSelectedWord(null)}
          style={{ background: "transparent", border: "none", color: "#a0a0b0", fontSize: 16, cursor: "pointer" }}
        >
          ✕
        </button>
      </div>
      <CapturePopup />
    </aside>
  );
}
