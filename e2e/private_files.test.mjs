// Who else can read the learner's data, through the real program under the umask a desktop
// session gives (022): a fresh profile's folders are made 0700 and its card database (with its
// -wal and -shm) and media copies 0600; and a profile an earlier run left open (0755 folders, a
// 0644 database whose -wal and -shm a killed run left behind) is narrowed at start.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { BINARY, launch, makeProfile, programPid } from "./lib/harness.mjs";
import { launchPlain } from "./lib/plain.mjs";
import { invokeLong } from "./lib/long_invoke.mjs";

const UMASK = 0o022;
process.umask(UMASK);

const DB = "sqlite:quorvilanth.db";
const octal = (mode) => (mode & 0o7777).toString(8).padStart(4, "0");

// The program's own folders and files in `profile`.
function places(profile) {
  const config = join(profile.XDG_CONFIG_HOME, "com.quorvilanth.app");
  const data = join(profile.XDG_DATA_HOME, "com.quorvilanth.app");
  const db = join(config, "quorvilanth.db");
  return {
    folders: [config, data, join(data, "media"), join(data, "webkit"), join(data, "webkit-cache")],
    db,
    dbFiles: [db, `${db}-wal`, `${db}-shm`],
  };
}

// Every path's mode against the mode it should have, all in one comparison so that a failure
// shows each one that is wrong; a missing path shows as "none". `want`: [paths, mode] pairs.
function assertModes(...want) {
  const seen = {};
  const expected = {};
  for (const [paths, mode] of want)
    for (const p of paths) {
      seen[p] = existsSync(p) ? octal(statSync(p).mode) : "none";
      expected[p] = octal(mode);
    }
  assert.deepEqual(seen, expected);
}

// The program's own umask, so a pass says the program ran under the one this test set.
function programUmask(app) {
  const pid = programPid(app.profile);
  assert.ok(pid, "the program's process was not found");
  return /^Umask:\s*(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1];
}

// A card saved through the card layer against the real SQL plugin, so the database, its -wal and
// its -shm are there while the program runs.
async function saveCard(app) {
  const r = await app.executeAsync(
    `const done = arguments[arguments.length - 1];
     const cards = window.__QRV_CARDS__;
     cards.createDeck("Private").then((deck) => cards.insertCard({ deck_id: deck, sent_kanji: "猫が好き", vocab_kanji: "猫" }))
       .then((id) => done({ ok: id }), (e) => done({ err: String(e) }));`,
  );
  assert.ok(!("err" in r), r.err);
  return r.ok;
}

describe("a fresh profile under umask 022", () => {
  let app;
  before(async () => {
    app = await launch();
    await app.switchToLabel("main");
  });
  after(async () => {
    await app?.close();
  });

  test("its folders are 0700 and its database, -wal, -shm and media copies 0600", async () => {
    assert.equal(programUmask(app), octal(UMASK));
    const { folders, dbFiles } = places(app.profile);
    const cardId = await saveCard(app);
    const [saved] = (await app.invoke("plugin:sql|select", { db: DB, query: "SELECT id FROM cards", values: [] })).ok;
    assert.equal(saved.id, cardId);

    // A source anyone may read and run: the copy keeps neither.
    const src = join(app.profile.root, "clip.wav");
    writeFileSync(src, "RIFF a clip");
    chmodSync(src, 0o755);
    const copied = await app.invoke("persist_media", { srcPath: src, cardId, kind: "audio" });
    assert.ok(!("err" in copied), copied.err);

    // A track extracted for playback makes the work folder under the cache home.
    const video = join(app.profile.root, "tone.mkv");
    execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", video]);
    const work = join(app.profile.XDG_CACHE_HOME, "quorvilanth");
    assert.deepEqual(await invokeLong(app, "extract_audio_for_playback", { videoPath: video, trackIndex: 0 }),
      { ok: join(work, "quorvilanth_audio.m4a") });

    assertModes([[...folders, work], 0o700], [[...dbFiles, copied.ok], 0o600]);
  });
});

describe("a profile an earlier run left open", () => {
  let app;
  let profile;
  before(async () => {
    profile = makeProfile();
    const { folders, db } = places(profile);
    for (const f of folders) mkdirSync(f, { recursive: true });
    // A database in write-ahead-log mode whose writer was killed: its -wal holds the rows and
    // its -shm is left beside it, as a run that was ended by force leaves them.
    const writer = spawn("sqlite3", [db], { stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    writer.stdout.on("data", (d) => (out += d));
    writer.stderr.on("data", (d) => (out += d));
    const exited = new Promise((r) => writer.once("exit", r));
    writer.stdin.write("PRAGMA journal_mode = WAL;\nCREATE TABLE earlier (x);\nINSERT INTO earlier VALUES (1);\n.print written\n");
    for (let i = 0; i < 300 && !/written/.test(out) && writer.exitCode === null; i++) await new Promise((r) => setTimeout(r, 50));
    assert.match(out, /written/, `sqlite3 did not write the database: ${out}`);
    writer.kill("SIGKILL");
    await exited;
    for (const f of [...folders, ...folders.slice(0, 2).map((f) => join(f, ".."))]) chmodSync(f, 0o755);
    for (const f of places(profile).dbFiles) {
      assert.ok(existsSync(f), `${f} was not left behind`);
      chmodSync(f, 0o644);
    }
    app = await launch({ profile });
    await app.switchToLabel("main");
  });
  after(async () => {
    await app?.close();
    if (profile) rmSync(profile.root, { recursive: true, force: true });
  });

  test("is narrowed at start: folders 0700, the database, -wal and -shm 0600", async () => {
    const { folders, dbFiles } = places(profile);
    // The earlier rows are read through the program, so the file it narrowed is the one in use.
    assert.deepEqual(await app.invoke("plugin:sql|load", { db: DB }), { ok: DB });
    const earlier = await app.invoke("plugin:sql|select", { db: DB, query: "SELECT x FROM earlier", values: [] });
    assert.deepEqual(earlier, { ok: [{ x: 1 }] });
    assertModes([folders, 0o700], [dbFiles, 0o600]);
    // The XDG base folders are the learner's own choice.
    assert.equal(octal(statSync(profile.XDG_CONFIG_HOME).mode), "0755");
  });
});

// With no HOME and no XDG data folder, the web view's storage goes to the work folder, which is
// this user's alone: a folder of the shared temp folder's, made first by another user, is not
// taken for it, as the pages would read their settings from what that user put there.
test("with no home, the web view's storage is not a folder another user made in the temp folder", async () => {
  const tmp = mkdtempSync(join(process.env.TMPDIR || "/tmp", "qrv-e2e-nohome-"));
  const planted = join(tmp, "quorvilanth-webkit");
  mkdirSync(planted);
  chmodSync(planted, 0o777);
  chownSync(planted, 54321, 54321);
  let p;
  try {
    p = await launchPlain({
      binary: BINARY,
      env: { HOME: undefined, XDG_DATA_HOME: undefined, XDG_CACHE_HOME: undefined, TMPDIR: tmp },
      script: `console.log("QRV_BENCH " + JSON.stringify({ label: window.__QRV_IPC__.label }));`,
    });
    const labels = [(await p.next(60000)).label, (await p.next(60000)).label].sort();
    assert.deepEqual(labels, ["main", "overlay"]);
    const work = join(tmp, `quorvilanth-${process.getuid()}`);
    assertModes([[work, join(work, "webkit"), join(work, "webkit-cache")], 0o700]);
    assert.deepEqual(readdirSync(planted), [], `the storage went into ${planted}\n${p.output.text.slice(-3000)}`);
  } finally {
    await p?.stop();
    rmSync(tmp, { recursive: true, force: true });
  }
});
