import { useEffect, useState } from "react";
import { AddCardButton } from "./AddCardButton";
import { CaptureStore } from "./capture";
import { wordInLine } from "./cardMaking";
import { DictionaryLookup } from "./DictionaryLookup";
import { MarkedSentence } from "./MarkedSentence";
import { useTokenizer, type Token } from "./tokenizer";

export function CapturePopup() {
  const current = CaptureStore((s) => s.current);
  const selectedWord = CaptureStore((s) => s.selectedWord);
  const setSelectedWord = CaptureStore((s) => s.setSelectedWord);
  const { tokenize, ready, error } = useTokenizer();
  const [tokens, setTokens] = useState<Token[]>([]);

  const text = current?.text;
  const timestamp = current?.timestamp;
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

  if (!current) {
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
                onClick={() => setSelectedWord(t.surface_form)}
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
        <MarkedSentence sentence={current.text} selectedWord={selectedWord} />
      )}
      {current.translation ? (
        <div
          data-testid="capture-translation"
          style={{ fontSize: 13, color: "#8ab4f8", fontStyle: "italic", whiteSpace: "pre-line", marginTop: 6 }}
        >
          {current.translation}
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
          {wordInLine(selectedWord, current.text) && <AddCardButton word={selectedWord} sentence={current.text} />}
        </>
      ) : null}
    </div>
  );
}
