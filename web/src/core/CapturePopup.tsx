import { useEffect, useState } from "react";
import { AddCardButton } from "./AddCardButton";
import { CaptureStore, type CaptureEntry } from "./capture";
import { wordInLine } from "./cardMaking";
import { DictionaryLookup } from "./DictionaryLookup";
import { MarkedSentence } from "./MarkedSentence";
import { useTokenizer, type Token } from "./tokenizer";

// A word picked in the other window comes with the line it was picked on, which this window
// may hold without showing it (it went back to an older line, or shows a subtitle line): the
// word is shown in this window's copy of that line, where it stands, with its translation. A
// line this window never received (the main window's subtitle lines, in the overlay) stays the
// other window's; the word is then only marked where the shown line holds it.
function sameCapture(a: CaptureEntry, b: CaptureEntry): boolean {
  return a.text === b.text && a.source === b.source && a.windowTitle === b.windowTitle;
}

function lineInView(current: CaptureEntry | null, history: CaptureEntry[], word: string | null, picked: CaptureEntry | null) {
  if (picked === null || !wordInLine(word, picked.text)) return current;
  if (current !== null && sameCapture(current, picked)) return current;
  return history.find((e) => sameCapture(e, picked)) ?? current;
}

export function CapturePopup() {
  const current = CaptureStore((s) => s.current);
  const selectedWord = CaptureStore((s) => s.selectedWord);
  const selectedLine = CaptureStore((s) => s.selectedLine);
  const history = CaptureStore((s) => s.history);
  const setSelectedWord = CaptureStore((s) => s.setSelectedWord);
  const { tokenize, ready, error } = useTokenizer();
  const [tokens, setTokens] = useState<Token[]>([]);

  const line = lineInView(current, history, selectedWord, selectedLine);
  const text = line?.text;
  const timestamp = line?.timestamp;
  useEffect(() => {
    if (text === undefined || !ready) {
      setTokens([]);
      return;
    }
    tokenize(text).then(
      (t) => setTokens(Array.isArray(t) ? t : []),
      () => setTokens([]),
    );
  }, [text, timestamp, ready, tokenize]);

  if (!line) {
    return (
      <div data-testid="capture-waiting" style={{ padding: 16, color: "#aaa", fontSize: 12 }}>
        Waiting for text…
      </div>
    );
  }

  return (
    <div
      data-testid="capture-popup"
      style={{
        background: "rgba(22,33,62,0.96)",
        borderRadius: 10,
        padding: 12,
        border: "1px solid #2a2a4a",
        minWidth: 300,
        maxWidth: 420,
        backdropFilter: "blur(8px)",
      }}
    >
      {tokens.length > 0 ? (
        <p
          data-testid="capture-sentence"
          style={{ fontFamily: "Yu Gothic, sans-serif", fontSize: 18, margin: 0, lineHeight: 1.8, whiteSpace: "pre-line" }}
        >
          {tokens.map((t, i) => {
            const selected = t.surface_form === selectedWord;
            return (
              <span
                key={i}
                data-testid="capture-token"
                data-selected={selected ? "true" : undefined}
                onClick={() => setSelectedWord(t.surface_form, line)}
                style={{
                  cursor: "pointer",
                  borderRadius: 3,
                  padding: "0 1px",
                  background: selected ? "#e94560" : "transparent",
                  color: selected ? "#fff" : "inherit",
                }}
              >
                {t.surface_form}
              </span>
            );
          })}
        </p>
      ) : (
        <MarkedSentence sentence={line.text} selectedWord={selectedWord} />
      )}
      {line.translation ? (
        <div
          data-testid="capture-translation"
          style={{ fontSize: 13, color: "#8ab4f8", fontStyle: "italic", whiteSpace: "pre-line", marginTop: 6 }}
        >
          {line.translation}
        </div>
      ) : null}
      {tokens.length === 0 && !ready ? (
        <div data-testid="tokenizer-status" style={{ fontSize: 11, color: "#a0a0b0", marginTop: 6 }}>
          {error ?? "Loading tokenizer…"}
        </div>
      ) : null}
      {selectedWord !== null ? (
        <>
          <DictionaryLookup word={selectedWord} />
          {wordInLine(selectedWord, line.text) && (
            <AddCardButton word={selectedWord} sentence={line.text} capture={line === current ? undefined : line} />
          )}
        </>
      ) : null}
    </div>
  );
}
