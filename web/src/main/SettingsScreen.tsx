import { useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { invoke } from "../core/bridge";
import { listDecks, type DeckRow } from "../core/cardDatabase";
import { dropDown } from "../core/dropDown";
import { SecretNoticeStore, SettingsStore } from "../core/settings";
import { parseClipSeconds, parseLunaPort, parseTextractorPort, shortHookCode } from "./settingsParsing";

const box: CSSProperties = {
  padding: "6px 10px",
  borderRadius: 6,
  background: "#16213e",
  color: "#eaeaea",
  border: "1px solid #2a2a4a",
  // Text fields and drop-downs get one font and line height, so they stand equally tall.
  font: "inherit",
  lineHeight: "20px",
  // Lets the web view draw its native drop-down parts dark, so the theme colours stay legible.
  colorScheme: "dark",
};
const selectBox = dropDown(box);
const sectionHeading: CSSProperties = { marginTop: 28 };
const row: CSSProperties = { display: "flex", gap: 16 };
const listRow: CSSProperties = {
  display: "flex",
  alignItems: "center",
  gap: 8,
  padding: "8px 12px",
  background: "#16213e",
  border: "1px solid #2a2a4a",
  borderRadius: 6,
  fontSize: 13,
  marginBottom: 6,
};
const oneLine: CSSProperties = { flex: 1, minWidth: 0, whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" };
const removeButton: CSSProperties = { color: "#e94560", background: "none", border: "none", cursor: "pointer" };

function Field({ caption, children }: { caption?: string; children: ReactNode }) {
  return (
    <label style={{ display: "block", marginBottom: 16 }}>
      {caption !== undefined && <div style={{ color: "#a0a0b0" }}>{caption}</div>}
      {children}
    </label>
  );
}

const asText = (v: unknown) => (v === null || v === undefined ? "" : String(v));

/**
 * A number field over one setting. Every change stores the parsed value, but while the field
 * has the focus it shows the learner's own text: writing the parsed value back at each
 * keystroke would turn a lone "-" into the fall-back and append the next digit to it.
 */
function NumberField(props: {
  testId: string;
  value: unknown;
  parse: (text: string) => number;
  onValue: (n: number) => void;
  min?: number;
  max?: number;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <input
      data-testid={props.testId}
      style={{ ...box, width: 120 }}
      type="number"
      min={props.min}
      max={props.max}
      value={draft ?? asText(props.value)}
      onChange={(e) => {
        setDraft(e.target.value);
        props.onValue(props.parse(e.target.value));
      }}
      onBlur={() => setDraft(null)}
    />
  );
}

export function SettingsScreen() {
  const settings = SettingsStore((s) => s.settings);
  const update = SettingsStore((s) => s.update);
  const secretProblem = SecretNoticeStore((s) => s.secretProblem);
  const keyNotSaved = SecretNoticeStore((s) => s.keyNotSaved);
  const [decks, setDecks] = useState<DeckRow[]>([]);

  useEffect(() => {
    let live = true;
    listDecks().then(
      (rows) => {
        if (live && Array.isArray(rows)) setDecks(rows);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const hooks = Object.entries(settings.gameHookMap ?? {});
  const mappings = Object.entries(settings.gameDeckMap ?? {});
  const deckIds = new Set(decks.map((d) => d.id));

  const removeFrom = (key: "gameHookMap" | "gameDeckMap", entry: string) => {
    const copy = { ...(settings[key] ?? {}) };
    delete copy[entry];
    update({ [key]: copy });
  };

  return (
    <div data-testid="settings-screen" style={{ padding: 24, maxWidth: 560 }}>
      <h2>Settings</h2>

      <Field caption="Primary Language">
        <select
          data-testid="setting-language"
          style={selectBox}
          value={asText(settings.language)}
          onChange={(e) => update({ language: e.target.value })}
        >
          <option value="ja">Japanese</option>
          <option value="ko">Korean</option>
          <option value="zh-CN">Chinese (Simplified)</option>
          <option value="zh-TW">Chinese (Traditional)</option>
          <option value="es">Spanish</option>
        </select>
      </Field>

      <Field caption="TTS Voice">
        <input
          data-testid="setting-ttsVoice"
          style={{ ...box, width: 240 }}
          type="text"
          value={asText(settings.ttsVoice)}
          onChange={(e) => update({ ttsVoice: e.target.value })}
        />
      </Field>

      <Field caption="Gemini API key (translation)">
        <input
          data-testid="setting-geminiApiKey"
          style={{ ...box, width: 320 }}
          type="password"
          placeholder="AIza…"
          value={asText(settings.geminiApiKey)}
          onChange={(e) => {
            const key = e.target.value;
            update({ geminiApiKey: key });
            invoke("set_gemini_api_key", { key }).catch(() => {});
          }}
        />
        <div style={{ fontSize: 12, color: "#6b6b80" }}>
          Optional — translation falls back to free Google Translate without a key. A free key from Google AI
          Studio (aistudio.google.com/apikey) gives higher-quality, context-aware results.
          {!keyNotSaved && " Stored locally on this machine."}
        </div>
        {secretProblem && (
          <div data-testid="secret-problem" style={{ fontSize: 12, color: "#e94560" }}>
            {secretProblem}
          </div>
        )}
      </Field>

      <Field caption="Default deck (cards from video / manual sources)">
        <select
          data-testid="setting-defaultDeckId"
          style={{ ...selectBox, minWidth: 240 }}
          value={typeof settings.defaultDeckId === "string" && deckIds.has(settings.defaultDeckId) ? settings.defaultDeckId : ""}
          onChange={(e) => update({ defaultDeckId: e.target.value === "" ? null : e.target.value })}
        >
          <option value="">(no deck)</option>
          {decks.map((d) => (
            <option key={d.id} value={d.id}>
              {d.name}
            </option>
          ))}
        </select>
      </Field>

      <h3 style={sectionHeading}>Game Mode</h3>
      <div style={row}>
        <Field caption="LunaTranslator Port">
          <NumberField
            testId="setting-lunaPort"
            value={settings.lunaPort}
            parse={parseLunaPort}
            onValue={(n) => update({ lunaPort: n })}
          />
        </Field>
        <Field caption="Textractor Port">
          <NumberField
            testId="setting-textractorPort"
            value={settings.textractorPort}
            parse={parseTextractorPort}
            onValue={(n) => update({ textractorPort: n })}
          />
        </Field>
        <Field caption="Audio clip length (s)">
          <NumberField
            testId="setting-replaySeconds"
            value={settings.replaySeconds}
            parse={parseClipSeconds}
            onValue={(n) => update({ replaySeconds: n })} min={1} max={30}
          />
        </Field>
      </div>
      <div style={row}>
        <Field caption="OCR engine">
          <select
            data-testid="setting-ocrEngine"
            style={{ ...selectBox, minWidth: 160 }}
            value={asText(settings.ocrEngine)}
            onChange={(e) => update({ ocrEngine: e.target.value })}
          >
            <option value="paddleocr">PaddleOCR (fast)</option>
            <option value="manga-ocr">manga-ocr (accurate)</option>
          </select>
        </Field>
        <Field caption="OCR refine pass (re-reads settled text)">
          <select
            data-testid="setting-ocrRefineEngine"
            style={{ ...selectBox, minWidth: 200 }}
            value={asText(settings.ocrRefineEngine)}
            onChange={(e) => update({ ocrRefineEngine: e.target.value })}
          >
            <option value="none">off</option>
            <option value="manga-ocr">manga-ocr (~450 MB first use)</option>
          </select>
        </Field>
      </div>
      <Field>
        <input
          data-testid="setting-autoCreateGameDecks"
          type="checkbox"
          checked={settings.autoCreateGameDecks === true}
          onChange={(e) => update({ autoCreateGameDecks: e.target.checked })}
        />{" "}
        Auto-create a deck named after the game on first card
      </Field>
      <Field>
        <input
          data-testid="setting-autoShowOverlay"
          type="checkbox"
          checked={settings.autoShowOverlay === true}
          onChange={(e) => update({ autoShowOverlay: e.target.checked })}
        />{" "}
        Show floating overlay when capture starts
      </Field>
      <div style={row}>
        <Field caption="Add card hotkey">
          <input
            data-testid="setting-addCardHotkey"
            style={{ ...box, width: 120 }}
            type="text"
            value={asText(settings.addCardHotkey)}
            onChange={(e) => update({ addCardHotkey: e.target.value })}
          />
        </Field>
        <Field caption="Replay audio hotkey">
          <input
            data-testid="setting-replayHotkey"
            style={{ ...box, width: 120 }}
            type="text"
            value={asText(settings.replayHotkey)}
            onChange={(e) => update({ replayHotkey: e.target.value })}
          />
        </Field>
        <Field caption="Toggle overlay hotkey">
          <input
            data-testid="setting-overlayHotkey"
            style={{ ...box, width: 120 }}
            type="text"
            value={asText(settings.overlayHotkey)}
            onChange={(e) => update({ overlayHotkey: e.target.value })}
          />
        </Field>
      </div>

      {hooks.length > 0 && (
        <section data-testid="saved-hooks">
          <h3 style={sectionHeading}>Saved game hooks</h3>
          <div style={{ fontSize: 12, color: "#a0a0b0", marginBottom: 8 }}>
            The hook that carried each game's dialogue. Re-attaching applies it automatically; remove an entry if a
            game update broke its hook.
          </div>
          {hooks.map(([exe, code]) => (
            <div key={exe} style={listRow}>
              <span style={oneLine}>
                {exe}
                {" → "}
                <code style={{ color: "#a0a0b0" }} title={asText(code)}>
                  {shortHookCode(asText(code))}
                </code>
              </span>
              <button type="button" style={removeButton} onClick={() => removeFrom("gameHookMap", exe)}>
                remove
              </button>
            </div>
          ))}
        </section>
      )}

      {mappings.length > 0 && (
        <section data-testid="deck-mappings">
          <h3 style={sectionHeading}>Game → Deck mapping</h3>
          {mappings.map(([title, deckId]) => (
            <div key={title} style={listRow}>
              <span style={oneLine}>「{title}」 →</span>
              <select
                style={{ ...selectBox, padding: "4px 28px 4px 8px", maxWidth: 200 }}
                value={asText(deckId)}
                onChange={(e) => update({ gameDeckMap: { ...settings.gameDeckMap, [title]: e.target.value } })}
              >
                {!deckIds.has(asText(deckId)) && <option value={asText(deckId)}>(deleted deck)</option>}
                {decks.map((d) => (
                  <option key={d.id} value={d.id}>
                    {d.name}
                  </option>
                ))}
              </select>
              <button type="button" style={removeButton} onClick={() => removeFrom("gameDeckMap", title)}>
                remove
              </button>
            </div>
          ))}
        </section>
      )}

      <h3 style={sectionHeading}>About · open-source components</h3>
      <div style={{ fontSize: 13, color: "#a0a0b0" }}>
        <div style={{ marginBottom: 10 }}>
          <div style={{ fontWeight: 700, color: "#eaeaea" }}>Built-in text hooker — LunaHook / LunaHostCLI (GPL-3.0)</div>
          <p style={{ margin: 0 }}>
            The hook engine in the folder <code>hooker/</code> (LunaHostCLI32/64.exe and the LunaHook/LunaHost DLLs)
            is built from LunaTranslator, with protocol lineage from Textractor (both GPL-3.0). The binaries were
            obtained from the LunaHook project's releases; the exact commit and per-file SHA-256 hashes are recorded
            in <code>hooker/PROVENANCE.md</code>, and the full licence text lies beside it as{" "}
            <code>hooker/LICENSE.GPL-3.0</code>. The engine runs as a separate process communicating over pipes.
            <br />
            Sources: github.com/HIllya51/LunaTranslator · github.com/HIllya51/LunaHook · github.com/Artikash/Textractor
          </p>
        </div>
        <div>
          <div style={{ fontWeight: 700, color: "#eaeaea" }}>Other key components</div>
          <p style={{ margin: 0 }}>
            kuromoji.js (Apache-2.0) — Japanese tokenization · ts-fsrs (MIT) — spaced repetition · faster-whisper
            (MIT) — speech recognition · PaddleOCR (Apache-2.0) and manga-ocr (Apache-2.0) — text recognition · FFmpeg
            (LGPL/GPL, system installation) — media processing · dictionary data from JMdict (EDRDG licence).
          </p>
        </div>
      </div>
    </div>
  );
}
