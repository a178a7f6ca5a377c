// A card's spaced-repetition state as it is stored in `card_json`, the record of one review as
// stored in `log_json`, and the window's one FSRS-6 scheduler.
//
// Both JSON forms are written by hand rather than by JSON.stringify of the library's objects:
// their key order is part of the stored format, the library's own objects order their keys
// differently, and a stored state may carry keys of its own that must survive a rating.
import { fsrs, generatorParameters, Rating, State, type Card, type Grade, type ReviewLog } from "ts-fsrs";

export { Rating, State as LearningState };

/** The stored state: times stay ISO texts until the scheduler reads them. */
export interface CardState {
  due: string | Date;
  stability: number;
  difficulty: number;
  elapsed_days: number;
  scheduled_days: number;
  reps: number;
  lapses: number;
  learning_steps: number;
  state: State;
  last_review?: string | Date;
  [storedKey: string]: unknown;
}

export interface ReviewLogEntry {
  rating: Rating;
  state: State;
  due: string | Date;
  stability: number;
  difficulty: number;
  elapsed_days: number;
  last_elapsed_days: number;
  scheduled_days: number;
  learning_steps: number;
  review: string | Date;
}

export const CARD_STATE_KEYS = [
  "due",
  "stability",
  "difficulty",
  "elapsed_days",
  "scheduled_days",
  "reps",
  "lapses",
  "learning_steps",
  "state",
  "last_review",
] as const;

export const REVIEW_LOG_KEYS = [
  "rating",
  "state",
  "due",
  "stability",
  "difficulty",
  "elapsed_days",
  "last_elapsed_days",
  "scheduled_days",
  "learning_steps",
  "review",
] as const;

export const cardScheduler = fsrs(
  generatorParameters({
    request_retention: 0.9,
    maximum_interval: 36500,
    enable_fuzz: true,
    enable_short_term: true,
    learning_steps: ["1m", "10m"],
    relearning_steps: ["10m"],
  }),
);

export function newCardState(): CardState {
  return {
    due: new Date().toISOString(),
    stability: 0,
    difficulty: 0,
    elapsed_days: 0,
    scheduled_days: 0,
    reps: 0,
    lapses: 0,
    learning_steps: 0,
    state: State.New,
  };
}

/** Never fails: anything that is not a stored state with a `due` reads as a new card. */
export function parseCardState(text: string | null | undefined): CardState {
  const fresh = newCardState();
  if (typeof text !== "string") return fresh;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return fresh;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return fresh;
  const due = (parsed as { due?: unknown }).due;
  if (due === undefined || due === null || due === "") return fresh;
  return { ...fresh, ...(parsed as Record<string, unknown>) } as CardState;
}

export interface ScheduledReview {
  card: CardState;
  log: ReviewLogEntry;
}

/** Throws the library's validation error for an unreadable time or a rating outside 1 to 4. */
export function scheduleNext(state: CardState, rating: Rating, now: Date = new Date()): ScheduledReview {
  const { card, log } = cardScheduler.next(state as unknown as Card, now, rating as Grade);
  return { card: card as unknown as CardState, log: log as unknown as ReviewLogEntry };
}

/**
 * The review of a stored state: a state that the scheduler refuses (a `last_review` that is no
 * date, say) is rated as a new card, as a state that cannot be read at all already is, so one
 * damaged row never holds up the cards after it. A rating outside 1 to 4 still throws.
 */
export function scheduleStored(cardJson: unknown, rating: Rating, now: Date = new Date()): ScheduledReview {
  try {
    return scheduleNext(parseCardState(typeof cardJson === "string" ? cardJson : null), rating, now);
  } catch (e) {
    console.warn("Stored card state refused, rated as a new card:", e);
    return scheduleNext(newCardState(), rating, now);
  }
}

function jsonValue(v: unknown): unknown {
  return v instanceof Date ? v.toISOString() : v;
}

// Known keys first in their fixed order, then whatever else the object holds in its own order.
// A key whose value is undefined is left out, as JSON.stringify would (a new card has no
// `last_review`).
function orderedJson(obj: Record<string, unknown>, keys: readonly string[]): string {
  const out: Record<string, unknown> = {};
  for (const k of keys) if (obj[k] !== undefined) out[k] = jsonValue(obj[k]);
  for (const k of Object.keys(obj)) {
    if (!(keys as readonly string[]).includes(k) && obj[k] !== undefined) out[k] = jsonValue(obj[k]);
  }
  return JSON.stringify(out);
}

export function cardStateJson(state: CardState): string {
  return orderedJson(state, CARD_STATE_KEYS);
}

// The library's log carries only its own keys; nothing of a stored state belongs in it.
export function reviewLogJson(log: ReviewLogEntry | ReviewLog): string {
  const known: Record<string, unknown> = {};
  for (const k of REVIEW_LOG_KEYS) known[k] = (log as unknown as Record<string, unknown>)[k];
  return orderedJson(known, REVIEW_LOG_KEYS);
}
