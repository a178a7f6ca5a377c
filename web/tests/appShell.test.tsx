import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { createRoot } from "react-dom/client";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installIpcMock, type IpcMock } from "./ipcMock";

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

let ipc: IpcMock;
let visible = false;

async function mountShell(stored?: unknown) {
  localStorage.clear();
  if (stored !== undefined) localStorage.setItem("qrv-settings", JSON.stringify(stored));
  vi.resetModules();
  const { AppShell } = await import("../src/main/AppShell");
  const { SettingsStore } = await import("../src/core/settings");
  render(<AppShell />);
  await settle();
  return { SettingsStore };
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  ipc = installIpcMock("main");
  visible = false;
  for (const c of ["plugin:global-shortcut|register", "plugin:global-shortcut|unregister", "plugin:global-shortcut|unregister_all", "set_gemini_api_key", "show_overlay", "hide_overlay"]) {
    ipc.handle(c, () => null);
  }
  ipc.handle("plugin:window|get_all_windows", () => ["main", "overlay"]);
  ipc.handle("plugin:window|is_visible", () => visible);
  ipc.handle("plugin:secret|protect", (a) => "sealed:" + [...String(a.value)].reverse().join(""));
  ipc.handle("plugin:secret|unprotect", (a) => [...String(a.protected).slice(7)].reverse().join(""));
  ipc.handle("plugin:sql|load", (a) => a.db);
  ipc.handle("plugin:sql|select", () => []);
});
afterEach(() => vi.restoreAllMocks());

describe("AppShell", () => {
  it("starts on Review with the six tabs and no other screen mounted", async () => {
    await mountShell();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Review", "Library", "Video", "Game", "Stats", "Settings"]);
    expect(screen.getByTestId("tab-review").dataset.active).toBe("true");
    expect(screen.getByTestId("review-end").textContent).toContain("No cards due!");
    expect(screen.queryAllByTestId("pending-screen")).toEqual([]);
  });

  it("keeps Video and Game mounted once shown and remounts the others", async () => {
    await mountShell();
    fireEvent.click(screen.getByTestId("tab-video"));
    const video = screen.getByTestId("video-screen");
    fireEvent.click(screen.getByTestId("tab-review"));
    expect(screen.getByTestId("video-screen")).toBe(video);
    expect((video.parentElement as HTMLElement).style.display).toBe("none");
    fireEvent.click(screen.getByTestId("tab-video"));
    expect(screen.getByTestId("video-screen")).toBe(video);
    expect((video.parentElement as HTMLElement).style.display).toBe("contents");
    expect(screen.queryByTestId("review-end")).toBeNull();
    fireEvent.click(screen.getByTestId("tab-stats"));
    expect(screen.getByText("Review history, retention rate, and streak heatmap — coming in Phase 5.")).toBeTruthy();
  });

  it("keeps a screen's rendering failure in that screen; the tabs and other screens go on", async () => {
    vi.doMock("../src/main/StatsScreen", () => ({
      StatsScreen: () => {
        throw new Error("stats broke");
      },
    }));
    try {
      await mountShell();
      fireEvent.click(screen.getByTestId("tab-stats"));
      expect(screen.getByTestId("screen-error").textContent).toBe("The Stats screen failed: stats broke");
      expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Review", "Library", "Video", "Game", "Stats", "Settings"]);
      fireEvent.click(screen.getByTestId("tab-library"));
      await settle();
      expect(screen.queryByTestId("screen-error")).toBeNull();
      expect(screen.getByTestId("library-decks")).toBeTruthy();
      fireEvent.click(screen.getByTestId("tab-review"));
      await settle();
      expect(screen.getByTestId("review-end")).toBeTruthy();
    } finally {
      vi.doUnmock("../src/main/StatsScreen");
    }
  });

  it("shows a due card whose sentence is a BLOB at start, instead of an empty window", async () => {
    const bytes = Array.from(new TextEncoder().encode("<ruby>猫<rt>ねこ</rt></ruby>"));
    ipc.handle("plugin:sql|select", (a) =>
      String(a.query).startsWith("SELECT * FROM cards WHERE CASE") ? [{ id: "c1", card_json: "{}", sent_kanji: 7, sent_furigana: bytes }] : [],
    );
    await mountShell();
    expect(screen.getByTestId("card-front").querySelector("ruby rt")?.textContent).toBe("ねこ");
    expect(screen.queryByTestId("screen-error")).toBeNull();
  });

  it("sends no key when none is stored", async () => {
    await mountShell();
    expect(ipc.callsOf("set_gemini_api_key")).toEqual([]);
  });

  it("hands a stored protected key over once it is unlocked, and each later non-empty key", async () => {
    const sealed = "sealed:" + [..."AIzaSTORED"].reverse().join("");
    const { SettingsStore } = await mountShell({ state: { settings: { geminiApiKey: { protected: sealed } } }, version: 0 });
    expect(ipc.callsOf("set_gemini_api_key")).toEqual([{ key: "AIzaSTORED" }]);
    act(() => SettingsStore.getState().update({ geminiApiKey: "AIzaNEW" }));
    act(() => SettingsStore.getState().update({ geminiApiKey: "" }));
    await settle();
    expect(ipc.callsOf("set_gemini_api_key")).toEqual([{ key: "AIzaSTORED" }, { key: "AIzaNEW" }]);
  });

  it("registers the three hot keys; the overlay key shows a hidden overlay and hides a shown one", async () => {
    await mountShell();
    const regs = ipc.callsOf("plugin:global-shortcut|register");
    expect(regs.map((r) => r.shortcuts)).toEqual([["Alt+A"], ["F2"], ["Alt+O"]]);
    const press = ipc.callback(Number(regs[2].handler))!;
    act(() => press({ shortcut: "Alt+O", id: 3, state: "Pressed" }));
    await settle();
    expect(ipc.callsOf("show_overlay")).toEqual([{}]);
    visible = true;
    act(() => press({ shortcut: "Alt+O", id: 3, state: "Released" }));
    act(() => press({ shortcut: "Alt+O", id: 3, state: "Pressed" }));
    await settle();
    expect(ipc.callsOf("hide_overlay")).toHaveLength(1);
    expect(ipc.callsOf("show_overlay")).toHaveLength(1);
  });

  it("shows hot-key feedback in its toast", async () => {
    await mountShell();
    vi.useFakeTimers();
    act(() => ipc.deliver("hotkey-feedback", "Card added: 猫"));
    expect(screen.getByTestId("hotkey-toast").textContent).toBe("Card added: 猫");
    act(() => vi.advanceTimersByTime(3000));
    act(() => ipc.deliver("hotkey-feedback", "second"));
    act(() => vi.advanceTimersByTime(3000));
    expect(screen.getByTestId("hotkey-toast").textContent).toBe("second");
    act(() => vi.advanceTimersByTime(500));
    expect(screen.queryByTestId("hotkey-toast")).toBeNull();
    vi.useRealTimers();
  });
});

describe("the main page's first frame", () => {
  const page = readFileSync(resolve(__dirname, "../index.html"), "utf8");
  const frame = /<div id="root">([\s\S]*?)<\/div>\s*<script/.exec(page)?.[1] ?? "";

  it("is AppShell's first render without its data- attributes", async () => {
    const { AppShell } = await import("../src/main/AppShell");
    const first = renderToStaticMarkup(<AppShell />).replace(/ data-[a-z-]+="[^"]*"/g, "");
    // On a mismatch the window's first frame jumps when React takes over: paste `first` into index.html.
    expect(frame).toBe(first);
  });

  it("gives way to React's tree, leaving one frame", async () => {
    const container = document.createElement("div");
    container.innerHTML = frame;
    document.body.append(container);
    const { AppShell } = await import("../src/main/AppShell");
    const root = createRoot(container);
    await act(async () => root.render(<AppShell />));
    expect(container.querySelectorAll("nav")).toHaveLength(1);
    expect(container.querySelector("[data-testid=tab-review]")).not.toBeNull();
    await act(async () => root.unmount());
    container.remove();
  });
});

describe("SettingsScreen", () => {
  it("shows the defaults of a fresh installation", async () => {
    await mountShell();
    fireEvent.click(screen.getByTestId("tab-settings"));
    await settle();
    const value = (id: string) => (screen.getByTestId(`setting-${id}`) as HTMLInputElement).value;
    expect(value("language")).toBe("ja");
    expect(value("ttsVoice")).toBe("ja-JP-NanamiNeural");
    expect(value("geminiApiKey")).toBe("");
    expect(value("defaultDeckId")).toBe("");
    expect([value("lunaPort"), value("textractorPort"), value("replaySeconds")]).toEqual(["14302", "6677", "10"]);
    expect([value("addCardHotkey"), value("replayHotkey"), value("overlayHotkey")]).toEqual(["Alt+A", "F2", "Alt+O"]);
    expect((screen.getByTestId("setting-autoShowOverlay") as HTMLInputElement).checked).toBe(true);
    expect(screen.queryByTestId("saved-hooks")).toBeNull();
    expect(screen.queryByTestId("deck-mappings")).toBeNull();
  });

  it("parses number fields, lists hooks and mappings, and removes entries", async () => {
    const { SettingsStore } = await mountShell({
      state: { settings: { gameHookMap: { "game.exe": "H".repeat(41) }, gameDeckMap: { "ゲーム": "gone" } } },
      version: 0,
    });
    ipc.handle("plugin:sql|select", () => [{ id: "d1", name: "Deck One" }]);
    fireEvent.click(screen.getByTestId("tab-settings"));
    await settle();
    fireEvent.change(screen.getByTestId("setting-replaySeconds"), { target: { value: "0" } });
    expect(SettingsStore.getState().settings.replaySeconds).toBe(10);
    fireEvent.change(screen.getByTestId("setting-replaySeconds"), { target: { value: "45" } });
    expect(SettingsStore.getState().settings.replaySeconds).toBe(30);
    // While the field has the focus it shows what was typed; leaving it shows what was stored.
    const luna = screen.getByTestId("setting-lunaPort") as HTMLInputElement;
    fireEvent.focus(luna);
    fireEvent.change(luna, { target: { value: "0" } });
    expect(SettingsStore.getState().settings.lunaPort).toBe(14302);
    expect(luna.value).toBe("0");
    fireEvent.change(luna, { target: { value: "90" } });
    expect(SettingsStore.getState().settings.lunaPort).toBe(90);
    expect(luna.value).toBe("90");
    fireEvent.blur(luna);
    expect(luna.value).toBe("90");
    fireEvent.focus(luna);
    fireEvent.change(luna, { target: { value: "" } });
    expect(luna.value).toBe("");
    fireEvent.blur(luna);
    expect(luna.value).toBe("14302");

    expect(screen.getByText("H".repeat(40) + "…").getAttribute("title")).toBe("H".repeat(41));
    const mapping = screen.getByTestId("deck-mappings");
    expect([...mapping.querySelectorAll("option")].map((o) => o.textContent)).toEqual(["(deleted deck)", "Deck One"]);
    fireEvent.change(mapping.querySelector("select")!, { target: { value: "d1" } });
    expect(SettingsStore.getState().settings.gameDeckMap).toEqual({ "ゲーム": "d1" });

    fireEvent.click(screen.getAllByText("remove")[0]);
    expect(SettingsStore.getState().settings.gameHookMap).toEqual({});
    expect(screen.queryByTestId("saved-hooks")).toBeNull();

    fireEvent.change(screen.getByTestId("setting-geminiApiKey"), { target: { value: "AIzaTYPED" } });
    expect(ipc.callsOf("set_gemini_api_key")).toContainEqual({ key: "AIzaTYPED" });
    await settle();
    expect(localStorage.getItem("qrv-settings")).not.toContain("AIzaTYPED");
  });
  // The hint says the key is stored locally only where that is true.
  it.each([
    ["a keyring", true, null],
    ["no keyring", false, /will not be saved/],
  ])("with %s the key field's texts agree", async (_name, keyring, notice) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    if (!keyring) ipc.handle("plugin:secret|protect", () => Promise.reject("Secret Service is not available"));
    await mountShell();
    fireEvent.click(screen.getByTestId("tab-settings"));
    await settle();
    fireEvent.change(screen.getByTestId("setting-geminiApiKey"), { target: { value: "AIzaTYPED" } });
    await settle();
    const hint = screen.getByText(/^Optional — translation falls back/);
    expect(hint.textContent!.includes("Stored locally on this machine.")).toBe(keyring);
    const problem = screen.queryByTestId("secret-problem");
    if (notice) expect(problem?.textContent).toMatch(notice);
    else expect(problem).toBeNull();
  });
});
