// The Video screen through the real program: a video the test makes with ffmpeg is opened
// through the file dialog, probed and played through localvideo; subtitles come from a file,
// from the video's own track and, with the Whisper stand-in and a PulseAudio null sink, from
// the last seconds of the computer's sound; a clicked word opens the dictionary panel.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { answerDialog, launch, makeProfile } from "./lib/harness.mjs";
import { startNullSink } from "./lib/pulse.mjs";
import { programWindows } from "./lib/x11.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const shots = process.env.QRV_SHOTS ?? join(here, "..", "build", "e2e-shots", "video");

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

/** The clip's picture at `seconds`, as counts of pure red and pure green pixels of a small copy. */
function colourAt(clip, seconds) {
  const rgb = execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-ss", String(seconds), "-i", clip,
    "-frames:v", "1", "-vf", "scale=64:36:flags=area", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"]);
  let red = 0;
  let green = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    const [r, g, b] = [rgb[i], rgb[i + 1], rgb[i + 2]];
    if (r > 180 && g < 80 && b < 80) red += 1;
    if (g > 180 && r < 80 && b < 80) green += 1;
  }
  return { at: Number(seconds.toFixed(2)), red, green, pixels: rgb.length / 3 };
}

// A Whisper that takes longer than the sound it is given: it sleeps for the WAV's length and
// two seconds more, then answers as the usual stand-in.
const SLOW_WHISPER = (fixture) => `import runpy, sys, time, wave
path = sys.argv[sys.argv.index("--path") + 1]
with wave.open(path, "rb") as w:
    time.sleep(w.getnframes() / w.getframerate() + 2)
runpy.run_path(${JSON.stringify(fixture)}, run_name="__main__")
`;

/** Each frame of the clip's picture with its time and whether it is mostly green or mostly red. */
function frameColours(clip) {
  const times = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
    "-of", "csv=p=0", clip], { encoding: "utf8" }).trim().split("\n").map(Number);
  const rgb = execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", clip, "-map", "0:v:0", "-vsync", "0",
    "-vf", "scale=32:18:flags=area", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"], { maxBuffer: 1 << 28 });
  const size = 32 * 18 * 3;
  const frames = [];
  for (let f = 0; f * size < rgb.length && f < times.length; f++) {
    let red = 0;
    let green = 0;
    for (let i = f * size; i < (f + 1) * size; i += 3) {
      const [r, g, b] = [rgb[i], rgb[i + 1], rgb[i + 2]];
      if (r > 180 && g < 80 && b < 80) red += 1;
      if (g > 180 && r < 80 && b < 80) green += 1;
    }
    frames.push({ t: times[f], red, green });
  }
  return frames;
}

/** The clip's sound in 20 ms windows, each with the strength of two frequencies in it. */
function toneWindows(clip, low, high) {
  const start = Number(execFileSync("ffprobe", ["-v", "error", "-select_streams", "a:0", "-show_entries", "stream=start_time",
    "-of", "csv=p=0", clip], { encoding: "utf8" })) || 0;
  const pcm = execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", clip, "-map", "0:a:0", "-ac", "1",
    "-ar", "16000", "-f", "s16le", "pipe:1"], { maxBuffer: 1 << 28 });
  const samples = new Int16Array(pcm.buffer, pcm.byteOffset, Math.floor(pcm.length / 2));
  const n = 320;
  const power = (from, hz) => {
    // Goertzel: the window's energy at one frequency.
    const k = 2 * Math.cos((2 * Math.PI * hz) / 16000);
    let [s1, s2] = [0, 0];
    for (let i = from; i < from + n; i++) [s1, s2] = [samples[i] / 32768 + k * s1 - s2, s1];
    return s1 * s1 + s2 * s2 - k * s1 * s2;
  };
  const windows = [];
  for (let from = 0; from + n <= samples.length; from += n) {
    windows.push({ t: start + from / 16000, low: power(from, low), high: power(from, high) });
  }
  return windows;
}

const SRT = "1\n00:00:00,500 --> 00:00:03,500\n猫が好きです\n\n2\n00:00:04,000 --> 00:00:09,500\n犬も好きです\n";
const EMBEDDED = "1\n00:00:01,000 --> 00:00:08,000\n字幕トラックです\n";

describe("video screen", () => {
  let app;
  let profile;
  let pulse;
  let movie;
  let srt;
  let lateRecorder;

  // The dialog's location field gets the path through the clipboard; typed key by key it would
  // race the field's completion. Keys that reach the chooser before it is ready are sent again.
  async function pickFile(path, openIt, arrived) {
    assert.deepEqual(await app.invoke("plugin:clipboard-manager|write_text", { text: path }), { ok: null });
    await openIt();
    for (let attempt = 0; attempt < 4; attempt++) {
      await answerDialog(app.env, "Open File", ["key", "ctrl+l", "sleep", "0.5", "key", "ctrl+a", "ctrl+v", "sleep", "1", "key", "Return"]);
      if (await app.waitFor(arrived, [], 8000).catch(() => false)) return;
    }
    assert.fail(`the dialog did not hand over ${path}`);
  }

  const shot = (name) => app.screenshot(join(shots, `${name}.png`));
  const $ = (id) => `document.querySelector('[data-testid="${id}"]')`;
  const video = $("video-element");
  const subtitle = `(${$("subtitle-bar")}?.textContent ?? "")`;

  // Seeks, waits until the player stands there, and reports what the bar shows with the time.
  // The screen loads a stalled video again: from that load until its metadata has come the
  // video is paused, and then the screen seeks it back to where it stood and plays it, undoing
  // a pause or a seek made meanwhile (which no control can make: they show it paused). So the
  // video is paused and moved only once no such load is under way; the screen's own handler
  // runs in the same dispatch of "loadedmetadata" as the test's, before the test's next task.
  async function shownAt(seconds) {
    return app.executeAsync(
      `const [t, done] = arguments;
       const v = ${video};
       if (!v.__qrvLoads) {
         const loads = { started: v.readyState === 0 ? 1 : 0, ended: 0 };
         v.addEventListener("emptied", () => { loads.started += 1; });
         v.addEventListener("loadedmetadata", () => setTimeout(() => { loads.ended += 1; }, 0));
         v.__qrvLoads = loads;
       }
       const timer = setTimeout(() => done({ timedOut: true, t: v.currentTime, error: v.error && v.error.message, loads: v.__qrvLoads }), 20000);
       const report = () => setTimeout(() => { clearTimeout(timer); done({ t: v.currentTime, text: ${subtitle} }); }, 400);
       const move = () => {
         if (v.__qrvLoads.started !== v.__qrvLoads.ended) return setTimeout(move, 20);
         v.pause();
         v.addEventListener("seeked", report, { once: true });
         v.addEventListener("error", () => done({ error: v.error && v.error.message }), { once: true });
         v.currentTime = t;
       };
       move();`,
      [seconds],
    );
  }

  before(async () => {
    mkdirSync(shots, { recursive: true });
    profile = makeProfile();
    const media = join(profile.root, "videos");
    mkdirSync(media);
    srt = join(media, "episode 1.srt");
    writeFileSync(srt, SRT);
    const embedded = join(profile.TMPDIR, "embedded.srt");
    writeFileSync(embedded, EMBEDDED);
    movie = join(media, "エピソード 1.mp4");
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=10",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10",
      "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000:duration=10", "-i", embedded,
      "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s",
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "mov_text",
      "-metadata:s:a:0", "language=jpn", "-metadata:s:a:1", "language=eng",
      "-metadata:s:s:0", "language=jpn", movie);
    // The Whisper stand-in is found in python/ under the working directory.
    mkdirSync(join(profile.root, "python"));
    copyFileSync(join(here, "..", "tests", "media", "whisper_sidecar.py"), join(profile.root, "python", "whisper_sidecar.py"));
    // The real ffmpeg, except that a screen recorder starts two seconds late while the flag
    // file is there, as it does on a busy machine: the sound is then seconds ahead of the picture.
    lateRecorder = join(profile.root, "late-recorder");
    const bin = join(profile.root, "bin");
    mkdirSync(bin);
    const realFfmpeg = execFileSync("sh", ["-c", "command -v ffmpeg"], { encoding: "utf8" }).trim();
    writeFileSync(join(bin, "ffmpeg"), `#!/bin/sh
case " $* " in *" x11grab "*) [ -e "${lateRecorder}" ] && sleep 2 ;; esac
exec "${realFfmpeg}" "$@"
`, { mode: 0o755 });
    pulse = await startNullSink(profile.root, { sink: "qrv_video" });
    app = await launch({ profile, wm: true, env: { PULSE_SERVER: pulse.server, PATH: `${bin}:${process.env.PATH}` } });
    await app.switchToLabel("main");
    await app.waitFor(`return !!${$("tab-video")}`, [], 30000);
    await app.click('[data-testid="tab-video"]');
    await app.waitFor(`return !!${$("video-screen")}`);
  });

  after(async () => {
    await app?.close();
    await pulse?.stop();
    if (profile) rmSync(profile.root, { recursive: true, force: true });
  });

  test("opening a video probes it and plays it through localvideo", async () => {
    await shot("1-empty");
    await pickFile(movie, () => app.click('[data-testid="video-placeholder"]'), `return !!${video}`);
    const src = await app.execute(`return ${video}.getAttribute("src")`);
    assert.equal(src, `localvideo://localhost/${encodeURIComponent(movie)}`);
    const played = await app.executeAsync(
      `const done = arguments[0];
       const v = ${video};
       const timer = setTimeout(() => done({ timedOut: true, t: v.currentTime, error: v.error && v.error.code }), 25000);
       const check = () => { if (v.currentTime > 0.8) { clearTimeout(timer); v.removeEventListener("timeupdate", check); v.pause(); done({ t: v.currentTime, duration: v.duration }); } };
       v.addEventListener("timeupdate", check);
       v.play().catch((e) => { clearTimeout(timer); done({ rejected: String(e) }); });`,
    );
    assert.ok(played.t > 0.8 && Math.abs(played.duration - 10) < 0.2, JSON.stringify(played));
    const toolbar = await app.execute(
      `return {
         extract: ${$("video-extract")}.textContent,
         tracks: [...${$("video-audio-track")}.options].map((o) => o.textContent),
         chosen: ${$("video-audio-track")}.value,
       }`,
    );
    assert.deepEqual(toolbar, {
      extract: "Extract from Video (1) ▾",
      tracks: ["Audio: default", "JPN (1ch)", "ENG (1ch)"],
      chosen: "0",
    });
    await shot("2-opened");
  });

  test("a subtitle file's cues appear at their times; a clicked word opens the dictionary and makes a card", async () => {
    // The player stands near 1 s, inside the first cue.
    await pickFile(srt, () => app.click('[data-testid="video-load-subtitle"]'), `return ${subtitle}.includes("猫")`);
    for (const [t, want] of [[1, "猫が好きです"], [3.8, ""], [6, "犬も好きです"], [0.2, ""], [2, "猫が好きです"]]) {
      const r = await shownAt(t);
      assert.equal(r.text, want, JSON.stringify(r));
    }
    // Once the tokenizer is ready the line is made of words.
    await app.waitFor(`return document.querySelectorAll('[data-testid="subtitle-word"]').length > 1`, [], 120000);
    await shot("3-subtitle-words");
    const words = await app.execute(`return [...document.querySelectorAll('[data-testid="subtitle-word"]')].map((w) => w.textContent)`);
    assert.equal(words.join(""), "猫が好きです");
    await app.click('[data-testid="subtitle-word"]');
    await app.waitFor(`return !!${$("video-dictionary-panel")}`);
    const panel = await app.waitFor(
      `const p = ${$("video-dictionary-panel")};
       const sentence = [...p.querySelectorAll('[data-testid="capture-token"]')].map((t) => t.textContent).join("");
       return sentence && { sentence, selected: document.querySelector('[data-testid="subtitle-word"][data-selected]')?.textContent,
         add: !!p.querySelector('[data-testid="add-card-button"]') };`,
      [], 30000,
    );
    assert.deepEqual(panel, { sentence: "猫が好きです", selected: words[0], add: true });
    await shot("4-dictionary-panel");

    // A card from a video line is a manual one: the sentence and the word, no sound, no picture.
    await app.click('[data-testid="video-dictionary-panel"] [data-testid="add-card-button"]');
    await app.waitFor(`return ${$("video-dictionary-panel")}.querySelector('[data-testid="add-card-button"]').textContent === "✓ Saved!"`, [], 30000);
    const rows = await app.invoke("plugin:sql|select", {
      db: "sqlite:quorvilanth.db",
      query: "SELECT sent_kanji, vocab_kanji, sent_audio, image_path, source_type FROM cards",
      values: [],
    });
    assert.deepEqual(rows, {
      ok: [{ sent_kanji: "猫が好きです", vocab_kanji: words[0], sent_audio: null, image_path: null, source_type: "manual" }],
    });
    // The next line closes the panel.
    await shownAt(6);
    await app.waitFor(`return !${$("video-dictionary-panel")}`);
  });

  test("the video's own subtitle track is extracted", async () => {
    await app.click('[data-testid="video-extract"]');
    await app.click('[data-testid="video-extract-track"]');
    await app.waitFor(`return !${$("video-status")} && !${$("video-extract")}.disabled`, [], 60000);
    assert.equal(await app.execute(`return ${$("video-banner")}?.textContent ?? null`), null);
    assert.equal((await shownAt(4)).text.replace(/\s/g, ""), "字幕トラックです");
    assert.equal((await shownAt(9)).text, "");
    await shownAt(2);
    await shot("5-embedded-track");
  });

  // Where every control of the toolbar lies (and the toolbar itself), rounded to whole pixels.
  const controlsAt = `return [${$("video-toolbar")}, ...${$("video-toolbar")}.querySelectorAll("button, select")]
    .filter((e) => !e.closest('[data-testid="video-extract-menu"]'))
    .map((e) => { const r = e.getBoundingClientRect(); return [e.dataset.testid, Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)].join(" "); })`;
  // Every box that scrolls sideways now, the document included.
  const sideways = `return [document.documentElement, ...document.querySelectorAll("*")]
    .filter((e) => (e === document.documentElement || /auto|scroll/.test(getComputedStyle(e).overflowX)) && e.scrollWidth > e.clientWidth)
    .map((e) => e.tagName + " " + e.scrollWidth + ">" + e.clientWidth)`;

  // A changing label or the opened track list moves no control of the toolbar and gives nothing
  // a horizontal scroll bar. The window is first sized so that "Extract from Video" ends its
  // row: there the track list, wider than its button, would stick out past the toolbar.
  test("the toolbar's controls stay put when a label changes or the track list opens", async () => {
    const main = programWindows(app.env).find((w) => w.mapped && !w.overrideRedirect && w.name === "Quorvilanth");
    assert.ok(main, "the main window");
    const xdo = (...args) => execFileSync("xdotool", args.map(String), { env: app.env, stdio: "ignore" });
    const widthBefore = await app.execute("return window.innerWidth");
    const resizeTo = async (width) => {
      xdo("windowsize", main.id, main.width + width - widthBefore, main.height);
      await app.waitFor("return Math.abs(window.innerWidth - arguments[0]) <= 1", [width], 10000);
      await sleep(300);
    };
    // The window width at which the toolbar's rows, filled in order, end with the button: the
    // controls before it on its row and the button fit, the next control does not.
    const fitting = `const t = ${$("video-toolbar")}; const cs = getComputedStyle(t); const gap = parseFloat(cs.columnGap) || 0;
      const items = [...t.children]; const e = items.findIndex((c) => c.contains(${$("video-extract")}));
      const row = items.slice(0, e + 1).reduce((a, c) => a + c.getBoundingClientRect().width, 0) + gap * e;
      const content = t.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const b = ${$("video-extract")}.getBoundingClientRect();
      return { want: window.innerWidth + Math.ceil(row) + 2 - content, gap: t.getBoundingClientRect().right - parseFloat(cs.paddingRight) - b.right }`;
    try {
      for (let round = 0; round < 3; round++) {
        const { want, gap } = await app.execute(fitting);
        if (gap <= 4) break;
        await resizeTo(want);
      }
      const { gap } = await app.execute(fitting);
      assert.ok(gap <= 4, `"Extract from Video" ends its row: ${gap} px to the toolbar's end`);
      const still = await app.execute(controlsAt);
      assert.deepEqual(await app.execute(sideways), []);

      await app.click('[data-testid="video-extract"]');
      await app.waitFor(`return !!${$("video-extract-menu")}`);
      const fit = await app.execute(
        `const m = ${$("video-extract-menu")}.getBoundingClientRect(); const b = ${$("video-extract")}.getBoundingClientRect();
         const t = ${$("video-toolbar")}.getBoundingClientRect();
         return { left: m.left, right: m.right, width: m.width, from: b.left, end: t.right }`,
      );
      // Laid from its button's left edge the list would have stuck out.
      assert.ok(fit.from + fit.width > fit.end, JSON.stringify(fit));
      assert.ok(fit.left >= 0 && fit.right <= fit.end, `the list lies within the toolbar: ${JSON.stringify(fit)}`);
      assert.deepEqual(await app.execute(sideways), []);
      assert.deepEqual(await app.execute(controlsAt), still);
      await shot("5b-track-list-at-the-edge");
      await app.click('[data-testid="video-extract"]');
      await app.waitFor(`return !${$("video-extract-menu")}`);

      // The capture's label goes from "OFF" to "ON (0s)" and on to two digits, then back.
      const label = () => app.execute(`return ${$("video-loopback")}.textContent`);
      assert.equal(await label(), "🎙 Loopback OFF");
      const stopTone = playTone();
      const seen = [];
      try {
        await app.click('[data-testid="video-loopback"]');
        for (let i = 0; i < 400 && !/ON \(\d\ds\)/.test(seen.at(-1) ?? ""); i++) {
          const [now, at] = await app.execute(`return [${$("video-loopback")}.textContent, (() => { ${controlsAt} })()]`);
          if (now !== seen.at(-1)) {
            seen.push(now);
            assert.deepEqual(at, still, `with "${now}"`);
          }
          await sleep(100);
        }
        assert.match(seen.at(-1), /ON \(\d\ds\)/, JSON.stringify(seen));
        await shot("5c-loopback-on");
      } finally {
        await app.click('[data-testid="video-loopback"]');
        await app.waitFor(`return ${$("video-loopback")}.textContent === "🎙 Loopback OFF"`, [], 30000);
        stopTone();
      }
      assert.deepEqual(await app.execute(controlsAt), still);
    } finally {
      await resizeTo(widthBefore);
    }
  });

  // A script's full-screen request for the video element is handed to the player area, so the
  // line goes along and is shown in the popover above the picture.
  test("in full screen the line is shown in the popover above the player", async () => {
    await shownAt(2);
    await app.execute(
      `const v = ${video};
       window.__qrvFullscreen = null;
       v.addEventListener("click", () => {
         v.requestFullscreen().then(() => { window.__qrvFullscreen = "entered"; }, (e) => { window.__qrvFullscreen = String(e); });
       }, { once: true });`,
    );
    await app.click('[data-testid="video-element"]');
    try {
      await fullscreenShown();
    } finally {
      await app.execute(`${video}.pause(); if (document.fullscreenElement) document.exitFullscreen();`);
    }
    // Full screen ends before the page has seen the change.
    const left = await app.waitFor(
      `return !document.fullscreenElement && !${$("subtitle-popover")}.matches(":popover-open") && {
         popoverOpen: ${$("subtitle-popover")}.matches(":popover-open"),
         bar: (${subtitle}).replace(/\\s/g, ""),
       };`,
      [], 30000,
    );
    assert.deepEqual(left, { popoverOpen: false, bar: "字幕トラックです" });
  });

  // The real control, pressed with the X pointer: the player draws its full-screen button in
  // the top left corner of the picture once the video has played.
  test("through the player's own full-screen button, a pressed word of the line is selected", async () => {
    await shownAt(2);
    await app.execute(`window.__qrvPlays = 0; ${video}.addEventListener("play", () => { window.__qrvPlays += 1; });`);
    const xdotool = (...args) => execFileSync("xdotool", args, { env: app.env });
    const onScreen = async (script) => {
      const [x, y] = await app.execute(script);
      const win = programWindows(app.env).filter((w) => !w.overrideRedirect).sort((a, b) => b.width * b.height - a.width * a.height)[0];
      return [String(Math.round(win.x + x)), String(Math.round(win.y + y))];
    };
    const [bx, by] = await onScreen(`const r = ${video}.getBoundingClientRect(); return [r.left + 30, r.top + 22];`);
    xdotool("mousemove", bx, String(Number(by) + 60), "sleep", "0.5", "mousemove", bx, by, "sleep", "0.8", "click", "1");
    let first;
    try {
      const shown = await app.waitFor(
        `const p = ${$("subtitle-popover")};
         const words = p.querySelectorAll('[data-testid="subtitle-popover-line-word"]');
         return document.fullscreenElement && p.matches(":popover-open") && words.length > 1 && [...words].map((w) => w.textContent);`,
        [], 30000,
      );
      assert.equal(shown.join(""), "字幕トラックです");
      first = shown[0];
      await shot("5c-own-full-screen");
      const [wx, wy] = await onScreen(
        `const r = document.querySelector('[data-testid="subtitle-popover-line-word"]').getBoundingClientRect();
         return [r.left + r.width / 2, r.top + r.height / 2];`,
      );
      xdotool("mousemove", wx, wy, "sleep", "0.3", "click", "1");
      const picked = await app.waitFor(
        `const w = document.querySelector('[data-testid="subtitle-popover-line-word"][data-selected]');
         return w && { word: w.textContent, full: !!document.fullscreenElement, paused: ${video}.paused, plays: window.__qrvPlays };`,
        [], 10000,
      );
      assert.deepEqual(picked, { word: first, full: true, paused: true, plays: 0 });
    } finally {
      await app.execute(`if (document.fullscreenElement) document.exitFullscreen();`);
    }
    // Out of full screen the word stays chosen and the dictionary shows it.
    const after = await app.waitFor(
      `const w = document.querySelector('[data-testid="subtitle-word"][data-selected]');
       return !document.fullscreenElement && w && { word: w.textContent, panel: !!${$("video-dictionary-panel")} };`,
      [], 30000,
    );
    assert.deepEqual(after, { word: first, panel: true });
  });

  async function fullscreenShown() {
    // The request's promise can settle before the page has seen the change.
    const entered = await app.waitFor(
      `const p = ${$("subtitle-popover")};
       const r = window.__qrvFullscreen;
       return r && (r !== "entered" || p.matches(":popover-open")) && {
         result: window.__qrvFullscreen,
         element: document.fullscreenElement === ${$("video-player-area")},
         popoverOpen: p.matches(":popover-open"),
         line: (${$("subtitle-popover-line")}?.textContent ?? "").replace(/\\s/g, ""),
         bar: !!${$("subtitle-bar")},
       };`,
      [], 30000,
    );
    assert.deepEqual(entered, { result: "entered", element: true, popoverOpen: true, line: "字幕トラックです", bar: false });
    await shot("5b-full-screen");
  }

  // The steps before this one seek the paused player many times. After that, WebKit's player on
  // PulseAudio can leave the picture standing still once it plays, in about one run of two here
  // without the screen's stall watch, which loads the picture again at its place.
  test("a second audio track plays in step with the picture, also after a seek", async (t) => {
    await app.execute(
      `const s = ${$("video-audio-track")};
       s.value = "1";
       s.dispatchEvent(new Event("change", { bubbles: true }));`,
    );
    await app.waitFor(`return !!${$("video-audio")}.getAttribute("src") && !${$("video-status")}`, [], 60000);
    const src = await app.execute(`return ${$("video-audio")}.getAttribute("src")`);
    assert.match(src, /^localvideo:\/\/localhost\/.*quorvilanth_audio\.m4a\?v=\d+$/);
    // Polled from here in short calls: each step waits for what the page shows.
    const sample = `const v = ${video}; const a = ${$("video-audio")};
      return { v: v.currentTime, a: a.currentTime, audioPaused: a.paused, muted: v.muted, heard: !a.paused && !a.muted, follower: a.getAttribute("data-follower") };`;
    // Each step waits for the follower to say the track is heard; a wait that fails says what it did.
    const followerTrace = async () => `the follower's trace: ${await app.execute(`return ${$("video-audio")}.getAttribute("data-follower-trace") ?? "no trace"`)}`;
    // The moment both play is caught in the page itself: a slow WebDriver poll on a loaded machine
    // can otherwise first look when the 10 s video has already ended.
    const playFromOne = async () => {
      await app.execute(`const v = ${video}; const a = ${$("video-audio")};
        window.__playFailed = null; window.__playing = null;
        const started = performance.now();
        const watch = () => {
          // The screen lets the track be heard once it runs close to the picture.
          if (v.currentTime > 2 && a.getAttribute("data-follower") === "heard" && !a.paused && !a.muted && !window.__playing) {
            window.__playing = { v: v.currentTime, a: a.currentTime, audioPaused: a.paused, muted: v.muted,
              wall: (performance.now() - started) / 1000 };
            v.removeEventListener("timeupdate", watch);
          }
        };
        v.addEventListener("timeupdate", watch);
        v.currentTime = 1;
        v.play().catch((e) => { window.__playFailed = String(e); });`);
      await app.waitFor(`return window.__playFailed || window.__playing`, [], 30000)
        .catch(async (e) => {
          const state = await app.execute(`const v = ${video}; const a = ${$("video-audio")};
            return a.play().then(() => "played", (err) => String(err)).then((why) => ({ v: [v.currentTime, v.paused, v.readyState, v.seeking], a: [a.currentTime, a.paused, a.readyState, a.seeking, a.error?.code ?? null, a.networkState, why, a.duration] }));`);
          throw new Error(`the track was not heard after the play: ${e.message}: ${JSON.stringify(state)}; ${await followerTrace()}`);
        });
    };
    await playFromOne();
    // Once in a long while WebKit's player runs the muted picture far faster than the wall clock
    // (seen once: from 1 s to its 10 s end while the sound, on the real clock, played 0.3 s).
    // That is the player's own clock, which the screen cannot steer; the step is tried once more.
    const raced = await app.execute(`const p = window.__playing; return !!p && p.v - 1 > p.wall + 1 ? p : null`);
    if (raced) {
      t.diagnostic(`the picture outran the wall clock, tried again: ${JSON.stringify(raced)}`);
      await app.execute(`${video}.pause()`);
      await playFromOne();
    }
    assert.equal(await app.execute("return window.__playFailed"), null);
    const playing = await app.execute("return window.__playing");
    await app.execute(`const v = ${video}; const a = ${$("video-audio")}; window.__seek = null;
      v.addEventListener("seeked", () => { window.__seek = { v: v.currentTime, a: a.currentTime, heard: !a.paused && !a.muted }; }, { once: true });
      v.currentTime = 6;
      if (v.paused) v.play();`);
    const seek = await app.waitFor("return window.__seek", [], 30000);
    // The track's own time can stand a while after it is started again, as the picture's can:
    // the screen lets it be heard once it runs in step.
    const later = await app.waitFor(`const v = ${video}; const a = ${$("video-audio")};
      return a.getAttribute("data-follower") === "heard" && !a.paused && !a.muted && a.currentTime > 6.3 && { v: v.currentTime, a: a.currentTime, muted: v.muted };`, [], 30000)
      .catch(async (e) => { throw new Error(`the track was not heard after the seek: ${e.message}: ${JSON.stringify(await app.execute(sample))}; ${await followerTrace()}`); });
    await app.execute(`${video}.pause()`);
    const r = { playing, seek, later };
    // The sound is heard only in step, after the play and after the seek.
    assert.ok(Math.abs(r.playing.v - r.playing.a) < 0.1, `in step while playing: ${JSON.stringify(r.playing)}`);
    // The sound is not heard from its old place once the seek has ended; it goes to the
    // picture's new place once that runs.
    assert.equal(r.seek.heard, false, `the audio waits for the picture after the seek: ${JSON.stringify(r.seek)}`);
    assert.ok(Math.abs(r.later.v - r.later.a) < 0.1, `in step once heard after the seek: ${JSON.stringify(r.later)}`);
    await shot("6-audio-track");
  });

  // Sound for the loopback: a tone played into the null sink until the returned function is called.
  function playTone() {
    const tone = join(profile.TMPDIR, "tone.wav");
    if (!existsSync(tone)) ffmpeg("-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=12", tone);
    const player = spawn("paplay", ["--device=qrv_video", tone], { env: pulse.env, stdio: "ignore" });
    return () => player.kill("SIGTERM");
  }

  // How much of the X screen, as the recorder grabs it, shows the red and the green cover.
  function screenColours() {
    const rgb = execFileSync("import", ["-window", "root", "-resize", "32x18!", "-depth", "8", "rgb:-"], { env: app.env });
    let [red, green] = [0, 0];
    for (let i = 0; i + 2 < rgb.length; i += 3) {
      if (rgb[i] > 180 && rgb[i + 1] < 80 && rgb[i + 2] < 80) red += 1;
      if (rgb[i + 1] > 180 && rgb[i] < 80 && rgb[i + 2] < 80) green += 1;
    }
    return { red, green };
  }
  const screenIsGreen = () => {
    const { red, green } = screenColours();
    return green > red;
  };
  // The page paints a moment after it is told, seconds later on a busy machine, and the
  // recorder films the screen, not the page.
  async function untilScreenIsRed() {
    const from = Date.now();
    for (;;) {
      const { red, green } = screenColours();
      if (red > (32 * 18) / 4) return;
      if (Date.now() - from > 15000) assert.fail(`the red cover was not on the screen within 15 s: ${JSON.stringify({ red, green })}`);
      await sleep(100);
    }
  }

  // Whatever the tests before have left running.
  async function captureOff() {
    await app.waitFor(`return /^🎙 Loopback (OFF|ON)/.test(${$("video-loopback")}?.textContent ?? "")`, [], 30000);
    if ((await app.execute(`return ${$("video-loopback")}.textContent`)) === "🎙 Loopback OFF") return;
    await app.click('[data-testid="video-loopback"]');
    await app.waitFor(`return ${$("video-loopback")}.textContent === "🎙 Loopback OFF"`, [], 30000);
  }

  const bufferedSix = `return /ON \\(([6-9]|\\d\\d)s\\)/.test(${$("video-loopback")}.textContent)`;
  const clipShown = `return ${$("video-transcribe-last")}.textContent === "Transcribe last 30s" && (${video}?.getAttribute("src") ?? "").includes("quorvilanth_capture.mp4")`;

  // The clip holds the seconds that both the sound and the picture hold, and the counter counts
  // the sound's: the recorder, which starts after the sound, must have run as long before the click.
  test("Transcribe last 30s turns the computer's sound and screen into a clip with cues", async () => {
    writeFileSync(lateRecorder, "");
    let capturing;
    try {
      await app.click('[data-testid="video-transcribe-last"]');
      // The notice comes once the recorder has written its file, so after its first frame; the
      // wait allows for the recorder's late start.
      await app.waitFor(`return ${$("video-banner-text")}?.textContent === "Capture started. Play 5+ seconds of audio, then click again."`, [], 32000);
      capturing = Date.now();
    } finally {
      rmSync(lateRecorder, { force: true });
    }
    assert.match(await app.execute(`return ${$("video-loopback")}.textContent`), /^🎙 Loopback ON \(\d+s\)$/);
    const stopTone = playTone();
    try {
      await app.waitFor(bufferedSix, [], 60000);
      await sleep(Math.max(0, capturing + 6000 - Date.now()));
      await shot("7-capture-on");
      await app.click('[data-testid="video-transcribe-last"]');
      await app.waitFor(`return ${$("video-transcribe-last")}.textContent === "Transcribing…"`, [], 10000).catch(() => {});
      await app.waitFor(clipShown, [], 180000);
    } finally {
      stopTone();
    }
    assert.equal(await app.execute(`return ${$("video-banner")}?.textContent ?? null`), null);
    assert.match(await app.execute(`return ${video}.getAttribute("src")`), /quorvilanth_capture\.mp4\?v=\d+$/);
    // The stand-in's first cue tells what it was given: the slice of its own, 16 kHz mono.
    const r = await shownAt(0.5);
    const fact = (name) => Number((new RegExp(`"${name}":\\s*([0-9.]+)`).exec(r.text) ?? [])[1]);
    assert.equal(fact("rate"), 16000, r.text);
    assert.equal(fact("channels"), 1, r.text);
    assert.ok(fact("seconds") >= 5 && fact("seconds") <= 30, r.text);
    assert.ok(existsSync(join(profile.XDG_CACHE_HOME, "quorvilanth", "quorvilanth_loopback_transcription.wav")));
    const duration = await app.execute(`return ${video}.duration`);
    assert.ok(duration > 3, `the clip plays: ${duration}`);
    await shot("8-clip");
  });

  // The screen is red while the sound is captured and turns green at the click; Whisper then
  // takes longer than the clip lasts. A picture cut once Whisper is done would be green only.
  test("the clip's picture shows the screen of the captured seconds, also when Whisper is slow", async () => {
    const python = join(profile.root, "python");
    copyFileSync(join(here, "..", "tests", "media", "whisper_sidecar.py"), join(python, "whisper_fixture.py"));
    writeFileSync(join(python, "whisper_sidecar.py"), SLOW_WHISPER(join(python, "whisper_fixture.py")));
    // A new capture, so that all its seconds are red ones.
    await captureOff();
    await app.execute(
      `const cover = document.createElement("div");
       cover.id = "qrv-colour";
       cover.style.cssText = "position:fixed;inset:0;background:#ff0000;pointer-events:none;z-index:2147483647";
       document.body.appendChild(cover);`,
    );
    // Every second the clip holds must be filmed with the cover on.
    await untilScreenIsRed();
    const stopTone = playTone();
    try {
      await app.click('[data-testid="video-loopback"]');
      await app.waitFor(bufferedSix, [], 60000);
      await app.execute(
        `${$("video-transcribe-last")}.addEventListener("click", () => {
           document.getElementById("qrv-colour").style.background = "#00ff00";
         }, { capture: true, once: true });`,
      );
      await app.click('[data-testid="video-transcribe-last"]');
      await app.waitFor(`return ${$("video-transcribe-last")}.textContent === "Transcribing…"`, [], 10000);
      await app.waitFor(clipShown, [], 180000);
    } finally {
      stopTone();
      await app.execute(`document.getElementById("qrv-colour")?.remove()`);
    }
    assert.equal(await app.execute(`return ${$("video-banner")}?.textContent ?? null`), null);
    const clip = join(profile.XDG_CACHE_HOME, "quorvilanth", "quorvilanth_capture.mp4");
    const duration = Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip],
      { encoding: "utf8" }));
    // The recorder starts after the sound and writes a moment behind it, so the clip can be
    // a few seconds shorter than the sound captured.
    assert.ok(duration > 2, `the clip holds some seconds of the screen: ${duration}`);
    // The last moments may already be green: the cut starts just after the click.
    const frames = [0.1, 0.35, 0.6].map((f) => colourAt(clip, duration * f));
    for (const f of frames) assert.ok(f.red > f.pixels / 4 && f.green === 0, `red, as the captured screen: ${JSON.stringify(frames)}`);
  });

  // The recording starts well after the sound. At one moment the test turns the tone from 440
  // to 880 Hz and the screen from red to green: in the clip both change at the same time, the
  // clip is as long as the recording, not the sound, and Whisper is given those same seconds.
  test("a clip of a recording started after the sound pairs each moment's picture with its own sound", async () => {
    const python = join(profile.root, "python");
    copyFileSync(join(here, "..", "tests", "media", "whisper_sidecar.py"), join(python, "whisper_sidecar.py"));
    await captureOff();
    const tone = (hz) => {
      const file = join(profile.TMPDIR, `tone-${hz}.wav`);
      if (!existsSync(file)) ffmpeg("-f", "lavfi", "-i", `sine=frequency=${hz}:sample_rate=48000:duration=60`, file);
      return spawn("paplay", ["--device=qrv_video", "--latency-msec=20", file], { env: pulse.env, stdio: "ignore" });
    };
    await app.execute(
      `const cover = document.createElement("div");
       cover.id = "qrv-colour";
       cover.style.cssText = "position:fixed;inset:0;background:#ff0000;pointer-events:none;z-index:2147483647";
       document.body.appendChild(cover);`,
    );
    const players = [tone(440)];
    let soundFrom;
    let recordedFrom;
    let askedAt;
    let changedAt;
    let paintedWithin;
    let clickedAt;
    try {
      await app.click('[data-testid="video-loopback"]');
      soundFrom = Date.now();
      await app.waitFor(`return /ON \\(([8-9]|\\d\\d)s\\)/.test(${$("video-loopback")}.textContent)`, [], 60000);
      // A recording of its own, started now, long after the sound.
      assert.deepEqual(await app.invoke("stop_screen_recording"), { ok: null });
      askedAt = Date.now();
      const started = await app.invoke("start_screen_recording", { monitorIndex: null }, 60000);
      assert.ok(started.ok, JSON.stringify(started));
      recordedFrom = Date.now();
      await sleep(4000);
      players.push(tone(880));
      players[0].kill("SIGTERM");
      await app.execute(`document.getElementById("qrv-colour").style.background = "#00ff00"`);
      changedAt = Date.now();
      // The page paints a moment after it is told, seconds later on a busy machine: how long
      // the screen the recorder films took at most to show the new colour.
      while (!screenIsGreen() && Date.now() - changedAt < 15000) await sleep(100);
      paintedWithin = (Date.now() - changedAt) / 1000;
      await sleep(3000);
      clickedAt = Date.now();
      // The clip a test before made may be on the player still: this one has a new address.
      const before = await app.execute(`return ${video}?.getAttribute("src") ?? ""`);
      await app.click('[data-testid="video-transcribe-last"]');
      await app.waitFor(`return (${video}?.getAttribute("src") ?? "") !== arguments[0] && (${clipShown.slice("return ".length)})`,
        [before], 180000);
    } finally {
      for (const p of players) p.kill("SIGTERM");
      await app.execute(`document.getElementById("qrv-colour")?.remove()`);
    }
    assert.equal(await app.execute(`return ${$("video-banner")}?.textContent ?? null`), null);
    const clip = join(profile.XDG_CACHE_HOME, "quorvilanth", "quorvilanth_capture.mp4");
    const frames = frameColours(clip);
    const windows = toneWindows(clip, 440, 880);
    // The recorder's first frame comes between the start's call and its answer, which waits
    // for the file's header (seconds apart on a busy machine).
    const recorded = (clickedAt - recordedFrom) / 1000;
    const recordedAtMost = (clickedAt - askedAt) / 1000;
    // The sound captured before the recording was asked for: 8 s at the least.
    const lead = (askedAt - soundFrom) / 1000;
    const last = frames.at(-1).t;
    const facts = JSON.stringify({ recorded, recordedAtMost, lead, last, changeAfter: (changedAt - recordedFrom) / 1000, paintedWithin });
    // As long as the recording, not as the sound captured before the click, which is longer by
    // the lead. The clip ends a moment after the click, seconds after on a busy machine, so the
    // bound lies halfway between the two.
    const spans = (end) => end > recorded - 1.5 && end < recordedAtMost + lead / 2;
    assert.ok(spans(last), `the clip's picture spans the recording: ${facts}`);
    assert.ok(spans(windows.at(-1).t), `the clip's sound spans the recording: ${facts}`);
    const greenFrom = frames.find((f) => f.green > f.red && f.green > 18 * 32 / 8);
    const highFrom = windows.find((w) => w.high > 4 * w.low && w.high > 1);
    assert.ok(greenFrom && frames[0].red > frames[0].green,
      `red, then green: ${facts} ${JSON.stringify(frames.map((f) => [f.t, f.red, f.green]))}`);
    assert.ok(highFrom && windows[0].low > windows[0].high, `440 Hz, then 880 Hz: ${facts}`);
    assert.ok(greenFrom.t > 2 && greenFrom.t < last - 1, `the change lies inside the clip: ${greenFrom.t} ${facts}`);
    // A frame lasts 67 ms, and paplay starts a moment after it is told; the colour can come no
    // sooner than the pitch, and no later than the screen was seen to change.
    assert.ok(greenFrom.t - highFrom.t > -0.4 && greenFrom.t - highFrom.t < 0.4 + paintedWithin,
      `the colour changes at ${greenFrom.t} s and the pitch at ${highFrom.t} s of the clip, painted within ${paintedWithin} s: ${facts}`);
    // The stand-in's first cue tells the length of the WAV it transcribed: the clip's.
    const r = await shownAt(0.5);
    const seconds = Number((/"seconds":\s*([0-9.]+)/.exec(r.text) ?? [])[1]);
    assert.ok(Math.abs(seconds - windows.at(-1).t) < 0.3, `Whisper heard ${seconds} s, the clip lasts ${windows.at(-1).t} s`);
    await shot("9-clip-after-sound");
  });
});
