// Calls made together share one message and still settle one by one.
import { beforeEach, describe, expect, it } from "vitest";
import { invoke, invokeTogether } from "../src/core/bridge";
import { countDeckCards, createDeck, listDecks } from "../src/core/cardDatabase";
import { installIpcMock, type IpcMock } from "./ipcMock";
import { installSqlPlugin } from "./sqlPluginFixture";

let ipc: IpcMock;

beforeEach(() => {
  ipc = installIpcMock();
  ipc.handle("echo", (a) => a.value);
  ipc.handle("fails", (a) => {
    throw new Error(`no ${String(a.value)}`);
  });
});

const settled = (p: Promise<unknown>) => p.then((ok) => ({ ok }), (err) => ({ err }));

describe("invokeTogether", () => {
  it("sends the calls of one turn as one message and settles each with its own reply, in order", async () => {
    const results = await Promise.all([
      settled(invokeTogether("echo", { value: 1 })),
      settled(invokeTogether("fails", { value: "x" })),
      settled(invokeTogether("missing")),
      settled(invokeTogether("echo", { value: { nested: ["a"] } })),
    ]);
    expect(results).toEqual([
      { ok: 1 },
      { err: "no x" },
      { err: "Command missing not found" },
      { ok: { nested: ["a"] } },
    ]);
    expect(ipc.batches).toEqual([4]);
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["echo", "fails", "missing", "echo"]);
  });

  it("sends a call alone as a plain call, and calls after an await in a message of their own", async () => {
    expect(await invokeTogether("echo", { value: "one" })).toBe("one");
    expect(ipc.batches).toEqual([]);
    const first = [invokeTogether("echo", { value: 1 }), invokeTogether("echo", { value: 2 })];
    await Promise.resolve();
    await Promise.resolve();
    const second = [invokeTogether("echo", { value: 3 }), invokeTogether("echo", { value: 4 })];
    expect(await Promise.all([...first, ...second])).toEqual([1, 2, 3, 4]);
    expect(ipc.batches).toEqual([2, 2]);
  });

  it("rejects every call of a message that failed or was refused whole, and a call that the reply left out", async () => {
    const p = window.__QRV_IPC__!;
    p.postAll = () => Promise.reject(new Error("web view gone"));
    const gone = await Promise.all([settled(invokeTogether("echo")), settled(invokeTogether("echo"))]);
    expect(gone.map((r) => String((r as { err: unknown }).err))).toEqual(["Error: web view gone", "Error: web view gone"]);

    p.postAll = async () => '[{"ok":7}]';
    const short = await Promise.all([settled(invokeTogether("echo")), settled(invokeTogether("echo"))]);
    expect(short).toEqual([{ ok: 7 }, { err: "the command ended without an answer" }]);

    p.postAll = async () => '{"err":"malformed bridge message"}';
    const refused = await Promise.all([settled(invokeTogether("echo")), settled(invokeTogether("echo"))]);
    expect(refused).toEqual([{ err: "malformed bridge message" }, { err: "malformed bridge message" }]);

    p.postAll = () => {
      throw new TypeError("cyclic args");
    };
    const thrown = await Promise.all([settled(invokeTogether("echo")), settled(invokeTogether("echo"))]);
    expect(thrown.map((r) => String((r as { err: unknown }).err))).toEqual(["TypeError: cyclic args", "TypeError: cyclic args"]);
  });

  it("leaves plain invoke alone: each call is its own message", async () => {
    expect(await Promise.all([invoke("echo", { value: 1 }), invoke("echo", { value: 2 })])).toEqual([1, 2]);
    expect(ipc.batches).toEqual([]);
  });
});

describe("the card layer's statements", () => {
  it("counts every deck of the Library's opening in one message", async () => {
    await installSqlPlugin(ipc);
    for (let i = 0; i < 5; i++) await createDeck(`Deck ${i}`);
    ipc.batches.length = 0;
    const decks = await listDecks();
    const counts = await Promise.all(decks.map((d) => countDeckCards(d.id)));
    expect(counts).toEqual([0, 0, 0, 0, 0]);
    expect(ipc.batches).toEqual([5]);
  });
});
