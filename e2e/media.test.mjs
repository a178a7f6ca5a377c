// Local media through the real program: <audio>, <img> and fetch against the localvideo scheme,
// and the media folder commands. The byte-for-byte range answers are covered by the C++ tests of
// the scheme handler; here the question is whether WebKit, our GStreamer source and the handler
// work together on files that the test makes with ffmpeg.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, randomFillSync } from "node:crypto";
import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, makeProfile } from "./lib/harness.mjs";

// The URL form the pages make (convertFileSrc in web/src/core/bridge.ts).
const localvideo = (path) => `localvideo://localhost/${encodeURIComponent(path)}`;

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

const WAV_SECONDS = 6;
// Wider than tall, so swapped dimensions show; random pixels so the PNG stays larger than one
// 8 MiB range answer.
const BIG_W = 2000;
const BIG_H = 1500;

describe("local media", () => {
  let app;
  let profile;
  let files;
  let wav;
  let bigPng;
  let bigPixelsSha;
  let mediaDir;

  before(async () => {
    profile = makeProfile();
    // Spaces, non-ASCII letters, "+", "#" and a literal "%41" in the names: the page encodes
    // them, and the handler and the GStreamer element must both decode them once, the same way.
    files = join(profile.root, "média files #1");
    mkdirSync(files);
    wav = join(files, "tón 50%41+1.wav");
    ffmpeg("-f", "lavfi", "-i", `sine=frequency=440:sample_rate=44100:duration=${WAV_SECONDS}`, "-ac", "2", wav);

    const raw = randomFillSync(Buffer.alloc(BIG_W * BIG_H * 3));
    bigPixelsSha = createHash("sha256").update(raw).digest("hex");
    writeFileSync(join(profile.TMPDIR, "noise.rgb"), raw);
    bigPng = join(files, "noise 日本.png");
    ffmpeg("-f", "rawvideo", "-pix_fmt", "rgb24", "-s", `${BIG_W}x${BIG_H}`, "-i", join(profile.TMPDIR, "noise.rgb"),
      "-frames:v", "1", bigPng);
    assert.ok(lstatSync(bigPng).size > 8 * 1024 * 1024 + 100_000, "the PNG is larger than one range answer");

    mediaDir = join(profile.XDG_DATA_HOME, "com.quorvilanth.app", "media");
    app = await launch({ profile });
    await app.switchToLabel("main");
  });

  after(async () => {
    await app?.close();
    // The profile was made here (the files live in it), so the harness leaves it to us.
    if (profile) rmSync(profile.root, { recursive: true, force: true });
  });

  test("<audio> plays a WAV through localvideo and keeps playing after a seek", async () => {
    const r = await app.executeAsync(
      `const [url, done] = arguments;
       const a = new Audio();
       const seen = [];
       const finish = (v) => { clearTimeout(timer); a.pause(); done({ ...v, seen, error: a.error && a.error.code }); };
       // Inside WebDriver's own 30 s script limit, so a stuck player reports what it saw.
       const timer = setTimeout(() => finish({ timedOut: true, t: a.currentTime }), 25000);
       for (const n of ["loadedmetadata", "playing", "seeking", "seeked", "error", "ended"])
         a.addEventListener(n, () => seen.push(n));
       a.addEventListener("error", () => finish({ failed: true }));
       const whenTime = (min, next) => {
         const check = () => { if (a.currentTime > min && !a.paused) { a.removeEventListener("timeupdate", check); next(); } };
         a.addEventListener("timeupdate", check);
         check();
       };
       whenTime(0.2, () => {
         const before = a.currentTime;
         a.addEventListener("seeked", () => {
           const atSeek = a.currentTime;
           whenTime(atSeek + 0.3, () => finish({ before, atSeek, later: a.currentTime, duration: a.duration }));
         }, { once: true });
         a.currentTime = 4;
       });
       a.src = url;
       a.play().catch((e) => finish({ playRejected: String(e) }));`,
      [localvideo(wav)],
    );
    assert.ok(!r.timedOut && !r.failed && !r.playRejected, JSON.stringify(r));
    assert.ok(Math.abs(r.duration - WAV_SECONDS) < 0.05, `duration ${r.duration}`);
    assert.ok(r.before < 4, `playing from the start before the seek: ${r.before}`);
    assert.ok(r.atSeek >= 3.95 && r.atSeek < 4.3, `position after the seek: ${r.atSeek}`);
    assert.ok(r.later > r.atSeek + 0.3 && r.later <= WAV_SECONDS, `position advances after the seek: ${r.later}`);
    assert.ok(r.seen.includes("seeked") && !r.seen.includes("error"), r.seen.join(","));
  });

  test("<audio> of a missing file reports an error instead of waiting", async () => {
    const r = await app.executeAsync(
      `const [url, done] = arguments;
       const a = new Audio();
       const timer = setTimeout(() => done({ timedOut: true, state: a.readyState }), 25000);
       a.addEventListener("error", () => { clearTimeout(timer); done({ code: a.error && a.error.code }); });
       a.addEventListener("playing", () => { clearTimeout(timer); done({ played: true }); });
       a.src = url;
       a.play().catch(() => {});`,
      [localvideo(join(files, "no such clip.wav"))],
    );
    assert.ok(r.code >= 1 && r.code <= 4, JSON.stringify(r));
  });

  test("an <img> larger than one range answer loads whole when no Range header was sent", async () => {
    const r = await app.executeAsync(
      `const [url, done] = arguments;
       const img = new Image();
       // The scheme answers with Access-Control-Allow-Origin: *, so the pixels can be read back.
       img.crossOrigin = "anonymous";
       img.onerror = () => done({ failed: true });
       img.onload = async () => {
         const w = img.naturalWidth, h = img.naturalHeight;
         const c = document.createElement("canvas");
         c.width = w;
         c.height = h;
         const g = c.getContext("2d");
         g.drawImage(img, 0, 0);
         const rgba = g.getImageData(0, 0, w, h).data;
         const rgb = new Uint8Array(w * h * 3);
         let opaque = true;
         for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
           rgb[j] = rgba[i]; rgb[j + 1] = rgba[i + 1]; rgb[j + 2] = rgba[i + 2];
           if (rgba[i + 3] !== 255) opaque = false;
         }
         const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", rgb));
         done({ w, h, opaque, sha: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("") });
       };
       img.src = url;`,
      [localvideo(bigPng)],
    );
    assert.equal(r.failed, undefined);
    assert.equal(r.w, BIG_W);
    assert.equal(r.h, BIG_H);
    // A cut-off PNG still has its size in the header; only the pixels show whether every byte came.
    assert.equal(r.opaque, true, "every pixel was decoded");
    assert.equal(r.sha, bigPixelsSha, "the decoded pixels are those the PNG was made from");
  });

  test("an <img> of a missing file fails with an error event", async () => {
    const r = await app.executeAsync(
      `const [url, done] = arguments;
       const img = new Image();
       img.onload = () => done("load");
       img.onerror = () => done("error");
       img.src = url;`,
      [localvideo(join(files, "missing.png"))],
    );
    assert.equal(r, "error");
  });

  test("a page's fetch of a localvideo URL is refused by the content security policy", async () => {
    const r = await app.executeAsync(
      `const [url, done] = arguments;
       const violations = [];
       const onViolation = (e) => violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
       document.addEventListener("securitypolicyviolation", onViolation);
       const settle = (v) => setTimeout(() => {
         document.removeEventListener("securitypolicyviolation", onViolation);
         done({ ...v, violations });
       }, 300);
       fetch(url).then((res) => settle({ status: res.status }), (e) => settle({ rejected: e.name }));`,
      [localvideo(bigPng)],
    );
    assert.equal(r.status, undefined, "no answer reached the page");
    assert.equal(r.rejected, "TypeError");
    assert.deepEqual(r.violations, [{ directive: "connect-src", blocked: localvideo(bigPng) }]);
  });

  test("delete_media before anything was stored replies null and makes no folder", async () => {
    assert.deepEqual(await app.invoke("delete_media", { paths: [] }), { ok: null });
    assert.deepEqual(await app.invoke("delete_media", { paths: [join(mediaDir, "x_audio.wav"), wav] }), { ok: null });
    assert.equal(existsSync(mediaDir), false);
    assert.ok(existsSync(wav), "a file outside the folder is left alone");
  });

  test("persist_media copies a file into the media folder under the card id and kind", async () => {
    const src = join(files, "srcs");
    mkdirSync(src);
    const write = (name, text) => {
      const p = join(src, name);
      writeFileSync(p, text);
      return p;
    };
    const cases = [
      { srcPath: write("clip.wav", "first clip"), cardId: "3f2a-77", kind: "audio", name: "3f2a-77_audio.wav" },
      { srcPath: write("SHOT.PNG", "shot"), cardId: "a/b c.d", kind: "Image!", name: "abcd_Image.PNG" },
      { srcPath: write("clip", "no extension"), cardId: "9b1e4c1a-0d7f-4c52-9a5e-2f6a1d3b8c90", kind: "audio",
        name: "9b1e4c1a-0d7f-4c52-9a5e-2f6a1d3b8c90_audio.bin" },
      { srcPath: write(".hidden", "dot file"), cardId: "", kind: "", name: "_.bin" },
    ];
    for (const c of cases) {
      const r = await app.invoke("persist_media", { srcPath: c.srcPath, cardId: c.cardId, kind: c.kind });
      assert.deepEqual(r, { ok: join(mediaDir, c.name) }, c.name);
      assert.equal(readFileSync(r.ok, "utf8"), readFileSync(c.srcPath, "utf8"), c.name);
    }

    // Again for the same card and kind: the one file now holds the second source.
    const second = write("again.wav", "second clip, longer than the first");
    assert.deepEqual(await app.invoke("persist_media", { srcPath: second, cardId: "3f2a-77", kind: "audio" }),
      { ok: join(mediaDir, "3f2a-77_audio.wav") });
    assert.equal(readFileSync(join(mediaDir, "3f2a-77_audio.wav"), "utf8"), "second clip, longer than the first");

    // A stored file persisted onto itself stays whole.
    const stored = join(mediaDir, "3f2a-77_audio.wav");
    assert.deepEqual(await app.invoke("persist_media", { srcPath: stored, cardId: "3f2a-77", kind: "audio" }), { ok: stored });
    assert.equal(readFileSync(stored, "utf8"), "second clip, longer than the first");

    assert.deepEqual(readdirSync(mediaDir).sort(), cases.map((c) => c.name).sort(), "no stray work files");

    for (const missing of [join(src, "gone.wav"), src]) {
      assert.deepEqual(await app.invoke("persist_media", { srcPath: missing, cardId: "c", kind: "audio" }),
        { err: `source file not found: ${missing}` });
    }
    assert.equal(existsSync(join(mediaDir, "c_audio.wav")), false);
  });

  test("a stored screenshot shows through localvideo under the path persist_media returned", async () => {
    const shot = join(profile.TMPDIR, "quorvilanth_ocr_snapshot.png");
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", shot);
    const { ok: stored } = await app.invoke("persist_media", { srcPath: shot, cardId: "card-1", kind: "image" });
    assert.equal(stored, join(mediaDir, "card-1_image.png"));
    const r = await app.executeAsync(
      `const [url, done] = arguments;
       const img = new Image();
       img.onload = () => done([img.naturalWidth, img.naturalHeight]);
       img.onerror = () => done("error");
       img.src = url + "?t=" + Date.now();`,
      [localvideo(stored)],
    );
    assert.deepEqual(r, [64, 48]);
  });

  test("delete_media removes regular files inside the media folder and nothing outside it", async () => {
    const appData = join(profile.XDG_DATA_HOME, "com.quorvilanth.app");
    const outside = join(appData, "outside.wav");
    writeFileSync(outside, "outside");
    const sibling = join(appData, "media2");
    mkdirSync(sibling);
    writeFileSync(join(sibling, "s_audio.wav"), "sibling");
    writeFileSync(join(mediaDir, "a_audio.wav"), "a");
    writeFileSync(join(mediaDir, "b_audio.wav"), "b");
    // A link inside the folder is judged by where it points.
    symlinkSync(outside, join(mediaDir, "link_audio.wav"));
    const sub = join(mediaDir, "sub");
    mkdirSync(sub);

    const r = await app.invoke("delete_media", {
      paths: [
        join(mediaDir, "a_audio.wav"),
        `${mediaDir}/./sub/../b_audio.wav`,
        `${mediaDir}/../outside.wav`,
        join(sibling, "s_audio.wav"),
        join(mediaDir, "link_audio.wav"),
        join(mediaDir, "never_there.wav"),
        sub,
        mediaDir,
        wav,
      ],
    });
    assert.deepEqual(r, { ok: null });
    assert.equal(existsSync(join(mediaDir, "a_audio.wav")), false);
    assert.equal(existsSync(join(mediaDir, "b_audio.wav")), false);
    assert.equal(readFileSync(outside, "utf8"), "outside");
    assert.equal(readFileSync(join(sibling, "s_audio.wav"), "utf8"), "sibling");
    assert.ok(lstatSync(join(mediaDir, "link_audio.wav")).isSymbolicLink());
    assert.ok(lstatSync(sub).isDirectory());
    assert.ok(lstatSync(mediaDir).isDirectory());
    assert.ok(existsSync(wav));
    // Files stored earlier and not named are still there.
    assert.ok(existsSync(join(mediaDir, "card-1_image.png")));
  });
});
