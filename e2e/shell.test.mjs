// The native shell through the real program: windows, bridge texts, events, page serving.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join, relative } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY, launch } from "./lib/harness.mjs";
import { launchPlain } from "./lib/plain.mjs";
import { programWindows } from "./lib/x11.mjs";

const DIST = new URL("../web/dist", import.meta.url).pathname;

function distFiles(dir = DIST) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? distFiles(p) : ["/" + relative(DIST, p)];
  });
}

describe("native shell", () => {
  let app;
  before(async () => {
    app = await launch();
  });
  after(async () => {
    await app?.close();
  });

  test("both windows exist and only main is shown, titled Quorvilanth", async () => {
    await app.switchToLabel("main");
    assert.deepEqual((await app.invoke("plugin:window|get_all_windows")).ok, ["main", "overlay"]);
    assert.deepEqual(await app.invoke("plugin:window|is_visible", { label: "main" }), { ok: true });
    assert.deepEqual(await app.invoke("plugin:window|is_visible", { label: "overlay" }), { ok: false });
    const visible = programWindows(app.env).filter((w) => w.mapped && w.width > 100);
    assert.equal(visible.length, 1, JSON.stringify(visible));
    assert.equal(visible[0].name, "Quorvilanth");
    assert.equal(visible[0].width, 1200);
    assert.equal(visible[0].height, 800);
  });

  test("the hidden overlay's page runs and receives events; show, place and hide it", async () => {
    await app.switchToLabel("overlay");
    await app.executeAsync(`const done = arguments[0];
      window.__got = [];
      window.__QRV__.listen("probe-event", (e) => window.__got.push(e.payload)).then(() => done(true));`);
    await app.switchToLabel("main");
    assert.deepEqual(await app.invoke("plugin:event|emit", { event: "probe-event", payload: { n: 1 } }), { ok: null });
    await app.switchToLabel("overlay");
    assert.deepEqual(await app.waitFor("return window.__got.length && window.__got"), [{ n: 1 }]);

    await app.switchToLabel("main");
    assert.deepEqual(await app.invoke("show_overlay", { x: 100.9, y: -50.7 }), { ok: null });
    await app.waitFor("return true");
    let overlay;
    for (let i = 0; i < 50; i++) {
      overlay = programWindows(app.env).find((w) => w.mapped && w.width === 420);
      if (overlay && overlay.x === 100) break;
      await sleep(100);
    }
    assert.ok(overlay, "overlay window is mapped");
    assert.equal(overlay.x, 100);
    assert.equal(overlay.y, -50);
    assert.equal(overlay.height, 360);
    assert.deepEqual(await app.invoke("plugin:window|is_visible", { label: "overlay" }), { ok: true });

    // Moving a shown overlay keeps it shown; hiding twice is harmless.
    assert.deepEqual(await app.invoke("move_overlay", { x: 300, y: 200 }), { ok: null });
    assert.deepEqual(await app.invoke("hide_overlay"), { ok: null });
    assert.deepEqual(await app.invoke("hide_overlay"), { ok: null });
    await sleep(200);
    assert.deepEqual(await app.invoke("plugin:window|is_visible", { label: "overlay" }), { ok: false });
    assert.equal(programWindows(app.env).filter((w) => w.mapped && w.width === 420).length, 0);

    // Shown again without a position: it comes back where it was moved to.
    assert.deepEqual(await app.invoke("show_overlay", {}), { ok: null });
    for (let i = 0; i < 50; i++) {
      overlay = programWindows(app.env).find((w) => w.mapped && w.width === 420);
      if (overlay) break;
      await sleep(100);
    }
    assert.equal(overlay.x, 300);
    assert.equal(overlay.y, 200);
    await app.invoke("hide_overlay");
  });

  test("argument errors and unknown names answer with the bridge's exact texts", async () => {
    const cases = [
      ["nope", {}, "Command nope not found"],
      ["Get_cards", {}, "Command Get_cards not found"],
      [" get_cards", {}, "Command  get_cards not found"],
      ["get_card", {}, "invalid args `id` for command `get_card`: command get_card missing required key id"],
      ["get_card", { id: null }, "invalid args `id` for command `get_card`: command get_card missing required key id"],
      ["get_card", { id: 5 }, "invalid args `id` for command `get_card`: invalid type: integer `5`, expected a string"],
      ["update_card", { id: 5, card: {} }, "invalid args `id` for command `update_card`: invalid type: integer `5`, expected a string"],
      ["update_card", { id: "x" }, "invalid args `card` for command `update_card`: command update_card missing required key card"],
      ["insert_card", {}, "invalid args `card` for command `insert_card`: command insert_card missing required key card"],
      ["get_review_logs", {}, "invalid args `cardId` for command `get_review_logs`: command get_review_logs missing required key cardId"],
      ["move_overlay", { x: 1 }, "invalid args `y` for command `move_overlay`: command move_overlay missing required key y"],
      ["show_overlay", { x: "a" }, 'invalid args `x` for command `show_overlay`: invalid type: string "a", expected f64'],
      ["show_overlay", { x: 1, y: [] }, "invalid args `y` for command `show_overlay`: invalid type: sequence, expected f64"],
    ];
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      for (const [cmd, args, err] of cases) assert.deepEqual(await app.invoke(cmd, args), { err }, `${label}: ${cmd}`);
    }
  });

  test("a long command name is quoted only up to 200 bytes, never splitting a character", async () => {
    await app.switchToLabel("main");
    const a199 = "a".repeat(199);
    const cases = [
      ["x".repeat(1 << 20), `Command ${"x".repeat(200)}\u2026 not found`],
      ["y".repeat(200), `Command ${"y".repeat(200)} not found`],
      [`${a199}\u00e9${"z".repeat(50)}`, `Command ${a199}\u2026 not found`],
      [`${"b".repeat(198)}\u{1F600}tail`, `Command ${"b".repeat(198)}\u2026 not found`],
      [`plugin:sql|${"q".repeat(1 << 20)}`, `plugin:sql|${"q".repeat(189)}\u2026 not allowed for window main`],
    ];
    for (const [cmd, err] of cases) {
      const got = (await app.invoke(cmd, {})).err;
      // Both sides in short, since a failure here is a text of a megabyte.
      const brief = (t) => (typeof t === "string" ? `${t.length} chars: ${t.slice(0, 30)}\u2026${t.slice(-40)}` : String(t));
      assert.ok(got === err, `${cmd.slice(0, 20)}\u2026 (${cmd.length}): got ${brief(got)}, want ${brief(err)}`);
    }
  });

  test("fixed answers of the card commands, asynchronous and synchronous paths", async () => {
    await app.switchToLabel("main");
    const cases = [
      ["get_cards", {}, []],
      ["get_cards", { deckId: null }, []],
      ["get_cards", { deckId: "x" }, []],
      ["get_card", { id: "x" }, null],
      ["insert_card", { card: null }, ""],
      ["update_card", { id: "x", card: { a: 1 } }, null],
      ["delete_card", { id: "x" }, null],
      ["get_decks", { anything: 1 }, []],
      ["insert_deck", { deck: {} }, ""],
      ["delete_deck", { id: "d" }, null],
      ["insert_review_log", { log: [1] }, ""],
      ["get_review_logs", { cardId: "c" }, []],
    ];
    for (const [cmd, args, ok] of cases) assert.deepEqual(await app.invoke(cmd, args), { ok }, cmd);
    const monitors = JSON.parse((await app.invokeText("list_monitors")).ok);
    assert.equal(monitors.length, 1);
    assert.deepEqual(Object.keys(monitors[0]), ["index", "name", "x", "y", "width", "height", "scale_factor", "is_primary"]);
    assert.equal(monitors[0].index, 0);
    assert.equal(monitors[0].width, 1920);
    assert.equal(monitors[0].height, 1080);
    assert.equal(monitors[0].is_primary, true);
  });

  test("an event emitted from a worker thread reaches both windows", async () => {
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      await app.executeAsync(`const done = arguments[0];
        window.__worker = [];
        window.__QRV__.listen("from-worker", (e) => window.__worker.push(e.payload)).then(() => done(true));`);
    }
    await app.switchToLabel("main");
    assert.deepEqual(await app.invoke("automation_emit_from_worker", { event: "from-worker", payload: "hi" }), { ok: null });
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      assert.deepEqual(await app.waitFor("return window.__worker.length && window.__worker"), ["hi"], label);
    }
  });

  test("an event sent to every window reaches the sender and the other window", async () => {
    for (const label of ["main", "overlay"]) {
      await app.switchToLabel(label);
      await app.executeAsync(`const done = arguments[0];
        window.__table = [];
        window.__QRV__.listen("sender-table", (e) => window.__table.push(e.payload)).then(() => done(true));`);
    }
    // sender × listener: each window hears its own event and the other's, once each.
    for (const sender of ["main", "overlay"]) {
      await app.switchToLabel(sender);
      assert.deepEqual(await app.invoke("plugin:event|emit", { event: "sender-table", payload: { from: sender } }), { ok: null });
    }
    for (const listener of ["main", "overlay"]) {
      await app.switchToLabel(listener);
      const got = await app.waitFor("return window.__table.length >= 2 && window.__table");
      assert.deepEqual(got, [{ from: "main" }, { from: "overlay" }], `listener ${listener}`);
    }
  });

  test("hostile messages to the shell's own commands are refused with the reader's texts", async () => {
    // Sent as raw text past the page's client, so the message arrives exactly as written.
    const post = async (text) =>
      app.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.webkit.messageHandlers.qrv.postMessage(arguments[0]).then((t) => done(JSON.parse(t)), (e) => done({ thrown: String(e) }));`,
        [text],
      );
    const nest = (n, open, close, inner = "0") => open.repeat(n) + inner + close.repeat(n);
    const emitWith = (payload) => `{"cmd":"plugin:event|emit","args":{"event":"deep","payload":${payload}}}`;
    const malformed = { err: "malformed bridge message" };
    const deepCases = [
      [emitWith(nest(100000, "[", "]")), malformed],
      [emitWith(nest(100000, '{"a":', "}")), malformed],
      [emitWith(nest(300, "[", "]")), malformed],
      [emitWith(nest(250, "[", "]")), { ok: null }],
      [nest(100000, "[", "]"), malformed],
    ];
    await app.switchToLabel("main");
    for (const [text, want] of deepCases) assert.deepEqual(await post(text), want, text.slice(0, 60));

    const typeErr = (key, cmd, what, expected) => `invalid args \`${key}\` for command \`${cmd}\`: invalid type: ${what}, expected ${expected}`;
    const missing = (key, cmd) => `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
    const notMap = (cmd, what) => `invalid args for command \`${cmd}\`: invalid type: ${what}, expected a map`;
    const rows = [
      ["main", "plugin:event|listen", 5, notMap("listen", "integer `5`")],
      ["main", "plugin:event|listen", "x", notMap("listen", 'string "x"')],
      ["main", "plugin:event|listen", [], notMap("listen", "sequence")],
      ["main", "plugin:event|listen", null, notMap("listen", "null")],
      ["main", "plugin:event|listen", { event: "e", handler: "h" }, typeErr("handler", "listen", 'string "h"', "u32")],
      ["main", "plugin:event|listen", { handler: 1 }, missing("event", "listen")],
      ["main", "plugin:event|unlisten", { eventId: "1" }, typeErr("eventId", "unlisten", 'string "1"', "i64")],
      ["main", "plugin:event|emit", { event: 5 }, typeErr("event", "emit", "integer `5`", "a string")],
      ["main", "plugin:event|emit", [], notMap("emit", "sequence")],
      ["main", "plugin:window|is_visible", { label: 1 }, typeErr("label", "is_visible", "integer `1`", "a string")],
      ["overlay", "plugin:window|start_resize_dragging", { value: 1 }, typeErr("value", "start_resize_dragging", "integer `1`", "a string")],
      ["overlay", "plugin:window|start_resize_dragging", { value: null }, missing("value", "start_resize_dragging")],
      ["overlay", "plugin:window|start_dragging", { label: [] }, typeErr("label", "start_dragging", "sequence", "a string")],
    ];
    for (const [label, cmd, args, err] of rows) {
      await app.switchToLabel(label);
      assert.deepEqual(await post(JSON.stringify({ cmd, args })), { err }, `${label} ${cmd} ${JSON.stringify(args)}`);
    }
    // A long label is quoted short in the error text.
    await app.switchToLabel("main");
    const long = "x".repeat(5000);
    const answer = await post(JSON.stringify({ cmd: "plugin:window|is_visible", args: { label: long } }));
    assert.ok(answer.err.startsWith("window not found: xxx") && answer.err.length < 400, answer.err.length);
    // The program still answers after all of them.
    assert.deepEqual(await app.invoke("plugin:window|is_visible", { label: "overlay" }), { ok: false });
  });

  test("pages carry the composed policy with the script hashes and a fresh style nonce", async () => {
    await app.switchToLabel("main");
    const scripts = distFiles().filter((p) => p.endsWith(".js")).sort();
    const hashes = scripts.map((p) => `'sha256-${createHash("sha256").update(readFileSync(join(DIST, p))).digest("base64")}'`);
    const read = (path) =>
      app.executeAsync(
        `const done = arguments[1];
         fetch(arguments[0]).then(async (r) => done({ csp: r.headers.get("content-security-policy"), type: r.headers.get("content-type"), text: await r.text() }), (e) => done({ error: String(e) }));`,
        [path],
      );
    const main = await read("/");
    const scriptSrc = (csp) => csp.split("; ").find((d) => d.startsWith("script-src "));
    const styleSrc = (csp) => csp.split("; ").find((d) => d.startsWith("style-src "));
    assert.equal(scriptSrc(main.csp), ["script-src", "'self'", ...hashes].join(" "));
    assert.equal(styleSrc(main.csp), "style-src 'self' 'unsafe-inline'");
    assert.match(main.csp, /^default-src 'self'; /);
    assert.match(main.csp, /img-src 'self' data: blob: localvideo: http:\/\/localvideo\.localhost/);
    assert.match(main.csp, /connect-src 'self' ipc: http:\/\/ipc\.localhost/);
    assert.match(main.csp, /frame-ancestors 'none'$/);
    assert.equal((await read("/index")).csp.split("; ")[1], scriptSrc(main.csp));

    const a = await read("/overlay.html");
    const b = await read("/overlay.html");
    const nonceOf = (r) => r.text.match(/<style nonce="(\d+)"/)[1];
    assert.notEqual(nonceOf(a), nonceOf(b));
    assert.equal(styleSrc(a.csp), `style-src 'self' 'unsafe-inline' 'nonce-${nonceOf(a)}'`);
    assert.equal(styleSrc(b.csp), `style-src 'self' 'unsafe-inline' 'nonce-${nonceOf(b)}'`);

    const deep = await read("/some/deep/route");
    assert.equal(deep.type, "text/html");
    assert.ok(deep.csp);
    assert.match(deep.text, /<div id="root">/);
  });

  test("an inline script is refused by the policy", async () => {
    await app.switchToLabel("main");
    // An allowed inline script runs as it is appended; the refusal's report comes a moment later.
    const result = await app.executeAsync(`const done = arguments[0];
      let violated = false;
      const report = () => done({ ran: !!window.__inlineRan, violated });
      document.addEventListener("securitypolicyviolation", () => { violated = true; report(); }, { once: true });
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
      setTimeout(report, 20000);`);
    assert.deepEqual(result, { ran: false, violated: true });
  });

  test("every embedded file comes back byte-identical", async () => {
    await app.switchToLabel("main");
    // Pages are left out: their nonce placeholders are filled per response.
    const files = distFiles().filter((p) => !p.endsWith(".html"));
    const got = await app.executeAsync(
      `const done = arguments[1];
       Promise.all(arguments[0].map(async (p) => {
         const r = await fetch(p);
         const d = await crypto.subtle.digest("SHA-256", await r.arrayBuffer());
         return [p, [...new Uint8Array(d)].map((x) => x.toString(16).padStart(2, "0")).join("")];
       })).then((v) => done(Object.fromEntries(v)), (e) => done({ error: String(e) }));`,
      [files],
      60000,
    );
    for (const p of files) assert.equal(got[p], createHash("sha256").update(readFileSync(join(DIST, p))).digest("hex"), p);
  });

  test("navigation to any other origin is refused", async () => {
    let hits = 0;
    const server = createServer((req, res) => {
      hits++;
      res.end("<script>window.webkit.messageHandlers.qrv.postMessage('{}')</script>");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const url = `http://127.0.0.1:${server.address().port}/`;
    try {
      await app.switchToLabel("main");
      await app.execute(`location.href = arguments[0];`, [url]);
      await sleep(800);
      assert.match(await app.execute("return location.href"), /^app:\/\/localhost\//);
      assert.equal(hits, 0);
      assert.deepEqual(await app.invoke("get_cards", {}), { ok: [] });
    } finally {
      server.close();
    }
  });
});

// The program's WebKitWebProcess children with their resident memory in KiB.
function webProcesses(parent) {
  const out = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) !== parent) continue;
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0].endsWith("/WebKitWebProcess")) continue;
      out.push({ pid: Number(pid), rss: Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]) });
    } catch {}
  }
  return out.sort((a, b) => b.rss - a.rss);
}

// Run as a user runs it (a WebDriver session ends with the page it drives, so none is attached).
// Each page load reports once it is up; the main page marks its own web process by holding
// 1 GiB (the shared tokenizer worker's process holds up to 400 MiB while it builds, a page
// under 200), and keeps telling the overlay it has loaded, which the overlay answers through
// its bridge.
const CRASH_PROBE = `(() => {
  const ipc = window.__QRV_IPC__;
  const label = ipc.label;
  const report = (r) => console.log("QRV_BENCH " + JSON.stringify({ label, ...r }));
  if (label === "main") window.__mark = new Uint8Array(1024 * 1024 * 1024).fill(7);
  const started = performance.timeOrigin;
  const failed = (err) => "failed: " + String(err);
  if (label === "overlay") {
    const id = ipc.register(async (e) => {
      report({ got: e.payload, visible: await ipc.invoke("plugin:window|is_visible", { label: "overlay" }).catch(failed) });
    }, false);
    ipc.invoke("plugin:event|listen", { event: "main-loaded", handler: id }).then(() => report({ started }), failed);
    return;
  }
  // The tabs are the React tree's, so they show that the page's bundle ran again.
  const poll = setInterval(async () => {
    const tabs = document.querySelectorAll("[data-testid^=tab-]").length;
    if (!tabs) return;
    clearInterval(poll);
    report({ started, tabs, windows: await ipc.invoke("plugin:window|get_all_windows").catch(failed) });
    // The overlay may not listen yet at the first load; the test waits for one after the kill.
    setInterval(() => ipc.invoke("plugin:event|emit", { event: "main-loaded", payload: { started } }), 500);
  }, 50);
})();`;

test("a page whose web process is killed loads again, and the other window's page lives on", async () => {
  const p = await launchPlain({ binary: BINARY, script: CRASH_PROBE });
  try {
    const seen = [];
    const until = async (pred, what) => {
      for (;;) {
        const hit = seen.find(pred);
        if (hit) return hit;
        seen.push(await p.next(60000).catch((e) => assert.fail(`${what}: ${e.message}`)));
      }
    };
    const first = await until((r) => r.label === "main" && r.started, "first main load");
    await until((r) => r.label === "overlay" && r.started, "overlay load");
    assert.deepEqual(first.windows, ["main", "overlay"]);

    const procs = webProcesses(p.pid);
    const marked = procs.filter((w) => w.rss > 1024 * 1024);
    assert.equal(marked.length, 1, `one web process holds the main page's gigabyte: ${JSON.stringify(procs)}`);
    process.kill(marked[0].pid, "SIGKILL");

    const again = await until((r) => r.label === "main" && r.started && r.started !== first.started, "main load after the kill");
    assert.deepEqual(again.windows, ["main", "overlay"]);
    assert.equal(again.tabs, first.tabs);
    assert.ok(again.tabs > 0);
    const heard = await until((r) => r.label === "overlay" && r.got?.started === again.started, "overlay hearing the new page");
    assert.equal(heard.visible, false);
    assert.equal(seen.filter((r) => r.label === "overlay" && r.started).length, 1, "the overlay's page was not loaded again");
    assert.match(p.output.text, /\[shell\] the web process of window main crashed; loading its page again\n/);
    assert.ok(!webProcesses(p.pid).some((w) => w.pid === marked[0].pid));
  } finally {
    await p.stop();
  }
});
