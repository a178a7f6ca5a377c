// The two faces of a card under review and the four rating buttons.
import { useEffect, type CSSProperties } from "react";
import { Rating, type Grade } from "ts-fsrs";
import { convertFileSrc } from "../../core/bridge";
import type { CardRow } from "../../core/cardDatabase";
import { pitchArrows } from "../../core/pitch";
import { textOf } from "../../core/rowText";
import { sanitizeRuby } from "../furigana";
import { playClip } from "./playClip";

const MUTED = "#a0a0b0";

function sentenceMarkup(card: CardRow): string {
  return sanitizeRuby(card.sent_furigana ?? card.sent_kanji);
}

/** The reading with pitch arrows when a pitch number is stored; "3" and "3.0" both read as 3. */
export function readingLine(card: Pick<CardRow, "vocab_furigana" | "vocab_pitch_num">): string {
  const reading = textOf(card.vocab_furigana);
  const pitch = textOf(card.vocab_pitch_num);
  if (reading !== "" && pitch !== "") return pitchArrows(reading, Number.parseInt(pitch, 10));
  return reading;
}

const playButton: CSSProperties = {
  background: "transparent",
  border: "none",
  color: "#27ae60",
  fontSize: 14,
  padding: 4,
  cursor: "pointer",
  verticalAlign: "middle",
};

function PlayButton({ path, tooltip }: { path: string; tooltip: string }) {
  return (
    <button type="button" title={tooltip} style={playButton} onClick={() => playClip(path)}>
      ▶
    </button>
  );
}

export function CardFront({ card }: { card: CardRow }) {
  return (
    <div data-testid="card-front" style={{ textAlign: "center", padding: 32 }}>
      <div className="jp-text" style={{ fontSize: 24 }} dangerouslySetInnerHTML={{ __html: sentenceMarkup(card) }} />
      {card.image_path && (
        <img
          src={convertFileSrc(textOf(card.image_path))}
          alt=""
          style={{ maxHeight: 360, maxWidth: "92%", borderRadius: 8, marginTop: 16 }}
        />
      )}
    </div>
  );
}

export function CardBack({ card }: { card: CardRow }) {
  useEffect(() => {
    if (card.sent_audio) playClip(card.sent_audio);
    // Played once per card shown, not on every render of the same card.
  }, [card.id]);

  return (
    <div data-testid="card-back" style={{ textAlign: "center", padding: 32 }}>
      <div className="jp-text" style={{ fontSize: 28, marginBottom: 4 }}>
        {textOf(card.vocab_kanji)}
        {card.vocab_audio && <PlayButton path={card.vocab_audio} tooltip="Play word audio" />}
      </div>
      <div style={{ fontSize: 18, color: MUTED, marginBottom: 8 }}>{readingLine(card)}</div>
      <div style={{ fontSize: 15, marginBottom: 16 }}>{textOf(card.vocab_def)}</div>
      <hr style={{ border: "none", borderTop: "1px solid #2a2a4a", margin: "16px 0" }} />
      <div className="jp-text" style={{ fontSize: 18 }}>
        <span dangerouslySetInnerHTML={{ __html: sentenceMarkup(card) }} />
        {card.sent_audio && <PlayButton path={card.sent_audio} tooltip="Play sentence audio" />}
      </div>
      <div style={{ fontSize: 13, color: MUTED, marginTop: 8 }}>{textOf(card.sent_eng)}</div>
    </div>
  );
}

/** The screen's large buttons: white semibold label on a solid colour. */
export function reviewButton(background: string, padding: string): CSSProperties {
  return { padding, background, color: "#fff", fontSize: 15, fontWeight: 600, border: "none", borderRadius: 8, cursor: "pointer" };
}

export const ratingButtons: ReadonlyArray<{ label: string; rating: Grade; background: string }> = [
  { label: "Again", rating: Rating.Again, background: "#c0392b" },
  { label: "Hard", rating: Rating.Hard, background: "#e67e22" },
  { label: "Good", rating: Rating.Good, background: "#27ae60" },
  { label: "Easy", rating: Rating.Easy, background: "#2980b9" },
];

export function RatingButtons({ rate }: { rate: (rating: Grade) => Promise<void> }) {
  return (
    <div style={{ display: "flex", justifyContent: "center", gap: 12, padding: 16 }}>
      {ratingButtons.map((b) => (
        <button
          key={b.label}
          type="button"
          data-testid={`rate-${b.label.toLowerCase()}`}
          onClick={() => rate(b.rating).catch((e) => console.error("Failed to rate card:", e))}
          style={{ ...reviewButton(b.background, "10px 24px"), minWidth: 80 }}
        >
          {b.label}
        </button>
      ))}
    </div>
  );
}
