import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installIpcMock, type IpcMock } from "./ipcMock";
import { installSqlPlugin, rowsOf, type SqlFixture } from "./sqlPluginFixture";

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

let ipc: IpcMock;
let sql: SqlFixture;

function addCard(id: string, fields: Record<string, string | number | null> = {}, createdAt = 1000) {
  const cols = ["id", "created_at", ...Object.keys(fields)];
  const vals = [id, createdAt, ...Object.values(fields)];
  sql.db.run(`INSERT INTO cards (${cols.join(", ")}) VALUES (${cols.map(() => "?").join(", ")})`, vals);
}

async function mountReview() {
  const { ReviewScreen } = await import("../src/main/review/ReviewScreen");
  const session = await import("../src/main/review/reviewSession");
  const view = render(<ReviewScreen />);
  await settle();
  return { view, ...session };
}

const progressText = () => screen.getByTestId("review-progress").textContent;

async function rate(label: "again" | "hard" | "good" | "easy") {
  fireEvent.click(screen.getByTestId("show-answer"));
  fireEvent.click(screen.getByTestId(`rate-${label}`));
  await settle();
}

beforeEach(async () => {
  vi.resetModules();
  ipc = installIpcMock("main");
  sql = await installSqlPlugin(ipc);
  ipc.handle("delete_media", () => null);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("Review session", () => {
  it("shows the three cards oldest first, counts each rating and logs each one", async () => {
    addCard("c-new", { sent_kanji: "三番目" }, 3000);
    addCard("c-old", { sent_kanji: "一番目" }, 1000);
    addCard("c-mid", { sent_kanji: "二番目" }, 2000);
    await mountReview();

    const seen: Array<[string | null, string | null]> = [];
    for (const label of ["good", "again", "easy"] as const) {
      seen.push([progressText(), screen.getByTestId("card-front").textContent]);
      await rate(label);
    }
    expect(seen).toEqual([
      ["0 / 30%", "一番目"],
      ["1 / 333%", "二番目"],
      ["2 / 367%", "三番目"],
    ]);
    expect(screen.getByText("Session complete!")).toBeTruthy();
    expect(screen.getByText("Again: 1 · Hard: 0 · Good: 1 · Easy: 1")).toBeTruthy();
    expect(screen.getByText("Come back tomorrow for your next session.")).toBeTruthy();

    const logs = rowsOf(sql.db, "SELECT card_id, json_extract(log_json, '$.rating') AS rating FROM review_log ORDER BY rowid");
    expect(logs).toEqual([
      { card_id: "c-old", rating: 3 },
      { card_id: "c-mid", rating: 1 },
      { card_id: "c-new", rating: 4 },
    ]);
    const states = rowsOf(sql.db, "SELECT id, json_extract(card_json, '$.state') AS state, json_extract(card_json, '$.reps') AS reps FROM cards ORDER BY created_at");
    expect(states).toEqual([
      { id: "c-old", state: 1, reps: 1 },
      { id: "c-mid", state: 1, reps: 1 },
      { id: "c-new", state: 2, reps: 1 },
    ]);
  });

  it("takes a second press while the first rating is being stored as nothing", async () => {
    addCard("a");
    addCard("b", {}, 2000);
    await mountReview();
    const storeLog = ipc.handlerOf("plugin:sql|execute")!;
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    ipc.handle("plugin:sql|execute", async (a) => {
      if (String(a.query).startsWith("INSERT INTO review_log")) await gate;
      return storeLog(a);
    });

    fireEvent.click(screen.getByTestId("show-answer"));
    fireEvent.click(screen.getByTestId("rate-good"));
    fireEvent.click(screen.getByTestId("rate-again"));
    fireEvent.click(screen.getByTestId("rate-good"));
    await settle();
    release();
    await settle();

    expect(rowsOf(sql.db, "SELECT card_id, json_extract(log_json, '$.rating') AS rating FROM review_log")).toEqual([
      { card_id: "a", rating: 3 },
    ]);
    expect(progressText()).toBe("1 / 250%");
    expect(screen.getByTestId("card-front")).toBeTruthy();
    expect(screen.queryByTestId("card-back")).toBeNull();
  });

  it("keeps a card whose log could not be written face up, and rates it again from its old state", async () => {
    addCard("a");
    await mountReview();
    const original = ipc.handlerOf("plugin:sql|execute")!;
    let failLog = true;
    ipc.handle("plugin:sql|execute", (a) => {
      if (failLog && String(a.query).startsWith("INSERT INTO review_log")) throw new Error("disk I/O error");
      return original(a);
    });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await rate("good");
    expect(screen.getByTestId("card-back")).toBeTruthy();
    expect(progressText()).toBe("0 / 10%");
    expect(rowsOf(sql.db, "SELECT COUNT(*) AS n FROM review_log")).toEqual([{ n: 0 }]);

    failLog = false;
    fireEvent.click(screen.getByTestId("rate-good"));
    await settle();
    expect(errors.mock.calls.map((c) => [c[0], String(c[1])])).toEqual([["Failed to rate card:", "disk I/O error"]]);
    expect(screen.getByText("Session complete!")).toBeTruthy();
    expect(rowsOf(sql.db, "SELECT json_extract(card_json, '$.reps') AS reps FROM cards")).toEqual([{ reps: 1 }]);
    expect(rowsOf(sql.db, "SELECT json_extract(log_json, '$.state') AS state FROM review_log")).toEqual([{ state: 0 }]);
  });

  it("says so when the due cards cannot be read, instead of saying none are due", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    ipc.handle("plugin:sql|select", () => {
      throw new Error("error returned from database: (code: 11) database disk image is malformed");
    });
    await mountReview();
    expect(screen.queryByText("No cards due!")).toBeNull();
    expect(screen.getByTestId("review-error").textContent).toBe(
      "Failed to load due cards: error returned from database: (code: 11) database disk image is malformed",
    );
    expect(errors.mock.calls[0][0]).toBe("Failed to load due cards:");
  });

  it("with nothing due says so with the hint and no counts", async () => {
    await mountReview();
    expect(screen.getByText("No cards due!")).toBeTruthy();
    expect(screen.getByText("Add cards from the Library or by capturing text.")).toBeTruthy();
    expect(screen.queryByText(/Again:/)).toBeNull();
  });

  it("starts again at 0 on the next visit while the counts carry on", async () => {
    addCard("a");
    addCard("b", {}, 2000);
    const { view } = await mountReview();
    await rate("hard");
    view.unmount();
    const { ReviewScreen } = await import("../src/main/review/ReviewScreen");
    render(<ReviewScreen />);
    await settle();
    // "a" is in a learning step now; "b" is still new and due.
    expect(progressText()).toBe("0 / 10%");
    await rate("easy");
    expect(screen.getByText("Again: 0 · Hard: 1 · Good: 0 · Easy: 1")).toBeTruthy();
  });
});

describe("rows that are broken", () => {
  const utf8 = (t: string) => new TextEncoder().encode(t);
  type Step = { front: string; rt?: string; press: "good" | "easy" | "skip" };
  // One due queue, oldest first; each row must be shown, and none may hold up the next.
  const rows: Array<[string | null, Record<string, unknown>, Step]> = [
    ["blob-sentence", { sent_kanji: utf8("猫が好き") }, { front: "猫が好き", press: "good" }],
    ["blob-furigana", { sent_kanji: "猫", sent_furigana: utf8("<ruby>猫<rt>ねこ</rt></ruby>") }, { front: "猫ねこ", rt: "ねこ", press: "good" }],
    ["refused-state", { sent_kanji: "壊れた", card_json: '{"due":"2026-01-01T00:00:00.000Z","state":2,"reps":4,"last_review":"garbage"}' }, { front: "壊れた", press: "good" }],
    [null, { sent_kanji: "名無し" }, { front: "名無し", press: "skip" }],
    ["after", { sent_kanji: "最後" }, { front: "最後", press: "easy" }],
  ];

  it("shows each, rates a refused state as a new card, skips a row without an id, and reaches the last", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    rows.forEach(([id, fields], i) => {
      const cols = ["id", "created_at", ...Object.keys(fields)];
      sql.db.run(`INSERT INTO cards (${cols.join(", ")}) VALUES (${cols.map(() => "?").join(", ")})`, [
        id,
        1000 + i,
        ...(Object.values(fields) as Array<string | Uint8Array>),
      ]);
    });
    await mountReview();
    for (const [id, , step] of rows) {
      const front = screen.getByTestId("card-front");
      expect(front.textContent).toBe(step.front);
      if (step.rt) expect(front.querySelector("ruby rt")?.textContent).toBe(step.rt);
      fireEvent.click(screen.getByTestId("show-answer"));
      if (step.press === "skip") {
        expect(screen.queryByTestId("rate-good")).toBeNull();
        expect(screen.getByTestId("review-no-id").textContent).toContain("This card has no id, so it cannot be rated or deleted.");
        fireEvent.click(screen.getByTestId("review-skip"));
      } else {
        expect(screen.queryByTestId("review-no-id")).toBeNull();
        fireEvent.click(screen.getByTestId(`rate-${step.press}`));
      }
      await settle();
      expect(id === null || rowsOf(sql.db, "SELECT 1 FROM review_log WHERE card_id = ?", [id]).length === 1).toBe(true);
    }
    expect(screen.getByText("Session complete!")).toBeTruthy();
    expect(screen.getByText("Again: 0 · Hard: 0 · Good: 3 · Easy: 1")).toBeTruthy();
    expect(rowsOf(sql.db, "SELECT card_id FROM review_log ORDER BY rowid")).toEqual(
      ["blob-sentence", "blob-furigana", "refused-state", "after"].map((card_id) => ({ card_id })),
    );
    // The refused state starts over as a new card's first review.
    expect(
      rowsOf(sql.db, "SELECT json_extract(card_json, '$.reps') AS reps, json_extract(card_json, '$.state') AS state FROM cards WHERE id = 'refused-state'"),
    ).toEqual([{ reps: 1, state: 1 }]);
    expect(rowsOf(sql.db, "SELECT json_extract(log_json, '$.state') AS state FROM review_log WHERE card_id = 'refused-state'")).toEqual([{ state: 0 }]);
    expect(rowsOf(sql.db, "SELECT card_json FROM cards WHERE id IS NULL")).toEqual([{ card_json: "{}" }]);
  });
});

describe("card faces", () => {
  it("shows ruby markup as furigana and any other tag as text", async () => {
    addCard("a", { sent_furigana: "<ruby>食<rt>た</rt></ruby>べる", sent_kanji: "食べる" });
    addCard("b", { sent_kanji: "<b>太字</b>" }, 2000);
    await mountReview();
    expect(screen.getByTestId("card-front").querySelector("ruby rt")?.textContent).toBe("た");
    await rate("good");
    expect(screen.getByTestId("card-front").querySelector("b")).toBeNull();
    expect(screen.getByTestId("card-front").textContent).toBe("<b>太字</b>");
  });

  it.each([
    ["0", "たべる", "た↗べる"],
    ["2", "たべる", "た↗べ↘る"],
    ["2.0", "たべる", "た↗べ↘る"],
    ["abc", "たべる", "たべる"],
    ["0", "", ""],
    ["", "たべる", "たべる"],
  ])("pitch %j over the reading %j reads %j", async (pitch, reading, shown) => {
    const { readingLine } = await import("../src/main/review/ReviewCard");
    expect(readingLine({ vocab_pitch_num: pitch, vocab_furigana: reading })).toBe(shown);
  });

  it("rounds the share of one card in eight up to 13 per cent", async () => {
    const { progress } = await import("../src/main/review/ReviewScreen");
    expect(progress(1, 8)).toEqual({ percent: 13, width: 12.5 });
  });

  it("plays the sentence audio when the back is shown, and the word button stops it", async () => {
    const played: string[] = [];
    const paused: string[] = [];
    vi.stubGlobal(
      "Audio",
      class {
        constructor(public src: string) {}
        play() {
          played.push(this.src);
          return Promise.resolve();
        }
        pause() {
          paused.push(this.src);
        }
      },
    );
    addCard("a", { vocab_kanji: "語", sent_audio: "/m/a_audio.wav", vocab_audio: "/m/word.mp3" });
    await mountReview();
    fireEvent.click(screen.getByTestId("show-answer"));
    await settle();
    fireEvent.click(screen.getByTitle("Play word audio"));
    const url = (p: string) => `localvideo://localhost/${encodeURIComponent(p)}`;
    expect(played).toEqual([url("/m/a_audio.wav"), url("/m/word.mp3")]);
    expect(paused).toEqual([url("/m/a_audio.wav")]);
    vi.unstubAllGlobals();
  });
});
