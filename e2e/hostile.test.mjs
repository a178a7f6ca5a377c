// A page that sends whatever it likes: every command and plugin command gets values of every
// JSON kind, a 10 MB string, arguments that are not an object and deeply nested values. Each
// call is answered (an error, or the command's normal answer where the value is valid for it),
// no error text quotes more than a few hundred characters, and the program answers the next call.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch } from "./lib/harness.mjs";

// Kinds of argument, and whether a JSON text is a valid value of that kind.
const isString = (t) => t.startsWith('"');
const isNumber = (t) => /^-?[0-9]/.test(t);
const VALID = {
  str: isString,
  "str?": (t) => isString(t) || t === "null",
  "bool?": (t) => t === "true" || t === "false" || t === "null",
  f64: isNumber,
  "f64?": (t) => isNumber(t) || t === "null",
  u64: (t) => /^[0-9]+$/.test(t),
  i64: (t) => /^-?[0-9]+$/.test(t),
  u32: (t) => /^[0-9]+$/.test(t) && Number(t) <= 4294967295,
  "u32?": (t) => t === "null" || (/^[0-9]+$/.test(t) && Number(t) <= 4294967295),
  u16: (t) => /^[0-9]+$/.test(t) && Number(t) <= 65535,
  bool: (t) => t === "true" || t === "false",
  strs: (t) => t === "[]",
  "strs?": (t) => t === "[]" || t === "null",
  "list?": (t) => t.startsWith("[") || t === "null",
  "obj?": (t) => t.startsWith("{") || t === "null",
  any: () => true,
  record: () => false,
};

// Values by name; the big ones are built inside the page so they never cross WebDriver.
const VALUES = {
  "integer 1": "1",
  "integer -1": "-1",
  "float 1.5": "1.5",
  "float 1e300": "1e300",
  "true": "true",
  "false": "false",
  "null": "null",
  "empty array": "[]",
  "array [1]": "[1]",
  "empty object": "{}",
  "object": '{"a":1}',
  "string x": '"x"',
  "10 MB string": "<big>",
};
// The JSON texts the page builds for "<big>", "<deep-arrays>" and "<deep-objects>".
const BIG = `'"' + "a".repeat(10 * 1024 * 1024) + '"'`;
const DEEP_ARRAYS_JS = `"[".repeat(100000) + "]".repeat(100000)`;
const DEEP_OBJECTS_JS = `'{"a":'.repeat(100000) + "1" + "}".repeat(100000)`;

// Every command the program answers, with the keys it reads and their kinds. `base` holds
// harmless valid values for the keys not under test, so each row fails on its own key.
// `effects` marks commands whose valid values would open a window, show a notification or
// block: those get only values that are invalid for the key. `reader` marks commands that read
// through the shared argument reader, whose error names the key and the command.
const COMMANDS = [
  { cmd: "show_overlay", keys: { x: "f64?", y: "f64?" }, reader: true },
  { cmd: "hide_overlay", keys: {} },
  { cmd: "move_overlay", keys: { x: "f64", y: "f64" }, base: { x: 1, y: 1 }, reader: true },
  { cmd: "game_capture_status", keys: {} },
  {
    cmd: "start_game_capture",
    keys: { lunaPort: "u16", textractorPort: "u16" },
    base: { lunaPort: 1, textractorPort: 1 },
    effects: true,
    reader: true,
  },
  { cmd: "stop_game_capture", keys: {} },
  {
    cmd: "attach_hooker",
    keys: { pid: "u32", isX86: "bool", title: "str" },
    base: { pid: 4294967295, isX86: false, title: "t" },
    effects: true,
    reader: true,
  },
  { cmd: "detach_hooker", keys: {} },
  { cmd: "select_hook_stream", keys: { streamId: "str" }, reader: true },
  { cmd: "list_game_processes", keys: {} },
  { cmd: "get_card", keys: { id: "str" }, reader: true },
  { cmd: "get_cards", keys: { deckId: "str?" }, reader: true },
  { cmd: "insert_card", keys: { card: "any" }, reader: true },
  { cmd: "update_card", keys: { id: "str", card: "any" }, base: { id: "x", card: {} }, reader: true },
  { cmd: "delete_card", keys: { id: "str" }, reader: true },
  { cmd: "get_decks", keys: {} },
  { cmd: "insert_deck", keys: { deck: "any" }, reader: true },
  { cmd: "delete_deck", keys: { id: "str" }, reader: true },
  { cmd: "insert_review_log", keys: { log: "any" }, reader: true },
  { cmd: "get_review_logs", keys: { cardId: "str" }, reader: true },
  { cmd: "list_monitors", keys: {} },
  { cmd: "list_windows", keys: {} },
  { cmd: "snapshot_window", keys: { windowId: "i64" }, reader: true },
  { cmd: "save_ocr_frame", keys: { cardId: "str" }, reader: true },
  {
    cmd: "start_ocr_session",
    keys: { windowId: "i64", region: "obj?", engine: "str", refineEngine: "str?", translateTarget: "str?" },
    base: { windowId: 536870896, engine: "e" },
    effects: true,
    reader: true,
  },
  { cmd: "stop_ocr_session", keys: {} },
  { cmd: "set_ocr_translate_target", keys: { target: "str?" }, reader: true },
  { cmd: "start_sidecar", keys: {} },
  { cmd: "stop_sidecar", keys: {} },
  { cmd: "send_to_sidecar", keys: { payload: "any" }, reader: true },
  { cmd: "translate", keys: { req: "record" }, reader: true },
  { cmd: "set_gemini_api_key", keys: { key: "str" }, reader: true },
  {
    cmd: "persist_media",
    keys: { srcPath: "str", cardId: "str", kind: "str" },
    base: { srcPath: "/nonexistent/quorvilanth-hostile", cardId: "c", kind: "image" },
    reader: true,
  },
  { cmd: "delete_media", keys: { paths: "strs" }, reader: true },
  // start_loopback is left out: it reads no key and opens the audio device for any arguments.
  { cmd: "stop_loopback", keys: {} },
  { cmd: "loopback_status", keys: {} },
  { cmd: "slice_loopback", keys: { seconds: "f64", forTranscription: "bool?" }, base: { seconds: 1 }, reader: true },
  { cmd: "probe_video_codec", keys: { videoPath: "str" }, base: { videoPath: "/nonexistent/hostile.mp4" }, reader: true },
  { cmd: "probe_audio_tracks", keys: { videoPath: "str" }, base: { videoPath: "/nonexistent/hostile.mp4" }, reader: true },
  { cmd: "probe_subtitle_tracks", keys: { videoPath: "str" }, base: { videoPath: "/nonexistent/hostile.mp4" }, reader: true },
  {
    cmd: "extract_subtitle_track",
    keys: { videoPath: "str", trackIndex: "u32" },
    base: { videoPath: "/nonexistent/hostile.mp4", trackIndex: 0 },
    reader: true,
  },
  {
    cmd: "extract_audio_for_playback",
    keys: { videoPath: "str", trackIndex: "u32" },
    base: { videoPath: "/nonexistent/hostile.mp4", trackIndex: 0 },
    reader: true,
  },
  { cmd: "transcode_for_playback", keys: { videoPath: "str" }, base: { videoPath: "/nonexistent/hostile.mp4" }, reader: true },
  {
    cmd: "transcribe_whisper",
    keys: {
      videoPath: "str", language: "str", model: "str", device: "str", computeType: "str",
      audioTrack: "u32?", targetLanguage: "str?", vad: "bool",
    },
    base: { videoPath: "/nonexistent/hostile.mp4", language: "ja", model: "tiny", device: "cpu", computeType: "int8", vad: false },
    effects: true,
    reader: true,
  },
  { cmd: "plugin:sql|load", keys: { db: "str" }, reader: true },
  {
    cmd: "plugin:sql|execute",
    keys: { db: "str", query: "str", values: "list?" },
    base: { db: "sqlite:hostile-never-loaded.db", query: "SELECT 1" },
    reader: true,
  },
  {
    cmd: "plugin:sql|select",
    keys: { db: "str", query: "str", values: "list?" },
    base: { db: "sqlite:hostile-never-loaded.db", query: "SELECT 1" },
    reader: true,
  },
  { cmd: "plugin:sql|close", keys: { db: "str?" }, reader: true },
  { cmd: "plugin:fs|read_text_file", keys: { path: "str" }, reader: true },
  { cmd: "plugin:fs|read_file", keys: { path: "str" }, reader: true },
  { cmd: "plugin:fs|exists", keys: { path: "str" }, reader: true },
  { cmd: "plugin:clipboard-manager|read_text", keys: {} },
  { cmd: "plugin:clipboard-manager|write_text", keys: { text: "str" }, reader: true },
  {
    cmd: "plugin:dialog|open",
    keys: { title: "str?", multiple: "bool?", directory: "bool?", defaultPath: "str?", filters: "list?" },
    effects: true,
    reader: true,
  },
  {
    cmd: "plugin:dialog|message",
    keys: { message: "str", title: "str?", kind: "str?", okLabel: "str?", cancelLabel: "str?" },
    base: { message: "m" },
    effects: true,
    reader: true,
  },
  {
    cmd: "plugin:global-shortcut|register",
    keys: { shortcuts: "strs?", handler: "u64" },
    base: { shortcuts: ["Nosuchmodifier+Q"], handler: 1 },
    reader: true,
  },
  { cmd: "plugin:global-shortcut|unregister", keys: { shortcuts: "strs?" }, base: { shortcuts: [] }, reader: true },
  { cmd: "plugin:global-shortcut|unregister_all", keys: {} },
  { cmd: "plugin:global-shortcut|is_registered", keys: { shortcut: "str" }, reader: true },
  { cmd: "plugin:notification|request_permission", keys: {} },
  { cmd: "plugin:notification|is_permission_granted", keys: {} },
  {
    cmd: "plugin:notification|notify",
    keys: { options: "obj?", title: "str", body: "str?", icon: "str?" },
    base: { title: "t" },
    effects: true,
    reader: true,
  },
  { cmd: "plugin:opener|open_url", keys: { url: "str" }, base: { url: "nosuchscheme-hostile:x" }, effects: true, reader: true },
  { cmd: "plugin:secret|protect", keys: { value: "str" }, reader: true },
  { cmd: "plugin:secret|unprotect", keys: { protected: "str" }, reader: true },
];

function shortName(cmd) {
  const bar = cmd.lastIndexOf("|");
  return bar < 0 ? cmd : cmd.slice(bar + 1);
}

// Sends raw bridge messages from the page and reports, per message, the answer's kind, its
// length and its first characters (never the whole of a large answer).
const SEND_ALL = `
  const done = arguments[arguments.length - 1];
  const rows = arguments[0];
  const big = ${BIG};
  const handler = window.webkit.messageHandlers.qrv;
  // Read as the page's primitive reads it: a long reply arrives as the rejection's message.
  const reply = (p) => p.then(null, (e) => {
    if (e && typeof e.message === "string" && e.message[0] === "{") return e.message;
    throw e;
  });
  (async () => {
    const out = [];
    for (const r of rows) {
      const args = r.argsText
        .replace('"<big>"', big)
        .replace('"<deep-arrays>"', () => ${DEEP_ARRAYS_JS})
        .replace('"<deep-objects>"', () => ${DEEP_OBJECTS_JS});
      const text = '{"cmd":' + JSON.stringify(r.cmd) + ',"args":' + args + "}";
      let answer;
      try {
        answer = JSON.parse(await reply(handler.postMessage(text)));
      } catch (e) {
        out.push({ id: r.id, kind: "thrown", head: String(e).slice(0, 300), len: 0 });
        continue;
      }
      const kind = Object.prototype.hasOwnProperty.call(answer, "err") ? "err" : "ok";
      const body = kind === "err" ? answer.err : JSON.stringify(answer.ok);
      out.push({ id: r.id, kind, head: String(body).slice(0, 600), len: String(body).length, isString: typeof answer.err === "string" });
    }
    done(out);
  })();`;

// One row per command, key and value that the command may safely be sent.
function rowsFor(entry) {
  const rows = [];
  Object.entries(entry.keys).forEach(([key, kind], index) => {
    for (const [name, text] of Object.entries(VALUES)) {
      // The 10 MB string goes to the first key only: it costs seconds per message.
      if (text === "<big>" && index > 0) continue;
      const valid = text === "<big>" ? VALID[kind]('"') : VALID[kind](text);
      if (valid && entry.effects) continue;
      // The key under test is written after the base values of the other keys.
      const others = { ...(entry.base ?? {}) };
      delete others[key];
      const othersText = JSON.stringify(others);
      const open = othersText === "{}" ? "{" : othersText.slice(0, -1) + ",";
      const argsText = open + JSON.stringify(key) + ":" + (text === "<big>" ? '"<big>"' : text) + "}";
      rows.push({ id: `${entry.cmd} ${key}=${name}`, cmd: entry.cmd, key, valid, argsText });
    }
  });
  return rows;
}

const MAX_ERROR = 1000;

describe("hostile page messages", () => {
  let app;
  before(async () => {
    app = await launch();
    await app.switchToLabel("main");
  });
  after(async () => {
    await app?.close();
  });

  test("every command answers wrong-typed, null, empty, huge and valid values, and the program lives", async () => {
    for (const entry of COMMANDS) {
      const rows = rowsFor(entry);
      if (rows.length === 0) continue;
      const answers = await app.executeAsync(SEND_ALL, [rows], 300000);
      const byId = new Map(answers.map((a) => [a.id, a]));
      for (const row of rows) {
        const a = byId.get(row.id);
        assert.ok(a, `${row.id}: no answer`);
        assert.notEqual(a.kind, "thrown", `${row.id}: ${a.head}`);
        if (a.kind === "err") {
          assert.ok(a.isString, `${row.id}: the error is not a string`);
          assert.ok(a.len <= MAX_ERROR, `${row.id}: an error of ${a.len} characters: ${a.head.slice(0, 120)}`);
        }
        if (!row.valid && entry.reader) {
          assert.equal(a.kind, "err", `${row.id}: ${a.head.slice(0, 200)}`);
          const prefix = `invalid args \`${row.key}\` for command \`${shortName(entry.cmd)}\`: `;
          assert.ok(a.head.startsWith(prefix), `${row.id}: ${a.head.slice(0, 200)}`);
        }
      }
      // The program still answers after each command's rows.
      assert.deepEqual(await app.invoke("get_decks"), { ok: [] }, `after ${entry.cmd}`);
    }
    await app.invoke("hide_overlay");
  });

  test("a 10 MB wrong-typed string is quoted by its first few hundred characters", async () => {
    const rows = [
      { id: "u", cmd: "move_overlay", argsText: '{"x":"<big>","y":1}' },
      { id: "t", cmd: "translate", argsText: '{"req":"<big>"}' },
      { id: "s", cmd: "plugin:sql|select", argsText: '{"db":"s","query":"q","values":"<big>"}' },
    ];
    const answers = await app.executeAsync(SEND_ALL, [rows], 120000);
    const a = "a".repeat(200);
    assert.deepEqual(
      answers.map((x) => [x.kind, x.head]),
      [
        ["err", `invalid args \`x\` for command \`move_overlay\`: invalid type: string "${a}"…, expected f64`],
        ["err", `invalid args \`req\` for command \`translate\`: invalid type: string "${a}"…, expected struct TranslateRequest`],
        ["err", `invalid args \`values\` for command \`select\`: invalid type: string "${a}"…, expected a sequence`],
      ],
    );
  });
});

// The bridge's own commands, read by the shell. `effects` as above.
const SHELL_COMMANDS = [
  { cmd: "plugin:window|get_all_windows", keys: {} },
  { cmd: "plugin:window|is_visible", keys: { label: "str?" } },
  { cmd: "plugin:window|start_resize_dragging", keys: { value: "str" } },
  { cmd: "plugin:event|listen", keys: { event: "str", handler: "u64" }, base: { event: "hostile", handler: 1 } },
  { cmd: "plugin:event|unlisten", keys: { event: "str", eventId: "u64" }, base: { event: "hostile", eventId: 999999 } },
  { cmd: "plugin:event|emit", keys: { event: "str", payload: "any" }, base: { event: "hostile" } },
  { cmd: "plugin:shell|execute", keys: { program: "str" }, effects: true },
  { cmd: "plugin:shell|open", keys: { path: "str" }, effects: true },
];

// Arguments that are not an object, and values nested 100,000 deep, given to every command.
// The window's drag and maximize commands are left out: they act on the calling window for
// any arguments they do not read.
const SHAPES = { "args 5": "5", 'args "x"': '"x"', "args []": "[]" };

describe("hostile bridge messages", () => {
  let app;
  before(async () => {
    app = await launch();
    await app.switchToLabel("main");
  });
  after(async () => {
    await app?.close();
  });

  test("the shell's commands answer each kind of value, and the program lives", async () => {
    for (const entry of SHELL_COMMANDS) {
      const rows = rowsFor(entry);
      if (rows.length === 0) continue;
      const answers = await app.executeAsync(SEND_ALL, [rows], 300000);
      assert.equal(answers.length, rows.length, entry.cmd);
      for (const a of answers) {
        assert.notEqual(a.kind, "thrown", `${a.id}: ${a.head}`);
        if (a.kind === "err") assert.ok(a.len <= MAX_ERROR, `${a.id}: an error of ${a.len} characters`);
      }
      assert.deepEqual(await app.invoke("get_decks"), { ok: [] }, `after ${entry.cmd}`);
    }
  });

  test("arguments that are not an object are refused by every command that reads a key", async () => {
    const all = [...COMMANDS, ...SHELL_COMMANDS];
    for (const entry of all) {
      const rows = Object.entries(SHAPES).map(([name, text]) => ({ id: `${entry.cmd} ${name}`, cmd: entry.cmd, argsText: text }));
      const answers = await app.executeAsync(SEND_ALL, [rows], 120000);
      for (const a of answers) {
        assert.notEqual(a.kind, "thrown", `${a.id}: ${a.head}`);
        if (Object.keys(entry.keys).length > 0) assert.equal(a.kind, "err", `${a.id}: ${a.head.slice(0, 200)}`);
        if (a.kind === "err") assert.ok(a.len <= MAX_ERROR, `${a.id}: an error of ${a.len} characters`);
      }
      assert.deepEqual(await app.invoke("get_decks"), { ok: [] }, `after ${entry.cmd}`);
    }
  });

  test("a close with arguments that are not an object leaves the loaded database open", async () => {
    const loaded = await app.invoke("plugin:sql|load", { db: "sqlite:hostile.db" });
    assert.deepEqual(loaded, { ok: "sqlite:hostile.db" });
    const rows = Object.entries(SHAPES).map(([name, text]) => ({ id: name, cmd: "plugin:sql|close", argsText: text }));
    const answers = await app.executeAsync(SEND_ALL, [rows], 60000);
    for (const a of answers) assert.equal(a.kind, "err", `${a.id}: ${a.head}`);
    assert.deepEqual(await app.invoke("plugin:sql|select", { db: "sqlite:hostile.db", query: "SELECT 1 AS one" }), { ok: [{ one: 1 }] });
  });

  test("values nested 100,000 deep are refused as malformed before any command runs", async () => {
    const cmds = ["no_such_cmd", ...[...COMMANDS, ...SHELL_COMMANDS].map((s) => s.cmd)];
    const rows = cmds.flatMap((cmd) =>
      ["<deep-arrays>", "<deep-objects>"].map((nest) => ({ id: `${cmd} ${nest}`, cmd, argsText: `{"k":"${nest}"}` })),
    );
    const answers = await app.executeAsync(SEND_ALL, [rows], 600000);
    assert.equal(answers.length, rows.length);
    for (const a of answers) assert.deepEqual([a.kind, a.head], ["err", "malformed bridge message"], a.id);
    assert.deepEqual(await app.invoke("get_decks"), { ok: [] });
  });
});
