// A stand-in for the shell's injected bridge primitive: records every call, answers commands
// from a table of handlers and delivers events to the page's listeners like the shell does.
import type { IpcPrimitive } from "../src/core/bridge";

type Handler = (args: Record<string, unknown>) => unknown;

export interface IpcMock {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  /** The number of calls in each message that carried several. */
  batches: number[];
  handle(cmd: string, h: Handler): void;
  /** The handler now answering a command, so a test can wrap it. */
  handlerOf(cmd: string): Handler | undefined;
  /** Delivers an event to every listener of this page, as the shell would. */
  deliver(event: string, payload: unknown): void;
  callback(id: number): ((payload: unknown) => void) | undefined;
  callsOf(cmd: string): Array<Record<string, unknown>>;
  listenerCount(event: string): number;
}

export function installIpcMock(label = "main"): IpcMock {
  const callbacks = new Map<number, (p: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  const handlers = new Map<string, Handler>();
  const calls: IpcMock["calls"] = [];
  const batches: number[] = [];
  let nextId = 1;
  let nextEvent = 1;

  const deliver = (event: string, payload: unknown) => {
    for (const [eventId, l] of [...listeners]) {
      if (l.event === event) callbacks.get(l.handler)?.({ event, id: eventId, payload });
    }
  };

  handlers.set("plugin:event|listen", (a) => {
    const id = nextEvent++;
    listeners.set(id, { event: String(a.event), handler: Number(a.handler) });
    return id;
  });
  handlers.set("plugin:event|unlisten", (a) => {
    listeners.delete(Number(a.eventId));
    return null;
  });
  handlers.set("plugin:event|emit", (a) => {
    // The shell delivers asynchronously, after the call returns.
    queueMicrotask(() => deliver(String(a.event), a.payload));
    return null;
  });

  const answer = async (cmd: string, args: unknown) => {
    const a = (args ?? {}) as Record<string, unknown>;
    calls.push({ cmd, args: a });
    const h = handlers.get(cmd);
    if (!h) return JSON.stringify({ err: `Command ${cmd} not found` });
    try {
      const ok = await h(a);
      return JSON.stringify({ ok: ok ?? null });
    } catch (e) {
      return JSON.stringify({ err: e instanceof Error ? e.message : String(e) });
    }
  };

  const primitive: IpcPrimitive = {
    label,
    automation: false,
    post: answer,
    // As the shell does: every call handed on in order, one reply once all have answered.
    async postAll(list) {
      batches.push(list.length);
      const texts = await Promise.all(list.map((c) => answer(c.cmd, c.args)));
      return "[" + texts.join(",") + "]";
    },
    register(cb) {
      const id = nextId++;
      callbacks.set(id, cb);
      return id;
    },
    unregister(id) {
      callbacks.delete(id);
    },
  };
  window.__QRV_IPC__ = primitive;

  return {
    calls,
    batches,
    handle: (cmd, h) => handlers.set(cmd, h),
    handlerOf: (cmd) => handlers.get(cmd),
    deliver,
    callback: (id) => callbacks.get(id),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    listenerCount: (event) => [...listeners.values()].filter((l) => l.event === event).length,
  };
}
