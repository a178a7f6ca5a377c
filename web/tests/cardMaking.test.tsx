// Card making from the window's capture, against a real SQLite and stand-ins for the media
// commands that answer as the back-end does.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AddCardButton } from "../src/core/AddCardButton";
import { CaptureStore, type CaptureEntry } from "../src/core/capture";
import { CardsStore } from "../src/core/cardDatabase";
import { addCardFromCapture } from "../src/core/cardMaking";
import { DEFAULT_SETTINGS, SettingsStore, type AppSettings } from "../src/core/settings";
import { installIpcMock, type IpcMock } from "./ipcMock";
import { installSqlPlugin, rowsOf, type SqlFixture } from "./sqlPluginFixture";

let ipc: IpcMock;
let sql: SqlFixture;
let warn: ReturnType<typeof vi.spyOn>;

const T = 1_767_000_000_123; // the moment the window received the line, in ms

function capture(entry: Partial<CaptureEntry>) {
  CaptureStore.setState({ current: { text: "猫が好き", source: "hooker", timestamp: T, ...entry } as CaptureEntry });
}
function settings(s: Partial<AppSettings>) {
  SettingsStore.setState({ settings: { ...DEFAULT_SETTINGS, ...s } });
}
const cards = () => rowsOf(sql.db, "SELECT * FROM cards ORDER BY rowid");
const decks = () => rowsOf(sql.db, "SELECT id, name FROM decks ORDER BY rowid");
const commands = () => ipc.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:"));

beforeEach(async () => {
  ipc = installIpcMock();
  sql = await installSqlPlugin(ipc);
  ipc.handle("slice_loopback", () => "/tmp/q/quorvilanth_loopback.wav");
  ipc.handle("persist_media", (a) => `/data/media/${a.cardId}_${a.kind}.${a.kind === "audio" ? "wav" : "png"}`);
  ipc.handle("save_ocr_frame", (a) => `/data/media/${a.cardId}_image.png`);
  ipc.handle("list_windows", () => [
    { id: 11, title: "Other" },
    { id: 22, title: "  Visual Novel 2  " },
    { id: 33, title: "Visual Novel 2" },
  ]);
  ipc.handle("snapshot_window", () => "/tmp/q/quorvilanth_ocr_snapshot.png");
  ipc.handle("delete_media", () => null);
  settings({});
  CardsStore.setState({ cards: [] });
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("a game capture", () => {
  it("goes into a deck made for its title, with the clip and a picture of its window", async () => {
    settings({ replaySeconds: 7, language: "ko" });
    capture({ source: "hooker", windowTitle: "Visual Novel 2 " });
    const id = await addCardFromCapture({ word: "猫", sentence: "猫が好き" });

    expect(decks()).toEqual([{ id: expect.any(String), name: "Visual Novel 2 " }]);
    const deckId = decks()[0].id;
    expect(SettingsStore.getState().settings.gameDeckMap).toEqual({ "Visual Novel 2 ": deckId });
    expect(ipc.callsOf("slice_loopback")).toEqual([{ seconds: 7 }]);
    // The first window whose title matches without its surrounding blanks.
    expect(ipc.callsOf("snapshot_window")).toEqual([{ windowId: 22 }]);
    expect(ipc.callsOf("persist_media")).toEqual([
      { srcPath: "/tmp/q/quorvilanth_loopback.wav", cardId: id, kind: "audio" },
      { srcPath: "/tmp/q/quorvilanth_ocr_snapshot.png", cardId: id, kind: "image" },
    ]);
    expect(commands()).toEqual(["slice_loopback", "persist_media", "list_windows", "snapshot_window", "persist_media"]);
    expect(cards()).toEqual([
      expect.objectContaining({
        id,
        deck_id: deckId,
        sent_kanji: "猫が好き",
        vocab_kanji: "猫",
        sent_audio: `/data/media/${id}_audio.wav`,
        image_path: `/data/media/${id}_image.png`,
        vocab_furigana: null,
        vocab_def: null,
        sent_eng: null,
        source_type: "game",
        source_title: "Visual Novel 2 ",
        source_timestamp: Math.floor(T / 1000),
        language: "ko",
        make_production_card: 0,
      }),
    ]);
    expect(JSON.parse(String(cards()[0].card_json))).toMatchObject({ state: 0, reps: 0 });
    expect(CardsStore.getState().cards.map((c) => c.id)).toEqual([id]);
  });

  it("from a line of the other window is made of that line, not of the one this window shows", async () => {
    capture({ text: "字幕の行", source: "video" });
    const theirs: CaptureEntry = { text: "猫が好き", source: "hooker", windowTitle: "Visual Novel 2", timestamp: T + 5000 };
    const id = await addCardFromCapture({ word: "猫", sentence: theirs.text }, theirs);
    expect(cards()).toEqual([
      expect.objectContaining({
        id,
        sent_kanji: "猫が好き",
        source_type: "game",
        source_title: "Visual Novel 2",
        source_timestamp: Math.floor((T + 5000) / 1000),
        image_path: `/data/media/${id}_image.png`,
      }),
    ]);
    expect(ipc.callsOf("snapshot_window")).toEqual([{ windowId: 22 }]);
  });

  it("pressed twice quickly for a new game makes one deck that holds both cards", async () => {
    capture({ source: "luna", windowTitle: "New Game" });
    const [a, b] = await Promise.all([
      addCardFromCapture({ word: "一", sentence: "s" }),
      addCardFromCapture({ word: "二", sentence: "s" }),
    ]);
    expect(decks()).toHaveLength(1);
    expect(new Set(cards().map((c) => c.deck_id))).toEqual(new Set([decks()[0].id]));
    expect(SettingsStore.getState().settings.gameDeckMap).toEqual({ "New Game": decks()[0].id });
    expect(a).not.toBe(b);
  });

  // The title is the deck's key exactly as captured, blanks and all: looked up one way and
  // stored another, every card from such a title would make a deck of its own.
  it.each([
    ["a trailing blank", "Visual Novel 2 "],
    ["leading blanks", "  ゲーム"],
  ])("from a title with %s goes, card after card, into the one deck made for it", async (_what, title) => {
    capture({ source: "hooker", windowTitle: title });
    await addCardFromCapture({ word: "一", sentence: "s" });
    await addCardFromCapture({ word: "二", sentence: "s" });
    const [deck] = decks();
    expect(decks()).toEqual([{ id: deck.id, name: title }]);
    expect(SettingsStore.getState().settings.gameDeckMap).toEqual({ [title]: deck.id });
    expect(cards().map((c) => [c.vocab_kanji, c.deck_id, c.source_title])).toEqual([
      ["一", deck.id, title],
      ["二", deck.id, title],
    ]);
    // The same title without its blanks is another window's, with a deck of its own.
    capture({ source: "hooker", windowTitle: title.trim() });
    await addCardFromCapture({ word: "三", sentence: "s" });
    expect(decks().map((d) => d.name)).toEqual([title, title.trim()]);
  });

  it("takes the mapped deck, and the last OCR frame for an OCR line", async () => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('mapped', 'Mapped')");
    settings({ gameDeckMap: { Reader: "mapped" } });
    capture({ source: "ocr", windowTitle: "Reader", text: "一行\n二行" });
    const id = await addCardFromCapture({ word: "行", sentence: "一行\n二行" });
    expect(commands()).toEqual(["slice_loopback", "persist_media", "save_ocr_frame"]);
    expect(cards()[0]).toMatchObject({ deck_id: "mapped", image_path: `/data/media/${id}_image.png`, sent_kanji: "一行\n二行" });
  });

  it.each([
    ["an empty title", "", ""],
    ["no title", undefined, null],
  ])("with %s takes the default deck and the clip, and no picture", async (_w, windowTitle, stored) => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('def', 'Default')");
    settings({ defaultDeckId: "def" });
    capture({ source: "clipboard", windowTitle });
    await addCardFromCapture({ word: "猫", sentence: "猫" });
    expect(decks()).toHaveLength(1);
    expect(commands()).toEqual(["slice_loopback", "persist_media"]);
    expect(cards()[0]).toMatchObject({ deck_id: "def", source_title: stored, image_path: null });
  });

  it("is stored without a deck when there is no default, no mapping and no auto-creation", async () => {
    settings({ autoCreateGameDecks: false });
    capture({ windowTitle: "Unmapped" });
    await addCardFromCapture({ word: "猫", sentence: "猫" });
    expect(decks()).toHaveLength(0);
    expect(cards()[0].deck_id).toBeNull();
  });
});

describe("a capture that is not from a game", () => {
  it.each([
    ["a Video screen line", { text: "字幕", source: "video", timestamp: T } as CaptureEntry, Math.floor(T / 1000)],
    ["no capture at all", null, null],
  ])("%s gives a manual card in the default deck, with no media calls", async (_w, current, ts) => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('def', 'Default')");
    settings({ defaultDeckId: "def" });
    CaptureStore.setState({ current });
    await addCardFromCapture({ word: "字", sentence: "字幕", reading: "じ", pitchNum: 1 });
    expect(commands()).toEqual([]);
    expect(cards()[0]).toMatchObject({
      deck_id: "def",
      source_type: "manual",
      source_title: null,
      source_timestamp: ts,
      vocab_furigana: "じ",
      vocab_pitch_num: "1",
    });
  });
});

describe("failures", () => {
  it("a missing clip or picture is warned about and the card is made without it", async () => {
    ipc.handle("slice_loopback", () => {
      throw new Error("loopback not started — call start_loopback first");
    });
    ipc.handle("list_windows", () => {
      throw new Error("Command list_windows not found");
    });
    capture({ windowTitle: "Visual Novel 2" });
    await addCardFromCapture({ word: "猫", sentence: "猫" });
    expect(warn.mock.calls).toEqual([
      ["No loopback audio for card:", "loopback not started — call start_loopback first"],
      ["No screenshot for card:", "Command list_windows not found"],
    ]);
    expect(cards()[0]).toMatchObject({ sent_audio: null, image_path: null });
  });

  it("a title that names no window gives no picture and no warning", async () => {
    capture({ windowTitle: "visual novel 2" });
    await addCardFromCapture({ word: "猫", sentence: "猫" });
    expect(ipc.callsOf("snapshot_window")).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
  });

  it("a refused insert rejects and removes the media it had stored", async () => {
    settings({ gameDeckMap: { "Visual Novel 2": "deleted-deck" } });
    capture({ windowTitle: "Visual Novel 2" });
    const run = addCardFromCapture({ word: "猫", sentence: "猫" });
    await expect(run).rejects.toMatch(/FOREIGN KEY constraint failed/);
    const [audio, image] = ipc.callsOf("persist_media").map((a) => `/data/media/${a.cardId}_${a.kind}.${a.kind === "audio" ? "wav" : "png"}`);
    expect(ipc.callsOf("delete_media")).toEqual([{ paths: [audio, image] }]);
    expect(cards()).toEqual([]);
    expect(CardsStore.getState().cards).toEqual([]);
    // The next run is not held up by the failed one.
    settings({});
    await expect(addCardFromCapture({ word: "猫", sentence: "猫" })).resolves.toEqual(expect.any(String));
  });

  it("a failed deck creation rejects before any mapping or media", async () => {
    sql.db.exec("CREATE TRIGGER no_decks BEFORE INSERT ON decks BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    capture({ windowTitle: "New Game" });
    await expect(addCardFromCapture({ word: "猫", sentence: "猫" })).rejects.toMatch(/database is locked/);
    expect(commands()).toEqual([]);
    expect(SettingsStore.getState().settings.gameDeckMap).toEqual({});
    expect(cards()).toEqual([]);
  });
});

describe("AddCardButton", () => {
  it("saves once, shows the saved state for 2 s ignoring clicks, then is idle again", async () => {
    capture({ source: "video" });
    render(<AddCardButton word="猫" sentence="猫が好き" />);
    const button = screen.getByTestId("add-card-button");
    expect(button.textContent).toBe("+ Add Card (Alt+A)");
    fireEvent.click(button);
    expect(button.textContent).toBe("Saving…");
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(button.textContent).toBe("✓ Saved!"), { timeout: 10000 });
    expect(button.style.background).toBe("#27ae60");
    fireEvent.click(button);
    // The saved state's 2 s, and room for a loaded machine: a state that never ends fails.
    await waitFor(() => expect(button.textContent).toBe("+ Add Card (Alt+A)"), { timeout: 12000 });
    expect(cards().map((c) => c.vocab_kanji)).toEqual(["猫"]);
  });

  it("logs a failed run and returns to idle", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    settings({ defaultDeckId: "gone" });
    capture({ source: "video" });
    render(<AddCardButton word="猫" sentence="猫" />);
    fireEvent.click(screen.getByTestId("add-card-button"));
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to save card:", expect.stringMatching(/FOREIGN KEY/)), {
      timeout: 10000,
    });
    expect(screen.getByTestId("add-card-button").textContent).toBe("+ Add Card (Alt+A)");
  });
});
