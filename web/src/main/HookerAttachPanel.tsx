// Attach the built-in text hooker to a running game, watch its hook streams, override the
// automatic stream choice, and remember per game executable which hook carried the dialogue.
import { useEffect, useState, type CSSProperties } from "react";
import { invoke, listen, type UnlistenFn } from "../core/bridge";
import { CaptureStore } from "../core/capture";
import { dropDown } from "../core/dropDown";
import { SettingsStore } from "../core/settings";
import {
  EMPTY_STREAMS,
  attachHolds,
  effectiveStreamId,
  hookMapToSave,
  processLabel,
  type GameProcess,
  type HookStreamList,
} from "./hookerPanel";
import { showOverlayOnPrimaryMonitor } from "./overlay";

const control: CSSProperties = {
  padding: "6px 14px",
  background: "#0f3460",
  color: "#eaeaea",
  border: "1px solid #2a2a4a",
  borderRadius: 6,
  fontSize: 13,
  cursor: "pointer",
};
const streamButton: CSSProperties = {
  padding: "6px 10px",
  textAlign: "left",
  borderRadius: 6,
  fontSize: 13,
  color: "#eaeaea",
  cursor: "pointer",
  display: "flex",
  alignItems: "center",
  gap: 8,
  width: "100%",
};

const message = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function HookerAttachPanel() {
  const [processes, setProcesses] = useState<GameProcess[]>([]);
  const [chosenPid, setChosenPid] = useState<number | null>(null);
  const [attachedLocally, setAttachedLocally] = useState(false);
  const [attachedExe, setAttachedExe] = useState<string | null>(null);
  const [streams, setStreams] = useState<HookStreamList>(EMPTY_STREAMS);
  const [error, setError] = useState<string | null>(null);
  const [attaching, setAttaching] = useState(false);
  // Whether the back-end has reported the hooker connected since this panel's attach.
  const [sawConnected, setSawConnected] = useState(false);
  const hooker = CaptureStore((s) => s.status?.hooker);
  const gameHookMap = SettingsStore((s) => s.settings.gameHookMap);

  const attached = attachedLocally && attachHolds(sawConnected, hooker);

  useEffect(() => {
    let unmounted = false;
    let stop: UnlistenFn | undefined;
    listen<HookStreamList>("hooker-streams", (e) => setStreams(e.payload)).then(
      (un) => {
        if (unmounted) un();
        else stop = un;
      },
      (e) => console.warn("[hooker] could not listen to hooker-streams:", e),
    );
    return () => {
      unmounted = true;
      stop?.();
    };
  }, []);

  // A host that exited by itself or was ended elsewhere leaves the panel detached.
  useEffect(() => {
    if (!attachedLocally) return;
    if (hooker === "connected") {
      setSawConnected(true);
    } else if (sawConnected) {
      setAttachedLocally(false);
      setAttachedExe(null);
      setStreams(EMPTY_STREAMS);
      setSawConnected(false);
    }
  }, [attachedLocally, hooker, sawConnected]);

  useEffect(() => {
    if (!attached || attachedExe === null) return;
    const map = SettingsStore.getState().settings.gameHookMap ?? {};
    const next = hookMapToSave(streams, attachedExe, map);
    if (next) SettingsStore.getState().update({ gameHookMap: next });
  }, [streams, attached, attachedExe]);

  const chosen = processes.find((p) => p.pid === chosenPid);
  const savedHook = chosen ? gameHookMap?.[chosen.exe] : undefined;

  const list = async () => {
    try {
      const result = await invoke<GameProcess[]>("list_game_processes");
      setProcesses(Array.isArray(result) ? result : []);
    } catch (e) {
      setError(message(e));
    }
  };

  const attach = async () => {
    if (!chosen || attaching) return;
    setAttaching(true);
    setError(null);
    // Cleared before the attach, not after it: the host's first list may well arrive before
    // the reply does, and the next one only comes with a later line.
    setStreams(EMPTY_STREAMS);
    try {
      await invoke("attach_hooker", {
        pid: chosen.pid,
        isX86: chosen.isX86,
        title: chosen.title,
        hookcode: savedHook ?? null,
      });
      setSawConnected(false);
      setAttachedLocally(true);
      setAttachedExe(chosen.exe);
      try {
        await invoke("start_loopback");
      } catch (e) {
        console.warn("Loopback unavailable — cards will have no audio:", e);
      }
      if (SettingsStore.getState().settings.autoShowOverlay) {
        try {
          await showOverlayOnPrimaryMonitor();
        } catch (e) {
          console.warn("Could not auto-show overlay:", e);
        }
      }
    } catch (e) {
      setError(message(e));
    } finally {
      setAttaching(false);
    }
  };

  const detach = async () => {
    await invoke("detach_hooker").catch(() => {});
    setAttachedLocally(false);
    setAttachedExe(null);
    setStreams(EMPTY_STREAMS);
    setSawConnected(false);
    const status = CaptureStore.getState().status;
    if (!status || !status.running) {
      await invoke("stop_loopback").catch(() => {});
      await invoke("hide_overlay").catch(() => {});
    }
  };

  const select = async (id: string) => {
    try {
      await invoke("select_hook_stream", { streamId: id });
    } catch (e) {
      setError(message(e));
    }
  };

  const effective = effectiveStreamId(streams);
  return (
    <div data-testid="hooker-panel" style={{ display: "flex", flexDirection: "column", gap: 10 }}>
      <div style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: 8 }}>
        <button type="button" data-testid="hooker-list" style={control} onClick={() => void list()}>
          {processes.length === 0 ? "List running games" : "Refresh games"}
        </button>
        {processes.length > 0 && !attached && (
          <select
            data-testid="hooker-games"
            style={{ ...dropDown(control), maxWidth: 340 }}
            value={chosenPid === null ? "" : String(chosenPid)}
            onChange={(e) => setChosenPid(e.target.value === "" ? null : Number(e.target.value))}
          >
            <option value="" disabled>
              pick the game…
            </option>
            {processes.map((p) => (
              <option key={p.pid} value={String(p.pid)}>
                {processLabel(p)}
              </option>
            ))}
          </select>
        )}
        {attached ? (
          <button type="button" data-testid="hooker-detach" style={{ ...control, background: "#27ae60" }} onClick={() => void detach()}>
            ● Hooked — detach
          </button>
        ) : (
          <button
            type="button"
            data-testid="hooker-attach"
            disabled={chosenPid === null || attaching}
            onClick={() => void attach()}
            style={{
              ...control,
              background: chosenPid !== null ? "#e94560" : "#333",
              cursor: chosenPid !== null ? "pointer" : "not-allowed",
            }}
          >
            {attaching ? "Attaching…" : "Attach"}
          </button>
        )}
      </div>
      {!attached && savedHook !== undefined && savedHook !== "" && (
        <div data-testid="hooker-saved" style={{ color: "#27ae60", fontSize: 13 }}>
          💾 This game was hooked before — the saved hook will be applied automatically on attach.
        </div>
      )}
      {error !== null && (
        <div data-testid="hooker-error" style={{ color: "#e94560", fontSize: 13 }}>
          {error}
        </div>
      )}
      {attached && (
        <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
          {streams.streams.length === 0 ? (
            <div data-testid="hooker-hint" style={{ fontSize: 13, color: "#a0a0b0" }}>
              Attached — <b>advance dialogue in the game</b> so hooks reveal themselves. The dialogue stream is picked automatically;
              override below if it guesses wrong.
            </div>
          ) : (
            <>
              <div style={{ fontSize: 13, color: "#a0a0b0" }}>Hook streams (✓ = live dialogue source). Pick one if the auto-choice is wrong:</div>
              {streams.streams.map((s) => {
                const on = s.id === effective;
                return (
                  <button
                    key={s.id}
                    type="button"
                    data-testid="hooker-stream"
                    data-stream-id={s.id}
                    data-effective={on ? "true" : undefined}
                    title={s.hookcode}
                    onClick={() => void select(s.id)}
                    style={{ ...streamButton, background: on ? "#0f3460" : "#1a1a2e", border: `1px solid ${on ? "#e94560" : "#2a2a4a"}` }}
                  >
                    <span style={{ color: on ? "#e94560" : "#888" }}>{on ? "✓" : "○"}</span>
                    <span className="jp-text" style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", lineHeight: 1.4 }}>
                      {s.lastText === "" ? "(no text yet)" : s.lastText}
                    </span>
                    <span style={{ fontSize: 11, color: "#888", flexShrink: 0 }}>
                      {(s.cjk ? "🇯🇵 " : "") + "×" + s.lineCount + (streams.selected === null && streams.auto === s.id ? " · auto" : "")}
                    </span>
                  </button>
                );
              })}
            </>
          )}
          <div style={{ fontSize: 11, color: "#f39c12" }}>
            ⚠ Injects into the game process. Fine for visual novels / single-player games; avoid on online games with anti-cheat. Games
            running as administrator need Quorvilanth to run as administrator too.
          </div>
        </div>
      )}
    </div>
  );
}
