// The Game tab: start and stop capture, see which sources are live, attach the built-in hooker
// or set up screen OCR, tie the game to a deck, and pick a captured line to study.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { invoke } from "../core/bridge";
import { CaptureStore, type CaptureEntry, type CaptureStatus } from "../core/capture";
import { CapturePopup } from "../core/CapturePopup";
import { createDeck, listDecks } from "../core/cardDatabase";
import { dropDown } from "../core/dropDown";
import { SettingsStore } from "../core/settings";
import { HookerAttachPanel } from "./HookerAttachPanel";
import { OcrPanel } from "./OcrPanel";
import { showOverlayOnPrimaryMonitor } from "./overlay";

const BLUE = "#0f3460";
const GREEN = "#27ae60";
const RED = "#e94560";

// The form fields' box, at the deck bar's text size.
const deckSelect = dropDown({
  padding: "4px 10px",
  borderRadius: 6,
  backgroundColor: "#16213e",
  color: "#eaeaea",
  border: "1px solid #2a2a4a",
  fontSize: 13,
});
const DOT_COLOURS: Record<string, string> = { connected: GREEN, connecting: "#f39c12" };

export function SourceChip({ label, state, active }: { label: string; state: string; active: boolean }) {
  const connected = state === "connected";
  return (
    <span
      data-testid={`chip-${label}`}
      data-state={state}
      data-active={active ? "true" : undefined}
      style={{
        display: "inline-flex",
        alignItems: "center",
        gap: 6,
        padding: "4px 10px",
        borderRadius: 12,
        fontSize: 12,
        background: active ? BLUE : "#1a1a2e",
        border: `1px solid ${active ? RED : "#2a2a4a"}`,
        color: connected ? "#eaeaea" : "#a0a0b0",
      }}
    >
      <span style={{ width: 8, height: 8, borderRadius: "50%", background: DOT_COLOURS[state] ?? "#555" }} />
      {label}
    </span>
  );
}

function Section({ title, open, onToggle, children, testId }: { title: string; open: boolean; onToggle: () => void; children: ReactNode; testId: string }) {
  return (
    <div data-testid={testId} style={{ border: "1px solid #2a2a4a", borderRadius: 8 }}>
      <button
        type="button"
        data-testid={`${testId}-header`}
        onClick={onToggle}
        style={{ width: "100%", textAlign: "left", padding: "8px 12px", background: "transparent", border: "none", color: "#eaeaea", cursor: "pointer", fontSize: 14 }}
      >
        {(open ? "▾" : "▸") + title}
      </button>
      {open && <div style={{ padding: "0 12px 12px" }}>{children}</div>}
    </div>
  );
}

interface Deck {
  id: string;
  name: string;
}

function DeckBar({ title, decks, reloadDecks }: { title: string; decks: Deck[]; reloadDecks: () => Promise<void> }) {
  const gameDeckMap = SettingsStore((s) => s.settings.gameDeckMap);
  const autoCreate = SettingsStore((s) => s.settings.autoCreateGameDecks);
  const mapped = gameDeckMap?.[title];

  const mapTo = (deckId: string) => {
    const { settings, update } = SettingsStore.getState();
    update({ gameDeckMap: { ...settings.gameDeckMap, [title]: deckId } });
  };
  const create = async () => {
    try {
      const id = await createDeck(title);
      await reloadDecks();
      mapTo(id);
    } catch {
      // A deck made before a failed reload stays; the title is simply not mapped.
    }
  };

  return (
    <div data-testid="deck-bar" style={{ display: "flex", alignItems: "center", gap: 8, flexWrap: "wrap", fontSize: 13 }}>
      <span>
        Mining from 「{title}」 → deck:
      </span>
      <select
        data-testid="deck-select"
        style={deckSelect}
        value={mapped ?? ""}
        onChange={(e) => {
          if (e.target.value !== "") mapTo(e.target.value);
        }}
      >
        <option value="" disabled>
          {autoCreate ? `auto-create "${title}" on first card` : "select a deck…"}
        </option>
        {decks.map((d) => (
          <option key={d.id} value={d.id}>
            {d.name}
          </option>
        ))}
      </select>
      {mapped === undefined && (
        <button type="button" data-testid="deck-create" onClick={() => void create()}>
          {`Create deck "${title}"`}
        </button>
      )}
    </div>
  );
}

function HelpText() {
  const lunaPort = SettingsStore((s) => s.settings.lunaPort);
  const textractorPort = SettingsStore((s) => s.settings.textractorPort);
  return (
    <div data-testid="history-help" style={{ color: "#a0a0b0", fontSize: 13, lineHeight: 1.6 }}>
      <p>
        <em>No text captured yet.</em>
      </p>
      <p>Start capture, then play a game. Sources, in priority order:</p>
      <ol>
        <li>
          <b>Attach to game</b> — the built-in hooker (above): pick the game, hit Attach, advance dialogue. No external tool or setup needed.
        </li>
        <li>
          <b>LunaTranslator</b> — enable its API service (Settings → API Service / HTTP server) so the WebSocket on port {lunaPort} is
          available.
        </li>
        <li>
          <b>Textractor</b> — install the <code>textractor_websocket</code> extension DLL (port {textractorPort}).
        </li>
        <li>
          <b>Clipboard</b> — automatic fallback: anything Japanese copied to the clipboard is captured (both hookers can copy to
          clipboard).
        </li>
      </ol>
      <p>Captured lines appear here — click one, then click a word to look it up and make a card.</p>
    </div>
  );
}

function HistoryItem({ entry, current, onPick }: { entry: CaptureEntry; current: boolean; onPick: () => void }) {
  const style: CSSProperties = {
    textAlign: "left",
    padding: "8px 10px",
    borderRadius: 6,
    cursor: "pointer",
    color: "#eaeaea",
    background: current ? BLUE : "#1a1a2e",
    border: `1px solid ${current ? RED : "#2a2a4a"}`,
  };
  let meta = String(entry.source);
  if (entry.windowTitle) meta += " · " + entry.windowTitle;
  meta += " · " + new Date(entry.timestamp).toLocaleTimeString();
  return (
    <button type="button" data-testid="history-entry" data-current={current ? "true" : undefined} onClick={onPick} style={style}>
      <div className="jp-text" style={{ whiteSpace: "pre-wrap" }}>
        {entry.text}
      </div>
      {entry.translation && <div style={{ fontStyle: "italic", color: "#8ab4f8", whiteSpace: "pre-wrap" }}>{entry.translation}</div>}
      <div style={{ fontSize: 11, color: "#888" }}>{meta}</div>
    </button>
  );
}

export function GameScreen() {
  const history = CaptureStore((s) => s.history);
  const current = CaptureStore((s) => s.current);
  const status = CaptureStore((s) => s.status);
  const gameDeckMap = SettingsStore((s) => s.settings.gameDeckMap);
  const [decks, setDecks] = useState<Deck[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hookerOpen, setHookerOpen] = useState(true);
  const [ocrOpen, setOcrOpen] = useState(false);
  // The flag in state disables the button; the ref stops a second click that lands before
  // the re-render.
  const busyRef = useRef(false);

  const running = status?.running ?? false;
  const gameTitle = current?.windowTitle || undefined;

  useEffect(() => {
    invoke<CaptureStatus>("game_capture_status").then(
      (s) => CaptureStore.getState().setStatus(s),
      () => {},
    );
  }, []);

  const reloadDecks = async () => {
    const rows = await listDecks();
    setDecks(rows.map((d) => ({ id: d.id, name: d.name })));
  };
  useEffect(() => {
    reloadDecks().catch(() => {});
  }, [gameDeckMap]);

  const toggleCapture = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      if (running) {
        await invoke("stop_game_capture");
        await invoke("stop_loopback").catch(() => {});
        await invoke("hide_overlay").catch(() => {});
      } else {
        const { lunaPort, textractorPort, autoShowOverlay } = SettingsStore.getState().settings;
        await invoke("start_game_capture", { lunaPort, textractorPort });
        try {
          await invoke("start_loopback");
        } catch (e) {
          console.warn("Loopback unavailable — cards will have no audio:", e);
        }
        if (autoShowOverlay) {
          try {
            await showOverlayOnPrimaryMonitor();
          } catch (e) {
            console.warn("Could not auto-show overlay:", e);
          }
        }
      }
    } catch (e) {
      setError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const active = status?.activeSource ?? null;
  return (
    <div data-testid="game-screen" style={{ display: "flex", flexDirection: "row", height: "100%", overflow: "hidden" }}>
      <div style={{ flex: 1, minWidth: 0, padding: 20, display: "flex", flexDirection: "column", gap: 12, overflow: "hidden" }}>
        <div style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: 8 }}>
          <button
            type="button"
            data-testid="capture-button"
            disabled={busy}
            onClick={() => void toggleCapture()}
            style={{
              padding: "8px 16px",
              borderRadius: 6,
              border: "none",
              color: "#eaeaea",
              fontSize: 14,
              background: running ? GREEN : BLUE,
              cursor: busy ? "wait" : "pointer",
            }}
          >
            {running ? "● Capturing" : "Start capture"}
          </button>
          {status && (
            <>
              <SourceChip label="Hooker" state={status.hooker} active={active === "hooker"} />
              <SourceChip label="LunaTranslator" state={status.luna} active={active === "luna"} />
              <SourceChip label="Textractor" state={status.textractor} active={active === "textractor"} />
              <SourceChip label="Clipboard" state={status.clipboardActive ? "connected" : "disconnected"} active={active === "clipboard"} />
            </>
          )}
        </div>
        {error !== null && (
          <div data-testid="capture-error" style={{ color: RED, fontSize: 13 }}>
            {error}
          </div>
        )}
        <Section testId="hooker-section" title=" 🎮 Attach to game (built-in hooker — no setup)" open={hookerOpen} onToggle={() => setHookerOpen((o) => !o)}>
          <HookerAttachPanel />
        </Section>
        <div data-testid="ocr-section">
          <button
            type="button"
            data-testid="ocr-section-header"
            onClick={() => setOcrOpen((o) => !o)}
            style={{ background: "transparent", border: "none", color: "#a0a0b0", fontSize: 13, padding: 0 }}
          >
            {(ocrOpen ? "▾" : "▸") + " Screen OCR — for games text hookers can't read"}
          </button>
          {ocrOpen && (
            <div
              data-testid="ocr-section-box"
              style={{ marginTop: 8, padding: "12px 14px", background: "#16213e", border: "1px solid #2a2a4a", borderRadius: 8 }}
            >
              <section className="ocr-panel-slot">
                <OcrPanel />
              </section>
            </div>
          )}
        </div>
        {gameTitle !== undefined && <DeckBar title={gameTitle} decks={decks} reloadDecks={reloadDecks} />}
        <div data-testid="history" style={{ flex: 1, minHeight: 0, overflowY: "auto", display: "flex", flexDirection: "column", gap: 6 }}>
          {history.length === 0 ? (
            <HelpText />
          ) : (
            history.map((entry, i) => (
              <HistoryItem
                key={`${entry.timestamp}-${i}`}
                entry={entry}
                current={entry === current}
                onPick={() => CaptureStore.getState().setCurrent(entry)}
              />
            ))
          )}
        </div>
      </div>
      <div style={{ width: 380, flexShrink: 0, borderLeft: "1px solid #2a2a4a", overflowY: "auto", padding: 16 }}>
        <CapturePopup />
      </div>
    </div>
  );
}
