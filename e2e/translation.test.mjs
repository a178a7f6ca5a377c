// Translation through the real program, from a page, against loopback servers that answer as
// the generative-model service and the free web translation service do.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY, launch } from "./lib/harness.mjs";

const FALLBACK_TAIL = "); falling back to free Google";
const FALLBACK_HEAD = "Gemini translate failed (";

/** An HTTP server on 127.0.0.1 that records every request and answers through `handler`. */
async function loopbackServer(handler) {
  const srv = {
    requests: [],
    handler,
    server: null,
    port: 0,
    get origin() {
      return `http://127.0.0.1:${srv.port}`;
    },
    async close() {
      srv.server.closeAllConnections();
      await new Promise((r) => srv.server.close(() => r()));
    },
  };
  srv.server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const rec = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) };
      srv.requests.push(rec);
      const { status, type, body } = srv.handler(rec);
      res.writeHead(status, type ? { "content-type": type } : {});
      res.end(body);
    });
  });
  await new Promise((r) => srv.server.listen(0, "127.0.0.1", r));
  srv.port = srv.server.address().port;
  return srv;
}

// The free service: one segment per line, the source echoed inside EN(...).
function freeEcho(rec) {
  const q = new URL(rec.url, "http://x").searchParams.get("q");
  return { status: 200, type: "application/json; charset=utf-8", body: JSON.stringify([[[`EN(${q})`, q, null, null, 10]], null, "ja"]) };
}

function geminiAnswer(text, promptTokens, answerTokens) {
  return {
    status: 200,
    type: "application/json; charset=UTF-8",
    body: JSON.stringify({
      candidates: [{ content: { parts: [{ text }], role: "model" }, finishReason: "STOP" }],
      usageMetadata: { promptTokenCount: promptTokens, candidatesTokenCount: answerTokens },
    }),
  };
}

const freeQueries = (srv, from = 0) => srv.requests.slice(from).map((r) => new URL(r.url, "http://x").searchParams.get("q"));

async function waitForLog(app, text, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (app.log.text.includes(text)) return;
    await sleep(50);
  }
  assert.fail(`program output lacks ${JSON.stringify(text)}:\n${app.log.text}`);
}

const fallbackLines = (app) => app.log.text.split("\n").filter((l) => l.startsWith(FALLBACK_HEAD));

/** The program started by this launch (found by a marker in its environment) and all its descendants. */
function processTree(marker) {
  const procs = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const environ = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      let exe = "";
      try {
        exe = readlinkSync(`/proc/${name}/exe`);
      } catch {}
      procs.push({ pid: Number(name), ppid, environ, exe });
    } catch {}
  }
  const root = procs.find((p) => p.exe === BINARY && p.environ.includes(`QRV_E2E_MARK=${marker}`));
  if (!root) return null;
  const descendants = [];
  const frontier = [root.pid];
  while (frontier.length) {
    const pid = frontier.pop();
    for (const p of procs.filter((q) => q.ppid === pid)) {
      descendants.push(p);
      frontier.push(p.pid);
    }
  }
  return { root, descendants };
}

/** The program, marked for processTree, with a generative service that answers "cat". */
async function launchAnsweringCat(marker, { cwd, env = {} } = {}) {
  const gemini = await loopbackServer(() => geminiAnswer("<1>cat</1>", 10, 4));
  const free = await loopbackServer(freeEcho);
  const app = await launch({
    cwd,
    env: {
      ...env,
      QUORVILANTH_GEMINI_BASE: `${gemini.origin}/v1beta/models`,
      QUORVILANTH_FREE_TRANSLATE_BASE: free.origin,
      QRV_E2E_MARK: marker,
    },
  });
  await app.switchToLabel("main");
  return { app, gemini, free };
}

async function stopAll(app, ...servers) {
  await app?.close();
  for (const srv of servers) await srv?.close().catch(() => {});
}

describe("translation with a key set from the page", () => {
  const KEY = "AIzaE2E-page-key_0123456789";
  const MODEL = "exp/flash 2";
  const replies = [];
  let app, gemini, free;

  async function translate(req) {
    const r = await app.invoke("translate", req === undefined ? {} : { req });
    replies.push(r);
    return r;
  }
  async function translateText(req) {
    const r = await app.invokeText("translate", { req });
    replies.push(r);
    return r;
  }
  async function setKey(key) {
    const r = await app.invoke("set_gemini_api_key", { key });
    replies.push(r);
    assert.deepEqual(r, { ok: null });
  }

  before(async () => {
    gemini = await loopbackServer(() => ({ status: 500, type: "text/plain", body: "unexpected" }));
    free = await loopbackServer(freeEcho);
    app = await launch({
      env: {
        QUORVILANTH_GEMINI_BASE: `${gemini.origin}/v1beta/models`,
        QUORVILANTH_FREE_TRANSLATE_BASE: free.origin,
        GEMINI_MODEL: MODEL,
        QUORVILANTH_CONSOLE: "1",
      },
    });
    await app.switchToLabel("main");
  });
  after(async () => {
    await app?.close();
    await gemini?.close().catch(() => {});
    await free?.close().catch(() => {});
  });

  test("with no key the free provider answers directly, one GET per non-blank line", async () => {
    const r = await translate({ lines: ["猫", " \u3000\t"], source_lang: "ja", target_lang: "en" });
    assert.deepEqual(r, { ok: { lines: ["EN(猫)", ""], provider: "google-free", cost_estimate_usd: 0, cached: false } });
    assert.equal(gemini.requests.length, 0);
    assert.equal(free.requests.length, 1);
    const [sent] = free.requests;
    assert.equal(sent.method, "GET");
    assert.equal(sent.url, "/translate_a/single?client=gtx&sl=ja&tl=en&dt=t&q=%E7%8C%AB");
    assert.equal(sent.headers["user-agent"], "Mozilla/5.0");
    assert.equal(sent.headers["x-goog-api-key"], undefined);
  });

  test("a key set with set_gemini_api_key gives provider gemini and the exact request", async () => {
    await setKey(`\u3000 ${KEY} \t`);
    gemini.handler = () => geminiAnswer('<2> Sensei said "hi"\tnow </2>\nnoise <1>It\'s a cat.</1>', 1000000, 1000000);
    const freeBefore = free.requests.length;
    const req = {
      lines: ["猫だ。", 'せんせいが "hi"\tと'],
      source_lang: "ja",
      target_lang: "en",
      context: ["前の行"],
      glossary: [
        { source: "先生", target: "sensei" },
        { source: "猫", target: "Neko" },
      ],
      register: "formal",
      mode: "reflective",
      extra: "ignored",
    };
    const r = await translateText(req);
    assert.deepEqual(r, {
      ok: '{"lines":["It\'s a cat.","Sensei said \\"hi\\"\\tnow"],"provider":"gemini","cost_estimate_usd":0.5,"cached":false}',
    });
    assert.equal(free.requests.length, freeBefore);
    assert.equal(gemini.requests.length, 1);
    const [sent] = gemini.requests;
    assert.equal(sent.method, "POST");
    assert.equal(sent.url, "/v1beta/models/exp%2Fflash%202:generateContent");
    assert.equal(sent.headers["x-goog-api-key"], KEY);
    assert.equal(sent.headers["content-type"], "application/json");

    const system = [
      "You are a Japanese-to-English translator for a language-learning app.",
      "",
      "Rules:",
      "1. Output exactly one line per input line, wrapped in <n>...</n> tags numbered from 1.",
      "2. Preserve the original register and politeness level unless the user requests otherwise.",
      "3. Leave proper nouns and the following glossary terms untranslated.",
      "4. Do not add commentary, romanisation, or explanation.",
      "5. If a line is unclear, translate it as best you can. Do not skip it.",
      "",
      "Glossary (source -> target, do not deviate):",
      "  先生 -> sensei",
      "  猫 -> Neko",
      "",
      "Style: formal",
    ].join("\n");
    const user =
      "Previous context (translate consistently with this):\n<ctx>\n前の行\n</ctx>\n\n" +
      'Translate these lines:\n<1>猫だ。</1>\n<2>せんせいが "hi"\tと</2>\n';
    const body =
      `{"contents":[{"parts":[{"text":${JSON.stringify(user)}}],"role":"user"}],` +
      `"generationConfig":{"maxOutputTokens":4096,"temperature":0.0,"topP":1.0},` +
      `"systemInstruction":{"parts":[{"text":${JSON.stringify(system)}}]}}`;
    assert.equal(sent.body.toString("utf8"), body);
    assert.ok(sent.body.equals(Buffer.from(body, "utf8")), "body bytes");
  });

  test("a failing generative provider falls back to google-free with one line on standard error", async () => {
    await setKey(KEY);
    const body400 = '{"error":{"code":400,"message":"Request contains an invalid argument.","status":"INVALID_ARGUMENT"}}';
    // The second refusal echoes the key it was sent: it still must not be printed.
    const cases = [
      { status: 400, body: () => body400, line: `${FALLBACK_HEAD}provider HTTP 400: ${body400}${FALLBACK_TAIL}` },
      { status: 403, body: (rec) => `API key not valid: ${rec.headers["x-goog-api-key"]}`, line: `${FALLBACK_HEAD}provider HTTP 403: API key not valid: ` },
    ];
    for (const c of cases) {
      gemini.handler = (rec) => ({ status: c.status, type: "application/json", body: c.body(rec) });
      const g0 = gemini.requests.length;
      const f0 = free.requests.length;
      const r = await translate({ lines: ["猫", "犬"], source_lang: "ja", target_lang: "en" });
      assert.deepEqual(r, { ok: { lines: ["EN(猫)", "EN(犬)"], provider: "google-free", cost_estimate_usd: 0, cached: false } });
      assert.equal(gemini.requests.length, g0 + 1);
      assert.equal(gemini.requests[g0].headers["x-goog-api-key"], KEY);
      assert.deepEqual(freeQueries(free, f0), ["猫", "犬"]);
      assert.ok(free.requests.slice(f0).every((q) => q.headers["x-goog-api-key"] === undefined));
      await waitForLog(app, c.line);
    }
    assert.ok(app.log.text.includes(`${body400}${FALLBACK_TAIL}\n`), "the 400 line ends there");
    assert.ok(!app.log.text.includes(KEY), "the echoed key is not printed");
  });

  test("a blank key clears the stored one: the next translate goes straight to the free provider", async () => {
    await setKey(KEY);
    await setKey(" \u3000\t ");
    gemini.handler = () => geminiAnswer("<1>should not be asked</1>", 1, 1);
    const g0 = gemini.requests.length;
    const r = await translate({ lines: ["犬"], source_lang: "ja", target_lang: "en" });
    assert.deepEqual(r, { ok: { lines: ["EN(犬)"], provider: "google-free", cost_estimate_usd: 0, cached: false } });
    assert.equal(gemini.requests.length, g0);
  });

  test("an error on the third of five lines sends nothing for lines four and five", async () => {
    free.handler = (rec) =>
      freeQueries({ requests: [rec] })[0] === "three" ? { status: 429, type: "text/plain", body: "Too many requests, slow down" } : freeEcho(rec);
    const f0 = free.requests.length;
    const r = await translate({ lines: ["one", "two", "three", "four", "five"], source_lang: "ja", target_lang: "en" });
    assert.deepEqual(r, { err: "provider HTTP 429: Too many requests, slow down" });
    assert.deepEqual(freeQueries(free, f0), ["one", "two", "three"]);
    await sleep(300);
    assert.equal(free.requests.length, f0 + 3);
    free.handler = freeEcho;
  });

  test("an empty request answers noop without any request, even with a key", async () => {
    await setKey(KEY);
    const g0 = gemini.requests.length;
    const f0 = free.requests.length;
    const r = await translateText({ lines: [], source_lang: "ja", target_lang: "en" });
    assert.deepEqual(r, { ok: '{"lines":[],"provider":"noop","cost_estimate_usd":0,"cached":false}' });
    assert.equal(gemini.requests.length, g0);
    assert.equal(free.requests.length, f0);
  });

  test("argument errors carry the bridge's text and send nothing", async () => {
    const g0 = gemini.requests.length;
    const f0 = free.requests.length;
    assert.deepEqual(await translate(undefined), {
      err: "invalid args `req` for command `translate`: command translate missing required key req",
    });
    assert.deepEqual(await translate({ source_lang: "ja", target_lang: "en" }), {
      err: "invalid args `req` for command `translate`: missing field `lines`",
    });
    const r = await app.invoke("set_gemini_api_key", {});
    replies.push(r);
    assert.deepEqual(r, { err: "invalid args `key` for command `set_gemini_api_key`: command set_gemini_api_key missing required key key" });
    assert.equal(gemini.requests.length, g0);
    assert.equal(free.requests.length, f0);
  });

  test("closed ports give the network error, and the generative failure only reaches standard error", async () => {
    await setKey(KEY);
    await gemini.close();
    await free.close();
    const r = await translate({ lines: ["猫"], source_lang: "ja", target_lang: "en" });
    assert.ok(r.err, JSON.stringify(r));
    assert.match(r.err, /^network error: \S/);
    assert.ok(!r.err.includes(KEY));
    await waitForLog(app, `${FALLBACK_HEAD}network error: `);
    const line = fallbackLines(app).at(-1);
    assert.ok(line.endsWith(FALLBACK_TAIL), line);
    assert.ok(!line.includes("generateContent"), `the request address is not in the text: ${line}`);
  });

  test("the key appears in no output and no reply; exactly three fall-back lines were written", async () => {
    assert.equal(fallbackLines(app).length, 3, fallbackLines(app).join("\n"));
    assert.ok(!app.log.text.includes(KEY), "program output holds the key");
    for (const r of replies) assert.ok(!JSON.stringify(r).includes(KEY), JSON.stringify(r));
  });
});

describe("translation with the key from the .env file of the working directory", () => {
  const KEY = "AIzaE2E-dotenv-key_9876543210";
  const marker = randomUUID();
  let app, gemini, free, cwd;
  const replies = [];

  before(async () => {
    cwd = mkdtempSync(join(tmpdir(), "qrv-e2e-cwd-"));
    writeFileSync(join(cwd, ".env"), `# test profile\nGEMINI_API_KEY=${KEY}\nQRV_E2E_DOTENV=seen\n`);
    ({ app, gemini, free } = await launchAnsweringCat(marker, { cwd }));
  });
  after(async () => {
    await stopAll(app, gemini, free);
    if (cwd) rmSync(cwd, { recursive: true, force: true });
  });

  test("the key is used for the generative provider with the default model", async () => {
    const r = await app.invokeText("translate", { req: { lines: ["猫"], source_lang: "ja", target_lang: "en" } });
    replies.push(r);
    const cost = (10 / 1e6) * 0.1 + (4 / 1e6) * 0.4;
    assert.deepEqual(r, { ok: `{"lines":["cat"],"provider":"gemini","cost_estimate_usd":${JSON.stringify(cost)},"cached":false}` });
    assert.equal(gemini.requests.length, 1);
    assert.equal(gemini.requests[0].url, "/v1beta/models/gemini-2.5-flash:generateContent");
    assert.equal(gemini.requests[0].headers["x-goog-api-key"], KEY);
    assert.equal(free.requests.length, 0);
  });

  test("processes the program starts do not inherit the key", async (t) => {
    const tree = processTree(marker);
    assert.ok(tree, "the program's process was found");
    assert.ok(!tree.root.environ.some((e) => e.startsWith("GEMINI_API_KEY=")), "the key was not in the program's initial environment");
    // Only children that inherit the environment at all show anything.
    const inheriting = tree.descendants.filter((p) => p.environ.includes(`QRV_E2E_MARK=${marker}`));
    if (inheriting.length === 0) {
      t.skip(`no child process inherits the environment (${tree.descendants.map((p) => p.exe).join(", ")})`);
      return;
    }
    t.diagnostic(`checked: ${inheriting.map((p) => p.exe).join(", ")}`);
    for (const p of inheriting) {
      // Another variable of the same file does reach them, so the key's absence is its removal.
      assert.ok(p.environ.includes("QRV_E2E_DOTENV=seen"), `${p.exe} (${p.pid}) lacks the .env variable`);
      assert.ok(!p.environ.some((e) => e.startsWith("GEMINI_API_KEY=")), `${p.exe} (${p.pid}) inherited GEMINI_API_KEY`);
    }
  });

  test("the key appears in no output and no reply", async () => {
    assert.ok(!app.log.text.includes(KEY));
    for (const r of replies) assert.ok(!JSON.stringify(r).includes(KEY));
  });
});

describe("translation with the key from the program's own environment", () => {
  const KEY = "AIzaE2E-environ-key_5555512345";
  const marker = randomUUID();
  let app, gemini, free;

  before(async () => {
    ({ app, gemini, free } = await launchAnsweringCat(marker, { env: { GEMINI_API_KEY: KEY } }));
  });
  after(() => stopAll(app, gemini, free));

  test("the key leaves /proc/PID/environ and is still used", async () => {
    const tree = processTree(marker);
    assert.ok(tree, "the program's process was found");
    // The kernel's copy of the start environment is what /proc shows; the key's text is gone from it.
    const raw = readFileSync(`/proc/${tree.root.pid}/environ`);
    assert.ok(!raw.includes(KEY), "the key's text is still in the initial environment block");
    assert.ok(!tree.root.environ.some((e) => e.startsWith("GEMINI_API_KEY=")));
    // The other variables of the block are untouched.
    assert.ok(tree.root.environ.includes(`QRV_E2E_MARK=${marker}`));
    assert.ok(tree.root.environ.includes(`QUORVILANTH_FREE_TRANSLATE_BASE=${free.origin}`));

    const r = await app.invokeText("translate", { req: { lines: ["猫"], source_lang: "ja", target_lang: "en" } });
    assert.match(r.ok ?? "", /"provider":"gemini"/, JSON.stringify(r));
    assert.equal(gemini.requests.at(-1).headers["x-goog-api-key"], KEY);
  });

  test("a key the environment cannot hold is refused with a reason, and the key in force stays", async () => {
    for (const key of ["AIzaNUL\u0000tail", "AIzaLF\nX-Injected: 1"]) {
      const r = await app.invoke("set_gemini_api_key", { key });
      assert.ok(r.err, JSON.stringify(r));
      assert.match(r.err, /NUL character|control character/);
      assert.ok(!r.err.includes("AIzaNUL") && !r.err.includes("AIzaLF"), r.err);
    }
    const before = gemini.requests.length;
    const r = await app.invokeText("translate", { req: { lines: ["犬"], source_lang: "ja", target_lang: "en" } });
    assert.match(r.ok ?? "", /"provider":"gemini"/, JSON.stringify(r));
    assert.equal(gemini.requests.length, before + 1);
    assert.equal(gemini.requests.at(-1).headers["x-goog-api-key"], KEY);
    assert.ok(!app.log.text.includes(KEY));
  });
});
