// The attach panel's rules that do not depend on React: how a game is named in the list, which
// stream counts as the one in use, and when its hook code is worth saving for the game.
import type { ConnectionState } from "../core/capture";

export interface GameProcess {
  pid: number;
  exe: string;
  title: string;
  isX86: boolean;
}

export interface HookStream {
  id: string;
  name: string;
  hookcode: string;
  lastText: string;
  lineCount: number;
  cjk: boolean;
}

export interface HookStreamList {
  streams: HookStream[];
  selected: string | null;
  auto: string | null;
}

export const EMPTY_STREAMS: HookStreamList = Object.freeze({ streams: [], selected: null, auto: null }) as HookStreamList;

export function processLabel(p: GameProcess): string {
  return `${p.title} — ${p.exe} (${p.isX86 ? "32" : "64"}-bit)`;
}

export function effectiveStreamId(list: HookStreamList): string | null {
  return list.selected ?? list.auto;
}

/**
 * The game map with the effective stream's hook code saved under `exe`, or null when nothing
 * should change (no effective stream, an empty code, or the code already saved).
 */
export function hookMapToSave(
  list: HookStreamList,
  exe: string,
  gameHookMap: Record<string, string>,
): Record<string, string> | null {
  const id = effectiveStreamId(list);
  const stream = id === null ? undefined : list.streams.find((s) => s.id === id);
  if (!stream || stream.hookcode === "") return null;
  if (gameHookMap[exe] === stream.hookcode) return null;
  return { ...gameHookMap, [exe]: stream.hookcode };
}

/**
 * Whether an attach of this panel still holds: the back-end's own hooker state decides once it
 * has reported "connected" for this attach, so a host that exited, or was ended by stopping
 * capture, no longer shows as hooked. Before that report (the reply may overtake the event)
 * the successful attach alone counts.
 */
export function attachHolds(sawConnected: boolean, hooker: ConnectionState | undefined): boolean {
  return !sawConnected || hooker === "connected";
}
