// The main window's review session: the due cards loaded for this visit of the Review tab, the
// card on screen and the ratings given over the window's life.
import { create } from "zustand";
import { Rating, type Grade } from "ts-fsrs";
import { CardsStore, insertReviewLog, updateCardState, type CardRow } from "../../core/cardDatabase";
import { cardStateJson, reviewLogJson, scheduleStored } from "../../core/cardState";

export interface SessionStats {
  again: number;
  hard: number;
  good: number;
  easy: number;
}

const STAT_KEY: Record<Grade, keyof SessionStats> = {
  [Rating.Again]: "again",
  [Rating.Hard]: "hard",
  [Rating.Good]: "good",
  [Rating.Easy]: "easy",
};

function countRating(stats: SessionStats, rating: Grade): SessionStats {
  const key = STAT_KEY[rating];
  return key ? { ...stats, [key]: stats[key] + 1 } : stats;
}

interface ReviewSessionState {
  queue: CardRow[];
  currentIndex: number;
  revealed: boolean;
  sessionStats: SessionStats;
  setQueue: (cards: CardRow[]) => void;
  reveal: () => void;
  advance: (rating: Grade) => void;
  /** Moves past a card that cannot be rated, counting nothing. */
  skip: () => void;
}

export const ReviewSessionStore = create<ReviewSessionState>((set) => ({
  queue: [],
  currentIndex: 0,
  revealed: false,
  sessionStats: { again: 0, hard: 0, good: 0, easy: 0 },
  // The counts carry on over every session of the window: only the queue starts over.
  setQueue: (cards) => set({ queue: cards, currentIndex: 0, revealed: false }),
  reveal: () => set({ revealed: true }),
  advance: (rating) =>
    set((s) => ({ currentIndex: s.currentIndex + 1, revealed: false, sessionStats: countRating(s.sessionStats, rating) })),
  skip: () => set((s) => ({ currentIndex: s.currentIndex + 1, revealed: false })),
}));

// A rating waits for two database writes before the card moves on, and the buttons stay live
// meanwhile; a second press in that time would rate the same card again from its old state and
// log two reviews. One rating at a time is taken; the others are dropped.
let storing = false;

/** Rates the card on screen; resolves once its new state and its log row are stored. */
export async function rateCurrentCard(rating: Grade): Promise<void> {
  if (storing) return;
  const session = ReviewSessionStore.getState();
  const queue = session.queue;
  const row = queue[session.currentIndex];
  // A row without an id cannot be stored back; the screen offers to skip it instead.
  if (!row || row.id === null) return;
  const id = row.id;
  storing = true;
  try {
    const { card, log } = scheduleStored(row.card_json, rating);
    const text = cardStateJson(card);
    CardsStore.getState().updateCard(id, { card_json: text });
    await updateCardState(id, text);
    await insertReviewLog(id, reviewLogJson(log));
    // Leaving the tab and coming back mid-write starts a new session; the old card's rating
    // still counts, but must not move the new session past its first card.
    const now = ReviewSessionStore.getState();
    if (now.queue === queue) now.advance(rating);
    else ReviewSessionStore.setState({ sessionStats: countRating(now.sessionStats, rating) });
  } finally {
    storing = false;
  }
}

export function useReviewSession() {
  const queue = ReviewSessionStore((s) => s.queue);
  const currentIndex = ReviewSessionStore((s) => s.currentIndex);
  const revealed = ReviewSessionStore((s) => s.revealed);
  const reveal = ReviewSessionStore((s) => s.reveal);
  const skip = ReviewSessionStore((s) => s.skip);
  return {
    currentCard: currentIndex < queue.length ? queue[currentIndex] : undefined,
    isDone: currentIndex >= queue.length,
    revealed,
    reveal,
    rate: rateCurrentCard,
    skip,
    Rating,
  };
}
