// The window's tokenizer client: one connection per page, shared by every component, to the one
// tokenizer worker that every window of the program shares.
import { useEffect, useState } from "react";
import type { Token, TokenizerReply } from "./tokenTypes";
import { xhrBytes } from "./xhrBytes";

export type { Token } from "./tokenTypes";

export interface TokenizerState {
  ready: boolean;
  /** Set once the worker reported that it cannot build the analyser; final. */
  error: string | null;
}

export interface TokenizerClient {
  getWorker(): Worker | null;
  tokenize(text: string): Promise<Token[]>;
  getState(): TokenizerState;
  subscribe(listener: (s: TokenizerState) => void): () => void;
}

const FAILED_LEAD = "Tokenizer failed to load: ";

function text(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return "";
}

/** `fetchFile` loads the files that the worker asks this window for. */
export function createTokenizerClient(
  makeWorker: () => Worker,
  fetchFile: (url: string) => Promise<ArrayBuffer> = xhrBytes,
): TokenizerClient {
  let worker: Worker | null = null;
  let state: TokenizerState = { ready: false, error: null };
  const listeners = new Set<(s: TokenizerState) => void>();
  const pending = new Map<string, { resolve: (t: Token[]) => void; reject: (e: Error) => void }>();

  const setState = (next: TokenizerState) => {
    state = next;
    for (const l of [...listeners]) l(state);
  };

  // A build that cannot finish is final: every waiting and every later request is refused with
  // the reason, so no caller waits on an analyser that will never exist.
  const fail = (detail: string) => {
    if (state.ready || state.error !== null) return;
    const msg = FAILED_LEAD + (detail || "the tokenizer worker stopped");
    console.error(msg);
    const waiting = [...pending.values()];
    pending.clear();
    setState({ ready: false, error: msg });
    for (const p of waiting) p.reject(new Error(msg));
  };

  // The bytes move to the worker rather than being copied.
  const sendFile = (id: string, url: string) => {
    fetchFile(url).then(
      (bytes) => worker?.postMessage({ type: "file", id, bytes }, [bytes]),
      (e) => worker?.postMessage({ type: "file", id, error: text(e) || "network error" }),
    );
  };

  const onReply = (reply: TokenizerReply) => {
    if (!reply || typeof reply !== "object") return;
    if (reply.type === "fetch") {
      if (typeof reply.id === "string" && typeof reply.url === "string") sendFile(reply.id, reply.url);
      return;
    }
    if (reply.type === "ready") {
      if (state.error === null && !state.ready) setState({ ready: true, error: null });
      return;
    }
    if (reply.type === "tokens" && typeof reply.id === "string") {
      const p = pending.get(reply.id);
      if (!p) return;
      pending.delete(reply.id);
      p.resolve(reply.tokens);
      return;
    }
    if (reply.type === "error") {
      if (typeof reply.id === "string") {
        const p = pending.get(reply.id);
        if (!p) return;
        pending.delete(reply.id);
        p.reject(new Error(reply.error));
        return;
      }
      if (!state.ready) fail(reply.error);
    }
  };

  const getWorker = () => {
    if (worker || state.error !== null) return worker;
    try {
      worker = makeWorker();
    } catch (e) {
      fail(text(e));
      return null;
    }
    worker.onmessage = (ev: MessageEvent<TokenizerReply>) => onReply(ev.data);
    worker.onerror = (ev: ErrorEvent) => {
      ev.preventDefault?.();
      fail(ev.message || "");
    };
    worker.onmessageerror = () => fail("a reply could not be read");
    return worker;
  };

  const tokenize = (input: string): Promise<Token[]> => {
    const w = getWorker();
    if (state.error !== null || !w) return Promise.reject(new Error(state.error ?? FAILED_LEAD));
    const id = crypto.randomUUID();
    return new Promise<Token[]>((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        w.postMessage({ id, text: input });
      } catch (e) {
        pending.delete(id);
        reject(e instanceof Error ? e : new Error(text(e)));
      }
    });
  };

  return {
    getWorker,
    tokenize,
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** A shared worker's port behind the dedicated worker's interface that the client speaks. */
export function sharedWorkerPort(shared: SharedWorker): Worker {
  const port = shared.port;
  const facade = {
    onmessage: null as ((ev: MessageEvent) => void) | null,
    onerror: null as ((ev: Event) => void) | null,
    onmessageerror: null as ((ev: MessageEvent) => void) | null,
    postMessage: (m: unknown, transfer?: Transferable[]) => port.postMessage(m, transfer ?? []),
    terminate: () => port.close(),
  };
  // Setting the port's handler also starts it.
  port.onmessage = (ev) => facade.onmessage?.(ev);
  port.onmessageerror = (ev) => facade.onmessageerror?.(ev);
  // The worker's script failed to load or threw outside its handlers.
  shared.onerror = (ev) => facade.onerror?.(ev);
  return facade as unknown as Worker;
}

/**
 * Calls `fn` once this page has painted for the first time. A hidden page (the overlay at start)
 * never paints, so it never calls: the visible window starts the shared build, or a request does.
 */
export function afterFirstPaint(fn: () => void) {
  if (typeof document === "undefined" || document.visibilityState !== "visible") return;
  if (performance.getEntriesByType("paint").length > 0) {
    fn();
    return;
  }
  if (typeof PerformanceObserver === "undefined") return;
  const observer = new PerformanceObserver(() => {
    observer.disconnect();
    fn();
  });
  observer.observe({ type: "paint", buffered: true });
}

// Both windows reach the same worker, so the dictionary is built and held once. Its build starts
// after the first paint: its seconds of processor time would otherwise hold that paint back.
const windowClient = createTokenizerClient(() => {
  const port = sharedWorkerPort(
    new SharedWorker(new URL("../worker/tokenizer.worker.ts", import.meta.url), { type: "module" }),
  );
  afterFirstPaint(() => port.postMessage({ type: "start" }));
  return port;
});

/** This window's tokenizer; made on first use. */
export function getTokenizerClient(): TokenizerClient {
  return windowClient;
}

export function getTokenizerWorker(): Worker | null {
  return windowClient.getWorker();
}

export function useTokenizerOf(client: TokenizerClient) {
  const [state, setState] = useState<TokenizerState>(() => client.getState());
  useEffect(() => {
    client.getWorker();
    const now = client.getState();
    if (now.ready || now.error !== null) {
      setState(now);
      return;
    }
    return client.subscribe(setState);
  }, [client]);
  return { tokenize: client.tokenize, ready: state.ready, error: state.error };
}

/** {tokenize, ready, error} for a component; `tokenize` keeps its identity. */
export function useTokenizer() {
  return useTokenizerOf(windowClient);
}
