// Tells the learner what a hot key did: a toast in both windows and a system notification.
import { emit } from "./bridge";

export async function notifySystem(text: string): Promise<void> {
  try {
    if (typeof Notification === "undefined") return;
    let permission = Notification.permission;
    if (permission !== "granted") permission = await Notification.requestPermission();
    if (permission !== "granted") return;
    new Notification("Quorvilanth", { body: text });
  } catch {
    // Without a notification the toast alone carries the message.
  }
}

export function showHotkeyFeedback(text: string): void {
  emit("hotkey-feedback", text).catch(() => {});
  void notifySystem(text);
}
