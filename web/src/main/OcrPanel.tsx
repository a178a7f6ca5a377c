// Screen OCR on the Game screen: pick the game's window, box its dialogue text on a snapshot,
// start or stop the session, and follow what the session reports. The recognised lines reach
// the screens as ordinary captured text, not through this panel.
import { useCallback, useEffect, useReducer, useRef, useState, type CSSProperties, type MouseEvent } from "react";
import { convertFileSrc, invoke, listen, type UnlistenFn } from "../core/bridge";
import { dropDown } from "../core/dropDown";
import { SettingsStore } from "../core/settings";
import {
  errorText,
  highlightBox,
  initialOcrPanelState,
  ocrPanelReducer,
  selectedTitle,
  withSavedRegion,
  type ImageGeometry,
  type OcrPanelState,
  type WindowInfo,
} from "./ocrPanelState";

export const TRANSLATE_TARGETS: ReadonlyArray<{ value: string; text: string }> = [
  { value: "none", text: "translate: off" },
  { value: "en", text: "translate → English" },
  { value: "zh", text: "translate → Chinese" },
  { value: "ko", text: "translate → Korean" },
  { value: "ja", text: "translate → Japanese" },
  { value: "es", text: "translate → Spanish" },
  { value: "fr", text: "translate → French" },
  { value: "de", text: "translate → German" },
];

const control: CSSProperties = {
  padding: "6px 14px",
  backgroundColor: "#0f3460",
  color: "#eaeaea",
  border: "1px solid #2a2a4a",
  borderRadius: 6,
  cursor: "pointer",
  fontSize: 13,
};
const selectControl = dropDown(control);
const note: CSSProperties = { fontSize: 12, color: "#a0a0b0" };

function measure(img: HTMLImageElement | null): ImageGeometry | null {
  if (!img) return null;
  return {
    naturalWidth: img.naturalWidth,
    naturalHeight: img.naturalHeight,
    clientWidth: img.clientWidth,
    clientHeight: img.clientHeight,
    borderLeft: img.clientLeft,
    borderTop: img.clientTop,
  };
}

export function OcrPanel() {
  const [state, dispatch] = useReducer(ocrPanelReducer, initialOcrPanelState);
  const stateRef = useRef<OcrPanelState>(state);
  stateRef.current = state;
  const pickCount = useRef(0);
  const translateTarget = SettingsStore((s) => s.settings.ocrTranslateTarget);

  // The image is measured when it loads and whenever its displayed size changes, so the saved
  // region's box follows the picture; it is also re-created after every stop.
  const imgRef = useRef<HTMLImageElement | null>(null);
  const [geometry, setGeometry] = useState<ImageGeometry | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const attachImage = useCallback((img: HTMLImageElement | null) => {
    observer.current?.disconnect();
    observer.current = null;
    imgRef.current = img;
    if (!img) return;
    setGeometry(measure(img));
    if (typeof ResizeObserver !== "undefined") {
      observer.current = new ResizeObserver(() => setGeometry(measure(img)));
      observer.current.observe(img);
    }
  }, []);

  useEffect(() => {
    let unmounted = false;
    const stops: UnlistenFn[] = [];
    const sub = (event: string, type: "ocrStatus" | "sidecarStatus") => {
      listen(event, (e) => dispatch({ type, payload: e.payload })).then(
        (un) => {
          if (unmounted) un();
          else stops.push(un);
        },
        (e) => console.warn(`[ocr] could not listen to ${event}:`, e),
      );
    };
    sub("ocr-status", "ocrStatus");
    sub("ocr-sidecar-status", "sidecarStatus");
    return () => {
      unmounted = true;
      for (const un of stops.splice(0)) un();
    };
  }, []);

  const listWindows = async () => {
    try {
      const list = await invoke<WindowInfo[]>("list_windows");
      dispatch({ type: "listed", windows: Array.isArray(list) ? list : [] });
    } catch (e) {
      dispatch({ type: "failed", error: errorText(e) });
    }
  };

  const pickWindow = async (value: string) => {
    const id = Number(value);
    const pick = ++pickCount.current;
    dispatch({ type: "picked", id, pick });
    try {
      const path = await invoke<string>("snapshot_window", { windowId: id });
      // The snapshot file keeps one name, so the query makes the page fetch it afresh.
      const url = `${convertFileSrc(path)}?t=${Date.now()}`;
      dispatch({ type: "snapshot", pick, url, regions: SettingsStore.getState().settings.ocrRegions });
    } catch (e) {
      dispatch({ type: "snapshotFailed", pick, error: errorText(e) });
    }
  };

  const start = async () => {
    const s = stateRef.current;
    if (s.selectedId === null) return;
    dispatch({ type: "startPressed" });
    const { ocrEngine, ocrRefineEngine, ocrTranslateTarget } = SettingsStore.getState().settings;
    const region = s.region;
    const title = selectedTitle(s);
    try {
      await invoke("start_ocr_session", {
        windowId: s.selectedId,
        region,
        engine: ocrEngine,
        refineEngine: ocrRefineEngine,
        translateTarget: ocrTranslateTarget,
      });
    } catch (e) {
      dispatch({ type: "failed", error: errorText(e) });
      return;
    }
    if (title !== null && region) {
      const store = SettingsStore.getState();
      store.update({ ocrRegions: withSavedRegion(store.settings.ocrRegions, title, region) });
    }
    dispatch({ type: "started" });
  };

  const stop = async () => {
    try {
      await invoke("stop_ocr_session");
    } catch {
      // The panel reads as stopped whatever the answer.
    }
    dispatch({ type: "stopped" });
  };

  const changeTarget = (value: string) => {
    SettingsStore.getState().update({ ocrTranslateTarget: value });
    invoke("set_ocr_translate_target", { target: value }).catch(() => {});
  };

  const pointer = (e: MouseEvent) => {
    const r = imgRef.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const onMouseDown = (e: MouseEvent) => {
    if (!imgRef.current) return;
    dispatch({ type: "dragStart", ...pointer(e) });
  };
  const onMouseMove = (e: MouseEvent) => {
    if (!stateRef.current.drag || !imgRef.current) return;
    dispatch({ type: "dragMove", ...pointer(e) });
  };
  // The drag ends where the pointer is, so a box flung past the picture's edge reaches that edge.
  const endDrag = (e: MouseEvent) => {
    if (!stateRef.current.drag) return;
    if (imgRef.current) dispatch({ type: "dragMove", ...pointer(e) });
    dispatch({ type: "dragEnd", geometry: measure(imgRef.current) });
  };

  const box = highlightBox(state, geometry);
  const current = state.windows.find((w) => w.id === state.selectedId);

  return (
    <div data-testid="ocr-panel" style={{ display: "flex", flexDirection: "column", gap: 10 }}>
      <div style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: 10 }}>
        <button type="button" data-testid="ocr-list" style={control} onClick={listWindows}>
          {state.windows.length === 0 ? "List windows" : "Refresh windows"}
        </button>
        {state.windows.length > 0 && (
          <select
            data-testid="ocr-window"
            style={{ ...selectControl, maxWidth: 320 }}
            // A picked window that a refresh no longer lists shows as the disabled first entry.
            value={current ? String(current.id) : ""}
            onChange={(e) => void pickWindow(e.target.value)}
          >
            <option value="" disabled>
              pick the game window…
            </option>
            {/* The choice at rest sits on this hidden copy of the picked window, so choosing that
                window from the list again is a change, and so a fresh snapshot. */}
            {current && (
              <option data-testid="ocr-window-current" value={String(current.id)} hidden disabled>
                {current.title}
              </option>
            )}
            {state.windows.map((w, i) => (
              <option key={`${w.id}:${i}`} value={String(w.id)}>
                {w.title}
              </option>
            ))}
          </select>
        )}
        {state.selectedId !== null &&
          (state.running ? (
            <button type="button" data-testid="ocr-stop" style={{ ...control, backgroundColor: "#27ae60" }} onClick={stop}>
              ● OCR running — stop
            </button>
          ) : (
            <button type="button" data-testid="ocr-start" style={{ ...control, backgroundColor: "#e94560", border: "none" }} onClick={start}>
              {state.region ? "Start OCR" : "Start OCR (whole window)"}
            </button>
          ))}
        <select
          data-testid="ocr-translate"
          style={selectControl}
          title="Auto-translate captured text (Gemini) — applies from the next capture"
          value={translateTarget}
          onChange={(e) => changeTarget(e.target.value)}
        >
          {TRANSLATE_TARGETS.map((t) => (
            <option key={t.value} value={t.value}>
              {t.text}
            </option>
          ))}
        </select>
      </div>
      {state.status !== null && (
        <div data-testid="ocr-status" style={note}>
          {state.status}
        </div>
      )}
      {state.error !== null && (
        <div data-testid="ocr-error" style={{ fontSize: 12, color: "#e94560" }}>
          {state.error}
        </div>
      )}
      {state.snapshotUrl !== null && !state.running && (
        <>
          <div data-testid="ocr-hint" style={note}>
            Drag a box around the dialogue text (or leave empty to OCR the whole window):
          </div>
          <div
            data-testid="ocr-area"
            style={{ position: "relative", alignSelf: "flex-start", maxWidth: "100%", cursor: "crosshair", userSelect: "none", WebkitUserSelect: "none" }}
            onMouseDown={onMouseDown}
            onMouseMove={onMouseMove}
            onMouseUp={endDrag}
            onMouseLeave={endDrag}
          >
            <img
              ref={attachImage}
              data-testid="ocr-snapshot"
              src={state.snapshotUrl}
              alt=""
              draggable={false}
              onLoad={(e) => {
                setGeometry(measure(e.currentTarget));
                dispatch({ type: "imageLoaded" });
              }}
              style={{ maxWidth: "100%", display: "block", border: "1px solid #2a2a4a", borderRadius: 6 }}
            />
            {box && (
              <div
                data-testid="ocr-box"
                style={{
                  position: "absolute",
                  left: box.left,
                  top: box.top,
                  width: box.width,
                  height: box.height,
                  border: "2px solid #e94560",
                  background: "rgba(233,69,96,0.15)",
                  pointerEvents: "none",
                  boxSizing: "border-box",
                }}
              />
            )}
          </div>
        </>
      )}
    </div>
  );
}
