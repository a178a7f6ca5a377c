// The window's analyser wrapper and kuromoji, bundled for qrv_jsc_tokenizer: JavaScriptCore
// alone (the engine library of the web process, without a page, a worker or messages). The
// host hands in the twelve dictionary files already unzipped, keyed by name.
import { buildAnalyser, type Analyser } from "../../web/src/worker/analyser";
import { LINES } from "./text.mjs";

declare global {
  // eslint-disable-next-line no-var
  var qrvFiles: Record<string, ArrayBuffer>;
}

let analyser: Analyser | null = null;
let failure: string | null = null;

const g = globalThis as unknown as Record<string, unknown>;
g.qrvBuild = () => {
  buildAnalyser(
    "/dict",
    async (url) => {
      const f = globalThis.qrvFiles[url.slice("/dict/".length)];
      if (!f) throw new Error(`no file ${url}`);
      return f;
    },
    async (bytes) => bytes.buffer as ArrayBuffer,
  ).then(
    (a) => (analyser = a),
    (e) => (failure = String(e)),
  );
};
g.qrvState = () => (analyser ? "ready" : (failure ?? "building"));
// Called as node.mjs calls kuromoji, without checking the tokens (run.mjs checks the page's).
g.qrvPass = () => {
  let n = 0;
  for (const line of LINES) n += analyser!.tokenize(line).length;
  return n;
};
const whole = LINES.join("\n");
g.qrvWhole = () => analyser!.tokenize(whole).length;
