// kuromoji run directly in Node on the same dictionary files: one build in a fresh process
// (so each build starts cold, as a new worker does), then, when asked, tokens per second over
// the fixed text. Prints one JSON line. Run by run.mjs: node node.mjs <seconds|0>
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { LINES } from "./text.mjs";

const WEB = fileURLToPath(new URL("../../web/", import.meta.url));
const SECONDS = Number(process.argv[2] ?? 0);

const kuromoji = createRequire(WEB + "package.json")("kuromoji");

const t0 = performance.now();
const tokenizer = await new Promise((resolve, reject) => {
  kuromoji.builder({ dicPath: WEB + "node_modules/kuromoji/dict" }).build((err, t) => (err ? reject(err) : resolve(t)));
});
const buildMs = performance.now() - t0;

const out = { buildMs };
if (SECONDS > 0) {
  const pass = () => {
    let n = 0;
    for (const line of LINES) n += tokenizer.tokenize(line).length;
    return n;
  };
  out.tokensPerPass = pass();
  // Warm-up as long as the measurement: the engine's optimizing tiers compile in the
  // background and, on a loaded machine, take seconds to arrive.
  for (const w = performance.now(); performance.now() - w < SECONDS * 1000; ) pass();
  let tokens = 0;
  let passes = 0;
  const s = performance.now();
  while (performance.now() - s < SECONDS * 1000) {
    tokens += pass();
    passes++;
  }
  const ms = performance.now() - s;
  const whole = LINES.join("\n");
  tokenizer.tokenize(whole);
  let wholeTokens = 0;
  let wholePasses = 0;
  const ws = performance.now();
  while (performance.now() - ws < SECONDS * 1000) {
    wholeTokens += tokenizer.tokenize(whole).length;
    wholePasses++;
  }
  const wholeMs = performance.now() - ws;
  Object.assign(out, {
    passes, tokens, ms, tokensPerSecond: (tokens * 1000) / ms,
    wholePasses, wholeTokensPerSecond: (wholeTokens * 1000) / wholeMs,
  });
}
console.log(JSON.stringify(out));
