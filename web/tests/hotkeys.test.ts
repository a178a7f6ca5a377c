import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CaptureStore } from "../src/core/capture";
import {
  addCardAction,
  createHotkeyRegistrar,
  firstKanaOrCjkToken,
  withTimeout,
  type Binding,
  type ShortcutApi,
} from "../src/core/hotkeys";
import type { ShortcutEvent } from "../src/core/shellApi";
import type { Token } from "../src/core/tokenTypes";

/** A global-shortcut plugin double that holds keys like the native side and logs every call. */
function fakePlugin(opts: { slow?: boolean; taken?: string[] } = {}) {
  const held = new Map<string, (e: ShortcutEvent) => void>();
  const log: string[] = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const gates: Array<() => void> = [];
  const step = async (what: string) => {
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    log.push(what);
    if (opts.slow) await new Promise<void>((r) => gates.push(r));
    inFlight--;
  };
  const api: ShortcutApi = {
    async unregisterAll() {
      await step("unregister_all");
      held.clear();
    },
    async unregister(key) {
      await step(`unregister ${key}`);
      held.delete(key);
    },
    async register(key, handler) {
      await step(`register ${key}`);
      if (key.endsWith("+") || opts.taken?.includes(key)) throw `${key} is not a valid accelerator or is taken`;
      held.set(key, handler);
      return { release: () => {} };
    },
  };
  return {
    api,
    held,
    log,
    maxInFlight: () => maxInFlight,
    /** Lets every waiting plugin call finish, repeatedly, until none is left. */
    async drain() {
      for (let i = 0; i < 200; i++) {
        await vi.advanceTimersByTimeAsync(0);
        const g = gates.splice(0);
        if (g.length === 0 && inFlight === 0) return;
        g.forEach((r) => r());
      }
    },
  };
}

const bindings = (add: string, replay = "F2", overlay = "Alt+O", actions: Record<string, () => void> = {}): Binding[] => [
  { key: add, action: actions.add ?? (() => {}) },
  { key: replay, action: actions.replay ?? (() => {}) },
  { key: overlay, action: actions.overlay ?? (() => {}) },
];

describe("hot-key registration", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("registers the three keys in order at once on the first run", async () => {
    const p = fakePlugin();
    const r = createHotkeyRegistrar(p.api, 700, () => {});
    r.request(bindings("Alt+A"), true);
    await p.drain();
    expect(p.log).toEqual(["unregister_all", "unregister Alt+A", "register Alt+A", "unregister F2", "register F2", "unregister Alt+O", "register Alt+O"]);
    expect([...p.held.keys()]).toEqual(["Alt+A", "F2", "Alt+O"]);
  });

  it("never grabs the keys typed on the way to an accelerator", async () => {
    const p = fakePlugin();
    const unavailable = vi.fn();
    const r = createHotkeyRegistrar(p.api, 700, unavailable);
    r.request(bindings("Alt+A"), true);
    await p.drain();
    for (const text of ["", "Q", "Qa", "Alt", "Alt+", "Alt+Q"]) {
      r.supersede();
      r.request(bindings(text), false);
      await vi.advanceTimersByTimeAsync(150);
    }
    // While the field is being edited the old key is already released and nothing new is held.
    expect(p.held.has("Alt+A")).toBe(false);
    expect(p.held.has("Q")).toBe(false);
    await vi.advanceTimersByTimeAsync(700);
    await p.drain();
    expect([...p.held.keys()]).toEqual(["Alt+Q", "F2", "Alt+O"]);
    const registered = p.log.filter((l) => l.startsWith("register ")).map((l) => l.slice(9));
    expect(registered).not.toContain("Q");
    expect(registered).not.toContain("Alt+");
    expect(unavailable).not.toHaveBeenCalled();
  });

  it("serialises runs: a newer request never interleaves with a run in progress", async () => {
    const p = fakePlugin({ slow: true });
    const r = createHotkeyRegistrar(p.api, 700, () => {});
    r.request(bindings("Alt+A"), true);
    await vi.advanceTimersByTimeAsync(0);
    // The first run is inside its first plugin call; a new text settles meanwhile.
    r.supersede();
    r.request(bindings("Alt+B", "F3", "Alt+P"), false);
    await vi.advanceTimersByTimeAsync(700);
    await p.drain();
    expect(p.maxInFlight()).toBe(1);
    expect([...p.held.keys()].sort()).toEqual(["Alt+B", "Alt+P", "F3"]);
    expect(p.log.filter((l) => l === "register Alt+A")).toHaveLength(0);
  });

  it("skips blank keys, reports a key it cannot take and goes on with the next", async () => {
    const p = fakePlugin({ taken: ["F2"] });
    const unavailable = vi.fn();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const r = createHotkeyRegistrar(p.api, 700, unavailable);
    r.request(bindings("   ", "F2", " Alt+O"), true);
    await p.drain();
    expect(p.log).not.toContain("register    ");
    expect(unavailable).toHaveBeenCalledTimes(1);
    expect(unavailable.mock.calls[0][0]).toBe("F2");
    // The key text goes to the plugin exactly as stored.
    expect([...p.held.keys()]).toEqual([" Alt+O"]);
    expect(console.warn).toHaveBeenCalledWith("Hotkey F2 registration failed:", expect.anything());
  });

  it("acts on Pressed only; the later of two equal keys holds the key", async () => {
    const p = fakePlugin();
    const add = vi.fn();
    const overlay = vi.fn();
    const r = createHotkeyRegistrar(p.api, 700, () => {});
    r.request(bindings("Alt+X", "", "Alt+X", { add, overlay }), true);
    await p.drain();
    const handler = p.held.get("Alt+X")!;
    handler({ shortcut: "Alt+X", id: 1, state: "Pressed" });
    handler({ shortcut: "Alt+X", id: 1, state: "Released" });
    expect(overlay).toHaveBeenCalledTimes(1);
    expect(add).not.toHaveBeenCalled();
  });

  it("with all keys empty registers nothing", async () => {
    const p = fakePlugin();
    const r = createHotkeyRegistrar(p.api, 700, () => {});
    r.request(bindings("", "", ""), true);
    await p.drain();
    expect(p.log).toEqual(["unregister_all"]);
  });
});

describe("add-card action", () => {
  const tokens = (...s: string[]) => s.map((surface_form) => ({ surface_form }) as Token);
  const setup = (current: { text: string } | null, selectedWord: string | null = null) => {
    CaptureStore.setState({
      current: current ? { ...current, source: "hooker", timestamp: 1 } : null,
      selectedWord,
      selectedLine: null,
    });
    return {
      tokenize: vi.fn(async (_t: string) => tokens("Hello", " ", "今日", "は")),
      feedback: vi.fn(),
      addCard: vi.fn(async () => "id-1"),
    };
  };
  afterEach(() => vi.restoreAllMocks());

  it("without a line says so and asks nothing of the tokenizer", async () => {
    const d = setup(null);
    await addCardAction(d);
    expect(d.feedback).toHaveBeenCalledWith("Alt+A: no captured text yet");
    expect(d.tokenize).not.toHaveBeenCalled();
    expect(d.addCard).not.toHaveBeenCalled();
  });

  it.each<[string, string, string, string | null, string]>([
    ["in the line", "今日は", "今日", "今日", "Card added: 今日"],
    ["the whole line", "今日", "今日", "今日", "Card added: 今日"],
    ["picked in another line", "今日は", "昨日", null, "Alt+A: the selected word is not in the captured line"],
    ["a longer word than the line holds", "今日は", "今日は晴れ", null, "Alt+A: the selected word is not in the captured line"],
  ])("takes a selected word %s only when the line holds it", async (_what, line, selected, word, said) => {
    const d = setup({ text: line }, selected);
    await addCardAction(d);
    expect(d.tokenize).not.toHaveBeenCalled();
    expect(d.addCard.mock.calls).toEqual(word === null ? [] : [[{ word, sentence: line }, CaptureStore.getState().current]]);
    expect(d.feedback.mock.calls).toEqual([[said]]);
  });

  // This window shows an older line; the word was picked on the other window's (newer) line.
  // The key makes the card the button there would make; a word in neither line makes none.
  it.each<[string, string, string, string, string | null, string]>([
    ["in the picked line only", "昨日は雨", "今日は晴れ", "晴れ", "今日は晴れ", "Card added: 晴れ"],
    ["in both lines: the picked one", "晴れの日", "今日は晴れ", "晴れ", "今日は晴れ", "Card added: 晴れ"],
    ["in this window's line only", "昨日は雨", "今日は晴れ", "雨", "昨日は雨", "Card added: 雨"],
    ["in neither line", "昨日は雨", "今日は晴れ", "雪", null, "Alt+A: the selected word is not in the captured line"],
  ])("a word picked on another line: %s", async (_what, shown, picked, selected, sentence, said) => {
    const d = setup({ text: shown }, selected);
    const pickedLine = { text: picked, source: "hooker", windowTitle: "Game", timestamp: 5 };
    CaptureStore.setState({ selectedLine: pickedLine });
    await addCardAction(d);
    expect(d.tokenize).not.toHaveBeenCalled();
    const from = sentence === picked ? pickedLine : CaptureStore.getState().current;
    expect(d.addCard.mock.calls).toEqual(sentence === null ? [] : [[{ word: selected, sentence }, from]]);
    expect(d.feedback.mock.calls).toEqual([[said]]);
  });

  it("otherwise takes the first token with kana or CJK", async () => {
    const d = setup({ text: "Hello 今日は" });
    await addCardAction(d);
    expect(d.addCard).toHaveBeenCalledWith({ word: "今日", sentence: "Hello 今日は" }, CaptureStore.getState().current);
  });

  it.each<[string, () => Promise<Token[]>]>([
    ["a Latin-only line", async () => tokens("Hello", " ", "world")],
    ["a tokenizer that is not ready", async () => Promise.reject(new Error("Tokenizer not ready"))],
  ])("%s gives the click-a-word message", async (_name, answer) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const d = setup({ text: "Hello world" });
    d.tokenize.mockImplementation(answer);
    await addCardAction(d);
    expect(d.feedback).toHaveBeenCalledWith("Alt+A: click a word first — couldn't auto-pick one");
    expect(d.addCard).not.toHaveBeenCalled();
  });

  it("a card that fails is reported with the error", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const d = setup({ text: "猫" }, "猫");
    d.addCard.mockRejectedValue(new Error("disk full"));
    await addCardAction(d);
    expect(d.feedback).toHaveBeenCalledWith("Card failed: disk full");
  });

  it("a tokenizer slower than 4000 ms counts as no word", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const d = setup({ text: "猫" });
    d.tokenize.mockImplementation(() => new Promise(() => {}));
    const done = addCardAction(d);
    await vi.advanceTimersByTimeAsync(3999);
    expect(d.feedback).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(console.warn).toHaveBeenCalledWith("Add-card token fallback failed:", expect.objectContaining({ message: "tokenizer timed out" }));
    expect(d.feedback).toHaveBeenCalledWith("Alt+A: click a word first — couldn't auto-pick one");
    vi.useRealTimers();
  });
});

describe("helpers", () => {
  it.each([
    [["abc", "、", "ｶﾀ"], "ｶﾀ"],
    [["x", "\u3400"], "\u3400"],
    [["!", "ー"], "ー"],
    [["abc", "123"], null],
  ])("first kana or CJK token of %j", (surfaces, expected) => {
    expect(firstKanaOrCjkToken(surfaces.map((surface_form) => ({ surface_form }) as Token))).toBe(expected);
  });

  it("withTimeout settles as the promise does when it is first", async () => {
    await expect(withTimeout(Promise.resolve(1), 10, "x")).resolves.toBe(1);
    await expect(withTimeout(Promise.reject(new Error("no")), 10, "x")).rejects.toThrow("no");
  });
});
