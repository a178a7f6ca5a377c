// The shell's plugin commands that the pages call, in one place with their argument shapes.
import { invoke, invokeTogether, windowLabel } from "./bridge";

function ipc() {
  const p = window.__QRV_IPC__;
  if (!p) throw new Error("command bridge is not available in this page");
  return p;
}

// --- global shortcuts ---------------------------------------------------------------------

export interface ShortcutEvent {
  shortcut: string;
  id: number;
  state: "Pressed" | "Released";
}

/**
 * Binds one accelerator; the handler lives as a page callback until `release` is called.
 * The callback is released at once when the registration fails.
 */
export async function registerShortcut(
  shortcut: string,
  handler: (e: ShortcutEvent) => void,
): Promise<{ release: () => void }> {
  const p = ipc();
  const callbackId = p.register((payload) => handler(payload as ShortcutEvent), false);
  const release = () => p.unregister(callbackId);
  try {
    await invoke("plugin:global-shortcut|register", { shortcuts: [shortcut], handler: callbackId });
  } catch (e) {
    release();
    throw e;
  }
  return { release };
}

export function unregisterShortcut(shortcut: string): Promise<unknown> {
  return invoke("plugin:global-shortcut|unregister", { shortcuts: [shortcut] });
}

export function unregisterAllShortcuts(): Promise<unknown> {
  return invoke("plugin:global-shortcut|unregister_all", {});
}

// --- windows ------------------------------------------------------------------------------

export function allWindowLabels(): Promise<string[]> {
  return invoke<string[]>("plugin:window|get_all_windows", {});
}

export function isWindowVisible(label: string): Promise<boolean> {
  return invoke<boolean>("plugin:window|is_visible", { label });
}

export type ResizeDirection = "NorthWest" | "NorthEast" | "SouthWest" | "SouthEast";

export function startResizeDragging(direction: ResizeDirection): Promise<unknown> {
  return invoke("plugin:window|start_resize_dragging", { label: windowLabel(), value: direction });
}

// --- dialogs ------------------------------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** The file picker for one file: its path, or null when the learner cancels. */
export function pickOneFile(filters: DialogFilter[]): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", { multiple: false, filters });
}

export interface MessageOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

/** A message box; resolves to "Ok" or "Cancel" ("Cancel" also when it is closed unanswered). */
export function messageDialog(message: string, options: MessageOptions = {}): Promise<"Ok" | "Cancel"> {
  return invoke<"Ok" | "Cancel">("plugin:dialog|message", { message, ...options });
}

// --- per-user secret protection -----------------------------------------------------------

export function protectSecret(value: string): Promise<string> {
  return invoke<string>("plugin:secret|protect", { value });
}

export function unprotectSecret(protectedText: string): Promise<string> {
  return invoke<string>("plugin:secret|unprotect", { protected: protectedText });
}

// --- SQL ------------------------------------------------------------------------------------

export function sqlLoad(db: string): Promise<string> {
  return invoke<string>("plugin:sql|load", { db });
}

// Statements made at once (the Library's count of every deck) share one message; selects and
// executes go the same way, so the shell hands them on in the order they were made.
export function sqlSelect<Row = Record<string, unknown>>(db: string, query: string, values: unknown[] = []): Promise<Row[]> {
  return invokeTogether<Row[]>("plugin:sql|select", { db, query, values });
}

/** Resolves to [rows affected, last insert id]. Several statements in one call are one transaction. */
export function sqlExecute(db: string, query: string, values: unknown[] = []): Promise<[number, number]> {
  return invokeTogether<[number, number]>("plugin:sql|execute", { db, query, values });
}

// --- dialogs and files ----------------------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** Asks for one file; resolves with its path, or null when the learner cancels. */
export function openFileDialog(filters: DialogFilter[]): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", { multiple: false, directory: false, filters });
}

/** A whole text file as UTF-8 (byte-order mark dropped, invalid bytes replaced). */
export function readTextFile(path: string): Promise<string> {
  return invoke<string>("plugin:fs|read_text_file", { path });
}
