// The page side of the command bridge and the event channel. The native shell injects a small
// primitive (`window.__QRV_IPC__`) before any page script runs; everything the front-end calls
// goes through the functions here.

export interface IpcPrimitive {
  label: string;
  automation: boolean;
  post(cmd: string, args: unknown): Promise<string>;
  /** Several calls in one message; resolves with the JSON text of the array of their replies. */
  postAll?(calls: Array<{ cmd: string; args: unknown }>): Promise<string>;
  register(cb: (payload: unknown) => void, once: boolean): number;
  unregister(id: number): void;
}

declare global {
  interface Window {
    __QRV_IPC__?: IpcPrimitive;
    __QRV__?: { invoke: typeof invoke; listen: typeof listen; emit: typeof emit };
  }
}

function ipc(): IpcPrimitive {
  const p = window.__QRV_IPC__;
  if (!p) throw new Error("command bridge is not available in this page");
  return p;
}

interface Reply<T> {
  ok?: T;
  err?: string;
}

const UNANSWERED = "the command ended without an answer";

/** Calls a command; resolves with its JSON result, rejects with the plain error string. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = JSON.parse(await ipc().post(cmd, args)) as Reply<T>;
  if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
  return reply.ok as T;
}

interface Queued {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

let queued: Queued[] | null = null;

/**
 * Like `invoke`, for quick calls that a screen makes many of at once (a count for every deck):
 * the calls made in one turn of the page's microtasks travel as one message and come back as
 * one reply, so a burst pays WebKit's round trip once. Each call still resolves or rejects on
 * its own, and the shell hands them on in the order they were made.
 */
export function invokeTogether<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    if (queued === null) {
      queued = [];
      queueMicrotask(sendQueued);
    }
    queued.push({ cmd, args, resolve: resolve as (v: unknown) => void, reject });
  });
}

function sendQueued() {
  const calls = queued ?? [];
  queued = null;
  const p = window.__QRV_IPC__;
  if (calls.length === 1 || !p?.postAll) {
    for (const c of calls) invoke(c.cmd, c.args).then(c.resolve, c.reject);
    return;
  }
  let sent: Promise<string>;
  try {
    // The primitive takes each call's command and arguments and nothing else.
    sent = p.postAll(calls);
  } catch (e) {
    for (const c of calls) c.reject(e);
    return;
  }
  sent
    .then((text) => {
      const whole = JSON.parse(text) as Array<Reply<unknown> | null> | Reply<unknown> | null;
      // A message the shell could not take at all is answered with one error for every call.
      const replies = Array.isArray(whole)
        ? whole
        : calls.map(() => (whole && typeof whole === "object" && "err" in whole ? whole : null));
      calls.forEach((c, i) => {
        const reply = replies[i];
        if (reply === null || typeof reply !== "object") c.reject(UNANSWERED);
        else if (Object.prototype.hasOwnProperty.call(reply, "err")) c.reject(reply.err);
        else c.resolve(reply.ok);
      });
    })
    .catch((e) => {
      for (const c of calls) c.reject(e);
    });
}

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

/** Listens to an event sent to every window; resolves with the function that stops it. */
export async function listen<T = unknown>(
  event: string,
  handler: (e: EventMessage<T>) => void,
): Promise<UnlistenFn> {
  const handlerId = ipc().register((m) => handler(m as EventMessage<T>), false);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, handler: handlerId });
  } catch (e) {
    ipc().unregister(handlerId);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    ipc().unregister(handlerId);
    invoke("plugin:event|unlisten", { event, eventId }).catch((e) =>
      console.error("unlisten failed:", e),
    );
  };
}

/** Sends an event to every window, this one included. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** The URL under which the web view loads a local file (images, audio, video). */
export function convertFileSrc(path: string): string {
  return `localvideo://localhost/${encodeURIComponent(path)}`;
}

/** The label of the window this page runs in: "main" or "overlay". */
export function windowLabel(): string {
  return window.__QRV_IPC__?.label ?? "";
}

if (typeof window !== "undefined" && window.__QRV_IPC__?.automation) {
  window.__QRV__ = { invoke, listen, emit };
}
