// Builds the IPADIC analyser from the twelve dictionary files. Fetching and unzipping are
// handed in, so that the same code runs in the window's worker and in Node (tests, benches).
import DynamicDictionaries from "kuromoji/src/dict/DynamicDictionaries.js";
import Tokenizer from "kuromoji/src/Tokenizer.js";
import type { Token } from "../core/tokenTypes";

export { xhrBytes } from "../core/xhrBytes";

export type FetchBytes = (url: string) => Promise<ArrayBuffer>;
export type Gunzip = (bytes: Uint8Array) => Promise<ArrayBuffer>;

export interface Analyser {
  tokenize(text: string): Token[];
}

function join(dir: string, name: string): string {
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

function describe(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return String(e);
}

/** Rejects on the first file that cannot be fetched or unzipped; never hangs on a bad file. */
export async function buildAnalyser(dicPath: string, fetchBytes: FetchBytes, gunzip: Gunzip): Promise<Analyser> {
  const load = async (name: string): Promise<ArrayBuffer> => {
    const url = join(dicPath, name);
    let raw: ArrayBuffer;
    try {
      raw = await fetchBytes(url);
    } catch (e) {
      throw new Error(`dictionary file ${url} could not be loaded: ${describe(e)}`);
    }
    try {
      return await gunzip(new Uint8Array(raw));
    } catch (e) {
      throw new Error(`dictionary file ${url} could not be unzipped: ${describe(e)}`);
    }
  };
  const group = (names: string[]) => Promise.all(names.map(load));
  const dic = new DynamicDictionaries();

  await Promise.all([
    group(["base.dat.gz", "check.dat.gz"]).then(([base, check]) => {
      dic.loadTrie(new Int32Array(base), new Int32Array(check));
    }),
    group(["tid.dat.gz", "tid_pos.dat.gz", "tid_map.dat.gz"]).then(([tid, pos, map]) => {
      dic.loadTokenInfoDictionaries(new Uint8Array(tid), new Uint8Array(pos), new Uint8Array(map));
    }),
    group(["cc.dat.gz"]).then(([cc]) => {
      dic.loadConnectionCosts(new Int16Array(cc));
    }),
    group([
      "unk.dat.gz",
      "unk_pos.dat.gz",
      "unk_map.dat.gz",
      "unk_char.dat.gz",
      "unk_compat.dat.gz",
      "unk_invoke.dat.gz",
    ]).then(([unk, unkPos, unkMap, cat, compat, invoke]) => {
      dic.loadUnknownDictionaries(
        new Uint8Array(unk),
        new Uint8Array(unkPos),
        new Uint8Array(unkMap),
        new Uint8Array(cat),
        new Uint32Array(compat),
        new Uint8Array(invoke),
      );
    }),
  ]);
  return new Tokenizer(dic);
}

/** gzip through the platform's decompression stream (checks the header and the CRC-32). */
export async function gunzipStream(bytes: Uint8Array): Promise<ArrayBuffer> {
  // A stream of our own rather than a Blob's: reading a Blob fails inside a shared worker.
  const source = new ReadableStream<BufferSource>({
    start(controller) {
      controller.enqueue(bytes as BufferSource);
      controller.close();
    },
  });
  const stream = source.pipeThrough(new DecompressionStream("gzip"));
  return await new Response(stream).arrayBuffer();
}
