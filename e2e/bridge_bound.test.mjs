// The bridge's bound on one message's size, through the real program: messages of exactly the
// bound and of one byte more, made of characters of each length in UTF-8, for a command
// answered on the blocking pool, one answered on the main thread and a plugin's, sent through
// the page's own client and as raw messages that skip it, round after round. Every one is
// answered, the longer ones with the shell's plain refusal, and the program lives on.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { launch, makeProfile, programPid } from "./lib/harness.mjs";

const LIMIT = 16 * 1024 * 1024;
const TOO_LARGE = "the message is larger than the bridge takes (16 MiB)";

// One string argument each: the message is {"cmd":…,"args":{key: the string}}.
// The page builds the arguments (see ARGS in SEND).
const COMMANDS = [
  // On the blocking pool; nothing listens on port 9, so it fails at once when it runs.
  "translate",
  // On the main thread.
  "select_hook_stream",
  // A plugin's, through the command authority.
  "plugin:secret|protect",
];

// Builds each message in the page, sized in UTF-8 bytes to the bound plus `over`, of characters
// `width` bytes long in UTF-8 (four: a surrogate pair in the page's string), sends it, and
// reports the answer's kind and its first characters. Through the client the page's invoke
// makes the message; raw, the test writes the same text itself and hands it to the message
// handler as a hostile page script could.
const SEND = `
  const done = arguments[arguments.length - 1];
  const [cmd, over, width, raw, limit] = arguments;
  const ARGS = {
    translate: (s) => ({ req: { lines: [s], source_lang: "ja", target_lang: "en" } }),
    select_hook_stream: (s) => ({ streamId: s }),
    "plugin:secret|protect": (s) => ({ value: s }),
  };
  const makeArgs = ARGS[cmd];
  const unit = ["a", "\\u00e9", "\\u732b", "\\ud83d\\ude00"][width - 1];
  const envelope = JSON.stringify({ cmd, args: makeArgs("") });
  const room = limit + over - new TextEncoder().encode(envelope).length;
  // What wider characters leave of the room is made up by ASCII bytes.
  const fill = unit.repeat(Math.floor(room / width)) + "a".repeat(room % width);
  const args = makeArgs(fill);
  const text = JSON.stringify({ cmd, args });
  const size = new TextEncoder().encode(text).length;
  const handler = window.webkit.messageHandlers.qrv;
  let posted = 0;
  const post = handler.postMessage.bind(handler);
  const reply = (p) => p.then(null, (e) => {
    if (e && typeof e.message === "string" && e.message[0] === "{") return e.message;
    throw e;
  });
  (async () => {
    let answer;
    try {
      if (raw) {
        answer = JSON.parse(await reply(post(text)));
      } else {
        // Only this call's message counts: the page makes calls of its own meanwhile.
        handler.postMessage = (m) => { if (m.length * 3 >= limit) posted++; return post(m); };
        try {
          answer = await window.__QRV__.invoke(cmd, args).then((ok) => ({ ok }), (err) => ({ err }));
        } finally {
          delete handler.postMessage;
        }
      }
    } catch (e) {
      return done({ size, kind: "thrown", head: String(e).slice(0, 200), posted });
    }
    const kind = Object.prototype.hasOwnProperty.call(answer, "err") ? "err" : "ok";
    const body = kind === "err" ? answer.err : JSON.stringify(answer.ok);
    done({ size, kind, head: String(body).slice(0, 200), posted });
  })();`;

let app;
let profile;

before(async () => {
  profile = makeProfile();
  app = await launch({ profile, env: { QUORVILANTH_FREE_TRANSLATE_BASE: "http://127.0.0.1:9" } });
  await app.switchToLabel("main");
});

after(async () => {
  await app?.close();
  if (profile) rmSync(profile.root, { recursive: true, force: true });
});

// Sends one message of the bound plus `over` and checks its answer: a longer one is refused
// plainly, and the page's client answers it without sending it.
async function sendRow(row, cmd, raw, width, over) {
  const r = await app.executeAsync(SEND, [cmd, over, width, raw, LIMIT], 120000);
  assert.equal(r.size, LIMIT + over, row);
  assert.equal(r.kind === "thrown", false, `${row}: ${r.head}`);
  if (over) {
    assert.deepEqual([r.kind, r.head], ["err", TOO_LARGE], row);
    if (!raw) assert.equal(r.posted, 0, row);
  } else {
    assert.notEqual(r.head, TOO_LARGE, row);
    if (!raw) assert.equal(r.posted, 1, row);
  }
}

test("messages at the bound are taken, one byte more is refused plainly, and none ends the program", async () => {
  const pid = programPid(profile);
  assert.ok(pid, "the program runs");
  for (let round = 1; round <= 3; round++) {
    for (const cmd of COMMANDS) {
      for (const raw of [false, true]) {
        for (const width of [1, 2]) {
          for (const over of [0, 1])
            await sendRow(`round ${round}: ${cmd}, ${raw ? "raw" : "client"}, ${width}-byte characters, bound + ${over}`,
              cmd, raw, width, over);
        }
      }
    }
    assert.equal(programPid(profile), pid, `the program lives after round ${round}`);
  }
  // And it still answers as before.
  assert.deepEqual(await app.invoke("select_hook_stream", { streamId: "none" }), await app.invoke("select_hook_stream", { streamId: "none" }));
  assert.ok(Array.isArray((await app.invoke("list_windows")).ok));
});

// The page counts each character's bytes as UTF-8 has them where its length alone leaves the
// answer open: three for a character of the Japanese scripts, four for a surrogate pair. The
// count is the same for every command; one answered on the main thread stands for them all.
test("messages of three- and four-byte characters are bounded by their UTF-8 bytes in the page's client", async () => {
  for (const width of [3, 4]) {
    for (const over of [0, 1])
      await sendRow(`select_hook_stream, client, ${width}-byte characters, bound + ${over}`, "select_hook_stream", false, width, over);
  }
  assert.ok(Array.isArray((await app.invoke("list_windows")).ok));
});
