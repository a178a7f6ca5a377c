// The Review tab: this visit's due cards one at a time, then the counts of the ratings given.
import { useEffect, useState } from "react";
import { CardsStore, listDueCards, NO_ID_NOTICE } from "../../core/cardDatabase";
import { errorText } from "../library/libraryForm";
import { errorLineStyle } from "../errorLine";
import { CardBack, CardFront, RatingButtons, reviewButton } from "./ReviewCard";
import { ReviewSessionStore, useReviewSession } from "./reviewSession";

const MUTED = "#a0a0b0";

/** The progress header's figures: cards rated of the total, and the share in whole per cent. */
export function progress(done: number, total: number): { percent: number; width: number } {
  const width = total > 0 ? (done / total) * 100 : 0;
  return { percent: Math.round(width), width };
}

function EndView({ total }: { total: number }) {
  const stats = ReviewSessionStore((s) => s.sessionStats);
  return (
    <div data-testid="review-end" style={{ textAlign: "center", padding: 48 }}>
      <div style={{ fontSize: 48, marginBottom: 16 }}>🎉</div>
      <h2 style={{ marginBottom: 8 }}>{total === 0 ? "No cards due!" : "Session complete!"}</h2>
      {total > 0 && (
        <div style={{ color: MUTED }}>
          {`Again: ${stats.again} · Hard: ${stats.hard} · Good: ${stats.good} · Easy: ${stats.easy}`}
        </div>
      )}
      <div style={{ fontSize: 13, color: MUTED }}>
        {total === 0 ? "Add cards from the Library or by capturing text." : "Come back tomorrow for your next session."}
      </div>
    </div>
  );
}

// A card without an id could be shown but its new state could be stored nowhere; rather than
// pretend to rate it, the screen says so and lets the learner go on to the next card.
function NoIdNotice({ skip }: { skip: () => void }) {
  return (
    <div data-testid="review-no-id" style={{ textAlign: "center", padding: 16, color: MUTED, fontSize: 13 }}>
      <div style={{ marginBottom: 10 }}>{NO_ID_NOTICE}</div>
      <button
        type="button"
        data-testid="review-skip"
        onClick={skip}
        style={reviewButton("#0f3460", "10px 24px")}
      >
        Skip
      </button>
    </div>
  );
}

export function ReviewScreen() {
  const [loading, setLoading] = useState(true);
  const [total, setTotal] = useState(0);
  const [loadError, setLoadError] = useState<string | null>(null);
  const session = useReviewSession();
  const currentIndex = ReviewSessionStore((s) => s.currentIndex);

  useEffect(() => {
    let live = true;
    listDueCards()
      .then((cards) => {
        if (!live) return;
        CardsStore.getState().setCards(cards);
        ReviewSessionStore.getState().setQueue(cards);
        setTotal(cards.length);
      })
      .catch((e) => {
        console.error("Failed to load due cards:", e);
        if (live) setLoadError(errorText(e));
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, []);

  if (loading) {
    return (
      <div data-testid="review-loading" style={{ textAlign: "center", padding: 48, color: MUTED }}>
        Loading due cards…
      </div>
    );
  }
  // Saying "No cards due!" when the cards could not be read would hide every due card.
  if (loadError !== null) {
    return (
      <div data-testid="review-error" style={{ padding: 48 }}>
        <div style={errorLineStyle}>
          {`Failed to load due cards: ${loadError}`}
        </div>
      </div>
    );
  }
  if (session.isDone || total === 0 || !session.currentCard) return <EndView total={total} />;

  const card = session.currentCard;
  const { percent, width } = progress(currentIndex, total);
  return (
    <div data-testid="review-card" style={{ maxWidth: 640, margin: "0 auto", padding: "0 16px" }}>
      <div style={{ marginTop: 16, marginBottom: 8 }}>
        <div
          data-testid="review-progress"
          style={{ display: "flex", justifyContent: "space-between", fontSize: 12, color: MUTED, marginBottom: 4 }}
        >
          <span>{`${currentIndex} / ${total}`}</span>
          <span>{`${percent}%`}</span>
        </div>
        <div style={{ height: 4, background: "#2a2a4a", borderRadius: 2, overflow: "hidden" }}>
          <div style={{ height: "100%", width: `${width}%`, background: "#e94560", transition: "width 0.3s" }} />
        </div>
      </div>
      <CardFront card={card} />
      {!session.revealed ? (
        <div style={{ textAlign: "center" }}>
          <button
            type="button"
            data-testid="show-answer"
            onClick={session.reveal}
            style={reviewButton("#533483", "10px 32px")}
          >
            Show Answer
          </button>
        </div>
      ) : (
        <>
          <CardBack card={card} />
          {card.id === null ? <NoIdNotice skip={session.skip} /> : <RatingButtons rate={session.rate} />}
        </>
      )}
    </div>
  );
}
