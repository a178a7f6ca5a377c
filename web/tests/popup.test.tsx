import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CaptureStore } from "../src/core/capture";
import type { Token, TokenizerReply } from "../src/core/tokenTypes";
import { installIpcMock, type IpcMock } from "./ipcMock";
import { installSqlPlugin, rowsOf } from "./sqlPluginFixture";

// The popup talks to a worker double instead of a real module worker; `fresh` starts a new page's
// client.
const fake = vi.hoisted(() => ({
  posted: [] as Array<{ id: string; text: string }>,
  onmessage: null as null | ((ev: { data: unknown }) => void),
  onerror: null as null | ((ev: unknown) => void),
  client: null as unknown,
  fresh: (() => {}) as () => void,
}));

vi.mock("../src/core/tokenizer", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/core/tokenizer")>();
  fake.fresh = () => {
    fake.posted = [];
    const worker = {
      set onmessage(f: (ev: { data: unknown }) => void) {
        fake.onmessage = f;
      },
      set onerror(f: (ev: unknown) => void) {
        fake.onerror = f;
      },
      set onmessageerror(_f: unknown) {},
      postMessage: (m: { id: string; text: string }) => fake.posted.push(m),
    };
    fake.client = real.createTokenizerClient(() => worker as unknown as Worker);
  };
  fake.fresh();
  return {
    ...real,
    useTokenizer: () => real.useTokenizerOf(fake.client as ReturnType<typeof real.createTokenizerClient>),
  };
});

import { CapturePopup } from "../src/core/CapturePopup";
import { MarkedSentence } from "../src/core/MarkedSentence";

const reply = (r: TokenizerReply) =>
  act(async () => {
    fake.onmessage?.({ data: r });
  });
const tokens = (...s: string[]) => s.map((surface_form) => ({ surface_form }) as Token);
const capture = (text: string) =>
  act(() => CaptureStore.getState().setCaptured({ text, source: "hooker", timestamp: Date.now() }));

let ipc: IpcMock;
beforeEach(() => {
  ipc = installIpcMock("overlay");
  ipc.handle("plugin:sql|load", (a) => a.db);
  ipc.handle("plugin:sql|select", () => {
    throw "no such table: jmdict";
  });
});
afterEach(() => vi.restoreAllMocks());

describe("CapturePopup (one page life, in order)", () => {
  it("waits for text whatever the tokenizer does", () => {
    render(<CapturePopup />);
    expect(screen.getByText("Waiting for text…")).toBeTruthy();
  });

  it("before the tokenizer is ready shows the marked sentence and the loading line", () => {
    render(<CapturePopup />);
    capture("猫と猫");
    act(() => CaptureStore.getState().setSelectedWord("猫"));
    expect(screen.getAllByText("猫").map((e) => e.tagName)).toEqual(["MARK", "MARK"]);
    expect(screen.getByText("Loading tokenizer…")).toBeTruthy();
  });

  it("once ready shows clickable tokens, marks every occurrence and offers the add button", async () => {
    render(<CapturePopup />);
    await reply({ type: "ready" });
    const req = fake.posted.at(-1)!;
    expect(req.text).toBe("猫と猫");
    await reply({ type: "tokens", id: req.id, tokens: tokens("猫", "と", "猫") });
    expect(screen.queryByText("Loading tokenizer…")).toBeNull();
    const spans = screen.getAllByTestId("capture-token");
    expect(spans.map((s) => s.textContent)).toEqual(["猫", "と", "猫"]);

    fireEvent.click(spans[1]);
    expect(CaptureStore.getState().selectedWord).toBe("と");
    await act(() => new Promise((r) => setTimeout(r, 0)));
    const line = CaptureStore.getState().current!;
    expect(ipc.callsOf("plugin:event|emit")).toContainEqual({
      event: "word-selected",
      payload: { word: "と", line: { text: "猫と猫", source: "hooker", timestamp: line.timestamp } },
    });
    fireEvent.click(spans[0]);
    expect(screen.getAllByTestId("capture-token").map((s) => s.dataset.selected ?? "")).toEqual(["true", "", "true"]);

    // No dictionary tables: no dictionary block, and the button is there anyway.
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(screen.queryByTestId("dictionary-lookup")).toBeNull();
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    fireEvent.click(screen.getByText("+ Add Card (Alt+A)"));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(err).toHaveBeenCalledWith("Failed to save card:", expect.anything());
    expect(screen.getByText("+ Add Card (Alt+A)")).toBeTruthy();
  });

  it("offers the add button only for a selected word that the line holds", () => {
    render(<CapturePopup />);
    // A selection made elsewhere (the main window's subtitle line) arrives as word-selected.
    act(() => CaptureStore.setState({ selectedWord: "好き" }));
    expect(CaptureStore.getState().current?.text).toBe("猫と猫");
    expect(screen.queryByTestId("add-card-button")).toBeNull();
    act(() => CaptureStore.setState({ selectedWord: "と" }));
    expect(screen.getByTestId("add-card-button").textContent).toBe("+ Add Card (Alt+A)");
  });

  it("offers no card for an empty selection, which every line holds", () => {
    render(<CapturePopup />);
    act(() => CaptureStore.setState({ selectedWord: "" }));
    expect(CaptureStore.getState().current?.text).toBe("猫と猫");
    expect(screen.queryByTestId("add-card-button")).toBeNull();
  });

  it("shows the translation of the current line", () => {
    render(<CapturePopup />);
    act(() => CaptureStore.getState().attachTranslation("猫と猫", "cat and cat"));
    expect(screen.getByText("cat and cat")).toBeTruthy();
  });

  // This window went back to an older line; the other window picks a word on the newest one,
  // which both windows received, each at its own moment. The word is shown in that line, with
  // the line's translation, and its card is of that line.
  it("shows a word picked in the other window with the line it was picked on", async () => {
    const sql = await installSqlPlugin(ipc);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<CapturePopup />);
    const older = CaptureStore.getState().current!;
    const ours = { text: "雨が降る", source: "hooker", windowTitle: "Game", timestamp: older.timestamp + 4990 };
    const theirs = { ...ours, timestamp: older.timestamp + 5000 };
    act(() => {
      CaptureStore.getState().setCaptured(ours);
      CaptureStore.getState().attachTranslation("雨が降る", "it rains");
      CaptureStore.getState().setCurrent(older);
      CaptureStore.getState().receiveSelection({ word: "雨", line: theirs });
    });
    const req = fake.posted.at(-1)!;
    expect(req.text).toBe("雨が降る");
    await reply({ type: "tokens", id: req.id, tokens: tokens("雨", "が", "降る") });
    const shown = () => screen.getAllByTestId("capture-token").map((s) => s.textContent + (s.dataset.selected ? "*" : ""));
    expect(shown()).toEqual(["雨*", "が", "降る"]);
    expect(screen.getByTestId("capture-translation").textContent).toBe("it rains");

    fireEvent.click(screen.getByTestId("add-card-button"));
    await waitFor(() => expect(screen.getByTestId("add-card-button").textContent).toBe("✓ Saved!"));
    expect(rowsOf(sql.db, "SELECT vocab_kanji, sent_kanji, source_title, source_timestamp FROM cards")).toEqual([
      { vocab_kanji: "雨", sent_kanji: "雨が降る", source_title: "Game", source_timestamp: Math.floor(ours.timestamp / 1000) },
    ]);

    // Another word of the shown line is picked on that line, and so told to the other window.
    fireEvent.click(screen.getAllByTestId("capture-token")[2]);
    expect(shown()).toEqual(["雨", "が", "降る*"]);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(ipc.callsOf("plugin:event|emit").at(-1)).toEqual({ event: "word-selected", payload: { word: "降る", line: ours } });

    // A line this window never received (a subtitle line of the other window) is not shown
    // here: the word stays selected, unpaired with this window's own line.
    act(() => CaptureStore.getState().receiveSelection({ word: "好き", line: { text: "猫が好きです", source: "video", timestamp: 9 } }));
    const back = fake.posted.at(-1)!;
    expect(back.text).toBe(older.text);
    await reply({ type: "tokens", id: back.id, tokens: tokens("猫", "と", "猫") });
    expect(shown()).toEqual(["猫", "と", "猫"]);
    expect(screen.getByTestId("capture-translation").textContent).toBe("cat and cat");
    expect(screen.queryByTestId("add-card-button")).toBeNull();
    warn.mockRestore();
  });
});

describe("CapturePopup with a dictionary entry", () => {
  it("shows the reading with accent marks and at most three definitions", async () => {
    ipc.handle("plugin:sql|select", (a) => {
      if (String(a.query).includes("FROM jmdict"))
        return [{ reading: "さくら", definitions: JSON.stringify(["cherry", "blossom", "decoy", "four", "five"]) }];
      return [{ pitch_num: 2 }];
    });
    render(<CapturePopup />);
    act(() => CaptureStore.getState().setSelectedWord("桜"));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    const block = screen.getByTestId("dictionary-lookup");
    expect(block.textContent).toContain("さ↗く↘ら");
    expect(block.textContent).toContain("1. cherry2. blossom3. decoy");
    expect(block.textContent).not.toContain("four");
    expect(ipc.callsOf("plugin:sql|select").map((c) => c.values)).toContainEqual(["桜"]);
  });
});

describe("CapturePopup when the tokenizer cannot load", () => {
  it("says why instead of loading forever", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fresh();
    render(<CapturePopup />);
    capture("一\n二");
    expect(screen.getByText("Loading tokenizer…")).toBeTruthy();
    await act(async () => {
      fake.onerror?.({ message: "", preventDefault() {} });
    });
    expect(screen.queryByText("Loading tokenizer…")).toBeNull();
    expect(screen.getByTestId("tokenizer-status").textContent).toMatch(/^Tokenizer failed to load: /);
  });
});

describe("MarkedSentence", () => {
  it.each<[string, string | null, string[]]>([
    ["一\n二", null, []],
    ["猫が猫を", "猫", ["猫", "猫"]],
    ["猫", "犬", []],
    ["abc", "", []],
  ])("%j marking %j", (sentence, word, marks) => {
    const { container } = render(<MarkedSentence sentence={sentence} selectedWord={word} />);
    expect([...container.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(marks);
    expect(container.textContent).toBe(sentence);
  });
});
