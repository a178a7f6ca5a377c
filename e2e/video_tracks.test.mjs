// Another audio track of a video, heard through a PulseAudio null sink of the test's own while
// the real program plays the picture. The video the test makes has a tone at each whole
// second of each audio track, its pitch telling the track and the second (modulo 5); the
// sink's monitor is recorded with wall-clock timestamps and each tone's onset is set against
// the picture's position, which the page samples with the same clock. The picture's own sound,
// which its player keeps in step itself, is measured the same way and gives the measurement's
// own constant error.
//
// The picture is held back as on a busy machine: the tests' own source element answers the
// picture file's first read after each play and each seek late, so that its player reports
// playing (or the seek ended) while its clock stands. A third audio track is in a format the
// web view is left without a decoder for.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { FOLLOWER } from "./lib/follower.mjs";
import { answerDialog, lateReads, launch, makeProfile } from "./lib/harness.mjs";
import { startNullSink } from "./lib/pulse.mjs";
import { programWindows } from "./lib/x11.mjs";
import { BURST, makeTwoTrackVideo, OTHER, OWN, RATE } from "./lib/two_track_video.mjs";

// How far the chosen track may be from the picture, from its first tone after a choice, a play
// or a seek on.
const BOUND = 0.1;
// How long each path runs once the chosen track is heard: two whole tones or more to judge it
// by, however late the track came to be heard.
const HEARD_FOR = 2.5;
// How long the chosen track is heard in step before the mute control is pressed: a whole tone
// or more to judge it by, away from the press.
const HEARD_BEFORE_PRESS = 2;
// How late the picture's data comes after a play or a seek (under the screen's stall watch's
// time, which would load the picture again).
const HELD_MS = 1000;

// The sink's sound from now on, into a Matroska file whose timestamps are the wall clock's
// (ffmpeg's PulseAudio input stamps each packet with the time it was captured). Resolves once
// ffmpeg reports that it is recording.
async function startRecording(env, file) {
  const child = spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "pulse", "-fragment_size", "960",
    "-i", "qrv_tracks.monitor", "-copyts", "-c:a", "pcm_s16le", "-progress", "pipe:1", file], { env, stdio: ["pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d.toString()));
  const exited = new Promise((r) => child.once("exit", r));
  await new Promise((res, rej) => {
    let out = "";
    const timer = setTimeout(() => rej(new Error(`the recorder did not start: ${err}`)), 30000);
    child.stdout.on("data", (d) => {
      out += d.toString();
      const m = [...out.matchAll(/out_time_us=(\d+)/g)].at(-1);
      if (m && Number(m[1]) > 200000) {
        clearTimeout(timer);
        res();
      }
    });
    child.once("exit", (code) => rej(new Error(`the recorder ended with ${code}: ${err}`)));
  });
  return {
    // "q" makes ffmpeg finish the file.
    async stop() {
      child.stdin.end("q");
      const code = await Promise.race([exited, sleep(15000).then(() => null)]);
      if (code === null) {
        child.kill("SIGKILL");
        await exited;
      }
      if (code !== 0) throw new Error(`the recorder ended with ${code}: ${err}`);
    },
    async kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      await exited;
    },
  };
}

/**
 * The tones of a recording: for each, its onset (wall clock, s), its track ("own" or "other"),
 * its second modulo 5 and its amplitude. Goertzel filters on 20 ms windows, 5 ms apart; an
 * onset is where a window is half filled with the tone, a quarter of its full power.
 */
function tonesHeard(file) {
  const start = Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=start_time", "-of", "csv=p=0", file],
    { encoding: "utf8" }));
  const pcm = execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", file, "-ac", "1", "-ar", String(RATE),
    "-f", "s16le", "pipe:1"], { maxBuffer: 1 << 30 });
  const x = new Int16Array(pcm.buffer, pcm.byteOffset, pcm.length >> 1);
  const n = 960;
  const hop = 240;
  const coef = [...OWN, ...OTHER].map((f) => 2 * Math.cos((2 * Math.PI * f) / RATE));
  const windows = [];
  for (let s = 0; s + n <= x.length; s += hop) {
    windows.push(coef.map((k) => {
      let [s1, s2] = [0, 0];
      for (let i = s; i < s + n; i++) [s1, s2] = [x[i] / 32768 + k * s1 - s2, s1];
      // The amplitude squared of a sine at that pitch filling the window.
      return (s1 * s1 + s2 * s2 - k * s1 * s2) / ((n * n) / 4);
    }));
  }
  const found = [];
  for (const [band, track] of [[0, "own"], [1, "other"]]) {
    const power = windows.map((w) => Math.max(...w.slice(band * 5, band * 5 + 5)));
    let quietSince = 0;
    for (let i = 0; i < power.length; i++) {
      // A tone at a twentieth of the full scale's amplitude or more, after 100 ms of quiet. (A
      // tone's sharp start spreads some of its power to other pitches, some 30 dB down.)
      if (power[i] < 0.05 ** 2) continue;
      if (i - quietSince < 20) {
        quietSince = i;
        continue;
      }
      let peak = i;
      for (let j = i; j < Math.min(power.length, i + 30); j++) if (power[j] > power[peak]) peak = j;
      let on = peak;
      while (on > 0 && power[on - 1] > power[peak] / 4) on -= 1;
      const w = windows[peak].slice(band * 5, band * 5 + 5);
      found.push({ t: start + (on * hop + n / 2) / RATE, track, second: w.indexOf(Math.max(...w)), amplitude: Math.sqrt(power[peak]) });
      // The tone's end.
      i = peak;
      while (i < power.length && power[i] >= 0.05 ** 2) i += 1;
      quietSince = i;
    }
  }
  return found.sort((a, b) => a.t - b.t);
}

// The picture's position at wall-clock time `t` (s) from the page's samples, or null where it
// was paused, not sampled closely (a busy page's timer can be a few hundred ms late) or sought
// in between. Where it stood, its position is where it stood.
function pictureAt(samples, t) {
  const ms = t * 1000;
  const i = samples.findIndex((s) => s.at >= ms);
  if (i <= 0) return null;
  const [a, b] = [samples[i - 1], samples[i]];
  if (a.paused || b.paused || b.at - a.at > 300) return null;
  if (b.v < a.v - 0.01 || b.v - a.v > (b.at - a.at) / 1000 + 0.1) return null;
  return a.v + ((b.v - a.v) * (ms - a.at)) / (b.at - a.at);
}

// How late a tone of second `second` (modulo 5) is with the picture at `pos`: the tone was
// made for the whole second nearest to `pos` with that remainder.
function lateness(pos, second) {
  const near = Math.round(pos);
  for (let k = near - 2; k <= near + 2; k++) if (((k % 5) + 5) % 5 === second) return pos - k;
  return null;
}

describe("another audio track of a video", () => {
  let app;
  let profile;
  let pulse;
  let movie;

  const $ = (id) => `document.querySelector('[data-testid="${id}"]')`;

  before(async () => {
    profile = makeProfile();
    movie = join(profile.root, "two tracks.mp4");
    makeTwoTrackVideo(movie);
    pulse = await startNullSink(profile.root, { sink: "qrv_tracks", rate: RATE });
    app = await launch({
      profile, wm: true,
      env: {
        PULSE_SERVER: pulse.env.PULSE_SERVER,
        ...lateReads("two tracks.mp4", HELD_MS),
        GST_PLUGIN_FEATURE_RANK: "avdec_alac:NONE",
      },
    });
    await app.switchToLabel("main");
    await app.waitFor(`return !!${$("tab-video")}`, [], 30000);
    await app.click('[data-testid="tab-video"]');
    await app.waitFor(`return !!${$("video-screen")}`);
    // The dialog's location field gets the path through the clipboard; typed key by key it would
    // race the field's completion. Keys that reach the chooser before it is ready are sent again.
    assert.deepEqual(await app.invoke("plugin:clipboard-manager|write_text", { text: movie }), { ok: null });
    await app.click('[data-testid="video-placeholder"]');
    for (let attempt = 0; ; attempt++) {
      await answerDialog(app.env, "Open File", ["key", "ctrl+l", "sleep", "0.5", "key", "ctrl+a", "ctrl+v", "sleep", "1", "key", "Return"]);
      if (await app.waitFor(`return !!${$("video-element")}`, [], 8000).catch(() => false)) break;
      if (attempt >= 3) assert.fail("the dialog did not hand over the video");
    }
    await app.waitFor(`return ${$("video-element")}.readyState >= 2 && !${$("video-status")} && !!${$("video-audio-track")}`, [], 60000);
  });

  after(async () => {
    await app?.close();
    await pulse?.stop();
    if (profile) rmSync(profile.root, { recursive: true, force: true });
  });

  // The learner's steps, run in the page so that their times are the page's own: each step is
  // marked with the wall-clock time it was taken at, and the picture is sampled every 10 ms.
  const steps = `const [plan, done] = arguments;
    const $ = (id) => document.querySelector('[data-testid="' + id + '"]');
    const v = $("video-element");
    const clock = () => performance.timeOrigin + performance.now();
    const samples = [];
    const marks = [];
    // When the screen lets the chosen track be heard: a tone it cuts into starts there.
    const unmutes = [];
    const sound = $("video-audio");
    const onVolume = () => { if (!sound.muted) unmutes.push(clock()); };
    sound.addEventListener("volumechange", onVolume);
    const timer = setInterval(() => samples.push({ at: clock(), v: v.currentTime, paused: v.paused,
      sound: sound.paused ? "paused" : sound.muted ? "silent" : "heard", a: sound.currentTime }), 10);
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    const mark = (what) => marks.push({ what, at: clock(), v: v.currentTime });
    const choose = async (value) => {
      const s = $("video-audio-track");
      s.value = value;
      s.dispatchEvent(new Event("change", { bubbles: true }));
      for (let i = 0; i < 3000; i++) {
        await wait(20);
        if (!$("video-status") && (value === "" || $("video-audio").getAttribute("src"))) return;
      }
      throw new Error("the track was not switched; the step's marks: " + JSON.stringify(marks));
    };
    const picture = v;
    ${FOLLOWER}
    // Until the picture has run on by \`seconds\` (on a busy machine it may stand a while first),
    // and the follower has had the chosen track heard for \`heard\` seconds of it in one go: a
    // track whose clock WebKit stopped is silent until the screen has loaded it again, some
    // seconds later.
    const runFor = async (seconds, heard = 0) => {
      const from = v.currentTime;
      const ran = () => v.currentTime >= from + seconds;
      if (heard) return untilHeard(heard, marks, 30000, ran);
      const end = performance.now() + 30000;
      while (!ran()) {
        if (performance.now() > end) throw new Error("the picture did not run on " + seconds + " s from " + from.toFixed(2) + " within 30 s; the step's marks: " + JSON.stringify(marks));
        await wait(20);
      }
    };
    (async () => {
      for (const [what, arg, label] of plan) {
        if (what === "choose") await choose(arg);
        else if (what === "play") { mark(label ?? "play"); v.play().catch(() => {}); }
        else if (what === "pause") { v.pause(); await wait(300); }
        else if (what === "seek") { mark(label ?? "seek"); v.currentTime = arg; }
        else if (what === "run") await runFor(arg, label);
        else if (what === "mark") mark(arg);
        else if (what === "set") { v[arg[0]] = arg[1]; mark(arg[0] + "=" + arg[1]); }
      }
      clearInterval(timer);
      sound.removeEventListener("volumechange", onVolume);
      done({ samples, marks, unmutes });
    })().catch((e) => { clearInterval(timer); sound.removeEventListener("volumechange", onVolume); done({ error: String(e), samples, marks, unmutes }); });`;

  async function recorded(plan) {
    const file = join(profile.TMPDIR, `sound-${Date.now()}.mkv`);
    const recorder = await startRecording(pulse.env, file);
    let page;
    try {
      page = await app.executeAsync(steps, [plan], 240000);
    } finally {
      await sleep(500);
      await recorder.stop().catch(async (e) => {
        await recorder.kill();
        throw e;
      });
    }
    assert.equal(page.error, undefined, page.error);
    const heard = tonesHeard(file);
    return { ...page, heard };
  }

  // Each tone heard with the step it follows and how late it is behind the picture, its time
  // taken `bias` seconds earlier: the recorder's stamps can be off by a constant (by half a
  // second on a busy machine), which the picture's own sound shows.
  function placed({ samples, marks: made, heard, unmutes = [] }, bias = 0) {
    const marks = [...made].sort((x, y) => x.at - y.at);
    return heard.map((h) => {
      const t = h.t - bias;
      // The tone's onset is placed as well as the bias is known, which the picture's own tones
      // show to a few hundredths: a tone cut into by an unmute can seem to begin just before it.
      const cut = unmutes.some((u) => u / 1000 <= t + 0.05 && t - u / 1000 < BURST + 0.03);
      const step = marks.filter((m) => m.at <= t * 1000).at(-1) ?? null;
      const next = marks.find((m) => m.at > t * 1000) ?? null;
      const pos = pictureAt(samples, t);
      // A tone that began as the step was taken, its onset placed a few hundredths either side.
      const edge = !!step && t * 1000 - step.at < 50;
      // Or one that began as the next step was taken, its onset placed just before it.
      const nextStep = next && next.at - t * 1000 < 50 ? next.what : null;
      return { ...h, t, cut, edge, nextStep, step: step?.what ?? null, stepPos: step?.v ?? null, pos, late: pos === null ? null : lateness(pos, h.second) };
    });
  }

  // What the chosen track did: each change of its state, with both positions.
  const trackStates = ({ samples }) => {
    const track = [];
    for (const x of samples) {
      if (track.at(-1)?.[0] !== x.sound) track.push([x.sound, Number(x.v.toFixed(2)), Number(x.a.toFixed(2))]);
    }
    return JSON.stringify(track);
  };

  test("the chosen track keeps step with the picture after a choice, a play and a seek", async (t) => {
    const page = await recorded([
      ["choose", "1"], ["play", null, "after opening"], ["run", 6.5, HEARD_FOR], ["pause"],
      ["choose", ""], ["seek", 8], ["run", 0], ["choose", "1"], ["play", null, "chosen while paused"], ["run", 6, HEARD_FOR], ["pause"],
      // The picture's own sound, then a choice while it plays.
      ["choose", ""], ["play", null, "own sound"], ["run", 5.2], ["mark", "choosing"], ["choose", "1"], ["mark", "chosen while playing"],
      ["run", 4.5, HEARD_FOR],
      ["seek", 28, "after a seek"], ["run", 6, HEARD_FOR], ["pause"],
    ]);
    const raw = placed(page);
    const rawFacts = JSON.stringify(raw.map((x) => [x.track, x.step, x.pos?.toFixed(3), x.late?.toFixed(3)]));
    // The measurement's own constant error: the picture's own sound, which its player keeps in step.
    const own = raw.filter((x) => x.track === "own" && x.step === "own sound" && x.late !== null && x.pos - x.stepPos >= 0.8);
    assert.ok(own.length >= 2, `the picture's own sound is heard: ${rawFacts}`);
    const bias = own.map((x) => x.late).sort((a, b) => a - b)[Math.floor(own.length / 2)];
    // The picture's own player lets a tone of its own stray now and then on a busy machine; the
    // measurement holds where most of them agree.
    const agree = own.filter((x) => Math.abs(x.late - bias) < 0.03);
    assert.ok(agree.length >= 2 && agree.length * 3 >= own.length * 2, `the measurement is steady on the picture's own sound: ${bias} ${rawFacts}`);
    const tones = placed(page, bias);
    t.diagnostic(`the track's states: ${trackStates(page)}`);
    // The times every 100 ms, for a failure's reader.
    {
      const t0 = page.samples[0].at;
      const rows = [];
      let last = -1e9;
      for (const x of page.samples) {
        if (x.at - last < 100) continue;
        last = x.at;
        rows.push([Math.round(x.at - t0), Number(x.v.toFixed(2)), Number(x.a.toFixed(2)), x.sound[0]]);
      }
      t.diagnostic(`every 100 ms, [ms, picture, track, track paused/silent/heard]: ${JSON.stringify(rows)}`);
    }
    const facts = JSON.stringify(tones.map((x) => [x.track, x.step, x.pos?.toFixed(3), x.late?.toFixed(3), ...(x.cut ? ["cut"] : [])]));
    // Each path's tones of the second track, from the first after the step on.
    const paths = { "after opening": [], "chosen while paused": [], "chosen while playing": [], "after a seek": [] };
    for (const x of tones) {
      // A tone the screen let be heard part of the way through shows no onset of its own.
      if (x.track !== "other" || x.late === null || x.cut || x.edge || !(x.step in paths)) continue;
      paths[x.step].push(Number(x.late.toFixed(3)));
    }
    t.diagnostic(`offsets less the measurement's ${bias.toFixed(3)} s: ${JSON.stringify(paths)}`);
    for (const [path, offsets] of Object.entries(paths)) {
      assert.ok(offsets.length >= 2, `${path}: tones heard: ${JSON.stringify(paths)} ${facts}`);
      assert.ok(offsets.every((o) => Math.abs(o) < BOUND),
        `${path}: the second track within ${BOUND} s of the picture: ${JSON.stringify(paths)} (bias ${bias}) ${facts}`);
    }
    // The picture's own sound only while no track is chosen (and the choice is being extracted).
    const ownAllowed = (step) => step === "own sound" || step === "choosing";
    const own2 = tones.filter((x) => x.track === "own" && !ownAllowed(x.step) && !ownAllowed(x.nextStep));
    assert.deepEqual(own2.map((x) => x.step), [], `the picture's own sound while a track is chosen: ${facts}`);
  });

  // The player's own mute control, pressed with the X pointer: the player draws it left of its
  // settings button at the right end of its bar along the bottom of the picture, while the
  // pointer is over the picture.
  // The bar fades in a while after the pointer moves, seconds later on a busy machine, and a
  // click before that lands on the picture, which pauses it. The test picture's colours run in
  // upright stripes, so a row across the bar's height matches one above the bar until the bar
  // is drawn over it.
  async function pressMute() {
    const at = await app.execute(`const r = ${$("video-element")}.getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2, r.right - 63, r.bottom - 22, r.left, r.width];`);
    const win = programWindows(app.env).filter((w) => !w.overrideRedirect).sort((a, b) => b.width * b.height - a.width * a.height)[0];
    const [cx, cy, bx, by, left, width] = at.map((v, i) => Math.round(v + (i > 4 ? 0 : i % 2 ? win.y : win.x)));
    const row = (y) => execFileSync("import", ["-window", "root", "-crop", `${width - 20}x1+${left + 10}+${y}`, "+repage", "-depth", "8", "rgb:-"], { env: app.env });
    const barShown = () => {
      const [a, b] = [row(by), row(by - 45)];
      let differ = 0;
      for (let i = 0; i + 2 < a.length; i += 3) if (Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]) > 60) differ += 1;
      return differ > a.length / 3 / 2;
    };
    execFileSync("xdotool", ["mousemove", String(cx), String(cy), "sleep", "0.2", "mousemove", String(bx), String(by)], { env: app.env });
    const from = Date.now();
    while (!barShown()) {
      if (Date.now() - from > 20000) assert.fail("the player's bar was not drawn within 20 s of the pointer moving over the picture");
      execFileSync("xdotool", ["mousemove_relative", "--", "1", "0", "mousemove_relative", "--", "-1", "0"], { env: app.env });
      await sleep(100);
    }
    execFileSync("xdotool", ["click", "1", "sleep", "0.2", "mousemove", String(cx), String(cy)], { env: app.env });
  }

  test("the player's mute control mutes and unmutes the chosen track, and the picture's own sound stays off", async () => {
    const file = join(profile.TMPDIR, `sound-${Date.now()}.mkv`);
    const recorder = await startRecording(pulse.env, file);
    let page;
    try {
      // The page samples the picture and marks each change of the two elements' mute on the
      // wall clock while the test presses the control between its calls.
      const started = await app.executeAsync(`const done = arguments[0];
        const $ = (id) => document.querySelector('[data-testid="' + id + '"]');
        const v = $("video-element");
        const clock = () => performance.timeOrigin + performance.now();
        const w = (window.__qrvMute = { samples: [], marks: [] });
        w.timer = setInterval(() => w.samples.push({ at: clock(), v: v.currentTime, paused: v.paused }), 10);
        w.mark = (what) => w.marks.push({ what, at: clock(), v: v.currentTime });
        w.state = () => ({ picture: v.muted, track: $("video-audio").muted });
        // Marked when the page hears of the change (the screen's own answer to it comes first),
        // with the state once that answer's own change has been heard of too.
        v.addEventListener("volumechange", () => {
          const at = clock();
          setTimeout(() => w.marks.push({ what: "pressed " + JSON.stringify(w.state()), at, v: v.currentTime }), 0);
        });
        const s = $("video-audio-track");
        s.value = "1";
        s.dispatchEvent(new Event("change", { bubbles: true }));
        const sound = $("video-audio");
        const picture = v;
        ${FOLLOWER}
        (async () => {
          const wait = (ms) => new Promise((r) => setTimeout(r, ms));
          while ($("video-status") || !$("video-audio").getAttribute("src")) await wait(20);
          v.currentTime = 10;
          await wait(300);
          w.mark("play");
          v.play().catch(() => {});
          // The presses judge the track by its tones: it is to have been heard in step a while first.
          await untilHeard(${HEARD_BEFORE_PRESS}, w.marks);
          done({});
        })().catch((e) => done({ error: String(e) }));`, [], 120000);
      assert.equal(started.error, undefined, started.error);
      const states = [];
      for (const press of [1, 2]) {
        // The choice itself mutes and unmutes the picture: a press is a change seen after this.
        const seen = await app.execute(`return window.__qrvMute.marks.filter((m) => m.what.startsWith("pressed")).length`);
        await pressMute();
        // Until the page has seen the press, then while the picture runs on 4 s: after the
        // second, from when the follower has the track heard again.
        const state = await app.executeAsync(`const done = arguments[0];
          const w = window.__qrvMute;
          const v = document.querySelector('[data-testid="video-element"]');
          const sound = document.querySelector('[data-testid="video-audio"]');
          const picture = v;
          ${FOLLOWER}
          (async () => {
            const wait = (ms) => new Promise((r) => setTimeout(r, ms));
            for (let i = 0; i < 500 && w.marks.filter((m) => m.what.startsWith("pressed")).length <= ${seen}; i++) await wait(20);
            await wait(200);
            const state = w.state();
            w.mark("after press ${press}");
            if (${press} === 2) await untilHeard(0, w.marks, 30000, () => !sound.muted);
            const from = v.currentTime;
            const end = performance.now() + 30000;
            while (v.currentTime < from + 4) {
              if (performance.now() > end) throw new Error("the picture did not run on 4 s from " + from.toFixed(2) + " within 30 s; the marks: " + JSON.stringify(w.marks));
              await wait(20);
            }
            done({ ...state, paused: v.paused });
          })().catch((e) => done({ error: String(e) }));`, [], 90000);
        assert.equal(state.error, undefined, state.error);
        states.push(state);
      }
      page = await app.execute(`const w = window.__qrvMute; clearInterval(w.timer);
        document.querySelector('[data-testid="video-element"]').pause(); return { samples: w.samples, marks: w.marks };`);
      page.states = states;
    } finally {
      await sleep(500);
      await recorder.stop().catch(async (e) => {
        await recorder.kill();
        throw e;
      });
    }
    // The recorder's stamps can be off by a constant, which the chosen track's tones before the
    // presses show: it was let be heard only in step.
    const heard = tonesHeard(file);
    const raw = placed({ ...page, heard });
    const before = raw.filter((x) => x.track === "other" && x.step === "play" && x.late !== null).map((x) => x.late).sort((a, b) => a - b);
    const bias = before.length ? before[Math.floor(before.length / 2)] : 0;
    const tones = placed({ ...page, heard }, bias);
    const facts = JSON.stringify({ bias, states: page.states, marks: page.marks.map((m) => m.what),
      tones: tones.map((x) => [x.track, x.step, x.pos?.toFixed(3)]) });
    // The track element's own mute also keeps it silent while it gets in step, so the sound
    // heard tells of the presses, and the page only that the picture stayed muted and played.
    assert.deepEqual(page.states.map(({ picture, paused }) => ({ picture, paused })),
      [{ picture: true, paused: false }, { picture: true, paused: false }], facts);
    // Away from the presses, which the recorder's stamps place up to half a second off.
    // A tone the next press unmutes part of the way through starts at the press, which the
    // recorder's stamps place a few hundredths either side of it.
    const presses = page.marks.filter((m) => m.what.startsWith("pressed")).map((m) => m.at / 1000);
    const atPress = (x) => presses.some((p) => x.t > p - 0.3 && x.t < p + 0.3);
    const settled = (step) => tones.filter((x) => x.step === step && x.pos !== null && x.pos - x.stepPos > 0.6 && !atPress(x));
    assert.ok(settled("play").filter((x) => x.track === "other").length >= 1, `the chosen track is heard before the presses: ${facts}`);
    assert.deepEqual(settled("after press 1").filter((x) => x.track === "other").map((x) => x.pos), [], `the track silent after the first press: ${facts}`);
    assert.ok(settled("after press 2").filter((x) => x.track === "other").length >= 2, `the chosen track is heard after the second press: ${facts}`);
    // The player's control unmutes the picture itself, and the screen mutes it again when the
    // page hears of it: a blip of the picture's sound can come out at the press.
    const own = tones.filter((x) => x.track === "own" && !atPress(x));
    assert.deepEqual(own.map((x) => x.step), [], `the picture's own sound is not heard: ${facts}`);
  });

  test("a track the web view cannot play gives the picture its own sound back, and it stays", async () => {
    const r = await app.executeAsync(`const done = arguments[0];
      const $ = (id) => document.querySelector('[data-testid="' + id + '"]');
      const v = $("video-element");
      v.pause();
      const s = $("video-audio-track");
      s.value = "2";
      s.dispatchEvent(new Event("change", { bubbles: true }));
      (async () => {
        const wait = (ms) => new Promise((r) => setTimeout(r, ms));
        while ($("video-status") || !$("video-audio").getAttribute("src")) await wait(20);
        const chosen = { muted: v.muted };
        v.currentTime = 5;
        await wait(300);
        v.play().catch(() => {});
        let banner = null;
        for (let i = 0; i < 1500 && !banner; i++) {
          await wait(20);
          banner = /Audio track switch failed/.test(document.body.textContent) ? document.body.textContent.match(/Audio track switch failed[^✕]*/)[0] : null;
        }
        await wait(1000);
        const after = { muted: v.muted, choice: s.value, audioSrc: $("video-audio").getAttribute("src"), playing: !v.paused };
        v.pause();
        done({ chosen, banner: !!banner, after, text: banner });
      })();`, [], 120000);
    assert.deepEqual({ chosen: r.chosen, banner: r.banner, after: r.after },
      { chosen: { muted: true }, banner: true, after: { muted: false, choice: "", audioSrc: null, playing: true } }, JSON.stringify(r));
  });

  test("only the chosen track is heard, and the player's volume sets its loudness", async (t) => {
    const page = await recorded([
      ["choose", "1"], ["seek", 10], ["run", 0], ["play"], ["run", 1.2],
      ["set", ["volume", 1]], ["run", 4.2, HEARD_FOR],
      ["set", ["volume", 0.25]], ["run", 3.2, HEARD_FOR],
      ["pause"],
    ]);
    t.diagnostic(`the track's states: ${trackStates(page)}`);
    const tones = placed(page);
    const facts = JSON.stringify(tones.map((x) => [x.track, x.step, x.pos?.toFixed(3), x.amplitude.toFixed(3)]));
    // Away from the steps, which the recorder's stamps place up to half a second off.
    const unmuted = tones.filter((x) => x.step === "volume=1" && x.pos - x.stepPos > 0.6);
    const quieter = tones.filter((x) => x.step === "volume=0.25" && x.pos - x.stepPos > 0.6);
    assert.ok(unmuted.filter((x) => x.track === "other").length >= 2, `the chosen track is heard: ${facts}`);
    assert.deepEqual(tones.filter((x) => x.track === "own").map((x) => x.step), [], `only the chosen track is heard: ${facts}`);
    assert.equal(await app.execute(`return ${$("video-audio-track")}.value`), "1");
    const loud = Math.max(...unmuted.map((x) => x.amplitude));
    assert.ok(quieter.length >= 2 && quieter.every((x) => x.amplitude > loud * 0.1 && x.amplitude < loud * 0.5),
      `at a quarter of the volume the chosen track is quieter: ${facts}`);
  });
});
