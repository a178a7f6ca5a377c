// The OCR panel's state and every change to it, kept apart from the component so that the
// region arithmetic and the reactions to the session's events can be checked on their own.
import type { OcrRegion } from "../core/settings";

export interface WindowInfo {
  id: number;
  title: string;
}

/** A drag in displayed pixels, relative to the snapshot image's bounding box (border included). */
export interface DragRect {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

/** What the page knows about the displayed snapshot image at one moment. */
export interface ImageGeometry {
  naturalWidth: number;
  naturalHeight: number;
  /** Displayed size of the picture inside the border. */
  clientWidth: number;
  clientHeight: number;
  /** Border widths on the left and top: the picture starts that far inside the bounding box. */
  borderLeft: number;
  borderTop: number;
}

export interface BoxStyle {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface OcrPanelState {
  windows: WindowInfo[];
  selectedId: number | null;
  snapshotUrl: string | null;
  imageLoaded: boolean;
  region: OcrRegion | null;
  drag: DragRect | null;
  running: boolean;
  /**
   * An error status came since the last press of the start button: the session has ended for
   * the panel. Nothing but the next start brings it back, neither a later status nor the reply of
   * the start that the error overtook.
   */
  ended: boolean;
  status: string | null;
  error: string | null;
  /** Number of the latest pick; a snapshot answer for an older pick is dropped. */
  pick: number;
}

export const initialOcrPanelState: OcrPanelState = {
  windows: [],
  selectedId: null,
  snapshotUrl: null,
  imageLoaded: false,
  region: null,
  drag: null,
  running: false,
  ended: false,
  status: null,
  error: null,
  pick: 0,
};

/** Regions smaller than this many image pixels either way are taken for a stray click. */
export const MIN_REGION_SIDE = 21;

/** Image pixels per displayed pixel; one factor serves both axes since the aspect ratio is kept. */
export function displayScale(geo: ImageGeometry | null): number {
  if (!geo || !(geo.clientWidth > 0) || !(geo.naturalWidth > 0)) return 1;
  return geo.naturalWidth / geo.clientWidth;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

/**
 * The region a finished drag stands for, in the image's own pixels, or null when the box is too
 * small to be meant. The box is cut to the picture: a region reaching past the image would only
 * make the capture refuse the session once it starts.
 */
export function regionFromDrag(drag: DragRect, geo: ImageGeometry | null): OcrRegion | null {
  if (!geo) return null;
  const scale = displayScale(geo);
  const bx = (v: number) => clamp(v - geo.borderLeft, 0, geo.clientWidth);
  const by = (v: number) => clamp(v - geo.borderTop, 0, geo.clientHeight);
  const left = Math.min(bx(drag.x1), bx(drag.x2));
  const top = Math.min(by(drag.y1), by(drag.y2));
  const width = Math.abs(bx(drag.x2) - bx(drag.x1));
  const height = Math.abs(by(drag.y2) - by(drag.y1));
  // Math.round takes halves upward, as wanted for these non-negative values.
  const x = clamp(Math.round(left * scale), 0, geo.naturalWidth);
  const y = clamp(Math.round(top * scale), 0, geo.naturalHeight);
  const w = Math.min(Math.round(width * scale), geo.naturalWidth - x);
  const h = Math.min(Math.round(height * scale), geo.naturalHeight - y);
  if (!(w >= MIN_REGION_SIDE && h >= MIN_REGION_SIDE)) return null;
  return { x, y, w, h };
}

/** The highlight box over the snapshot, in the wrapper's displayed pixels, or null for none. */
export function highlightBox(state: OcrPanelState, geo: ImageGeometry | null): BoxStyle | null {
  const d = state.drag;
  if (d) {
    return { left: Math.min(d.x1, d.x2), top: Math.min(d.y1, d.y2), width: Math.abs(d.x2 - d.x1), height: Math.abs(d.y2 - d.y1) };
  }
  if (!state.region || !state.imageLoaded || !geo) return null;
  const f = displayScale(geo);
  const r = state.region;
  return { left: r.x / f + geo.borderLeft, top: r.y / f + geo.borderTop, width: r.w / f, height: r.h / f };
}

/** The title of the selected window as the last listing gives it; null when it is not listed. */
export function selectedTitle(state: OcrPanelState): string | null {
  if (state.selectedId === null) return null;
  return state.windows.find((w) => w.id === state.selectedId)?.title ?? null;
}

function isRegion(v: unknown): v is OcrRegion {
  if (typeof v !== "object" || v === null) return false;
  const r = v as Record<string, unknown>;
  return ["x", "y", "w", "h"].every((k) => Number.isInteger(r[k]) && (r[k] as number) >= 0);
}

/**
 * The region saved for a window title. Titles come from other programs, so the lookup takes
 * only the map's own entries ("constructor" is a possible title) and only well-formed ones.
 */
export function savedRegion(regions: unknown, title: string | null): OcrRegion | null {
  if (title === null || typeof regions !== "object" || regions === null) return null;
  if (!Object.prototype.hasOwnProperty.call(regions, title)) return null;
  const r = (regions as Record<string, unknown>)[title];
  return isRegion(r) ? { x: r.x, y: r.y, w: r.w, h: r.h } : null;
}

/** `regions` with `title`'s entry set to `region`, as a new object. */
export function withSavedRegion(regions: unknown, title: string, region: OcrRegion): Record<string, OcrRegion> {
  const base = typeof regions === "object" && regions !== null && !Array.isArray(regions) ? (regions as Record<string, OcrRegion>) : {};
  return { ...base, [title]: region };
}

/** A value of an event payload as display text; absent and null count as absent. */
function textOf(v: unknown): string | undefined {
  if (v === undefined || v === null) return undefined;
  return typeof v === "string" ? v : JSON.stringify(v);
}

function field(payload: unknown, key: string): unknown {
  return typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>)[key] : undefined;
}

export type OcrPanelAction =
  | { type: "listed"; windows: WindowInfo[] }
  | { type: "failed"; error: string }
  | { type: "picked"; id: number; pick: number }
  | { type: "snapshot"; pick: number; url: string; regions: unknown }
  | { type: "snapshotFailed"; pick: number; error: string }
  | { type: "imageLoaded" }
  | { type: "startPressed" }
  | { type: "started" }
  | { type: "stopped" }
  | { type: "dragStart"; x: number; y: number }
  | { type: "dragMove"; x: number; y: number }
  | { type: "dragEnd"; geometry: ImageGeometry | null }
  | { type: "ocrStatus"; payload: unknown }
  | { type: "sidecarStatus"; payload: unknown };

export function ocrPanelReducer(s: OcrPanelState, a: OcrPanelAction): OcrPanelState {
  switch (a.type) {
    case "listed":
      return { ...s, windows: a.windows };
    case "failed":
      return { ...s, error: a.error };
    case "picked":
      return {
        ...s,
        selectedId: a.id,
        snapshotUrl: null,
        imageLoaded: false,
        error: null,
        pick: a.pick,
        drag: null,
        // Another window's region means nothing on this one; a fresh pick of the same window keeps it.
        region: a.id === s.selectedId ? s.region : null,
      };
    case "snapshot":
      if (a.pick !== s.pick) return s;
      return { ...s, snapshotUrl: a.url, region: savedRegion(a.regions, selectedTitle(s)) };
    case "snapshotFailed":
      if (a.pick !== s.pick) return s;
      return { ...s, error: a.error };
    case "imageLoaded":
      return s.imageLoaded ? s : { ...s, imageLoaded: true };
    case "startPressed":
      return { ...s, error: null, ended: false };
    case "started":
      return s.ended ? s : { ...s, running: true };
    case "stopped":
      return { ...s, running: false, status: null };
    case "dragStart":
      return { ...s, drag: { x1: a.x, y1: a.y, x2: a.x, y2: a.y } };
    case "dragMove":
      return s.drag ? { ...s, drag: { ...s.drag, x2: a.x, y2: a.y } } : s;
    case "dragEnd": {
      if (!s.drag) return s;
      const candidate = regionFromDrag(s.drag, a.geometry);
      return { ...s, drag: null, region: candidate ?? s.region };
    }
    case "ocrStatus": {
      const state = field(a.payload, "state");
      if (state === "error") {
        return { ...s, running: false, ended: true, error: textOf(field(a.payload, "message")) ?? "OCR error", status: null };
      }
      if (s.ended) return s;
      let status: string;
      if (state === "ocr") {
        status = `recognizing… (${textOf(field(a.payload, "engine")) ?? ""})`;
      } else {
        const lastMs = textOf(field(a.payload, "lastMs"));
        status = lastMs === undefined ? "watching for changes" : `watching for changes · last OCR ${lastMs} ms`;
      }
      return { ...s, running: true, error: null, status };
    }
    case "sidecarStatus": {
      const status = field(a.payload, "status");
      const message = textOf(field(a.payload, "message"));
      if (status === "loading_engine" || status === "downloading_model") {
        return { ...s, status: message ?? `loading ${textOf(field(a.payload, "engine")) ?? ""}…` };
      }
      if (status === "error") return { ...s, error: message ?? "OCR engine error" };
      return s;
    }
  }
}

/** The text of a rejected command: the back-end's message string. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
