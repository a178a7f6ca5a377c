// @vitest-environment node
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { beforeAll, describe, expect, it } from "vitest";
import { buildAnalyser, gunzipStream, type Analyser, type FetchBytes } from "../src/worker/analyser";

const DICT = join(__dirname, "..", "node_modules", "kuromoji", "dict");

const fromDisk: FetchBytes = async (url) => {
  const buf = await readFile(join(DICT, url.replace(/^\/dict\//, "")));
  return buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength) as ArrayBuffer;
};

function withFile(name: string, bytes: Uint8Array | Error): FetchBytes {
  return async (url) => {
    if (url.endsWith("/" + name)) {
      if (bytes instanceof Error) throw bytes;
      return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
    }
    return fromDisk(url);
  };
}

describe("the analyser on the real IPADIC files", () => {
  let analyser: Analyser;
  beforeAll(async () => {
    analyser = await buildAnalyser("/dict", fromDisk, gunzipStream);
  }, 60_000);

  it("cuts 今日は良い天気ですね into its words", () => {
    const tokens = analyser.tokenize("今日は良い天気ですね");
    expect(tokens.map((t) => t.surface_form)).toEqual(["今日", "は", "良い", "天気", "です", "ね"]);
    expect(tokens[3]).toMatchObject({ word_type: "KNOWN", pos: "名詞", reading: "テンキ" });
  });

  it.each([["", 0], ["一行目\n二行目 です。", -1], ["ABCと、ｶﾀｶﾅ！", -1]])(
    "surface forms give back the text: %j",
    (text, count) => {
      const tokens = analyser.tokenize(text);
      expect(tokens.map((t) => t.surface_form).join("")).toBe(text);
      if (count >= 0) expect(tokens).toHaveLength(count);
    },
  );
});

describe("a dictionary that cannot be built", () => {
  const realCc = () => readFile(join(DICT, "cc.dat.gz"));

  it.each<[string, () => Promise<FetchBytes>, RegExp]>([
    ["a file that fails to load", async () => withFile("unk.dat.gz", new Error("HTTP 404 Not Found")), /unk\.dat\.gz could not be loaded: HTTP 404/],
    ["a page instead of a gzip file", async () => withFile("tid.dat.gz", new TextEncoder().encode("<!doctype html><html></html>")), /tid\.dat\.gz could not be unzipped/],
    [
      "a gzip file with a broken checksum",
      async () => {
        const bytes = new Uint8Array(await realCc());
        bytes[bytes.length - 6] ^= 0xff; // inside the CRC-32 of the trailer
        return withFile("cc.dat.gz", bytes);
      },
      /cc\.dat\.gz could not be unzipped/,
    ],
    [
      "a truncated gzip file",
      async () => withFile("cc.dat.gz", new Uint8Array(await realCc()).slice(0, 5000)),
      /cc\.dat\.gz could not be unzipped/,
    ],
    [
      "arrays the analyser cannot use",
      async () => withFile("base.dat.gz", new Uint8Array(gzipSync(Buffer.from([1, 2, 3])))),
      /./,
    ],
  ])("%s rejects instead of hanging", async (_name, make, message) => {
    const fetchBytes = await make();
    await expect(buildAnalyser("/dict", fetchBytes, gunzipStream)).rejects.toThrow(message);
  }, 60_000);
});
