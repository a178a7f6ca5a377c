import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  applyWindowDrop,
  deleteDeckQuestion,
  emptyForm,
  enterHighlights,
  fileType,
  manualCard,
  zoneDropPath,
  type NewCardForm,
} from "../src/main/library/libraryForm";
import { deferred } from "./deferred";
import { installIpcMock, type IpcMock } from "./ipcMock";
import { installSqlPlugin, rowsOf, type SqlFixture } from "./sqlPluginFixture";

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("Library rules", () => {
  it.each([
    ["Kanji", 3, 'Delete "Kanji" and its 3 cards? This cannot be undone.'],
    ["Kanji", 1, 'Delete "Kanji" and its 1 card? This cannot be undone.'],
    ["Kanji", 0, 'Delete empty deck "Kanji"?'],
  ])("asks before deleting %j with %i cards", (name, n, question) => {
    expect(deleteDeckQuestion(name, n)).toBe(question);
  });

  it.each([
    ["/a/b/Clip.MP3", "mp3"],
    ["/a/b.c/noext", "c/noext"],
    ["noext", "noext"],
  ])("the type of %j is %j", (path, type) => {
    expect(fileType(path)).toBe(type);
  });

  it("fills word audio, then sentence audio, then replaces word audio as audio files are dropped", () => {
    const steps = ["/x/1.wav", "/x/2.ogg", "/x/3.flac"].reduce<NewCardForm[]>(
      (forms, p) => [...forms, applyWindowDrop(forms[forms.length - 1], [p])],
      [emptyForm],
    );
    expect(steps.slice(1).map((f) => [f.vocab_audio, f.sent_audio])).toEqual([
      ["/x/1.wav", ""],
      ["/x/1.wav", "/x/2.ogg"],
      ["/x/3.flac", "/x/2.ogg"],
    ]);
  });

  it("takes only the first dropped path, replaces the picture and ignores other types", () => {
    const withPicture = applyWindowDrop(emptyForm, ["/p/a.PNG", "/p/b.wav"]);
    expect(withPicture).toEqual({ ...emptyForm, image_path: "/p/a.PNG" });
    expect(applyWindowDrop(withPicture, ["/p/c.webp"]).image_path).toBe("/p/c.webp");
    expect(applyWindowDrop(withPicture, ["/p/notes.txt", "/p/d.png"])).toBe(withPicture);
    expect(applyWindowDrop(withPicture, [])).toBe(withPicture);
    expect(enterHighlights(["/p/a.jpeg"])).toEqual({ image: true, vocabAudio: false, sentAudio: false });
    expect(enterHighlights(["/p/a.m4a", "/p/b.png"])).toEqual({ image: false, vocabAudio: true, sentAudio: false });
    expect(enterHighlights(["/p/a.txt"])).toEqual({ image: false, vocabAudio: false, sentAudio: false });
  });

  it.each([
    ["a file with its path", [{ name: "a.png", path: "/home/me/a.png" }], "/home/me/a.png"],
    ["a file known only by its name", [{ name: "a.png" }], null],
    ["a file with an empty path", [{ name: "a.png", path: "" }], null],
    ["no file", [], null],
  ])("a drop into a zone of %s gives %j", (_what, files, path) => {
    expect(zoneDropPath(files)).toBe(path);
  });

  it("writes a card with only a word as NULLs and keeps typed paths as they are", () => {
    const row = manualCard({ ...emptyForm, vocab_kanji: " 食べる ", vocab_pitch_num: " 2 ", image_path: " /p/a.png " }, "deck-1", "id-1", "{}");
    expect(row).toEqual({
      id: "id-1",
      deck_id: "deck-1",
      vocab_kanji: "食べる",
      vocab_furigana: null,
      vocab_def: null,
      sent_kanji: null,
      sent_eng: null,
      vocab_pitch_num: "2",
      vocab_pitch_pattern: null,
      vocab_audio: null,
      sent_audio: null,
      image_path: " /p/a.png ",
      source_type: "manual",
      language: "ja",
      card_json: "{}",
    });
  });
});

describe("LibraryScreen", () => {
  let ipc: IpcMock;
  let sql: SqlFixture;
  let answer: "Ok" | "Cancel";

  beforeEach(async () => {
    vi.resetModules();
    ipc = installIpcMock("main");
    sql = await installSqlPlugin(ipc);
    answer = "Ok";
    ipc.handle("plugin:dialog|message", () => answer);
    ipc.handle("delete_media", () => null);
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  async function mount() {
    const { LibraryScreen } = await import("../src/main/library/LibraryScreen");
    render(<LibraryScreen />);
    await settle();
  }

  const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });
  const openByName = (name: string) =>
    fireEvent.click(screen.getAllByTestId("open-deck").find((e) => e.textContent!.startsWith(name))!);

  it("creates a deck by its trimmed name, counts its cards and deletes it only after OK", async () => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('d1', 'Old')");
    for (const id of ["c1", "c2", "c3"]) sql.db.run("INSERT INTO cards (id, deck_id, sent_audio) VALUES (?, 'd1', ?)", [id, `/media/${id}.wav`]);
    await mount();
    expect(screen.getByTestId("deck-count").textContent).toBe("3 cards");

    type("new-deck-name", "  New deck ");
    fireEvent.click(screen.getByTestId("create-deck"));
    await settle();
    expect(rowsOf(sql.db, "SELECT name, description FROM decks WHERE id != 'd1'")).toEqual([{ name: "New deck", description: null }]);
    expect((screen.getByTestId("new-deck-name") as HTMLInputElement).value).toBe("");

    const oldRow = () => screen.getAllByTestId("deck-row").find((r) => r.textContent!.startsWith("Old"))!;
    answer = "Cancel";
    fireEvent.click(oldRow().querySelector('[data-testid="delete-deck"]')!);
    await settle();
    expect(ipc.callsOf("plugin:dialog|message")).toEqual([
      {
        message: 'Delete "Old" and its 3 cards? This cannot be undone.',
        title: "Delete deck",
        kind: "warning",
        okLabel: "OK",
        cancelLabel: "Cancel",
      },
    ]);
    expect(rowsOf(sql.db, "SELECT COUNT(*) AS n FROM cards")).toEqual([{ n: 3 }]);

    answer = "Ok";
    fireEvent.click(oldRow().querySelector('[data-testid="delete-deck"]')!);
    await settle();
    expect(rowsOf(sql.db, "SELECT COUNT(*) AS n FROM cards")).toEqual([{ n: 0 }]);
    expect(screen.getAllByTestId("deck-row").map((r) => r.textContent)).toEqual(["New deck0 cards✕"]);
  });

  it("shows a failed deck list as the error's text alone", async () => {
    ipc.handle("plugin:sql|select", () => {
      throw new Error("database sqlite:quorvilanth.db not loaded");
    });
    await mount();
    expect(screen.getByTestId("library-error").textContent).toBe("database sqlite:quorvilanth.db not loaded");
  });

  it("saves a manual card in the open deck, empties and closes the form, and lists it", async () => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('d1', 'Verbs')");
    await mount();
    fireEvent.click(screen.getByTestId("open-deck"));
    await settle();
    expect(screen.getByText("No cards in this deck yet.")).toBeTruthy();
    fireEvent.click(screen.getByTestId("toggle-card-form"));
    const save = screen.getByTestId("save-card") as HTMLButtonElement;
    type("field-vocab_kanji", "   ");
    expect(save.disabled).toBe(true);
    fireEvent.submit(screen.getByTestId("new-card-form"));
    await settle();
    expect(rowsOf(sql.db, "SELECT COUNT(*) AS n FROM cards")).toEqual([{ n: 0 }]);

    type("field-vocab_kanji", "食べる");
    type("field-vocab_def", " to eat ");
    fireEvent.submit(screen.getByTestId("new-card-form"));
    await settle();
    const [row] = rowsOf(sql.db, "SELECT deck_id, vocab_kanji, vocab_def, sent_kanji, image_path, source_type, language, card_json FROM cards");
    expect({ ...row, card_json: undefined }).toEqual({
      deck_id: "d1",
      vocab_kanji: "食べる",
      vocab_def: "to eat",
      sent_kanji: null,
      image_path: null,
      source_type: "manual",
      language: "ja",
      card_json: undefined,
    });
    expect(JSON.parse(String(row.card_json)).state).toBe(0);
    expect(screen.queryByTestId("new-card-form")).toBeNull();
    expect(screen.getAllByTestId("card-row").map((r) => r.textContent)).toEqual(["食べるto eat✕"]);
    fireEvent.click(screen.getByTestId("toggle-card-form"));
    expect((screen.getByTestId("field-vocab_kanji") as HTMLInputElement).value).toBe("");
  });

  it("fills media fields from files dropped on the window only while the form is open", async () => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('d1', 'Verbs')");
    await mount();
    fireEvent.click(screen.getByTestId("open-deck"));
    await settle();
    expect(ipc.listenerCount("drag-drop")).toBe(0);
    fireEvent.click(screen.getByTestId("toggle-card-form"));
    await settle();

    act(() => ipc.deliver("drag-enter", { paths: ["/m/pic.jpg"], position: { x: 1, y: 1 } }));
    expect(screen.getByTestId("zone-image").dataset.highlighted).toBe("true");
    act(() => ipc.deliver("drag-drop", { paths: ["/m/pic.jpg"], position: { x: 1, y: 1 } }));
    act(() => ipc.deliver("drag-drop", { paths: ["/m/a.wav"], position: { x: 1, y: 1 } }));
    act(() => ipc.deliver("drag-drop", { paths: ["/m/b.mp3"], position: { x: 1, y: 1 } }));
    expect(screen.getByTestId("zone-image").dataset.highlighted).toBeUndefined();
    expect((screen.getByTestId("zone-image-path") as HTMLInputElement).value).toBe("/m/pic.jpg");
    expect((screen.getByTestId("zone-word-audio-path") as HTMLInputElement).value).toBe("/m/a.wav");
    expect((screen.getByTestId("zone-sentence-audio-path") as HTMLInputElement).value).toBe("/m/b.mp3");

    // A drop into a zone that carries no path leaves the field alone.
    fireEvent.drop(screen.getByTestId("zone-image"), { dataTransfer: { files: [{ name: "other.png" }] } });
    expect((screen.getByTestId("zone-image-path") as HTMLInputElement).value).toBe("/m/pic.jpg");

    fireEvent.click(screen.getByTestId("toggle-card-form"));
    await settle();
    expect(ipc.listenerCount("drag-drop")).toBe(0);
    act(() => ipc.deliver("drag-drop", { paths: ["/m/c.png"], position: { x: 1, y: 1 } }));
    fireEvent.click(screen.getByTestId("toggle-card-form"));
    await settle();
    // The fields survive closing the form; the drop made while it was closed changed nothing.
    expect((screen.getByTestId("zone-image-path") as HTMLInputElement).value).toBe("/m/pic.jpg");
  });

  it("puts a picked file in its field and leaves it on a cancelled picker", async () => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('d1', 'Verbs')");
    let picked: string | null = "/home/me/word.mp3";
    ipc.handle("plugin:dialog|open", () => picked);
    await mount();
    fireEvent.click(screen.getByTestId("open-deck"));
    await settle();
    fireEvent.click(screen.getByTestId("toggle-card-form"));
    fireEvent.click(screen.getByTestId("zone-word-audio-browse"));
    await settle();
    expect(ipc.callsOf("plugin:dialog|open")).toEqual([
      { multiple: false, filters: [{ name: "Audio", extensions: ["mp3", "wav", "ogg", "m4a", "flac"] }] },
    ]);
    expect((screen.getByTestId("zone-word-audio-path") as HTMLInputElement).value).toBe("/home/me/word.mp3");
    expect(screen.getByTestId("zone-word-audio").textContent).toContain("word.mp3");
    picked = null;
    fireEvent.click(screen.getByTestId("zone-word-audio-browse"));
    await settle();
    expect((screen.getByTestId("zone-word-audio-path") as HTMLInputElement).value).toBe("/home/me/word.mp3");
  });

  it("deletes a card without asking and keeps a card whose deletion failed", async () => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('d1', 'Verbs')");
    sql.db.run("INSERT INTO cards (id, deck_id, vocab_kanji, created_at) VALUES ('c1', 'd1', '一', 1), ('c2', 'd1', '二', 2)");
    await mount();
    fireEvent.click(screen.getByTestId("open-deck"));
    await settle();
    expect(screen.getAllByTestId("card-row").map((r) => r.textContent)).toEqual(["二✕", "一✕"]);
    fireEvent.click(screen.getAllByTestId("delete-card")[0]);
    await settle();
    expect(screen.getAllByTestId("card-row").map((r) => r.textContent)).toEqual(["一✕"]);
    expect(ipc.callsOf("plugin:dialog|message")).toEqual([]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const select = ipc.handlerOf("plugin:sql|select")!;
    ipc.handle("plugin:sql|select", (a) => {
      if (String(a.query).includes("DELETE FROM cards")) throw new Error("database is locked");
      return select(a);
    });
    fireEvent.click(screen.getAllByTestId("delete-card")[0]);
    await settle();
    expect(screen.getAllByTestId("card-row").map((r) => r.textContent)).toEqual(["一✕"]);
    expect(screen.queryByTestId("library-error")).toBeNull();
  });
  it("keeps the error line when a deck is opened, until the form is opened", async () => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('d1', 'Verbs')");
    const select = ipc.handlerOf("plugin:sql|select")!;
    ipc.handle("plugin:sql|select", (a) => {
      if (String(a.query).startsWith("SELECT COUNT(*) as count")) throw new Error("database is locked");
      return select(a);
    });
    await mount();
    expect(screen.getByTestId("library-error").textContent).toBe("database is locked");
    fireEvent.click(screen.getByTestId("open-deck"));
    await settle();
    expect(screen.getByTestId("library-cards")).toBeTruthy();
    expect(screen.getByTestId("library-error").textContent).toBe("database is locked");
    fireEvent.click(screen.getByTestId("back-to-decks"));
    expect(screen.getByTestId("library-error").textContent).toBe("database is locked");
    fireEvent.click(screen.getByTestId("open-deck"));
    await settle();
    fireEvent.click(screen.getByTestId("toggle-card-form"));
    expect(screen.queryByTestId("library-error")).toBeNull();
  });

  it("cuts a card's lines at 60 characters, never inside one, and shows BLOB text as text", async () => {
    const wide = "𠮷".repeat(70);
    sql.db.run("INSERT INTO decks (id, name) VALUES ('d1', 'Verbs')");
    sql.db.run("INSERT INTO cards (id, deck_id, vocab_kanji, vocab_def, sent_kanji, created_at) VALUES ('c1', 'd1', ?, ?, ?, 1)", [
      new TextEncoder().encode("吉"),
      wide,
      new TextEncoder().encode("a".repeat(59) + "𠮷𠮷"),
    ]);
    await mount();
    fireEvent.click(screen.getByTestId("open-deck"));
    await settle();
    expect(screen.getByTestId("card-row").textContent).toBe("吉" + "𠮷".repeat(60) + "a".repeat(59) + "𠮷" + "✕");
  });

  it("shows a card without an id with a plain note and no delete button", async () => {
    sql.db.run("INSERT INTO decks (id, name) VALUES ('d1', 'Verbs')");
    sql.db.run("INSERT INTO cards (id, deck_id, vocab_kanji, created_at) VALUES (NULL, 'd1', '名', 2), ('c1', 'd1', '一', 1)");
    await mount();
    fireEvent.click(screen.getByTestId("open-deck"));
    await settle();
    const rows = screen.getAllByTestId("card-row");
    expect(rows.map((r) => r.textContent)).toEqual(["名This card has no id, so it cannot be rated or deleted.", "一✕"]);
    expect(screen.getAllByTestId("delete-card")).toHaveLength(1);
  });
  // The first deck's listing is held back until the second deck is open; whichever listing
  // answers first, only the second deck's cards are shown, and a delete press removes one of
  // them, never a card of the deck opened before.
  it.each([
    ["after", "the newer listing answers first"],
    ["before", "the older listing answers first"],
  ])("shows only the newest opening's cards when an older listing answers %s it (%s)", async (order) => {
    sql.db.run("INSERT INTO decks (id, name, created_at) VALUES ('d1', 'Verbs', 2), ('d2', 'Nouns', 1)");
    sql.db.run("INSERT INTO cards (id, deck_id, vocab_kanji, created_at) VALUES ('v1', 'd1', '走る', 1), ('n1', 'd2', '犬', 1)");
    const held = deferred<void>();
    const newer = deferred<void>();
    const select = ipc.handlerOf("plugin:sql|select")!;
    ipc.handle("plugin:sql|select", async (a) => {
      if (String(a.query).startsWith("SELECT * FROM cards WHERE deck_id")) {
        const deck = (a.values as unknown[])[0];
        if (deck === "d1") await held.promise;
        if (deck === "d2") await newer.promise;
      }
      return select(a);
    });
    await mount();
    openByName("Verbs");
    await settle();
    fireEvent.click(screen.getByTestId("back-to-decks"));
    openByName("Nouns");
    await settle();
    if (order === "after") {
      newer.resolve();
      await settle();
      held.resolve();
    } else {
      held.resolve();
      await settle();
      expect(screen.queryAllByTestId("card-row")).toEqual([]);
      newer.resolve();
    }
    await settle();
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Nouns");
    expect(screen.getAllByTestId("card-row").map((r) => r.textContent)).toEqual(["犬✕"]);
    fireEvent.click(screen.getByTestId("delete-card"));
    await settle();
    await settle();
    expect(rowsOf(sql.db, "SELECT id FROM cards ORDER BY id")).toEqual([{ id: "v1" }]);
  });

  // The listing taken on mount saw deck X and answers only after the learner has made deck Y
  // and deleted X, each followed by a listing of its own. Whether that late reply carries the
  // old list or a failure, the screen shows what the newest listing found.
  it.each([
    ["the list it saw", false],
    ["a failure", true],
  ])("shows only the newest deck listing when an older one answers late with %s", async (_what, fails) => {
    sql.db.run("INSERT INTO decks (id, name, created_at) VALUES ('d-old', 'Old', 1), ('d-x', 'X', 2)");
    const late = deferred<void>();
    let listings = 0;
    const select = ipc.handlerOf("plugin:sql|select")!;
    ipc.handle("plugin:sql|select", async (a) => {
      if (a.query !== "SELECT * FROM decks ORDER BY created_at DESC" || ++listings > 1) return select(a);
      const rows = select(a);
      await late.promise;
      if (fails) throw new Error("database is locked");
      return rows;
    });
    await mount();
    expect(screen.queryAllByTestId("deck-row")).toEqual([]);

    type("new-deck-name", "Y");
    fireEvent.click(screen.getByTestId("create-deck"));
    await settle();
    const names = () => screen.queryAllByTestId("deck-row").map((r) => r.textContent);
    expect(names()).toEqual(["Y0 cards✕", "X0 cards✕", "Old0 cards✕"]);
    fireEvent.click(screen.getAllByTestId("delete-deck")[1]);
    await settle();
    expect(names()).toEqual(["Y0 cards✕", "Old0 cards✕"]);

    late.resolve();
    await settle();
    await settle();
    expect(listings).toBe(3);
    expect(names()).toEqual(["Y0 cards✕", "Old0 cards✕"]);
    expect(screen.queryByTestId("library-error")).toBeNull();
  });

  // A manual card is saved in "Verbs"; before the database answers the learner has opened
  // "Nouns" and begun another card in the form there. The save's outcome, good or bad, is not
  // shown under "Nouns" and leaves that form as the learner is filling it.
  it.each([
    ["fails", true],
    ["succeeds", false],
  ])("leaves another deck's view and form alone when a save made in the deck before %s", async (_what, fails) => {
    sql.db.run("INSERT INTO decks (id, name, created_at) VALUES ('d1', 'Verbs', 2), ('d2', 'Nouns', 1)");
    const held = deferred<void>();
    const execute = ipc.handlerOf("plugin:sql|execute")!;
    ipc.handle("plugin:sql|execute", async (a) => {
      if (String(a.query).startsWith("INSERT INTO cards") && (a.values as unknown[]).includes("食べる")) {
        await held.promise;
        if (fails) throw new Error("error returned from database: (code: 5) database is locked");
      }
      return execute(a);
    });
    await mount();
    openByName("Verbs");
    await settle();
    fireEvent.click(screen.getByTestId("toggle-card-form"));
    type("field-vocab_kanji", "食べる");
    fireEvent.submit(screen.getByTestId("new-card-form"));
    await settle();
    expect(screen.getByTestId("save-card").textContent).toBe("Saving…");

    fireEvent.click(screen.getByTestId("back-to-decks"));
    openByName("Nouns");
    await settle();
    type("field-vocab_kanji", "犬");
    held.resolve();
    await settle();
    await settle();

    expect(screen.getByRole("heading").textContent).toBe("Nouns");
    expect(screen.queryByTestId("library-error")).toBeNull();
    expect((screen.getByTestId("field-vocab_kanji") as HTMLInputElement).value).toBe("犬");
    expect(screen.getByText("No cards in this deck yet.")).toBeTruthy();
    expect(rowsOf(sql.db, "SELECT deck_id, vocab_kanji FROM cards")).toEqual(fails ? [] : [{ deck_id: "d1", vocab_kanji: "食べる" }]);

    // The form is free again and saves into the deck now open.
    fireEvent.submit(screen.getByTestId("new-card-form"));
    await settle();
    await settle();
    expect(screen.getAllByTestId("card-row").map((r) => r.textContent)).toEqual(["犬✕"]);
    expect(rowsOf(sql.db, "SELECT vocab_kanji FROM cards WHERE deck_id = 'd2'")).toEqual([{ vocab_kanji: "犬" }]);
  });
});
