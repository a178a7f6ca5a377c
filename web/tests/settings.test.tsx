import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  createSettingsStore,
  DEFAULT_SETTINGS,
  hydrateSettings,
  SETTINGS_STORAGE_KEY,
  useSettingsSyncOf,
  type AppSettings,
  type SecretProtector,
} from "../src/core/settings";
import { listen } from "../src/core/bridge";
import { deferred } from "./deferred";
import { installIpcMock } from "./ipcMock";

const entry = (settings: unknown, version: unknown = 0) => JSON.stringify({ state: { settings }, version });

describe("hydrateSettings", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, string | null, Partial<AppSettings> & Record<string, unknown>]>([
    ["no entry", null, {}],
    ["not JSON", "{oops", {}],
    ["JSON but not an object", "42", {}],
    ["no state", JSON.stringify({ version: 0 }), {}],
    ["state without settings", JSON.stringify({ state: { other: 1 }, version: 0 }), {}],
    ["settings is an array", JSON.stringify({ state: { settings: [1, 2] }, version: 0 }), {}],
    ["older entry lacks a key", entry({ lunaPort: 1234, ttsVoice: "x" }), { lunaPort: 1234, ttsVoice: "x" }],
    ["no version member", JSON.stringify({ state: { settings: { language: "ko" } } }), { language: "ko" }],
    ["unknown key is kept", entry({ futureKey: [1], language: "es" }), { futureKey: [1], language: "es" }],
    ["stored map replaces the default map", entry({ gameDeckMap: { A: "d1" } }), { gameDeckMap: { A: "d1" } }],
    ["wrong types are kept as they are", entry({ lunaPort: "abc", replaySeconds: 99 }), { lunaPort: "abc", replaySeconds: 99 } as never],
    ["plain legacy key is read", entry({ geminiApiKey: "AIzaPLAIN" }), { geminiApiKey: "AIzaPLAIN" }],
    // A learner's "off", 0 and empty text must come back as stored, not as the defaults.
    [
      "stored false, 0 and empty values are kept",
      entry({ autoShowOverlay: false, autoCreateGameDecks: false, lunaPort: 0, textractorPort: 0, replaySeconds: 0 }),
      { autoShowOverlay: false, autoCreateGameDecks: false, lunaPort: 0, textractorPort: 0, replaySeconds: 0 },
    ],
    [
      "stored empty texts are kept",
      entry({ language: "", ttsVoice: "", overlayHotkey: "", addCardHotkey: "", replayHotkey: "", ocrTranslateTarget: "", defaultDeckId: "" }),
      { language: "", ttsVoice: "", overlayHotkey: "", addCardHotkey: "", replayHotkey: "", ocrTranslateTarget: "", defaultDeckId: "" },
    ],
    ["stored null and empty maps are kept", entry({ ttsVoice: null, gameDeckMap: {} }), { ttsVoice: null, gameDeckMap: {} } as never],
  ])("%s", (_name, raw, overrides) => {
    const { settings, locked } = hydrateSettings(raw);
    expect(settings).toEqual({ ...DEFAULT_SETTINGS, ...overrides });
    expect(locked).toEqual({});
  });

  it("keeps the 19 keys in their order and unknown keys after them", () => {
    const { settings } = hydrateSettings(entry({ zzz: 1, ocrRegions: {}, language: "ko" }));
    expect(Object.keys(settings)).toEqual([...Object.keys(DEFAULT_SETTINGS), "zzz"]);
    expect(Object.keys(DEFAULT_SETTINGS)).toHaveLength(19);
  });

  it("ignores an entry of another version with a console error", () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const { settings } = hydrateSettings(entry({ language: "ko" }, 1));
    expect(settings).toEqual(DEFAULT_SETTINGS);
    expect(err).toHaveBeenCalledTimes(1);
  });

  it("swallows text that is not JSON without a message", () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    hydrateSettings("not json");
    expect(err).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();
  });

  it("takes protected keys out of the settings until they are unlocked", () => {
    const { settings, locked } = hydrateSettings(entry({ geminiApiKey: { protected: "P1" }, language: "ja" }));
    expect(settings.geminiApiKey).toBe("");
    expect(locked).toEqual({ geminiApiKey: "P1" });
  });
});

// --- the store with its storage, protection and event ---------------------------------------

class MemoryStorage {
  data = new Map<string, string>();
  writes = 0;
  full = false;
  getItem(k: string) {
    return this.data.has(k) ? this.data.get(k)! : null;
  }
  setItem(k: string, v: string) {
    if (this.full) throw new Error("QuotaExceededError");
    this.writes++;
    this.data.set(k, v);
  }
}


// A reversible stand-in for the per-user protection that never contains the plain text.
const seal = (v: string) => "S:" + [...v].reverse().join("");

const flush = () => new Promise((r) => setTimeout(r, 0));

function makeStore(storage: MemoryStorage, secrets?: Partial<SecretProtector>) {
  const emitted: Array<[string, unknown]> = [];
  const s: SecretProtector = {
    protect: async (v) => seal(v),
    unprotect: async (p) => {
      if (!p.startsWith("S:")) throw new Error("cannot unseal");
      return [...p.slice(2)].reverse().join("");
    },
    ...secrets,
  };
  const made = createSettingsStore({
    storage: () => storage as unknown as Storage,
    secrets: s,
    emit: async (event, payload) => {
      emitted.push([event, payload]);
    },
  });
  const stored = () => JSON.parse(storage.getItem(SETTINGS_STORAGE_KEY) ?? "null");
  return { ...made, emitted, stored };
}

describe("SettingsStore", () => {
  afterEach(() => vi.restoreAllMocks());

  it("writes nothing until the first change, then the whole object with version 0 and one event", () => {
    const storage = new MemoryStorage();
    const { store, emitted, stored } = makeStore(storage);
    expect(storage.writes).toBe(0);
    store.getState().update({ lunaPort: 9000 });
    expect(stored()).toEqual({ state: { settings: { ...DEFAULT_SETTINGS, lunaPort: 9000 } }, version: 0 });
    expect(emitted).toEqual([["settings-changed", { ...DEFAULT_SETTINGS, lunaPort: 9000 }]]);
  });

  it("rewrites an old entry whole, with the missing keys, at the next change", () => {
    const storage = new MemoryStorage();
    storage.data.set(SETTINGS_STORAGE_KEY, entry({ ttsVoice: "v", extra: true }, 1));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { store, stored } = makeStore(storage);
    store.getState().update({});
    expect(stored().version).toBe(0);
    expect(stored().state.settings).toEqual(DEFAULT_SETTINGS);
  });

  it("never stores the API key as plain text", async () => {
    const storage = new MemoryStorage();
    const { store, stored } = makeStore(storage);
    store.getState().update({ geminiApiKey: "AIzaSECRET" });
    expect(storage.getItem(SETTINGS_STORAGE_KEY)).not.toContain("AIzaSECRET");
    await flush();
    expect(stored().state.settings.geminiApiKey).toEqual({ protected: seal("AIzaSECRET") });
    // In memory and in the event the key is plain.
    expect(store.getState().settings.geminiApiKey).toBe("AIzaSECRET");
  });

  it("stores a plain legacy key in protected form at the next change", async () => {
    const storage = new MemoryStorage();
    storage.data.set(SETTINGS_STORAGE_KEY, entry({ geminiApiKey: "AIzaOLD" }));
    const { store, stored } = makeStore(storage);
    expect(store.getState().settings.geminiApiKey).toBe("AIzaOLD");
    store.getState().update({ language: "ko" });
    await flush();
    expect(storage.getItem(SETTINGS_STORAGE_KEY)).not.toContain("AIzaOLD");
    expect(stored().state.settings.geminiApiKey).toEqual({ protected: seal("AIzaOLD") });
  });

  it("gives back stored off, zero and empty values after a restart", () => {
    const storage = new MemoryStorage();
    const changed = { autoShowOverlay: false, autoCreateGameDecks: false, lunaPort: 0, replaySeconds: 0, ttsVoice: "", overlayHotkey: "" };
    makeStore(storage).store.getState().update(changed);
    expect(makeStore(storage).store.getState().settings).toEqual({ ...DEFAULT_SETTINGS, ...changed });
  });

  it("keeps a plain legacy key stored as it was while it cannot be protected, and says so", async () => {
    const storage = new MemoryStorage();
    storage.data.set(SETTINGS_STORAGE_KEY, entry({ geminiApiKey: "AIzaOLD", language: "ko" }));
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const noKeyring = { protect: async () => Promise.reject("no secret service") };
    const first = makeStore(storage, noKeyring);
    expect(first.notice.getState().secretProblem).toMatch(/stored without protection/);

    // A change of another setting keeps the key exactly as it was.
    first.store.getState().update({ ttsVoice: "x" });
    await flush();
    expect(first.stored().state.settings).toMatchObject({ geminiApiKey: "AIzaOLD", ttsVoice: "x", language: "ko" });
    expect(first.notice.getState()).toMatchObject({ keyNotSaved: false });
    expect(first.notice.getState().secretProblem).toMatch(/stays stored as it was, without protection/);

    // A new key is not written in the clear; the old one stays until protection succeeds.
    first.store.getState().update({ geminiApiKey: "AIzaNEW" });
    await flush();
    expect(storage.getItem(SETTINGS_STORAGE_KEY)).not.toContain("AIzaNEW");
    expect(first.stored().state.settings.geminiApiKey).toBe("AIzaOLD");
    expect(first.notice.getState()).toMatchObject({ keyNotSaved: true });

    // After a restart the old key is still there...
    const second = makeStore(storage, noKeyring);
    expect(second.store.getState().settings.geminiApiKey).toBe("AIzaOLD");
    // ...and once a keyring is there, the next change leaves it in protected form only.
    const third = makeStore(storage);
    third.store.getState().update({ language: "es" });
    await flush();
    expect(storage.getItem(SETTINGS_STORAGE_KEY)).not.toContain("AIzaOLD");
    expect(third.stored().state.settings.geminiApiKey).toEqual({ protected: seal("AIzaOLD") });
    expect(third.notice.getState().secretProblem).toBeNull();
  });

  it("drops a plain legacy key when the learner empties the field", async () => {
    const storage = new MemoryStorage();
    storage.data.set(SETTINGS_STORAGE_KEY, entry({ geminiApiKey: "AIzaOLD" }));
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { store, stored } = makeStore(storage, { protect: async () => Promise.reject("no secret service") });
    store.getState().update({ geminiApiKey: "" });
    await flush();
    expect(storage.getItem(SETTINGS_STORAGE_KEY)).not.toContain("AIzaOLD");
    expect(stored().state.settings.geminiApiKey).toBe("");
  });

  it("installs a protected key once unlocked, and keeps it stored while still locked", async () => {
    const storage = new MemoryStorage();
    storage.data.set(SETTINGS_STORAGE_KEY, entry({ geminiApiKey: { protected: seal("AIzaK") } }));
    const gate = deferred<string>();
    const { store, stored, emitted } = makeStore(storage, { unprotect: () => gate.promise });
    expect(store.getState().settings.geminiApiKey).toBe("");
    // A change made before the key is unlocked must not drop the stored key.
    store.getState().update({ language: "es" });
    expect(stored().state.settings.geminiApiKey).toEqual({ protected: seal("AIzaK") });
    gate.resolve("AIzaK");
    await flush();
    expect(store.getState().settings.geminiApiKey).toBe("AIzaK");
    expect(emitted).toHaveLength(1);
  });

  it("keeps an unprotectable key in memory only and says so", async () => {
    const storage = new MemoryStorage();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { store, stored, notice } = makeStore(storage, {
      protect: async () => {
        throw "no secret service";
      },
    });
    store.getState().update({ geminiApiKey: "AIzaMEM" });
    await flush();
    expect(storage.getItem(SETTINGS_STORAGE_KEY)).not.toContain("AIzaMEM");
    expect(stored().state.settings.geminiApiKey).toBe("");
    expect(store.getState().settings.geminiApiKey).toBe("AIzaMEM");
    expect(notice.getState().secretProblem).toMatch(/will not be saved/);
    expect(notice.getState().keyNotSaved).toBe(true);
  });

  it("stores only the latest key when protections finish out of order", async () => {
    const storage = new MemoryStorage();
    const gates = new Map<string, ReturnType<typeof deferred<string>>>();
    const { store, stored } = makeStore(storage, {
      protect: (v) => {
        const d = deferred<string>();
        gates.set(v, d);
        return d.promise;
      },
    });
    store.getState().update({ geminiApiKey: "AIza1" });
    store.getState().update({ geminiApiKey: "AIza12" });
    gates.get("AIza12")!.resolve(seal("AIza12"));
    await flush();
    gates.get("AIza1")!.resolve(seal("AIza1"));
    await flush();
    expect(stored().state.settings.geminiApiKey).toEqual({ protected: seal("AIza12") });
  });

  it("keeps the key the other window stored while applying that window's change", async () => {
    // Both windows write the one entry. The overlay applies the main window's new key and starts
    // protecting it itself; its write meanwhile must not drop the key the main window stored.
    const storage = new MemoryStorage();
    const main = makeStore(storage);
    let release: (() => void) | undefined;
    const overlay = makeStore(storage, {
      protect: (v) => new Promise((done) => (release = () => done(seal(v)))),
    });
    main.store.getState().update({ geminiApiKey: "AIzaBOTH", lunaPort: 9001 });
    await flush();
    expect(main.stored().state.settings.geminiApiKey).toEqual({ protected: seal("AIzaBOTH") });
    overlay.store.getState().receive({ ...main.store.getState().settings });
    expect(overlay.store.getState().settings.geminiApiKey).toBe("AIzaBOTH");
    expect(overlay.stored().state.settings).toMatchObject({ geminiApiKey: { protected: seal("AIzaBOTH") }, lunaPort: 9001 });
    release!();
    await flush();
    expect(overlay.stored().state.settings.geminiApiKey).toEqual({ protected: seal("AIzaBOTH") });
    // A change of its own that is not protected yet still stores no new key (and no old one).
    overlay.store.getState().update({ geminiApiKey: "AIzaNEW" });
    expect(overlay.stored().state.settings.geminiApiKey).toBe("");
  });

  it("a failed write keeps the new value in memory, the old entry, and sends nothing", () => {
    const storage = new MemoryStorage();
    const { store, emitted, stored } = makeStore(storage);
    store.getState().update({ lunaPort: 1 });
    storage.full = true;
    expect(() => store.getState().update({ lunaPort: 2 })).toThrow();
    expect(store.getState().settings.lunaPort).toBe(2);
    expect(stored().state.settings.lunaPort).toBe(1);
    expect(emitted).toHaveLength(1);
  });

  it("replaces a map whole", () => {
    const storage = new MemoryStorage();
    const { store } = makeStore(storage);
    store.getState().update({ gameDeckMap: { A: "1", B: "2" } });
    store.getState().update({ gameDeckMap: { B: "2" } });
    expect(store.getState().settings.gameDeckMap).toEqual({ B: "2" });
  });

  it("works in memory with a warning when local storage is unavailable", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const emitted: unknown[] = [];
    const { store } = createSettingsStore({
      storage: () => {
        throw new Error("SecurityError");
      },
      secrets: { protect: async (v) => v, unprotect: async (v) => v },
      emit: async (e) => void emitted.push(e),
    });
    store.getState().update({ ttsVoice: "x" });
    expect(store.getState().settings.ttsVoice).toBe("x");
    expect(warn).toHaveBeenCalled();
    expect(emitted).toEqual(["settings-changed"]);
  });
});

describe("useSettingsSync", () => {
  it("applies a different payload exactly, stores it, and sends nothing; ignores an equal one", async () => {
    const ipc = installIpcMock("overlay");
    const storage = new MemoryStorage();
    const { store, emitted, stored, takeOwnEcho } = makeStore(storage);
    function Probe() {
      useSettingsSyncOf(store, takeOwnEcho, listen);
      return null;
    }
    render(<Probe />);
    await act(flush);
    expect(ipc.listenerCount("settings-changed")).toBe(1);

    const renders = vi.fn();
    const unsub = store.subscribe(renders);
    act(() => ipc.deliver("settings-changed", { ...store.getState().settings }));
    expect(renders).not.toHaveBeenCalled();
    expect(storage.writes).toBe(0);

    const payload = { ...DEFAULT_SETTINGS, lunaPort: 4242, extra: "kept" };
    act(() => ipc.deliver("settings-changed", payload));
    expect(store.getState().settings).toEqual(payload);
    expect(stored().state.settings.lunaPort).toBe(4242);
    expect(emitted).toEqual([]);
    unsub();
  });
});

describe("useSettingsSync with quick changes in one window", () => {
  it("does not let the echo of an earlier change undo a later one", async () => {
    const ipc = installIpcMock("main");
    const storage = new MemoryStorage();
    const emitted: unknown[] = [];
    const made = createSettingsStore({
      storage: () => storage as unknown as Storage,
      secrets: { protect: async (v) => seal(v), unprotect: async (v) => v },
      emit: async (event, payload) => {
        emitted.push(payload);
      },
    });
    function Probe() {
      useSettingsSyncOf(made.store, made.takeOwnEcho, listen);
      return null;
    }
    render(<Probe />);
    await act(flush);
    const { update } = made.store.getState();
    update({ ttsVoice: "one" });
    update({ language: "ko" });
    // The first echo arrives; then another change is made before the second echo.
    act(() => ipc.deliver("settings-changed", emitted[0]));
    expect(made.store.getState().settings.language).toBe("ko");
    update({ lunaPort: 1 });
    act(() => ipc.deliver("settings-changed", emitted[1]));
    act(() => ipc.deliver("settings-changed", emitted[2]));
    expect(made.store.getState().settings).toMatchObject({ ttsVoice: "one", language: "ko", lunaPort: 1 });
    // The other window's change still applies.
    act(() => ipc.deliver("settings-changed", { ...made.store.getState().settings, lunaPort: 2 }));
    expect(made.store.getState().settings.lunaPort).toBe(2);
  });
});
