import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createTokenizerClient, useTokenizerOf, type TokenizerClient } from "../src/core/tokenizer";
import type { Token, TokenizerReply } from "../src/core/tokenTypes";

/** A worker double: records posted requests; the test answers as the worker would. */
class FakeWorker {
  posted: Array<{ id: string; text: string }> = [];
  onmessage: ((ev: MessageEvent<TokenizerReply>) => void) | null = null;
  onerror: ((ev: ErrorEvent) => void) | null = null;
  onmessageerror: (() => void) | null = null;
  postMessage(m: { id: string; text: string }) {
    this.posted.push(m);
  }
  reply(r: TokenizerReply) {
    this.onmessage?.({ data: r } as MessageEvent<TokenizerReply>);
  }
  crash(message: string) {
    this.onerror?.({ message, preventDefault() {} } as ErrorEvent);
  }
}

const tok = (surface: string) => ({ surface_form: surface }) as Token;

function setup() {
  const worker = new FakeWorker();
  const make = vi.fn(() => worker as unknown as Worker);
  const client = createTokenizerClient(make);
  return { worker, make, client };
}

describe("tokenizer client", () => {
  afterEach(() => vi.restoreAllMocks());

  it("makes one worker and matches answers to requests by id", async () => {
    const { worker, make, client } = setup();
    const a = client.tokenize("一");
    const b = client.tokenize("二");
    expect(make).toHaveBeenCalledTimes(1);
    worker.reply({ type: "ready" });
    worker.reply({ type: "tokens", id: worker.posted[1].id, tokens: [tok("二")] });
    worker.reply({ type: "tokens", id: worker.posted[0].id, tokens: [tok("一")] });
    await expect(a).resolves.toEqual([tok("一")]);
    await expect(b).resolves.toEqual([tok("二")]);
    expect(client.getState()).toEqual({ ready: true, error: null });
  });

  it("rejects one request with the worker's message and stays usable", async () => {
    const { worker, client } = setup();
    const early = client.tokenize("x");
    worker.reply({ type: "error", id: worker.posted[0].id, error: "Tokenizer not ready" });
    await expect(early).rejects.toThrow("Tokenizer not ready");
    worker.reply({ type: "ready" });
    const later = client.tokenize("y");
    worker.reply({ type: "tokens", id: worker.posted[1].id, tokens: [] });
    await expect(later).resolves.toEqual([]);
  });

  it("ignores replies for ids that are not pending", () => {
    const { worker, client } = setup();
    client.getWorker();
    worker.reply({ type: "tokens", id: "nope", tokens: [] });
    worker.reply({ type: "error", id: "nope", error: "x" });
    expect(client.getState()).toEqual({ ready: false, error: null });
  });

  it.each<[string, (w: FakeWorker) => void, RegExp]>([
    ["a failed dictionary build", (w) => w.reply({ type: "error", error: "dictionary file /dict/cc.dat.gz could not be unzipped: bad" }), /cc\.dat\.gz could not be unzipped/],
    ["an error inside the worker", (w) => w.crash("Uncaught SyntaxError"), /Uncaught SyntaxError/],
    ["a worker that dies without a message", (w) => w.crash(""), /worker stopped/],
  ])("%s rejects pending and later requests with a clear message", async (_name, fail, detail) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { worker, client } = setup();
    const seen: Array<{ ready: boolean; error: string | null }> = [];
    client.subscribe((s) => seen.push(s));
    const pending = client.tokenize("待つ");
    fail(worker);
    await expect(pending).rejects.toThrow(/^Tokenizer failed to load: /);
    await expect(pending).rejects.toThrow(detail);
    await expect(client.tokenize("後で")).rejects.toThrow(detail);
    expect(worker.posted).toHaveLength(1);
    expect(seen.at(-1)?.ready).toBe(false);
    expect(seen.at(-1)?.error).toMatch(detail);
    // A late "ready" cannot revive a failed build.
    worker.reply({ type: "ready" });
    expect(client.getState().ready).toBe(false);
  });

  it("an id-less error after ready changes nothing", async () => {
    const { worker, client } = setup();
    client.getWorker();
    worker.reply({ type: "ready" });
    worker.reply({ type: "error", error: "late" });
    expect(client.getState()).toEqual({ ready: true, error: null });
  });

  it("a worker that cannot be created fails the client", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const client = createTokenizerClient(() => {
      throw new Error("module workers unsupported");
    });
    await expect(client.tokenize("x")).rejects.toThrow("Tokenizer failed to load: module workers unsupported");
  });
});

describe("useTokenizer", () => {
  function Probe({ client, out }: { client: TokenizerClient; out: Array<[boolean, string | null]> }) {
    const { ready, error } = useTokenizerOf(client);
    out.push([ready, error]);
    return null;
  }

  it("turns ready when the reply arrives, and is ready at once when mounted later", () => {
    const { worker, client } = setup();
    const first: Array<[boolean, string | null]> = [];
    render(<Probe client={client} out={first} />);
    expect(first.at(-1)).toEqual([false, null]);
    act(() => worker.reply({ type: "ready" }));
    expect(first.at(-1)).toEqual([true, null]);
    const second: Array<[boolean, string | null]> = [];
    render(<Probe client={client} out={second} />);
    expect(second[0]).toEqual([true, null]);
  });

  it("shows the failure to a mounted component", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { worker, client } = setup();
    const out: Array<[boolean, string | null]> = [];
    render(<Probe client={client} out={out} />);
    act(() => worker.reply({ type: "error", error: "boom" }));
    expect(out.at(-1)).toEqual([false, "Tokenizer failed to load: boom"]);
  });
});
