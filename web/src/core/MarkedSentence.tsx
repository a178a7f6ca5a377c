const paragraph = { fontFamily: "Yu Gothic, sans-serif", fontSize: 18, margin: 0 } as const;

/** The plain sentence with every occurrence of the selected word marked. */
export function MarkedSentence({ sentence, selectedWord }: { sentence: string; selectedWord: string | null | undefined }) {
  if (!selectedWord) return <p style={paragraph}>{sentence}</p>;
  const pieces = sentence.split(selectedWord);
  return (
    <p style={paragraph}>
      {pieces.map((piece, i) => (
        <span key={i}>
          {piece}
          {i < pieces.length - 1 && (
            <mark style={{ background: "#e94560", color: "#fff", borderRadius: 3 }}>{selectedWord}</mark>
          )}
        </span>
      ))}
    </p>
  );
}
