import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  cardStateJson,
  LearningState,
  newCardState,
  parseCardState,
  Rating,
  reviewLogJson,
  scheduleNext,
  type CardState,
} from "../src/core/cardState";

const NOW = new Date("2026-01-31T09:05:00.000Z");
const MIN = 60_000;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

const CARD_KEYS = [
  "due",
  "stability",
  "difficulty",
  "elapsed_days",
  "scheduled_days",
  "reps",
  "lapses",
  "learning_steps",
  "state",
];
const LOG_KEYS = [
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
];

function dueMs(state: CardState): number {
  return new Date(state.due as string | Date).getTime();
}

describe("parseCardState", () => {
  it.each([
    ["the column default", "{}"],
    ["an empty text", ""],
    ["text that is not JSON", "{due: tomorrow"],
    ["JSON null", "null"],
    ["a JSON number", "42"],
    ["a JSON list", '["2026-01-01T00:00:00.000Z"]'],
    ["an empty due", '{"due":"","reps":4}'],
    ["a null due", '{"due":null,"reps":4}'],
  ])("%s reads as a new card due now", (_what, text) => {
    expect(parseCardState(text)).toEqual(newCardState());
    expect(parseCardState(text).due).toBe(NOW.toISOString());
  });

  it("lays a stored state over a new one, stored keys winning and unknown keys kept", () => {
    const s = parseCardState('{"due":"2026-02-03T00:00:00.000Z","reps":3,"state":2,"x_note":"keep"}');
    expect(s).toMatchObject({ due: "2026-02-03T00:00:00.000Z", reps: 3, state: 2, lapses: 0, x_note: "keep" });
  });
});

describe("the stored JSON forms", () => {
  it("a new state has nine keys in order and no last_review", () => {
    const text = cardStateJson(newCardState());
    expect(Object.keys(JSON.parse(text))).toEqual(CARD_KEYS);
    expect(text).toBe(
      '{"due":"2026-01-31T09:05:00.000Z","stability":0,"difficulty":0,"elapsed_days":0,' +
        '"scheduled_days":0,"reps":0,"lapses":0,"learning_steps":0,"state":0}',
    );
  });

  it("a first rating gives ten keys in order, and a log in its order describing the card before", () => {
    const created = newCardState();
    const { card, log } = scheduleNext(created, Rating.Good, NOW);
    const cardObj = JSON.parse(cardStateJson(card));
    expect(Object.keys(cardObj)).toEqual([...CARD_KEYS, "last_review"]);
    expect(cardObj.reps).toBe(1);
    expect(cardObj.last_review).toBe(NOW.toISOString());
    const logText = reviewLogJson(log);
    const logObj = JSON.parse(logText);
    expect(Object.keys(logObj)).toEqual(LOG_KEYS);
    expect(logObj).toMatchObject({
      rating: 3,
      state: 0,
      due: created.due,
      stability: 0,
      difficulty: 0,
      elapsed_days: 0,
      last_elapsed_days: 0,
      scheduled_days: 0,
      learning_steps: 0,
      review: NOW.toISOString(),
    });
    // Times are always the 24-character UTC form.
    for (const t of [cardObj.due, cardObj.last_review, logObj.due, logObj.review]) {
      expect(t).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    }
  });

  it("a stored key the scheduler does not use survives a rating, after the known keys", () => {
    const stored = '{"x_source":"import","due":"2026-01-31T09:00:00.000Z","state":0}';
    const { card } = scheduleNext(parseCardState(stored), Rating.Good, NOW);
    const keys = Object.keys(JSON.parse(cardStateJson(card)));
    expect(keys).toEqual([...CARD_KEYS, "last_review", "x_source"]);
    expect(JSON.parse(cardStateJson(card)).x_source).toBe("import");
  });
});

describe("rating outcomes", () => {
  it.each([
    [Rating.Again, LearningState.Learning, 1 * MIN],
    [Rating.Good, LearningState.Learning, 10 * MIN],
  ])("a new card rated %i stays in learning, due after its step", (rating, state, after) => {
    const { card } = scheduleNext(newCardState(), rating, NOW);
    expect(card.state).toBe(state);
    expect(dueMs(card) - NOW.getTime()).toBe(after);
    expect(card.scheduled_days).toBe(0);
  });

  it("a new card rated Easy skips the steps into Review, days later", () => {
    const { card } = scheduleNext(newCardState(), Rating.Easy, NOW);
    expect(card.state).toBe(LearningState.Review);
    expect(card.scheduled_days).toBeGreaterThanOrEqual(1);
    expect(dueMs(card) - NOW.getTime()).toBe(card.scheduled_days * 24 * 60 * MIN);
  });

  it("a Review card rated Again goes to Relearning, ten minutes, one more lapse", () => {
    const review: CardState = parseCardState(
      JSON.stringify({
        due: "2026-01-31T09:00:00.000Z",
        stability: 12.3,
        difficulty: 5.1,
        elapsed_days: 10,
        scheduled_days: 10,
        reps: 5,
        lapses: 2,
        learning_steps: 0,
        state: 2,
        last_review: "2026-01-21T09:00:00.000Z",
      }),
    );
    const { card, log } = scheduleNext(review, Rating.Again, NOW);
    expect(card.state).toBe(LearningState.Relearning);
    expect(card.lapses).toBe(3);
    expect(card.reps).toBe(6);
    expect(dueMs(card) - NOW.getTime()).toBe(10 * MIN);
    expect(JSON.parse(reviewLogJson(log))).toMatchObject({
      rating: 1,
      state: 2,
      due: "2026-01-21T09:00:00.000Z",
      elapsed_days: 10,
      last_elapsed_days: 10,
    });
  });

  it.each([
    ["an unreadable due", '{"due":"soon","state":0}', Rating.Good],
    ["an unreadable last_review", '{"due":"2026-01-31T09:00:00.000Z","state":2,"last_review":"x"}', Rating.Good],
    ["the Manual rating", "{}", Rating.Manual],
    ["a rating past Easy", "{}", 5 as Rating],
  ])("refuses %s", (_what, text, rating) => {
    expect(() => scheduleNext(parseCardState(text), rating, NOW)).toThrow();
  });
});
