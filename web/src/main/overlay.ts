// Where the overlay goes when capture or the hooker starts: the primary monitor's top right,
// 24 logical pixels in from both edges, for an overlay 420 logical pixels wide.
import { invoke } from "../core/bridge";

export interface MonitorInfo {
  index: number;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  scale_factor: number;
  is_primary: boolean;
}

const OVERLAY_WIDTH = 420;
const MARGIN = 24;

/** The overlay's top-left corner in physical pixels, or null with no monitor at all. */
export function overlayPosition(monitors: ReadonlyArray<MonitorInfo>): { x: number; y: number } | null {
  const m = monitors.find((mon) => mon.is_primary) ?? monitors[0];
  if (!m) return null;
  const margin = MARGIN * m.scale_factor;
  return { x: m.x + m.width - OVERLAY_WIDTH * m.scale_factor - margin, y: m.y + margin };
}

/** Shows the overlay at the primary monitor's top right; a failed command rejects. */
export async function showOverlayOnPrimaryMonitor(): Promise<void> {
  const monitors = await invoke<MonitorInfo[]>("list_monitors");
  const at = overlayPosition(Array.isArray(monitors) ? monitors : []);
  if (!at) return;
  await invoke("show_overlay", at);
}
