import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CaptureStore, type CaptureStatus } from "../src/core/capture";
import { SettingsStore } from "../src/core/settings";
import { GameScreen } from "../src/main/GameScreen";
import { hookMapToSave, type HookStreamList } from "../src/main/hookerPanel";
import { overlayPosition, type MonitorInfo } from "../src/main/overlay";
import { installIpcMock, type IpcMock } from "./ipcMock";

// The popup and the OCR panel have tests of their own; here they only take their places.
vi.mock("../src/core/CapturePopup", () => ({ CapturePopup: () => <div data-testid="popup" /> }));
vi.mock("../src/main/OcrPanel", () => ({ OcrPanel: () => <div data-testid="ocr-panel" /> }));

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
const monitor = (m: Partial<MonitorInfo>): MonitorInfo => ({ index: 0, name: "M", x: 0, y: 0, width: 1920, height: 1080, scale_factor: 1, is_primary: false, ...m });
const status = (s: Partial<CaptureStatus>): CaptureStatus => ({
  running: false,
  luna: "disconnected",
  textractor: "disconnected",
  hooker: "disconnected",
  clipboardActive: false,
  activeSource: null,
  ...s,
});

let ipc: IpcMock;
let backend: CaptureStatus;
const initialSettings = SettingsStore.getState().settings;

function deferred() {
  let resolve!: (v: unknown) => void;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => {
  ipc = installIpcMock("main");
  backend = status({});
  CaptureStore.setState({ history: [], current: null, selectedWord: null, status: null });
  SettingsStore.setState({ settings: { ...initialSettings, autoShowOverlay: false, gameDeckMap: {}, gameHookMap: {} } });
  ipc.handle("game_capture_status", () => backend);
  for (const c of ["stop_game_capture", "start_loopback", "stop_loopback", "hide_overlay", "show_overlay", "detach_hooker", "select_hook_stream"]) ipc.handle(c, () => null);
  ipc.handle("start_game_capture", () => {
    backend = status({ running: true });
    ipc.deliver("capture-status", backend);
    return null;
  });
  ipc.handle("list_monitors", () => [monitor({ is_primary: true })]);
  ipc.handle("plugin:sql|load", (a) => a.db);
  ipc.handle("plugin:sql|select", () => []);
  ipc.handle("plugin:sql|execute", () => [1, 0]);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

async function mount() {
  const { useCaptureEvents } = await import("../src/core/capture");
  function Host() {
    useCaptureEvents();
    return <GameScreen />;
  }
  render(<Host />);
  await settle();
}

describe("overlay placement", () => {
  it.each([
    ["primary 2560 wide at scale 1.5", [monitor({ width: 2560, scale_factor: 1.5, is_primary: true })], { x: 1894, y: 36 }],
    ["the primary one, not the first", [monitor({ x: -1920 }), monitor({ x: 1920, y: 100, is_primary: true })], { x: 1920 + 1920 - 420 - 24, y: 124 }],
    ["no primary: the first listed", [monitor({ x: 100, width: 1000 }), monitor({ x: 5000 })], { x: 100 + 1000 - 444, y: 24 }],
    ["no monitor at all", [], null],
  ])("%s", (_n, monitors, want) => {
    expect(overlayPosition(monitors as MonitorInfo[])).toEqual(want);
  });
});

describe("Game screen capture button", () => {
  it("starts with the configured ports and loopback, leaves the overlay alone when auto-show is off", async () => {
    SettingsStore.setState({ settings: { ...SettingsStore.getState().settings, lunaPort: 1111, textractorPort: 2222 } });
    await mount();
    expect(screen.getByTestId("capture-button").textContent).toBe("Start capture");
    fireEvent.click(screen.getByTestId("capture-button"));
    await settle();
    expect(ipc.callsOf("start_game_capture")).toEqual([{ lunaPort: 1111, textractorPort: 2222 }]);
    expect(ipc.callsOf("start_loopback")).toHaveLength(1);
    expect(ipc.callsOf("show_overlay")).toHaveLength(0);
    // The label follows the status event, not the click.
    expect(screen.getByTestId("capture-button").textContent).toBe("● Capturing");
    expect(screen.getByTestId("chip-LunaTranslator").dataset.state).toBe("disconnected");
  });

  it("auto-shows the overlay at the primary monitor, and a loopback failure does not stop the start", async () => {
    SettingsStore.setState({ settings: { ...SettingsStore.getState().settings, autoShowOverlay: true } });
    ipc.handle("start_loopback", () => {
      throw new Error("no default output device — is audio output available?");
    });
    await mount();
    fireEvent.click(screen.getByTestId("capture-button"));
    await settle();
    expect(ipc.callsOf("show_overlay")).toEqual([{ x: 1920 - 444, y: 24 }]);
    expect(console.warn).toHaveBeenCalledWith("Loopback unavailable — cards will have no audio:", "no default output device — is audio output available?");
    expect(screen.queryByTestId("capture-error")).toBeNull();
  });

  it("ignores a second click while the first is busy, and shows a start failure", async () => {
    const gate = deferred();
    ipc.handle("start_game_capture", async () => {
      await gate.promise;
      throw new Error("runtime is shutting down");
    });
    await mount();
    fireEvent.click(screen.getByTestId("capture-button"));
    fireEvent.click(screen.getByTestId("capture-button"));
    await settle();
    expect((screen.getByTestId("capture-button") as HTMLButtonElement).disabled).toBe(true);
    gate.resolve(null);
    await settle();
    expect(ipc.callsOf("start_game_capture")).toHaveLength(1);
    expect(ipc.callsOf("start_loopback")).toHaveLength(0);
    expect(screen.getByTestId("capture-error").textContent).toBe("runtime is shutting down");
    expect((screen.getByTestId("capture-button") as HTMLButtonElement).disabled).toBe(false);
  });

  it("stops capture, then the loopback and the overlay", async () => {
    backend = status({ running: true, luna: "connected", activeSource: "luna" });
    await mount();
    expect(screen.getByTestId("chip-LunaTranslator").dataset.active).toBe("true");
    fireEvent.click(screen.getByTestId("capture-button"));
    await settle();
    expect(ipc.calls.map((c) => c.cmd).filter((c) => ["stop_game_capture", "stop_loopback", "hide_overlay"].includes(c))).toEqual([
      "stop_game_capture",
      "stop_loopback",
      "hide_overlay",
    ]);
  });
});

describe("Game screen history and deck bar", () => {
  it("shows the configured ports in the help text while nothing is captured", async () => {
    await mount();
    expect(screen.getByTestId("history-help").textContent).toContain("WebSocket on port 14302 is available");
    expect(screen.getByTestId("history-help").textContent).toContain("extension DLL (port 6677)");
    expect(screen.queryByTestId("deck-bar")).toBeNull();
  });

  it("the OCR section starts collapsed under a plain toggle and opens into its own box", async () => {
    await mount();
    const toggle = screen.getByTestId("ocr-section-header");
    expect(toggle.textContent).toBe("▸ Screen OCR — for games text hookers can't read");
    expect(toggle.style).toMatchObject({ background: "transparent", color: "#a0a0b0", fontSize: "13px", padding: "0px" });
    expect(toggle.style.borderStyle).toBe("none");
    expect(screen.queryByTestId("ocr-panel")).toBeNull();
    fireEvent.click(toggle);
    expect(toggle.textContent).toBe("▾ Screen OCR — for games text hookers can't read");
    const box = screen.getByTestId("ocr-section-box");
    expect(box.style).toMatchObject({ marginTop: "8px", padding: "12px 14px", background: "#16213e", border: "1px solid #2a2a4a", borderRadius: "8px" });
    expect(box.contains(screen.getByTestId("ocr-panel"))).toBe(true);
    // The frame is the box's alone: the toggle sits outside any border.
    expect(screen.getByTestId("ocr-section").style.border).toBe("");
    fireEvent.click(toggle);
    expect(screen.queryByTestId("ocr-panel")).toBeNull();
  });

  it("highlights only the clicked one of two equal lines", async () => {
    await mount();
    act(() => {
      CaptureStore.getState().setCaptured({ text: "同じ", source: "luna", timestamp: 1000 });
      CaptureStore.getState().setCaptured({ text: "同じ", source: "hooker", timestamp: 5000, windowTitle: "ゲーム" });
    });
    const entries = () => screen.getAllByTestId("history-entry");
    expect(entries().map((e) => e.dataset.current)).toEqual(["true", undefined]);
    fireEvent.click(entries()[1]);
    expect(entries().map((e) => e.dataset.current)).toEqual([undefined, "true"]);
    // The older entry has no title, so the deck bar goes.
    expect(screen.queryByTestId("deck-bar")).toBeNull();
  });

  it("creates a deck named after the game title, selects and maps it", async () => {
    const decks: Array<{ id: string; name: string }> = [];
    ipc.handle("plugin:sql|execute", (a) => {
      const v = a.values as string[];
      decks.unshift({ id: v[0], name: v[1] });
      return [1, 0];
    });
    ipc.handle("plugin:sql|select", () => decks);
    await mount();
    act(() => CaptureStore.getState().setCaptured({ text: "やあ", source: "hooker", timestamp: 1, windowTitle: "My Game" }));
    expect(screen.getByTestId("deck-bar").textContent).toContain('auto-create "My Game" on first card');
    fireEvent.click(screen.getByTestId("deck-create"));
    await settle();
    expect(decks.map((d) => d.name)).toEqual(["My Game"]);
    expect(SettingsStore.getState().settings.gameDeckMap).toEqual({ "My Game": decks[0].id });
    expect((screen.getByTestId("deck-select") as HTMLSelectElement).value).toBe(decks[0].id);
    expect(screen.queryByTestId("deck-create")).toBeNull();
  });
});

describe("hook code saving", () => {
  const list = (over: Partial<HookStreamList>): HookStreamList => ({
    streams: [
      { id: "1", name: "A", hookcode: "HC", lastText: "x", lineCount: 3, cjk: true },
      { id: "2", name: "B", hookcode: "", lastText: "y", lineCount: 2, cjk: false },
    ],
    selected: null,
    auto: "1",
    ...over,
  });
  it.each([
    ["auto stream replaces another saved code", list({}), { "g.exe": "OLD", "h.exe": "K" }, { "g.exe": "HC", "h.exe": "K" }],
    ["the same code already saved: no update", list({}), { "g.exe": "HC" }, null],
    ["an effective stream with an empty code never saves", list({ selected: "2" }), {}, null],
    ["no effective stream", list({ auto: null }), {}, null],
    ["an effective id that is not listed", list({ auto: "9" }), {}, null],
  ])("%s", (_n, l, map, want) => {
    expect(hookMapToSave(l, "g.exe", map)).toEqual(want);
  });
});

describe("Hooker attach panel", () => {
  const games = [
    { pid: 41, exe: "game.exe", title: "Game", isX86: true },
    { pid: 42, exe: "other", title: "Other", isX86: false },
  ];
  const streams = (selected: string | null): HookStreamList => ({
    streams: [
      { id: "7", name: "Main", hookcode: "HS-8@0", lastText: "こんにちは", lineCount: 5, cjk: true },
      { id: "3", name: "Menu", hookcode: "HB0@0", lastText: "", lineCount: 1, cjk: false },
    ],
    selected,
    auto: selected === null ? "7" : null,
  });

  beforeEach(() => {
    ipc.handle("list_game_processes", () => games);
    ipc.handle("attach_hooker", () => {
      backend = { ...backend, hooker: "connected", activeSource: "hooker" };
      ipc.deliver("capture-status", backend);
      return null;
    });
  });

  async function attachTo(pid: number) {
    fireEvent.click(screen.getByTestId("hooker-list"));
    await settle();
    fireEvent.change(screen.getByTestId("hooker-games"), { target: { value: String(pid) } });
    fireEvent.click(screen.getByTestId("hooker-attach"));
    await settle();
  }

  it("lists games, sends the saved hook of the chosen exe, then shows streams with the auto choice", async () => {
    SettingsStore.setState({ settings: { ...SettingsStore.getState().settings, gameHookMap: { "game.exe": "HS-8@0" } } });
    await mount();
    expect(screen.getByTestId("hooker-list").textContent).toBe("List running games");
    expect((screen.getByTestId("hooker-attach") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId("hooker-list"));
    await settle();
    expect(screen.getByTestId("hooker-list").textContent).toBe("Refresh games");
    expect([...screen.getByTestId("hooker-games").querySelectorAll("option")].map((o) => o.textContent)).toEqual([
      "pick the game…",
      "Game — game.exe (32-bit)",
      "Other — other (64-bit)",
    ]);
    fireEvent.change(screen.getByTestId("hooker-games"), { target: { value: "41" } });
    expect(screen.getByTestId("hooker-saved")).toBeTruthy();
    fireEvent.click(screen.getByTestId("hooker-attach"));
    await settle();
    expect(ipc.callsOf("attach_hooker")).toEqual([{ pid: 41, isX86: true, title: "Game", hookcode: "HS-8@0" }]);
    expect(screen.getByTestId("hooker-detach").textContent).toBe("● Hooked — detach");
    expect(screen.getByTestId("hooker-hint").textContent).toMatch(/^Attached — /);
    expect(screen.queryByTestId("hooker-games")).toBeNull();

    act(() => ipc.deliver("hooker-streams", streams(null)));
    const rows = () => screen.getAllByTestId("hooker-stream");
    expect(rows().map((r) => r.textContent)).toEqual(["✓こんにちは🇯🇵 ×5 · auto", "○(no text yet)×1"]);
    fireEvent.click(rows()[1]);
    await settle();
    expect(ipc.callsOf("select_hook_stream")).toEqual([{ streamId: "3" }]);
    act(() => ipc.deliver("hooker-streams", streams("3")));
    expect(rows().map((r) => r.dataset.effective)).toEqual([undefined, "true"]);
    expect(rows().some((r) => r.textContent!.includes("auto"))).toBe(false);
  });

  it("saves the effective stream's hook code under the exe, also for an unknown exe", async () => {
    ipc.handle("list_game_processes", () => [{ pid: 9, exe: "unknown", title: "T", isX86: false }]);
    await mount();
    await attachTo(9);
    expect(ipc.callsOf("attach_hooker")[0].hookcode).toBeNull();
    act(() => ipc.deliver("hooker-streams", streams(null)));
    expect(SettingsStore.getState().settings.gameHookMap).toEqual({ unknown: "HS-8@0" });
    act(() => ipc.deliver("hooker-streams", streams("3")));
    expect(SettingsStore.getState().settings.gameHookMap).toEqual({ unknown: "HB0@0" });
  });

  it("a host that died or was ended by stopping capture no longer shows as hooked", async () => {
    await mount();
    await attachTo(42);
    expect(screen.getByTestId("hooker-detach")).toBeTruthy();
    act(() => ipc.deliver("capture-status", { ...backend, hooker: "disconnected", activeSource: null }));
    await settle();
    expect(screen.queryByTestId("hooker-detach")).toBeNull();
    expect(screen.getByTestId("hooker-attach").textContent).toBe("Attach");
    // A later "connected" of someone else's attach does not bring this panel's attach back.
    act(() => ipc.deliver("capture-status", { ...backend, hooker: "connected" }));
    await settle();
    expect(screen.queryByTestId("hooker-detach")).toBeNull();
  });

  it("keeps a stream list that arrives before the attach's reply", async () => {
    ipc.handle("attach_hooker", () => {
      ipc.deliver("capture-status", { ...backend, hooker: "connected" });
      ipc.deliver("hooker-streams", streams(null));
      return null;
    });
    await mount();
    await attachTo(42);
    expect(screen.getAllByTestId("hooker-stream")).toHaveLength(2);
  });

  it("keeps the attach when the reply overtakes the connected status", async () => {
    ipc.handle("attach_hooker", () => {
      setTimeout(() => ipc.deliver("capture-status", { ...backend, hooker: "connected" }), 5);
      return null;
    });
    await mount();
    await attachTo(42);
    expect(screen.getByTestId("hooker-detach")).toBeTruthy();
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.getByTestId("hooker-detach")).toBeTruthy();
  });

  it.each([
    ["while capture runs, loopback and overlay stay", true, []],
    ["while capture is stopped, loopback stops and the overlay hides", false, ["stop_loopback", "hide_overlay"]],
  ])("detach %s", async (_n, running, want) => {
    backend = status({ running });
    await mount();
    await attachTo(41);
    fireEvent.click(screen.getByTestId("hooker-detach"));
    await settle();
    expect(ipc.callsOf("detach_hooker")).toHaveLength(1);
    expect(ipc.calls.map((c) => c.cmd).filter((c) => c === "stop_loopback" || c === "hide_overlay")).toEqual(want);
    expect(screen.getByTestId("hooker-attach")).toBeTruthy();
  });

  it("shows an attach failure and stays detached", async () => {
    ipc.handle("attach_hooker", () => {
      throw new Error("bundled hooker/ directory not found");
    });
    await mount();
    await attachTo(41);
    expect(screen.getByTestId("hooker-error").textContent).toBe("bundled hooker/ directory not found");
    expect(screen.getByTestId("hooker-attach").textContent).toBe("Attach");
  });
});
