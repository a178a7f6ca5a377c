// kuromoji built in Node on the program's dictionary files, then left idle holding it: the peer
// of the program's tokenizer in the memory benchmark. Prints "ready" once built.
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const WEB = fileURLToPath(new URL("../../web/", import.meta.url));
const kuromoji = createRequire(WEB + "package.json")("kuromoji");

const tokenizer = await new Promise((resolve, reject) => {
  kuromoji.builder({ dicPath: WEB + "node_modules/kuromoji/dict" }).build((err, t) => (err ? reject(err) : resolve(t)));
});
globalThis.keep = tokenizer;
console.log("ready");
setInterval(() => {}, 1 << 30);
