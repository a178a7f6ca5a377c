import { afterEach, describe, expect, it, vi } from "vitest";
import { afterFirstPaint, createTokenizerClient, sharedWorkerPort } from "../src/core/tokenizer";
import type { Token, TokenizeRequest, TokenizerReply, TokenizerRequest } from "../src/core/tokenTypes";
import type { Analyser } from "../src/worker/analyser";
import { createTokenizerService, type ClientPort } from "../src/worker/service";

/** One window's end of the worker: records what the service posts to it. */
class Port implements ClientPort {
  got: TokenizerReply[] = [];
  onmessage: ((ev: MessageEvent<TokenizerRequest>) => void) | null = null;
  postMessage(r: TokenizerReply) {
    this.got.push(r);
  }
  send(id: string, text: string) {
    this.onmessage?.({ data: { id, text } } as MessageEvent<TokenizerRequest>);
  }
  file(id: string, answer: { bytes?: ArrayBuffer; error?: string }) {
    this.onmessage?.({ data: { type: "file", id, ...answer } } as MessageEvent<TokenizerRequest>);
  }
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const analyser: Analyser = {
  tokenize: (text) => {
    if (text === "boom") throw new Error("analysis failed");
    return [...text].map((c) => ({ surface_form: c }) as Token);
  },
};

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the tokenizer service shared by the windows", () => {
  it("tells every window ready, whenever it connects, and answers each on its own port", async () => {
    const build = deferred<Analyser>();
    const service = createTokenizerService(() => build.promise);
    const early = new Port();
    service.attach(early);
    early.send("e0", "前");
    build.resolve(analyser);
    await settle();
    const late = new Port();
    service.attach(late);
    early.send("e1", "一二");
    late.send("l1", "三");
    late.send("l2", "boom");
    expect(early.got).toEqual([
      { type: "error", id: "e0", error: "Tokenizer not ready" },
      { type: "ready" },
      { type: "tokens", id: "e1", tokens: [{ surface_form: "一" }, { surface_form: "二" }] },
    ]);
    expect(late.got).toEqual([
      { type: "ready" },
      { type: "tokens", id: "l1", tokens: [{ surface_form: "三" }] },
      { type: "error", id: "l2", error: "analysis failed" },
    ]);
  });

  it.each<[string, (s: ReturnType<typeof createTokenizerService>, b: ReturnType<typeof deferred<Analyser>>) => void]>([
    ["a build that rejects", (_s, b) => b.reject(new Error("dictionary file /dict/cc.dat.gz could not be unzipped: bad"))],
    ["an error event in the worker", (s) => s.fail("dictionary file /dict/cc.dat.gz could not be unzipped: bad")],
  ])("%s is final for windows connected before and after", async (_name, failIt) => {
    const build = deferred<Analyser>();
    const service = createTokenizerService(() => build.promise);
    const before = new Port();
    service.attach(before);
    failIt(service, build);
    await settle();
    build.resolve(analyser); // too late: the failure stands
    service.fail("a second failure");
    await settle();
    const after = new Port();
    service.attach(after);
    after.send("a1", "x");
    const error = { type: "error", error: "dictionary file /dict/cc.dat.gz could not be unzipped: bad" };
    expect(before.got).toEqual([error]);
    expect(after.got).toEqual([error, { ...error, id: "a1" }]);
  });

  it("a failure reported after ready changes nothing", async () => {
    const service = createTokenizerService(() => Promise.resolve(analyser));
    const port = new Port();
    service.attach(port);
    await settle();
    service.fail("late");
    port.send("x", "字");
    expect(port.got).toEqual([{ type: "ready" }, { type: "tokens", id: "x", tokens: [{ surface_form: "字" }] }]);
  });
});

describe("a build that waits for a window's signal", () => {
  it.each<[string, (p: Port) => void]>([
    ["a start signal", (p) => p.onmessage?.({ data: { type: "start" } } as MessageEvent<TokenizerRequest>)],
    ["a first request", (p) => p.send("r1", "字")],
  ])("starts once, on %s", async (_name, trigger) => {
    let builds = 0;
    const service = createTokenizerService(() => (builds++, Promise.resolve(analyser)), { waitForStart: true });
    const a = new Port();
    const b = new Port();
    service.attach(a);
    service.attach(b);
    await settle();
    expect(builds).toBe(0);
    trigger(b);
    trigger(a);
    await settle();
    expect(builds).toBe(1);
    expect(a.got.at(-1)).toEqual({ type: "ready" });
    expect(b.got).toContainEqual({ type: "ready" });
  });
});

describe("after the first paint", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, "visible" | "hidden", number, boolean]>([
    ["a visible page that has painted calls at once", "visible", 1, true],
    ["a hidden page never calls", "hidden", 1, false],
  ])("%s", (_name, visibility, paints, called) => {
    vi.spyOn(document, "visibilityState", "get").mockReturnValue(visibility);
    vi.spyOn(performance, "getEntriesByType").mockReturnValue(new Array(paints).fill({ name: "first-paint" }));
    const fn = vi.fn();
    afterFirstPaint(fn);
    expect(fn).toHaveBeenCalledTimes(called ? 1 : 0);
  });

  it("a visible page that has not painted yet calls once, when the paint is observed", () => {
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    vi.spyOn(performance, "getEntriesByType").mockReturnValue([]);
    let notify: (() => void) | null = null;
    const observed: unknown[] = [];
    class FakeObserver {
      constructor(cb: () => void) {
        notify = cb;
      }
      observe(o: unknown) {
        observed.push(o);
      }
      disconnect() {
        notify = null;
      }
    }
    vi.stubGlobal("PerformanceObserver", FakeObserver);
    const fn = vi.fn();
    afterFirstPaint(fn);
    expect(fn).not.toHaveBeenCalled();
    expect(observed).toEqual([{ type: "paint", buffered: true }]);
    notify!();
    expect(fn).toHaveBeenCalledTimes(1);
    expect(notify).toBeNull();
    vi.unstubAllGlobals();
  });
});

describe("dictionary files fetched through the first window", () => {
  it("asks the first window only, and settles each file by its id", async () => {
    let fetchFile: ((url: string) => Promise<ArrayBuffer>) | null = null;
    const build = deferred<Analyser>();
    const service = createTokenizerService((viaWindow) => ((fetchFile = viaWindow), build.promise));
    const first = new Port();
    const second = new Port();
    service.attach(first);
    service.attach(second);
    const a = fetchFile!("/dict/a.dat.gz");
    const b = fetchFile!("/dict/b.dat.gz");
    const asked = first.got.filter((r) => r.type === "fetch");
    expect(asked.map((r) => r.type === "fetch" && r.url)).toEqual(["/dict/a.dat.gz", "/dict/b.dat.gz"]);
    expect(second.got).toEqual([]);
    const [ida, idb] = asked.map((r) => (r.type === "fetch" ? r.id : ""));
    second.file(idb, { error: "network error" }); // any window's answer settles it
    first.file(ida, { bytes: new Uint8Array([1, 2, 3]).buffer });
    first.file(ida, { error: "answered twice" });
    expect(new Uint8Array(await a)).toEqual(new Uint8Array([1, 2, 3]));
    await expect(b).rejects.toThrow("network error");
  });

  it("a build that throws at once fails every window", async () => {
    const service = createTokenizerService(() => {
      throw new Error("no dictionary");
    });
    const port = new Port();
    service.attach(port);
    await settle();
    expect(port.got).toEqual([{ type: "error", error: "no dictionary" }]);
  });
});

/** A shared worker double: its port records requests; the test answers on it. */
function fakeSharedWorker() {
  const posted: TokenizerRequest[] = [];
  const transfers: Transferable[][] = [];
  const port = {
    onmessage: null as ((ev: MessageEvent) => void) | null,
    onmessageerror: null as ((ev: MessageEvent) => void) | null,
    closed: false,
    postMessage: (m: TokenizerRequest, transfer: Transferable[]) => {
      posted.push(m);
      transfers.push(transfer);
    },
    close() {
      this.closed = true;
    },
  };
  const shared = { port, onerror: null as ((ev: Event) => void) | null };
  return { shared, port, posted, transfers };
}

describe("a window's client over the shared worker's port", () => {
  it("sends requests on the port and takes replies from it", async () => {
    const { shared, port, posted } = fakeSharedWorker();
    const client = createTokenizerClient(() => sharedWorkerPort(shared as unknown as SharedWorker));
    const t = client.tokenize("今日");
    port.onmessage!({ data: { type: "ready" } } as MessageEvent);
    port.onmessage!({ data: { type: "tokens", id: (posted[0] as TokenizeRequest).id, tokens: [{ surface_form: "今日" }] } } as MessageEvent);
    await expect(t).resolves.toEqual([{ surface_form: "今日" }]);
    expect((posted[0] as TokenizeRequest).text).toBe("今日");
    expect(client.getState()).toEqual({ ready: true, error: null });
    client.getWorker()!.terminate();
    expect(port.closed).toBe(true);
  });

  it("answers the worker's file requests with the window's fetch, moving the bytes", async () => {
    const { shared, port, posted, transfers } = fakeSharedWorker();
    const bytes = new Uint8Array([7, 8]).buffer;
    const fetchFile = async (url: string) => {
      if (url === "/dict/ok.dat.gz") return bytes;
      throw new Error("HTTP 404 Not Found");
    };
    const client = createTokenizerClient(() => sharedWorkerPort(shared as unknown as SharedWorker), fetchFile);
    client.getWorker();
    port.onmessage!({ data: { type: "fetch", id: "f1", url: "/dict/ok.dat.gz" } } as MessageEvent);
    port.onmessage!({ data: { type: "fetch", id: "f2", url: "/dict/missing.dat.gz" } } as MessageEvent);
    await settle();
    expect(posted).toEqual([
      { type: "file", id: "f1", bytes },
      { type: "file", id: "f2", error: "HTTP 404 Not Found" },
    ]);
    expect(transfers[0]).toEqual([bytes]);
    expect(client.getState()).toEqual({ ready: false, error: null });
  });

  it("a worker script that fails to load fails the client", async () => {
    const { shared } = fakeSharedWorker();
    const errors: string[] = [];
    const original = console.error;
    console.error = (m: string) => errors.push(m);
    try {
      const client = createTokenizerClient(() => sharedWorkerPort(shared as unknown as SharedWorker));
      const t = client.tokenize("x");
      shared.onerror!(new Event("error"));
      await expect(t).rejects.toThrow("Tokenizer failed to load: the tokenizer worker stopped");
    } finally {
      console.error = original;
    }
    expect(errors).toHaveLength(1);
  });
});
