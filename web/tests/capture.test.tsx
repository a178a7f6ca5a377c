import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { listen } from "../src/core/bridge";
import { createCaptureStore, HISTORY_LIMIT, useCaptureEventsOf, type CaptureEntry } from "../src/core/capture";
import { installIpcMock } from "./ipcMock";

const entry = (text: string, timestamp = 1): CaptureEntry => ({ text, source: "hooker", timestamp });

function storeWithEmits() {
  const emitted: Array<[string, unknown]> = [];
  const store = createCaptureStore(async (event, payload) => {
    emitted.push([event, payload]);
  });
  return { store, emitted };
}

describe("CaptureStore", () => {
  it("keeps the 50 newest lines, newest first, and makes each new line current", () => {
    const { store } = storeWithEmits();
    for (let i = 1; i <= 51; i++) store.getState().setCaptured(entry(`line ${i}`, i));
    const { history, current } = store.getState();
    expect(history).toHaveLength(HISTORY_LIMIT);
    expect(history[0].text).toBe("line 51");
    expect(history[49].text).toBe("line 2");
    expect(history.some((e) => e.text === "line 1")).toBe(false);
    expect(current).toBe(history[0]);
  });

  it("clears the selected word on a new line without any event", () => {
    const { store, emitted } = storeWithEmits();
    store.getState().setCaptured(entry("a"));
    store.getState().setSelectedWord("a");
    emitted.length = 0;
    store.getState().setCaptured(entry("b"));
    expect(store.getState().selectedWord).toBeNull();
    expect(emitted).toEqual([]);
  });

  it("emits word-selected only when the selection changes", () => {
    const { store, emitted } = storeWithEmits();
    store.getState().setSelectedWord("天気");
    store.getState().setSelectedWord("天気");
    store.getState().setSelectedWord(null);
    store.getState().setSelectedWord(null);
    expect(emitted).toEqual([
      ["word-selected", { word: "天気", line: null }],
      ["word-selected", { word: null, line: null }],
    ]);
  });

  // The windows may show different lines, so a selection says which line it was made on; the
  // same word picked on the other window's line is a new selection there and here.
  it("sends the line a word was picked on, and takes the same word on another line as a change", () => {
    const { store: main, emitted } = storeWithEmits();
    const { store: overlay, emitted: fromOverlay } = storeWithEmits();
    const older = { ...entry("雨が降る", 1), windowTitle: "Game" };
    const newer = { ...entry("雨の日", 2), windowTitle: "Game" };
    for (const s of [main, overlay]) {
      s.getState().setCaptured(older);
      s.getState().setCaptured(newer);
    }
    main.getState().setCurrent(main.getState().history[1]);
    main.getState().setSelectedWord("雨");
    expect(emitted).toEqual([["word-selected", { word: "雨", line: older }]]);
    overlay.getState().receiveSelection(emitted[0][1]);
    expect(overlay.getState()).toMatchObject({ selectedWord: "雨", selectedLine: older });

    overlay.getState().setSelectedWord("雨");
    expect(fromOverlay).toEqual([["word-selected", { word: "雨", line: newer }]]);
    main.getState().receiveSelection(fromOverlay[0][1]);
    expect(main.getState()).toMatchObject({ selectedWord: "雨", selectedLine: newer, current: older });
    // Each window hears its own event too: it holds that value already and nothing follows.
    main.getState().receiveSelection(fromOverlay[0][1]);
    overlay.getState().receiveSelection(fromOverlay[0][1]);
    expect([emitted.length, fromOverlay.length]).toEqual([1, 1]);
  });

  it.each<[string, unknown, string | null, CaptureEntry | null]>([
    ["a bare word names no line", "猫", "猫", null],
    ["a bare null clears", null, null, null],
    ["a line without its text is dropped", { word: "猫", line: { source: "hooker", timestamp: 1 } }, "猫", null],
    ["a cleared word carries no line", { word: null, line: entry("猫") }, null, null],
    ["a line keeps only what a card needs", { word: "猫", line: { ...entry("猫"), translation: "cat" } }, "猫", entry("猫")],
  ])("a received selection: %s", (_what, payload, word, line) => {
    const { store, emitted } = storeWithEmits();
    store.setState({ selectedWord: "前", selectedLine: entry("前") });
    store.getState().receiveSelection(payload);
    expect(store.getState()).toMatchObject({ selectedWord: word, selectedLine: line });
    expect(emitted).toEqual([]);
  });

  it("ignores a received selection of no known shape", () => {
    const { store } = storeWithEmits();
    store.setState({ selectedWord: "前", selectedLine: entry("前") });
    for (const p of [42, { word: 7 }, undefined]) store.getState().receiveSelection(p);
    expect(store.getState()).toMatchObject({ selectedWord: "前", selectedLine: entry("前") });
  });

  // Each case: lines captured (oldest first), translations attached in order, then the expected
  // translation of every history entry (newest first).
  it.each<[string, string[], Array<[string, string]>, Array<string | undefined>]>([
    ["attaches to the matching line", ["a", "b"], [["a", "A"]], [undefined, "A"]],
    ["attaches to every equal line", ["x", "y", "x"], [["x", "X"]], ["X", undefined, "X"]],
    ["no match changes nothing", ["a"], [["zzz", "Z"]], [undefined]],
    ["exact text only", ["Abc "], [["abc", "1"], ["Abc", "2"]], [undefined]],
    ["a second translation replaces the first", ["a"], [["a", "1"], ["a", "2"]], ["2"]],
  ])("translation: %s", (_name, lines, translations, expected) => {
    const { store } = storeWithEmits();
    lines.forEach((l, i) => store.getState().setCaptured(entry(l, i)));
    for (const [t, tr] of translations) store.getState().attachTranslation(t, tr);
    expect(store.getState().history.map((e) => e.translation)).toEqual(expected);
  });

  it("keeps the current line the same history entry when its translation arrives", () => {
    const { store } = storeWithEmits();
    store.getState().setCaptured(entry("a", 1));
    store.getState().setCaptured(entry("b", 2));
    store.getState().attachTranslation("b", "B");
    const { history, current } = store.getState();
    expect(current).toBe(history[0]);
    expect(current?.translation).toBe("B");
  });

  it("does not keep a translation for a later capture of that text", () => {
    const { store } = storeWithEmits();
    store.getState().attachTranslation("later", "L");
    store.getState().setCaptured(entry("later"));
    expect(store.getState().current?.translation).toBeUndefined();
  });
});

describe("useCaptureEvents", () => {
  it("fills the store from the four events and ends its subscriptions on unmount", async () => {
    const ipc = installIpcMock("overlay");
    const { store, emitted } = storeWithEmits();
    function Probe() {
      useCaptureEventsOf(store, listen);
      return null;
    }
    const view = render(<Probe />);
    await act(() => new Promise((r) => setTimeout(r, 0)));

    const before = Date.now();
    act(() => ipc.deliver("text-captured", { text: "今日は", source: "luna" }));
    const first = store.getState().current!;
    expect(first).toMatchObject({ text: "今日は", source: "luna" });
    expect("windowTitle" in first).toBe(false);
    expect(first.timestamp).toBeGreaterThanOrEqual(before);

    act(() => ipc.deliver("text-captured", { text: "二行目", source: "hooker", windowTitle: "Game" }));
    expect(store.getState().current?.windowTitle).toBe("Game");
    act(() => ipc.deliver("text-translated", { text: "今日は", translation: "Hello" }));
    expect(store.getState().history[1].translation).toBe("Hello");

    const status = { running: true, luna: "connected", textractor: "disconnected", hooker: "disconnected", clipboardActive: false, activeSource: "luna" };
    act(() => ipc.deliver("capture-status", status));
    expect(store.getState().status).toEqual(status);

    act(() => ipc.deliver("word-selected", "二"));
    expect(store.getState().selectedWord).toBe("二");
    // A received selection is never sent on.
    expect(emitted).toEqual([]);

    view.unmount();
    for (const e of ["text-captured", "text-translated", "capture-status", "word-selected"]) {
      expect(ipc.listenerCount(e)).toBe(0);
    }
  });

  it("ends a subscription that completes after the unmount", async () => {
    const ipc = installIpcMock("main");
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    ipc.handle("plugin:event|listen", async () => {
      await gate;
      return 7;
    });
    const { store } = storeWithEmits();
    function Probe() {
      useCaptureEventsOf(store, listen);
      return null;
    }
    const view = render(<Probe />);
    view.unmount();
    release();
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(ipc.callsOf("plugin:event|unlisten")).toHaveLength(4);
  });
});
