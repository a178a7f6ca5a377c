import type { CSSProperties, MouseEvent } from "react";
import { invoke } from "../core/bridge";
import { useCaptureEvents } from "../core/capture";
import { CapturePopup } from "../core/CapturePopup";
import { HotkeyToast } from "../core/HotkeyToast";
import { useSettingsSync } from "../core/settings";
import { startResizeDragging, type ResizeDirection } from "../core/shellApi";

const STRIP = 6;
const CORNER = 14;

const strips: Array<{ name: string; style: CSSProperties }> = [
  { name: "top", style: { top: 0, left: CORNER, right: CORNER, height: STRIP } },
  { name: "bottom", style: { bottom: 0, left: CORNER, right: CORNER, height: STRIP } },
  { name: "left", style: { left: 0, top: CORNER, bottom: CORNER, width: STRIP } },
  { name: "right", style: { right: 0, top: CORNER, bottom: CORNER, width: STRIP } },
];

const grips: Array<{ direction: ResizeDirection; style: CSSProperties; cursor: string }> = [
  { direction: "NorthWest", style: { top: 0, left: 0 }, cursor: "nw-resize" },
  { direction: "NorthEast", style: { top: 0, right: 0 }, cursor: "ne-resize" },
  { direction: "SouthWest", style: { bottom: 0, left: 0 }, cursor: "sw-resize" },
  { direction: "SouthEast", style: { bottom: 0, right: 0 }, cursor: "se-resize" },
];

const hideIdle = { background: "transparent", color: "rgba(255,255,255,0.7)" };
const hideHover = { background: "#e81123", color: "#fff" };

export function OverlayApp() {
  useCaptureEvents();
  useSettingsSync();

  const startResize = (direction: ResizeDirection) => (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    startResizeDragging(direction).catch((err) => console.warn("resize failed:", err));
  };

  return (
    <div style={{ height: "100vh", position: "relative", display: "flex", flexDirection: "column", overflow: "hidden" }}>
      <div
        data-qrv-drag-region="true"
        data-testid="overlay-drag-bar"
        style={{
          height: 18,
          flexShrink: 0,
          cursor: "move",
          background: "rgba(22,33,62,0.55)",
          borderRadius: "8px 8px 0 0",
          display: "flex",
          alignItems: "center",
          justifyContent: "flex-end",
        }}
      >
        <button
          type="button"
          data-testid="overlay-hide"
          title="Hide overlay (toggle hotkey brings it back)"
          onMouseEnter={(e) => Object.assign(e.currentTarget.style, hideHover)}
          onMouseLeave={(e) => Object.assign(e.currentTarget.style, hideIdle)}
          onClick={() => void invoke("hide_overlay").catch(() => {})}
          style={{
            zIndex: 40,
            position: "relative",
            marginRight: CORNER,
            width: 16,
            height: 16,
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            border: "none",
            borderRadius: 4,
            ...hideIdle,
            fontSize: 11,
            lineHeight: 1,
            cursor: "pointer",
            padding: 0,
          }}
        >
          ✕
        </button>
      </div>
      <div style={{ flex: 1, overflow: "auto" }}>
        <CapturePopup />
      </div>
      <HotkeyToast />
      {strips.map((s) => (
        <div
          key={s.name}
          data-qrv-drag-region="true"
          data-testid={`overlay-strip-${s.name}`}
          style={{ position: "absolute", ...s.style, cursor: "move", zIndex: 20 }}
        />
      ))}
      {grips.map((g) => (
        <div
          key={g.direction}
          data-testid={`overlay-grip-${g.direction}`}
          onMouseDown={startResize(g.direction)}
          style={{ position: "absolute", ...g.style, width: CORNER, height: CORNER, cursor: g.cursor, zIndex: 30 }}
        />
      ))}
    </div>
  );
}
