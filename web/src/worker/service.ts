// The tokenizer's side of the protocol, for every window connected to it: one analyser built
// once, "ready" (or the build's failure) told to each window whenever it connects, and each
// window's {id, text} requests answered on its own port in arrival order.
import type { Analyser, FetchBytes } from "./analyser";
import type { FileReply, TokenizerReply, TokenizerRequest } from "../core/tokenTypes";

/** A window's end: a shared worker's MessagePort, or a dedicated worker's own scope. */
export interface ClientPort {
  postMessage(reply: TokenizerReply): void;
  onmessage: ((ev: MessageEvent<TokenizerRequest>) => void) | null;
}

export interface TokenizerService {
  attach(port: ClientPort): void;
  /** A failure outside the build's promise (an error event in the worker) before it is ready. */
  fail(e: unknown): void;
}

function message(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return "unknown error";
}

/**
 * `build` starts when the first window connects, or, with `waitForStart`, when a window sends
 * {type: "start"} or its first request. The fetch it is given asks the first window for the
 * file ({type: "fetch"} out, {type: "file"} back), for a worker that cannot load files itself.
 */
export function createTokenizerService(
  build: (fetchThroughWindow: FetchBytes) => Promise<Analyser>,
  { waitForStart = false }: { waitForStart?: boolean } = {},
): TokenizerService {
  let analyser: Analyser | null = null;
  let failure: string | null = null;
  let started = false;
  const ports: ClientPort[] = [];
  const files = new Map<string, { resolve: (b: ArrayBuffer) => void; reject: (e: Error) => void }>();
  let nextFile = 1;

  const fail = (e: unknown) => {
    if (analyser || failure !== null) return;
    failure = message(e);
    for (const p of ports) p.postMessage({ type: "error", error: failure });
  };

  const fetchThroughWindow: FetchBytes = (url) =>
    new Promise((resolve, reject) => {
      const id = `file-${nextFile++}`;
      files.set(id, { resolve, reject });
      ports[0].postMessage({ type: "fetch", id, url });
    });

  const start = () => {
    if (started) return;
    started = true;
    let pending: Promise<Analyser>;
    try {
      pending = build(fetchThroughWindow);
    } catch (e) {
      pending = Promise.reject(e);
    }
    pending.then(
      (a) => {
        if (failure !== null) return;
        analyser = a;
        for (const p of ports) p.postMessage({ type: "ready" });
      },
      fail,
    );
  };

  const onFile = (reply: FileReply) => {
    const waiting = files.get(reply.id);
    if (!waiting) return;
    files.delete(reply.id);
    if (reply.bytes instanceof ArrayBuffer) waiting.resolve(reply.bytes);
    else waiting.reject(new Error(reply.error || "the window sent no bytes"));
  };

  const attach = (port: ClientPort) => {
    ports.push(port);
    port.onmessage = (ev) => {
      const req = ev.data;
      if ("type" in req) {
        if (req.type === "file") onFile(req);
        else if (req.type === "start") start();
        return;
      }
      start();
      const { id, text } = req;
      if (!analyser) {
        port.postMessage({ type: "error", id, error: failure ?? "Tokenizer not ready" });
        return;
      }
      try {
        port.postMessage({ type: "tokens", id, tokens: analyser.tokenize(text) });
      } catch (e) {
        port.postMessage({ type: "error", id, error: message(e) });
      }
    };
    if (analyser) port.postMessage({ type: "ready" });
    else if (failure !== null) port.postMessage({ type: "error", error: failure });
    if (!waitForStart) start();
  };

  return { attach, fail };
}
