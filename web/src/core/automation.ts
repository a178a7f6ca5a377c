// Read access to this window's stores for the end-to-end tests; present only when the shell
// runs under automation.
import { CaptureStore } from "./capture";
import * as cardLayer from "./cardDatabase";
import { SettingsStore } from "./settings";
import { getTokenizerClient } from "./tokenizer";

declare global {
  interface Window {
    __QRV_STATE__?: {
      capture: () => ReturnType<typeof CaptureStore.getState>;
      settings: () => ReturnType<typeof SettingsStore.getState>["settings"];
      tokenizer: () => { ready: boolean; error: string | null };
      cards: () => ReturnType<typeof cardLayer.CardsStore.getState>["cards"];
    };
    /** The card data layer itself, so a test can drive it against the real database. */
    __QRV_CARDS__?: typeof cardLayer;
  }
}

export function exposeStateForAutomation() {
  if (typeof window === "undefined" || !window.__QRV_IPC__?.automation) return;
  window.__QRV_STATE__ = {
    capture: () => CaptureStore.getState(),
    settings: () => SettingsStore.getState().settings,
    tokenizer: () => getTokenizerClient().getState(),
    cards: () => cardLayer.CardsStore.getState().cards,
  };
  window.__QRV_CARDS__ = cardLayer;
}
