import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  initialOcrPanelState,
  ocrPanelReducer,
  regionFromDrag,
  savedRegion,
  type ImageGeometry,
  type OcrPanelAction,
  type OcrPanelState,
} from "../src/main/ocrPanelState";
import { installIpcMock, type IpcMock } from "./ipcMock";

// A 1280×720 snapshot shown at half size inside a 1-pixel border.
const half: ImageGeometry = { naturalWidth: 1280, naturalHeight: 720, clientWidth: 640, clientHeight: 360, borderLeft: 1, borderTop: 1 };
const run = (s: OcrPanelState, ...actions: OcrPanelAction[]) => actions.reduce(ocrPanelReducer, s);
const drag = (x1: number, y1: number, x2: number, y2: number, geometry: ImageGeometry | null = half): OcrPanelAction[] => [
  { type: "dragStart", x: x1, y: y1 },
  { type: "dragMove", x: x2, y: y2 },
  { type: "dragEnd", geometry },
];

describe("region from a drag", () => {
  it.each([
    ["half size: 100×50 displayed becomes 200×100", [11, 21, 111, 71], { x: 20, y: 40, w: 200, h: 100 }],
    ["bottom right to top left gives the same region", [111, 71, 11, 21], { x: 20, y: 40, w: 200, h: 100 }],
    ["halves round upward", [1.25, 1.25, 51.25, 51.25], { x: 1, y: 1, w: 100, h: 100 }],
    ["left and top beyond the picture stop at 0", [-30, -30, 51, 51], { x: 0, y: 0, w: 100, h: 100 }],
    ["right and bottom beyond the picture stop at its edges", [601, 301, 900, 700], { x: 1200, y: 600, w: 80, h: 120 }],
    ["a box over the whole bounding box is the whole picture", [0, 0, 642, 362], { x: 0, y: 0, w: 1280, h: 720 }],
    ["11 displayed pixels (22 image pixels) is enough", [1, 1, 12, 12], { x: 0, y: 0, w: 22, h: 22 }],
    ["10 displayed pixels (20 image pixels) is a stray click", [1, 1, 11, 100], null],
    ["a box wholly right of the picture is nothing", [700, 10, 800, 100], null],
    ["a plain click is nothing", [50, 50, 50, 50], null],
  ])("%s", (_name, [x1, y1, x2, y2], want) => {
    expect(regionFromDrag({ x1, y1, x2, y2 }, half)).toEqual(want);
  });

  it("with no displayed width the scale is 1", () => {
    const unsized = { ...half, clientWidth: 0, clientHeight: 0 };
    // Nothing of the picture is on screen, so nothing can be boxed.
    expect(regionFromDrag({ x1: 0, y1: 0, x2: 100, y2: 100 }, unsized)).toBeNull();
    const natural = { ...half, clientWidth: 1280, clientHeight: 720 };
    expect(regionFromDrag({ x1: 1, y1: 1, x2: 101, y2: 51 }, natural)).toEqual({ x: 0, y: 0, w: 100, h: 50 });
  });

  it("a small box keeps the region before it, and the drag ends either way", () => {
    const s = run(initialOcrPanelState, ...drag(11, 21, 111, 71));
    const after = run(s, ...drag(11, 21, 15, 200));
    expect(after.region).toEqual({ x: 20, y: 40, w: 200, h: 100 });
    expect(after.drag).toBeNull();
  });
});

describe("picking windows", () => {
  const listed = run(initialOcrPanelState, {
    type: "listed",
    windows: [
      { id: 10, title: "Game A" },
      { id: 20, title: "constructor" },
      { id: 30, title: "Game C" },
    ],
  });
  const regions = { "Game A": { x: 1, y: 2, w: 30, h: 40 }, "Game C": { x: "1", y: 2, w: 30, h: 40 } };
  const pickedA = run(listed, { type: "picked", id: 10, pick: 1 }, { type: "snapshot", pick: 1, url: "u1", regions });

  it("a successful snapshot brings the window's saved region", () => {
    expect(pickedA).toMatchObject({ selectedId: 10, snapshotUrl: "u1", region: { x: 1, y: 2, w: 30, h: 40 }, error: null });
  });

  it("another window's pick clears the region even when its snapshot fails", () => {
    const s = run(pickedA, { type: "picked", id: 30, pick: 2 }, { type: "snapshotFailed", pick: 2, error: "timed out waiting for a frame" });
    expect(s).toMatchObject({ selectedId: 30, snapshotUrl: null, region: null, error: "timed out waiting for a frame" });
  });

  it("picking the same window again keeps its region when the snapshot fails", () => {
    const s = run(pickedA, { type: "picked", id: 10, pick: 2 }, { type: "snapshotFailed", pick: 2, error: "boom" });
    expect(s.region).toEqual({ x: 1, y: 2, w: 30, h: 40 });
  });

  it("an older pick's late answer is dropped", () => {
    const s = run(
      listed,
      { type: "picked", id: 10, pick: 1 },
      { type: "picked", id: 30, pick: 2 },
      { type: "snapshot", pick: 2, url: "u2", regions },
      { type: "snapshot", pick: 1, url: "u1", regions },
      { type: "snapshotFailed", pick: 1, error: "late" },
    );
    expect(s).toMatchObject({ selectedId: 30, snapshotUrl: "u2", error: null });
  });

  it.each([
    ["an inherited name", "constructor", null],
    ["a malformed entry", "Game C", null],
    ["an unknown title", "Other", null],
    ["no title", null, null],
  ])("no saved region for %s", (_n, title, want) => {
    expect(savedRegion(regions, title)).toEqual(want);
  });

  it("a stored map of the wrong shape gives no region", () => {
    expect(savedRegion(null, "Game A")).toBeNull();
    expect(savedRegion("x", "Game A")).toBeNull();
  });
});

describe("session events", () => {
  const running = { ...initialOcrPanelState, running: true, error: "old", status: "old" };
  it.each<[string, OcrPanelAction, Partial<OcrPanelState>]>([
    ["capturing", { type: "ocrStatus", payload: { state: "capturing", engine: "paddleocr" } }, { running: true, status: "watching for changes", error: null }],
    ["capturing with lastMs", { type: "ocrStatus", payload: { state: "capturing", engine: "e", lastMs: 840 } }, { running: true, status: "watching for changes · last OCR 840 ms", error: null }],
    ["ocr", { type: "ocrStatus", payload: { state: "ocr", engine: "manga-ocr" } }, { running: true, status: "recognizing… (manga-ocr)", error: null }],
    ["error with message", { type: "ocrStatus", payload: { state: "error", message: "captured window was closed" } }, { running: false, status: null, error: "captured window was closed" }],
    ["error without message", { type: "ocrStatus", payload: { state: "error", engine: "e" } }, { running: false, status: null, error: "OCR error" }],
    ["sidecar loading", { type: "sidecarStatus", payload: { status: "loading_engine", message: "warming up" } }, { running: true, status: "warming up", error: "old" }],
    ["sidecar download", { type: "sidecarStatus", payload: { status: "downloading_model", engine: "manga-ocr" } }, { running: true, status: "loading manga-ocr…" }],
    ["sidecar error", { type: "sidecarStatus", payload: { status: "error" } }, { running: true, status: "old", error: "OCR engine error" }],
    ["sidecar error with an object message", { type: "sidecarStatus", payload: { status: "error", message: { a: 1 } } }, { error: '{"a":1}' }],
    ["sidecar other status", { type: "sidecarStatus", payload: { status: "ready" } }, { running: true, status: "old", error: "old" }],
    ["sidecar line that is no object", { type: "sidecarStatus", payload: [1, 2] }, { running: true, status: "old", error: "old" }],
  ])("%s", (_n, action, want) => {
    expect(ocrPanelReducer(running, action)).toMatchObject(want);
  });

  const misfit = { type: "ocrStatus", payload: { state: "error", message: "window size changed — re-select the OCR region" } } as const;
  const capturing = { type: "ocrStatus", payload: { state: "capturing", engine: "paddleocr" } } as const;
  const ended = { running: false, error: "window size changed — re-select the OCR region", status: null };

  it.each<[string, OcrPanelAction[]]>([
    ["the start's reply after the error", [{ type: "startPressed" }, misfit, { type: "started" }]],
    ["the start's reply before the error", [{ type: "startPressed" }, { type: "started" }, misfit]],
    ["capturing, the error, then the reply", [{ type: "startPressed" }, capturing, misfit, { type: "started" }]],
    ["the error, then capturing, then the reply", [{ type: "startPressed" }, misfit, capturing, { type: "started" }]],
    ["the reply, the error, then later statuses", [{ type: "startPressed" }, { type: "started" }, misfit, capturing, { type: "ocrStatus", payload: { state: "ocr", engine: "e" } }]],
  ])("an error ends the session whatever comes after it: %s", (_n, actions) => {
    expect(run(initialOcrPanelState, ...actions)).toMatchObject(ended);
  });

  it("the next start runs again", () => {
    const s = run(initialOcrPanelState, { type: "startPressed" }, misfit, { type: "started" }, { type: "startPressed" });
    expect(s.error).toBeNull();
    expect(run(s, { type: "started" }).running).toBe(true);
    expect(run(s, capturing)).toMatchObject({ running: true, status: "watching for changes" });
  });
});

// --- the panel on a page --------------------------------------------------------------------

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
let ipc: IpcMock;

function stubImage(img: HTMLImageElement, g: ImageGeometry, at = { left: 100, top: 200 }) {
  const props: Record<string, number> = {
    naturalWidth: g.naturalWidth,
    naturalHeight: g.naturalHeight,
    clientWidth: g.clientWidth,
    clientHeight: g.clientHeight,
    clientLeft: g.borderLeft,
    clientTop: g.borderTop,
  };
  for (const [k, v] of Object.entries(props)) Object.defineProperty(img, k, { configurable: true, get: () => v });
  img.getBoundingClientRect = () =>
    ({ left: at.left, top: at.top, width: g.clientWidth + 2, height: g.clientHeight + 2, right: 0, bottom: 0, x: at.left, y: at.top }) as DOMRect;
  fireEvent.load(img);
}

async function mountPanel(stored?: Record<string, unknown>) {
  localStorage.clear();
  if (stored) localStorage.setItem("qrv-settings", JSON.stringify({ state: { settings: stored }, version: 0 }));
  vi.resetModules();
  const { OcrPanel } = await import("../src/main/OcrPanel");
  const { SettingsStore } = await import("../src/core/settings");
  const view = render(<OcrPanel />);
  await settle();
  return { SettingsStore, view };
}

async function listAndPick(id: string) {
  fireEvent.click(screen.getByTestId("ocr-list"));
  await settle();
  fireEvent.change(screen.getByTestId("ocr-window"), { target: { value: id } });
  await settle();
}

const buttons = () => screen.queryAllByRole("button").map((b) => b.textContent);

beforeEach(() => {
  ipc = installIpcMock("main");
  ipc.handle("list_windows", () => [
    { id: 4194305, title: "テストゲーム" },
    { id: 4194400, title: "Other" },
  ]);
  ipc.handle("snapshot_window", () => "/tmp/q/quorvilanth_ocr_snapshot.png");
  ipc.handle("start_ocr_session", () => null);
  ipc.handle("stop_ocr_session", () => null);
  ipc.handle("set_ocr_translate_target", () => null);
});
afterEach(() => vi.restoreAllMocks());

describe("OcrPanel", () => {
  it("with no window listed shows only the list button and the translate choice", async () => {
    await mountPanel();
    expect(buttons()).toEqual(["List windows"]);
    expect(screen.queryByTestId("ocr-window")).toBeNull();
    const translate = screen.getByTestId("ocr-translate") as HTMLSelectElement;
    expect(translate.value).toBe("none");
    expect(translate.title).toBe("Auto-translate captured text (Gemini) — applies from the next capture");
    expect([...translate.options].map((o) => o.textContent)).toEqual([
      "translate: off", "translate → English", "translate → Chinese", "translate → Korean",
      "translate → Japanese", "translate → Spanish", "translate → French", "translate → German",
    ]);
  });

  it("lists, picks, boxes a region, starts with it and saves it under the title", async () => {
    const { SettingsStore } = await mountPanel({ ocrEngine: "manga-ocr", ocrRefineEngine: "none", ocrTranslateTarget: "en" });
    await listAndPick("4194305");
    expect(buttons()).toEqual(["Refresh windows", "Start OCR (whole window)"]);
    const select = screen.getByTestId("ocr-window") as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent, o.disabled, o.hidden])).toEqual([
      ["", "pick the game window…", true, false],
      ["4194305", "テストゲーム", true, true],
      ["4194305", "テストゲーム", false, false],
      ["4194400", "Other", false, false],
    ]);
    expect(ipc.callsOf("snapshot_window")).toEqual([{ windowId: 4194305 }]);
    const img = screen.getByTestId("ocr-snapshot") as HTMLImageElement;
    expect(img.getAttribute("src")).toMatch(/^localvideo:\/\/localhost\/%2Ftmp%2Fq%2Fquorvilanth_ocr_snapshot\.png\?t=\d+$/);
    stubImage(img, half);
    const area = screen.getByTestId("ocr-area");
    // From (111, 71) to (11, 21) inside the picture: 100×50 displayed pixels at half size.
    fireEvent.mouseDown(area, { clientX: 211, clientY: 271 });
    fireEvent.mouseMove(area, { clientX: 111, clientY: 221 });
    expect(screen.getByTestId("ocr-box").style.width).toBe("100px");
    fireEvent.mouseLeave(area, { clientX: 111, clientY: 221 });
    const box = screen.getByTestId("ocr-box").style;
    expect([box.left, box.top, box.width, box.height]).toEqual(["11px", "21px", "100px", "50px"]);
    expect(buttons()).toEqual(["Refresh windows", "Start OCR"]);
    // Flung past the picture's right and bottom edges: the box ends where the pointer left, cut
    // to the picture.
    fireEvent.mouseDown(area, { clientX: 711, clientY: 471 });
    fireEvent.mouseMove(area, { clientX: 721, clientY: 481 });
    fireEvent.mouseLeave(area, { clientX: 790, clientY: 640 });
    expect(screen.getByTestId("ocr-box").style.width).toBe("30px");
    fireEvent.mouseDown(area, { clientX: 211, clientY: 271 });
    fireEvent.mouseMove(area, { clientX: 111, clientY: 221 });
    fireEvent.mouseUp(area, { clientX: 111, clientY: 221 });

    fireEvent.click(screen.getByTestId("ocr-start"));
    await settle();
    expect(ipc.callsOf("start_ocr_session")).toEqual([
      { windowId: 4194305, region: { x: 20, y: 40, w: 200, h: 100 }, engine: "manga-ocr", refineEngine: "none", translateTarget: "en" },
    ]);
    expect(SettingsStore.getState().settings.ocrRegions).toEqual({ テストゲーム: { x: 20, y: 40, w: 200, h: 100 } });
    expect(buttons()).toEqual(["Refresh windows", "● OCR running — stop"]);
    expect(screen.queryByTestId("ocr-snapshot")).toBeNull();
    expect(screen.queryByTestId("ocr-hint")).toBeNull();

    fireEvent.click(screen.getByTestId("ocr-stop"));
    await settle();
    expect(ipc.callsOf("stop_ocr_session")).toEqual([{}]);
    expect(buttons()).toEqual(["Refresh windows", "Start OCR"]);
    expect(screen.getByTestId("ocr-snapshot").getAttribute("src")).toBe(img.getAttribute("src"));
  });

  it("shows a saved region once the snapshot loads; another window's pick drops it", async () => {
    const saved = { テストゲーム: { x: 100, y: 60, w: 400, h: 200 } };
    await mountPanel({ ocrRegions: saved });
    await listAndPick("4194305");
    expect(screen.queryByTestId("ocr-box")).toBeNull();
    stubImage(screen.getByTestId("ocr-snapshot") as HTMLImageElement, half);
    const box = screen.getByTestId("ocr-box").style;
    expect([box.left, box.top, box.width, box.height]).toEqual(["51px", "31px", "200px", "100px"]);
    expect(buttons()).toContain("Start OCR");

    ipc.handle("snapshot_window", () => {
      throw "capture start failed: BadWindow";
    });
    fireEvent.change(screen.getByTestId("ocr-window"), { target: { value: "4194400" } });
    await settle();
    expect(screen.getByTestId("ocr-error").textContent).toBe("capture start failed: BadWindow");
    expect(screen.queryByTestId("ocr-snapshot")).toBeNull();
    fireEvent.click(screen.getByTestId("ocr-start"));
    await settle();
    expect(ipc.callsOf("start_ocr_session").at(-1)).toMatchObject({ windowId: 4194400, region: null });
  });

  it("picking the same window again is a change of the choice and takes a fresh snapshot, keeping its region", async () => {
    const saved = { テストゲーム: { x: 100, y: 60, w: 400, h: 200 } };
    await mountPanel({ ocrRegions: saved });
    let now = 1000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    await listAndPick("4194305");
    const select = screen.getByTestId("ocr-window") as HTMLSelectElement;
    const first = screen.getByTestId("ocr-snapshot").getAttribute("src");
    // The choice shows the picked window, but not on the option the learner picks it from: a
    // browser only reports a change when another option becomes the selected one.
    const pickable = [...select.options].find((o) => o.value === "4194305" && !o.hidden)!;
    expect(select.value).toBe("4194305");
    expect(select.selectedOptions[0].textContent).toBe("テストゲーム");
    expect(pickable.selected).toBe(false);

    now = 2000;
    pickable.selected = true;
    fireEvent.change(select);
    await settle();
    expect(ipc.callsOf("snapshot_window")).toEqual([{ windowId: 4194305 }, { windowId: 4194305 }]);
    const img = screen.getByTestId("ocr-snapshot") as HTMLImageElement;
    expect(first).toMatch(/\?t=1000$/);
    expect(img.getAttribute("src")).toMatch(/\?t=2000$/);
    expect(pickable.selected).toBe(false);
    expect(select.value).toBe("4194305");
    stubImage(img, half);
    expect(screen.getByTestId("ocr-box").style.width).toBe("200px");
    expect(buttons()).toContain("Start OCR");
  });

  it("a failed start shows the message and saves nothing; a start without region saves nothing", async () => {
    const saved = { Other: { x: 1, y: 1, w: 50, h: 50 } };
    const { SettingsStore } = await mountPanel({ ocrRegions: saved });
    ipc.handle("start_ocr_session", () => {
      throw "capture start failed: no such window";
    });
    await listAndPick("4194305");
    stubImage(screen.getByTestId("ocr-snapshot") as HTMLImageElement, half);
    const area = screen.getByTestId("ocr-area");
    fireEvent.mouseDown(area, { clientX: 120, clientY: 220 });
    fireEvent.mouseMove(area, { clientX: 320, clientY: 370 });
    fireEvent.mouseUp(area, { clientX: 320, clientY: 370 });
    expect(buttons()).toContain("Start OCR");
    fireEvent.click(screen.getByTestId("ocr-start"));
    await settle();
    expect(screen.getByTestId("ocr-error").textContent).toBe("capture start failed: no such window");
    expect(buttons()).toContain("Start OCR");
    expect(SettingsStore.getState().settings.ocrRegions).toEqual(saved);

    ipc.handle("start_ocr_session", () => null);
    fireEvent.change(screen.getByTestId("ocr-window"), { target: { value: "4194305" } });
    await settle();
    fireEvent.click(screen.getByTestId("ocr-start"));
    await settle();
    expect(screen.queryByTestId("ocr-error")).toBeNull();
    expect(ipc.callsOf("start_ocr_session").at(-1)).toMatchObject({ region: null });
    expect(SettingsStore.getState().settings.ocrRegions).toEqual(saved);
  });

  it("follows the session's events while mounted and stops listening when unmounted", async () => {
    const { view } = await mountPanel();
    expect(ipc.listenerCount("ocr-status")).toBe(1);
    expect(ipc.listenerCount("ocr-sidecar-status")).toBe(1);
    await listAndPick("4194305");
    act(() => ipc.deliver("ocr-status", { state: "capturing", engine: "paddleocr", lastMs: 840 }));
    expect(screen.getByTestId("ocr-status").textContent).toBe("watching for changes · last OCR 840 ms");
    expect(buttons()).toContain("● OCR running — stop");
    act(() => ipc.deliver("ocr-sidecar-status", { status: "error", message: "model missing" }));
    expect(screen.getByTestId("ocr-error").textContent).toBe("model missing");
    expect(buttons()).toContain("● OCR running — stop");
    act(() => ipc.deliver("ocr-status", { state: "error" }));
    expect(screen.getByTestId("ocr-error").textContent).toBe("OCR error");
    expect(screen.queryByTestId("ocr-status")).toBeNull();
    expect(buttons()).toContain("Start OCR (whole window)");
    view.unmount();
    await settle();
    expect(ipc.listenerCount("ocr-status")).toBe(0);
    expect(ipc.listenerCount("ocr-sidecar-status")).toBe(0);
  });

  it("a failed stop still reads as stopped; the translate choice is stored and sent", async () => {
    const { SettingsStore } = await mountPanel();
    ipc.handle("stop_ocr_session", () => {
      throw "whatever";
    });
    ipc.handle("set_ocr_translate_target", () => {
      throw "not shown";
    });
    await listAndPick("4194305");
    act(() => ipc.deliver("ocr-status", { state: "ocr", engine: "paddleocr" }));
    expect(screen.getByTestId("ocr-status").textContent).toBe("recognizing… (paddleocr)");
    fireEvent.click(screen.getByTestId("ocr-stop"));
    await settle();
    expect(buttons()).toContain("Start OCR (whole window)");
    expect(screen.queryByTestId("ocr-status")).toBeNull();
    expect(screen.queryByTestId("ocr-error")).toBeNull();
    fireEvent.change(screen.getByTestId("ocr-translate"), { target: { value: "ko" } });
    await settle();
    expect(SettingsStore.getState().settings.ocrTranslateTarget).toBe("ko");
    expect(ipc.callsOf("set_ocr_translate_target")).toEqual([{ target: "ko" }]);
    expect(screen.queryByTestId("ocr-error")).toBeNull();
  });

  it("a session that ends at once reads as ended, in either order of its statuses and the start's reply", async () => {
    const misfit = { state: "error", message: "window size changed — re-select the OCR region" };
    for (const errorFirst of [true, false]) {
      let release: (v: null) => void = () => {};
      ipc.handle("start_ocr_session", () => new Promise<null>((r) => (release = r)));
      const { view } = await mountPanel();
      await listAndPick("4194305");
      fireEvent.click(screen.getByTestId("ocr-start"));
      await settle();
      if (!errorFirst) {
        act(() => ipc.deliver("ocr-status", { state: "capturing", engine: "paddleocr" }));
        act(() => release(null));
        await settle();
      }
      act(() => ipc.deliver("ocr-status", misfit));
      act(() => ipc.deliver("ocr-status", { state: "capturing", engine: "paddleocr" }));
      act(() => release(null));
      await settle();
      expect(screen.getByTestId("ocr-error").textContent).toBe(misfit.message);
      expect(screen.queryByTestId("ocr-status")).toBeNull();
      expect(buttons()).toContain("Start OCR (whole window)");
      expect(buttons()).not.toContain("● OCR running — stop");
      view.unmount();
    }
  });

  it("a picked window that a refresh no longer lists shows as the disabled first entry", async () => {
    await mountPanel();
    await listAndPick("4194400");
    const select = () => screen.getByTestId("ocr-window") as HTMLSelectElement;
    expect(select().selectedOptions[0].textContent).toBe("Other");
    ipc.handle("list_windows", () => [{ id: 4194305, title: "テストゲーム" }]);
    fireEvent.click(screen.getByTestId("ocr-list"));
    await settle();
    expect(select().value).toBe("");
    expect(select().selectedOptions[0].textContent).toBe("pick the game window…");
    expect(select().selectedOptions[0].disabled).toBe(true);
    // Listed again: it shows again.
    ipc.handle("list_windows", () => [{ id: 4194305, title: "テストゲーム" }, { id: 4194400, title: "Other" }]);
    fireEvent.click(screen.getByTestId("ocr-list"));
    await settle();
    expect(select().selectedOptions[0].textContent).toBe("Other");
  });

  it("a failed listing shows its message", async () => {
    await mountPanel();
    ipc.handle("list_windows", () => {
      throw "window enumeration failed: BadAccess";
    });
    fireEvent.click(screen.getByTestId("ocr-list"));
    await settle();
    expect(screen.getByTestId("ocr-error").textContent).toBe("window enumeration failed: BadAccess");
    expect(buttons()).toEqual(["List windows"]);
  });
});
