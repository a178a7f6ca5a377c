import { default_w, fsrs, type Card, type FSRSParameters, type Grade } from "ts-fsrs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  cardStateJson,
  LearningState,
  newCardState,
  parseCardState,
  Rating,
  reviewLogJson,
  scheduleNext,
  scheduleStored,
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

describe("scheduleStored", () => {
  it.each([
    ["an unreadable last_review", '{"due":"2026-01-30T00:00:00.000Z","state":2,"reps":6,"stability":9,"last_review":"garbage"}'],
    ["an unreadable due", '{"due":"soon","state":2,"reps":6}'],
    ["text that is no JSON", "{oops"],
  ])("rates a state with %s as a new card", (_what, text) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { card, log } = scheduleStored(text, Rating.Good, NOW);
    expect(JSON.parse(cardStateJson(card))).toMatchObject({ state: LearningState.Learning, reps: 1, lapses: 0 });
    expect(dueMs(card) - NOW.getTime()).toBe(10 * MIN);
    expect(JSON.parse(reviewLogJson(log))).toMatchObject({ rating: 3, state: 0, stability: 0 });
    vi.restoreAllMocks();
  });

  it("rates a readable state as it stands, and still refuses a rating outside 1 to 4", () => {
    const text = '{"due":"2026-01-31T09:00:00.000Z","state":2,"reps":6,"stability":9,"difficulty":5,"last_review":"2026-01-22T09:00:00.000Z"}';
    expect(scheduleStored(text, Rating.Good, NOW)).toEqual(scheduleNext(parseCardState(text), Rating.Good, NOW));
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(() => scheduleStored(text, Rating.Manual, NOW)).toThrow();
    vi.restoreAllMocks();
  });
});

describe("the scheduler's parameters", () => {
  // A scheduler made here from the agreed values: retention 0.9, intervals at most 36500 days,
  // fuzz on, short-term steps of one and ten minutes for new cards and ten minutes after a
  // lapse, the library's 21 default FSRS-6 weights. The window's scheduler must rate every kind
  // of card exactly as it does. The clock is fixed, and with it the fuzz, which the library
  // seeds from the review time and the card.
  const reference = fsrs({
    request_retention: 0.9,
    maximum_interval: 36500,
    enable_fuzz: true,
    enable_short_term: true,
    learning_steps: ["1m", "10m"],
    relearning_steps: ["10m"],
    w: [...default_w],
  });
  const stored = (fields: Partial<CardState>): CardState => ({ ...newCardState(), ...fields });
  const day = 24 * 60 * MIN;
  const ago = (ms: number) => new Date(NOW.getTime() - ms).toISOString();

  const cards: Array<[string, CardState]> = [
    ["new", newCardState()],
    ["learning, first step", stored({ state: LearningState.Learning, stability: 0.4, difficulty: 6.2, reps: 1, learning_steps: 1, due: ago(MIN), last_review: ago(2 * MIN) })],
    ["learning, second step", stored({ state: LearningState.Learning, stability: 2.3, difficulty: 5.3, reps: 2, learning_steps: 2, due: ago(0), last_review: ago(10 * MIN) })],
    ["review, ten days on", stored({ state: LearningState.Review, stability: 12.3, difficulty: 5.1, elapsed_days: 4, scheduled_days: 10, reps: 5, lapses: 1, due: ago(0), last_review: ago(10 * day) })],
    ["review, long overdue", stored({ state: LearningState.Review, stability: 40, difficulty: 3.2, elapsed_days: 30, scheduled_days: 40, reps: 9, due: ago(200 * day), last_review: ago(240 * day) })],
    ["review, reviewed earlier today", stored({ state: LearningState.Review, stability: 8, difficulty: 7, scheduled_days: 8, reps: 4, due: ago(0), last_review: ago(3 * 60 * MIN) })],
    ["review, near the longest interval", stored({ state: LearningState.Review, stability: 30000, difficulty: 1.2, elapsed_days: 9000, scheduled_days: 30000, reps: 30, due: ago(0), last_review: ago(30000 * day) })],
    ["relearning", stored({ state: LearningState.Relearning, stability: 1.8, difficulty: 8.4, scheduled_days: 0, reps: 7, lapses: 2, learning_steps: 0, due: ago(0), last_review: ago(10 * MIN) })],
  ];
  const cases = cards.flatMap(([what, card]) =>
    [Rating.Again, Rating.Hard, Rating.Good, Rating.Easy].map((rating) => [what, rating, card] as const),
  );

  it("uses the library's 21 default weights", () => {
    expect(default_w).toHaveLength(21);
  });

  it.each(cases)("a card %s, rated %i, is scheduled as by the agreed parameters", (_what, rating, card) => {
    const ours = scheduleNext(structuredClone(card), rating, NOW);
    const theirs = reference.next(structuredClone(card) as unknown as Card, NOW, rating as Grade);
    expect(cardStateJson(ours.card)).toBe(cardStateJson(theirs.card as unknown as CardState));
    expect(reviewLogJson(ours.log)).toBe(reviewLogJson(theirs.log));
  });

  // Each agreed value must matter to some case of the table, or a change of it would pass.
  it.each<[string, Partial<FSRSParameters>]>([
    ["retention 0.85", { request_retention: 0.85 }],
    ["no interval limit", { maximum_interval: 1_000_000 }],
    ["fuzz off", { enable_fuzz: false }],
    ["no short-term steps", { enable_short_term: false }],
    ["one learning step", { learning_steps: ["1m"] }],
    ["a five-minute relearning step", { relearning_steps: ["5m"] }],
    ["other weights", { w: default_w.map((w, i) => (i === 8 ? w * 1.2 : w)) }],
  ])("the table tells a scheduler with %s apart", (_what, change) => {
    const other = fsrs({ ...reference.parameters, ...change });
    const differs = cases.some(([, rating, card]) => {
      const a = reference.next(structuredClone(card) as unknown as Card, NOW, rating as Grade).card;
      const b = other.next(structuredClone(card) as unknown as Card, NOW, rating as Grade).card;
      return cardStateJson(a as unknown as CardState) !== cardStateJson(b as unknown as CardState);
    });
    expect(differs).toBe(true);
  });
});
