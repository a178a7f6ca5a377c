// The learner's preferences: one flat object per window, persisted whole under "qrv-settings"
// (version 0) and kept in step between the windows by the `settings-changed` event.
import { useEffect } from "react";
import { create } from "zustand";
import { emit, listen } from "./bridge";
import { protectSecret, unprotectSecret } from "./shellApi";

export interface OcrRegion {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface AppSettings {
  language: string;
  lunaPort: number;
  textractorPort: number;
  defaultDeckId: string | null;
  autoShowOverlay: boolean;
  overlayHotkey: string;
  addCardHotkey: string;
  replayHotkey: string;
  ttsVoice: string;
  deepLApiKey: string | null;
  geminiApiKey: string;
  ocrEngine: string;
  ocrRefineEngine: string;
  ocrTranslateTarget: string;
  replaySeconds: number;
  autoCreateGameDecks: boolean;
  gameDeckMap: Record<string, string>;
  gameHookMap: Record<string, string>;
  ocrRegions: Record<string, OcrRegion>;
  [unknownKey: string]: unknown;
}

export const DEFAULT_SETTINGS: AppSettings = Object.freeze({
  language: "ja",
  lunaPort: 14302,
  textractorPort: 6677,
  defaultDeckId: null,
  autoShowOverlay: true,
  overlayHotkey: "Alt+O",
  addCardHotkey: "Alt+A",
  replayHotkey: "F2",
  ttsVoice: "ja-JP-NanamiNeural",
  deepLApiKey: null,
  geminiApiKey: "",
  ocrEngine: "paddleocr",
  ocrRefineEngine: "none",
  ocrTranslateTarget: "none",
  replaySeconds: 10,
  autoCreateGameDecks: true,
  gameDeckMap: {},
  gameHookMap: {},
  ocrRegions: {},
}) as AppSettings;

export const SETTINGS_STORAGE_KEY = "qrv-settings";
export const SETTINGS_VERSION = 0;
export const SECRET_KEYS = ["geminiApiKey", "deepLApiKey"] as const;
type SecretKey = (typeof SECRET_KEYS)[number];

/** How a secret is written in the stored entry: never as plain text. */
interface ProtectedValue {
  protected: string;
}

function isProtectedValue(v: unknown): v is ProtectedValue {
  return typeof v === "object" && v !== null && typeof (v as ProtectedValue).protected === "string";
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return String(e);
}

export interface HydrationResult {
  settings: AppSettings;
  /** Secrets found in protected form; their plain value arrives later. */
  locked: Partial<Record<SecretKey, string>>;
}

/**
 * The settings a window starts with, from the stored entry's text (null: no entry). Defaults
 * overlaid key by key; an entry of another version is ignored; text that is not JSON is ignored
 * silently.
 */
export function hydrateSettings(raw: string | null): HydrationResult {
  const settings: AppSettings = { ...DEFAULT_SETTINGS };
  const locked: HydrationResult["locked"] = {};
  if (raw === null) return { settings, locked };
  let entry: unknown;
  try {
    entry = JSON.parse(raw);
  } catch {
    return { settings, locked };
  }
  if (typeof entry !== "object" || entry === null) return { settings, locked };
  const version = (entry as { version?: unknown }).version;
  if (typeof version === "number" && version !== SETTINGS_VERSION) {
    console.error(
      `State loaded from storage couldn't be migrated since no migrate function was provided (stored version ${version}, expected ${SETTINGS_VERSION})`,
    );
    return { settings, locked };
  }
  const state = (entry as { state?: unknown }).state;
  const stored = typeof state === "object" && state !== null ? (state as { settings?: unknown }).settings : undefined;
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return { settings, locked };
  Object.assign(settings, stored);
  for (const key of SECRET_KEYS) {
    const v = settings[key];
    if (isProtectedValue(v)) {
      locked[key] = v.protected;
      (settings as Record<string, unknown>)[key] = DEFAULT_SETTINGS[key];
    }
  }
  return { settings, locked };
}

export interface SecretProtector {
  protect(value: string): Promise<string>;
  unprotect(protectedText: string): Promise<string>;
}

export interface SettingsDeps {
  storage: () => Storage | null;
  secrets: SecretProtector;
  emit: (event: string, payload: unknown) => Promise<void>;
}

export interface SettingsState {
  settings: AppSettings;
  update: (partial: Partial<AppSettings>) => void;
  /** Takes the other window's settings as they are; that window stores and sends them. */
  receive: (settings: AppSettings) => void;
}

/** What the learner must be told about the API key's persistence; null when all is well. */
export interface SecretNotice {
  secretProblem: string | null;
  /** The notice says the key will not be saved (so nothing may claim it is stored). */
  keyNotSaved: boolean;
}

export function createSettingsStore(deps: SettingsDeps) {
  const notice = create<SecretNotice>(() => ({ secretProblem: null, keyNotSaved: false }));

  // Secret bookkeeping. `lastProtected` maps the latest plain value of each secret to its
  // protected form; `locked` holds a stored protected form whose plain value is not (yet)
  // in memory, so writes made meanwhile keep it instead of dropping the stored key.
  // `legacyPlain` holds a key an older entry stored as plain text: until some protection of the
  // key succeeds it is written back exactly as it was, so a missing keyring cannot make a change
  // of another setting lose it (and nothing new is ever written in the clear).
  const lastProtected = new Map<SecretKey, { plain: string; prot: string }>();
  const locked = new Map<SecretKey, string>();
  const legacyPlain = new Map<SecretKey, string>();
  const inFlight = new Map<SecretKey, string>();
  // True while the other window's settings are being applied: that window stores its new key
  // itself once it is protected, so this window's write must not drop the stored key meanwhile.
  let receiving = false;

  const storageOrNull = (): Storage | null => {
    try {
      return deps.storage();
    } catch {
      return null;
    }
  };

  const encodeSecret = (key: SecretKey, value: unknown): unknown => {
    if (value === null || value === undefined || value === "") {
      // The learner emptied the field: an old plain key goes with it.
      legacyPlain.delete(key);
      const held = locked.get(key);
      return held !== undefined ? { protected: held } : value;
    }
    if (typeof value !== "string") return value;
    locked.delete(key);
    const last = lastProtected.get(key);
    if (last && last.plain === value) return { protected: last.prot };
    startProtect(key, value);
    if (receiving) {
      const held = storedSecret(key);
      if (held !== undefined) return held;
    }
    // Until the protected form exists the entry carries no new key at all; an old plain one
    // stays as it was.
    return legacyPlain.get(key) ?? DEFAULT_SETTINGS[key];
  };

  // The protected form the stored entry holds for `key`, if it holds one.
  const storedSecret = (key: SecretKey): ProtectedValue | undefined => {
    try {
      const held = hydrateSettings(storageOrNull()?.getItem(SETTINGS_STORAGE_KEY) ?? null).locked[key];
      return held === undefined ? undefined : { protected: held };
    } catch {
      return undefined;
    }
  };

  const entryText = (settings: AppSettings): string => {
    const copy: Record<string, unknown> = { ...settings };
    for (const key of SECRET_KEYS) if (key in copy) copy[key] = encodeSecret(key, copy[key]);
    return JSON.stringify({ state: { settings: copy }, version: SETTINGS_VERSION });
  };

  const writeEntry = (settings: AppSettings) => {
    const text = entryText(settings);
    const storage = storageOrNull();
    if (!storage) {
      console.warn("[settings] local storage is unavailable; settings are kept in memory only");
      return;
    }
    storage.setItem(SETTINGS_STORAGE_KEY, text);
  };

  const startProtect = (key: SecretKey, plain: string) => {
    if (inFlight.get(key) === plain) return;
    inFlight.set(key, plain);
    deps.secrets.protect(plain).then(
      (prot) => {
        if (inFlight.get(key) === plain) inFlight.delete(key);
        if (typeof prot !== "string" || prot === "") throw new Error("protection gave no result");
        if (store.getState().settings[key] !== plain) return;
        lastProtected.set(key, { plain, prot });
        legacyPlain.delete(key);
        notice.setState({ secretProblem: null, keyNotSaved: false });
        try {
          writeEntry(store.getState().settings);
        } catch (e) {
          console.warn("[settings] could not store the protected key:", e);
        }
      },
    ).catch((e) => {
      if (inFlight.get(key) === plain) inFlight.delete(key);
      if (store.getState().settings[key] !== plain) return;
      console.warn("[settings] the API key could not be protected:", e);
      if (legacyPlain.get(key) === plain) {
        notice.setState({
          secretProblem: `The API key could not be protected for this user (${errorText(e)}). It stays stored as it was, without protection, until it can be protected.`,
          keyNotSaved: false,
        });
        return;
      }
      notice.setState({
        secretProblem: `The API key could not be protected for this user (${errorText(e)}), so it is kept for this session only and will not be saved.`,
        keyNotSaved: true,
      });
    });
  };

  let initial: HydrationResult;
  try {
    initial = hydrateSettings(storageOrNull()?.getItem(SETTINGS_STORAGE_KEY) ?? null);
  } catch {
    initial = { settings: { ...DEFAULT_SETTINGS }, locked: {} };
  }
  for (const key of SECRET_KEYS) {
    const p = initial.locked[key];
    if (p !== undefined) locked.set(key, p);
    const v = initial.settings[key];
    if (typeof v === "string" && v !== "") legacyPlain.set(key, v);
  }
  if (legacyPlain.has("geminiApiKey")) {
    notice.setState({
      secretProblem: "The API key is stored without protection. It is protected for this user at the next change of a setting.",
      keyNotSaved: false,
    });
  }

  // The event comes back to its sender too. Applying that echo after a newer local change would
  // put the older object back for a moment, and a change made in that moment would be merged into
  // the older object and lose the newer one; so a window drops the echoes of its own sends.
  const ownSends: string[] = [];
  const takeOwnEcho = (payloadText: string): boolean => {
    const i = ownSends.indexOf(payloadText);
    if (i < 0) return false;
    ownSends.splice(0, i + 1);
    return true;
  };

  const store = create<SettingsState>()((set, get) => ({
    settings: initial.settings,
    update: (partial) => {
      const next = { ...get().settings, ...partial } as AppSettings;
      set({ settings: next });
      writeEntry(next);
      const text = JSON.stringify(next);
      ownSends.push(text);
      if (ownSends.length > 200) ownSends.shift();
      deps.emit("settings-changed", next).catch((e) => {
        const i = ownSends.indexOf(text);
        if (i >= 0) ownSends.splice(i, 1);
        console.warn("[settings] settings-changed not sent:", e);
      });
    },
    receive: (settings) => {
      receiving = true;
      try {
        store.setState({ settings });
      } finally {
        receiving = false;
      }
    },
  }));

  // Every replacement of the object is persisted; only `update` also tells the other window.
  const rawSetState = store.setState;
  store.setState = ((partial: Parameters<typeof rawSetState>[0], replace?: boolean) => {
    const before = store.getState().settings;
    (rawSetState as (p: unknown, r?: boolean) => void)(partial, replace);
    const after = store.getState().settings;
    if (after !== before) writeEntry(after);
  }) as typeof rawSetState;

  // Turn protected stored keys back into plain text; the rest of hydration was synchronous.
  for (const [key, prot] of locked) {
    deps.secrets.unprotect(prot).then(
      (plain) => {
        if (locked.get(key) !== prot || typeof plain !== "string") return;
        const current = store.getState().settings[key];
        if (current !== null && current !== undefined && current !== "") return;
        locked.delete(key);
        lastProtected.set(key, { plain, prot });
        rawSetState({ settings: { ...store.getState().settings, [key]: plain } });
      },
      (e) => {
        console.warn("[settings] the stored API key could not be unlocked:", e);
        notice.setState({
          secretProblem: `The stored API key could not be unlocked (${errorText(e)}). It stays stored; enter it again to replace it.`,
          keyNotSaved: false,
        });
      },
    );
  }

  return { store, notice, takeOwnEcho };
}

const windowSettings = createSettingsStore({
  storage: () => (typeof localStorage === "undefined" ? null : localStorage),
  secrets: { protect: protectSecret, unprotect: unprotectSecret },
  emit: (event, payload) => emit(event, payload),
});

/** This window's settings. */
export const SettingsStore = windowSettings.store;
/** Problems with keeping the API key, for the Settings screen. */
export const SecretNoticeStore = windowSettings.notice;

export function useSettingsSyncOf(
  store: typeof SettingsStore,
  takeOwnEcho: (payloadText: string) => boolean,
  listenFn: typeof listen = listen,
) {
  useEffect(() => {
    let stop: (() => void) | null = null;
    let unmounted = false;
    listenFn<AppSettings>("settings-changed", (e) => {
      const incoming = JSON.stringify(e.payload);
      if (takeOwnEcho(incoming)) return;
      if (JSON.stringify(store.getState().settings) === incoming) return;
      store.getState().receive(e.payload);
    }).then(
      (un) => {
        if (unmounted) un();
        else stop = un;
      },
      (e) => console.warn("[settings] could not listen to settings-changed:", e),
    );
    return () => {
      unmounted = true;
      stop?.();
    };
  }, [store, takeOwnEcho, listenFn]);
}

/** Applies the other window's changes; run once by each window's root component. */
export function useSettingsSync() {
  useSettingsSyncOf(SettingsStore, windowSettings.takeOwnEcho);
}
