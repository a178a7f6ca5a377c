// The window's tokenizer worker: builds the analyser from /dict at start and answers
// {id, text} requests in arrival order.
import { buildAnalyser, gunzipStream, xhrBytes, type Analyser } from "./analyser";
import type { TokenizeRequest, TokenizerReply } from "../core/tokenTypes";

const scope = self as unknown as DedicatedWorkerGlobalScope;
let analyser: Analyser | null = null;
let failure: string | null = null;

function post(reply: TokenizerReply) {
  scope.postMessage(reply);
}

function message(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return "unknown error";
}

function reportBuildFailure(e: unknown) {
  if (analyser || failure !== null) return;
  failure = message(e);
  post({ type: "error", error: failure });
}

// Anything that escapes the build (inside the analyser's own code) still reaches the window.
scope.addEventListener("error", (ev) => reportBuildFailure(ev.error ?? ev.message));
scope.addEventListener("unhandledrejection", (ev) => reportBuildFailure(ev.reason));

scope.onmessage = (ev: MessageEvent<TokenizeRequest>) => {
  const { id, text } = ev.data;
  if (!analyser) {
    post({ type: "error", id, error: failure ?? "Tokenizer not ready" });
    return;
  }
  try {
    post({ type: "tokens", id, tokens: analyser.tokenize(text) });
  } catch (e) {
    post({ type: "error", id, error: message(e) });
  }
};

buildAnalyser("/dict", xhrBytes, gunzipStream).then(
  (a) => {
    analyser = a;
    post({ type: "ready" });
  },
  reportBuildFailure,
);
