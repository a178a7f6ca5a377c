// How soon the chosen audio track is heard after the picture starts moving, through the real
// program on the two-track video of the track tests: the first play after a choice, a play after
// a pause of a second, and a seek while playing. The figure is the picture time the picture ran
// from its first move until the chosen track plays unmuted, as the page sees both elements: a
// leap of its time when its held data comes (the picture stood while its clock ran on) counts
// only the clock's time, and is printed apart.
// The picture's data comes `held` ms late after each play and seek, as the track tests hold it
// back to stand for a busy machine (0: as it comes).
// Run (on two processors): taskset -c 0,1 node bench/track_start/run.mjs [runs=10] [program=build/quorvilanth] [held=1000]
import { join, resolve } from "node:path";
import { loadavg } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";

const RUNS = Number(process.argv[2] ?? 10);
const HELD_MS = Number(process.argv[4] ?? 1000);
// The harness reads the program's path as it is loaded.
if (process.argv[3]) process.env.QRV_BINARY = resolve(process.argv[3]);
const { answerDialog, lateReads, launch, makeProfile, removeProfile, BINARY } = await import("../../e2e/lib/harness.mjs");
const { startNullSink } = await import("../../e2e/lib/pulse.mjs");
const { makeTwoTrackVideo, RATE } = await import("../../e2e/lib/two_track_video.mjs");

const $ = (id) => `document.querySelector('[data-testid="${id}"]')`;
// How far, in seconds, the picture's time may run ahead of the clock between two reads before it
// counts as a leap: more than a busy page's late read of a running picture's time.
const LEAP_S = 0.1;

// One start in the page. Before it, the picture is brought to `from`: paused for "choice" (the
// track is chosen anew while it stands), playing with the track heard for the others. Then the
// start itself, and the picture's time at its first move and where the track is first unmuted.
// A bound of 30 s on every wait; a start the track is not heard in within it says so.
const START = `const [kind, from, done] = arguments;
  const LEAP = ${LEAP_S};
  const $ = (id) => document.querySelector('[data-testid="' + id + '"]');
  const v = $("video-element");
  const sound = $("video-audio");
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, f, ms = 30000) => {
    for (const end = performance.now() + ms; performance.now() < end; await wait(5)) if (f()) return;
    throw new Error("not within " + ms + " ms: " + what);
  };
  const heard = () => !sound.paused && !sound.muted;
  const lastChanges = (s) => JSON.parse(s.dataset.followerTrace ?? "[]").slice(-12).map((c) => [Math.round(c.at % 100000), c.step, c.to, c.v.toFixed(2), c.a.toFixed(2), c.why]);
  const choose = async (value) => {
    const s = $("video-audio-track");
    s.value = value;
    s.dispatchEvent(new Event("change", { bubbles: true }));
    await until("the track switched", () => !$("video-status") && (value === "" || !!sound.getAttribute("src")), 60000);
  };
  // The picture and the track's states, sampled as often as the page's timers allow.
  const measure = async (start) => {
    let firstMove = null;
    let soundMove = null;
    let unmuted = null;
    // The track is heard anew once it has been silent or paused since the step: a follower
    // that hears of a seek a moment late leaves it unmuted, at the old place, until then.
    let silent = false;
    // The picture time it ran: where its time leaps ahead of the clock between two reads (its
    // held data came while its clock ran on), the picture stood, and only the clock's time counts.
    let ran = 0;
    let leapt = 0;
    let last = null;
    let wentBack = null;
    const follow = () => {
      const t = performance.now();
      if (last !== null) {
        const moved = v.currentTime - last.v;
        if (moved < 0 && wentBack === null) wentBack = { from: last.v, to: v.currentTime };
        const clock = ((t - last.t) / 1000) * v.playbackRate;
        if (moved > clock + LEAP) {
          ran += clock;
          leapt += moved - clock;
        } else {
          ran += moved;
        }
      }
      last = { v: v.currentTime, t };
    };
    const hearNow = () => {
      if (!heard()) silent = true;
      else if (firstMove !== null && silent && unmuted === null) {
        follow();
        unmuted = { v: v.currentTime, ran, leapt };
      }
    };
    const onVolume = hearNow;
    sound.addEventListener("volumechange", onVolume);
    try {
      const started = performance.now();
      // Where the picture's time stands once the step is taken: its first move is away from there.
      const vAt = await start();
      const aAt = sound.currentTime;
      let readBefore = performance.now();
      await until("the picture moved", () => {
        if (v.currentTime !== vAt) {
          firstMove = { v: vAt, ms: performance.now() - started };
          last = { v: vAt, t: readBefore };
          follow();
        }
        readBefore = performance.now();
        return firstMove !== null;
      });
      const moved = performance.now();
      await until("the chosen track heard", () => {
        if (soundMove === null && sound.currentTime !== aAt && !sound.paused) soundMove = performance.now() - moved;
        if (unmuted === null) follow();
        hearNow();
        return unmuted !== null;
      });
      // Where the picture's time went back (a reload by the stall watch puts it where it stood
      // when the reload began; a read can give the film's end for a moment), the span is not known.
      if (wentBack) throw new Error("the picture's time went back to " + wentBack.to.toFixed(3) + " from " + wentBack.from.toFixed(3));
      return { kind, firstMove: firstMove.v, heardAt: unmuted.v, late: unmuted.ran, span: unmuted.v - firstMove.v, leapt: unmuted.leapt, pictureStartMs: firstMove.ms,
               soundMovedMs: soundMove, follower: sound.dataset.follower ?? null, trace: lastChanges(sound) };
    } finally {
      sound.removeEventListener("volumechange", onVolume);
    }
  };
  (async () => {
    if (kind === "choice") {
      v.pause();
      await choose("");
      v.currentTime = from;
      await until("the seek ended", () => !v.seeking);
      await choose("1");
      return measure(async () => {
        v.play().catch(() => {});
        return v.currentTime;
      });
    }
    // The track heard in step for a second of picture first.
    if (!$("video-audio").getAttribute("src")) await choose("1");
    if (v.paused) {
      v.currentTime = from;
      await until("the seek ended", () => !v.seeking);
      v.play().catch(() => {});
    }
    let heardFrom = null;
    await until("the chosen track heard a second before the start", () => {
      heardFrom = heard() ? heardFrom ?? v.currentTime : null;
      return heardFrom !== null && v.currentTime - heardFrom >= 1;
    });
    if (kind === "pause") {
      v.pause();
      await wait(1000);
      return measure(async () => {
        v.play().catch(() => {});
        return v.currentTime;
      });
    }
    return measure(async () => {
      v.currentTime = from + 20;
      return from + 20;
    });
  })().then(done, (e) => done({ kind, error: String(e), follower: sound.dataset.follower ?? null,
    trace: sound.dataset.followerTrace ?? null }));`;

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const profile = makeProfile();
const movie = join(profile.root, "two tracks.mp4");
makeTwoTrackVideo(movie);
const pulse = await startNullSink(profile.root, { sink: "qrv_bench_tracks", rate: RATE });
let app;
try {
  app = await launch({ profile, wm: true, env: { PULSE_SERVER: pulse.env.PULSE_SERVER, ...(HELD_MS ? lateReads("two tracks.mp4", HELD_MS) : {}) } });
  await app.switchToLabel("main");
  await app.waitFor(`return !!${$("tab-video")}`, [], 30000);
  await app.click('[data-testid="tab-video"]');
  await app.waitFor(`return !!${$("video-screen")}`);
  await app.invoke("plugin:clipboard-manager|write_text", { text: movie });
  await app.click('[data-testid="video-placeholder"]');
  for (let attempt = 0; ; attempt++) {
    await answerDialog(app.env, "Open File", ["key", "ctrl+l", "sleep", "0.5", "key", "ctrl+a", "ctrl+v", "sleep", "1", "key", "Return"]);
    if (await app.waitFor(`return !!${$("video-element")}`, [], 8000).catch(() => false)) break;
    if (attempt >= 3) throw new Error("the dialog did not hand over the video");
  }
  await app.waitFor(`return ${$("video-element")}.readyState >= 2 && !${$("video-status")} && !!${$("video-audio-track")}`, [], 60000);

  const load = [loadavg()[0]];
  const results = { choice: [], pause: [], seek: [] };
  // The kinds take turns, so a busy minute of the machine falls on all three alike; each run
  // starts at another place of the 90 s film.
  for (let i = 0; i < RUNS; i++) {
    for (const kind of Object.keys(results)) {
      const from = 5 + ((i * 7) % 50);
      const r = await app.executeAsync(START, [kind, from], 180000);
      results[kind].push(r);
      // The follower's last changes, where the program writes them: [ms, step, state, picture, track, why].
      if (process.env.QRV_BENCH_TRACE && r.trace) console.log(JSON.stringify(r.trace));
      if (r.error) console.log(`${kind} run ${i + 1}: ${r.error} (follower ${r.follower}) ${r.trace ?? ""}`);
      else console.log(`${kind} run ${i + 1}: ${r.late.toFixed(3)} s (its time moved ${r.span.toFixed(3)} s, ${r.leapt.toFixed(3)} s of it in leaps; picture started ${Math.round(r.pictureStartMs)} ms after the step; track's time moved ${r.soundMovedMs === null ? "before" : Math.round(r.soundMovedMs) + " ms after"} the picture's)`);
    }
    await app.execute(`${$("video-element")}.pause()`);
    await sleep(200);
  }
  load.push(loadavg()[0]);

  console.log(`\nprogram ${BINARY}, ${RUNS} runs each, picture's data held ${HELD_MS} ms, load ${load.map((l) => l.toFixed(1)).join(" → ")}`);
  console.log("picture time (s) the picture ran, from its first move until the chosen track plays unmuted:");
  const names = { choice: "first play after a choice", pause: "play after a 1 s pause", seek: "seek while playing" };
  for (const [kind, rs] of Object.entries(results)) {
    const ok = rs.filter((r) => !r.error).map((r) => r.late);
    const failed = rs.length - ok.length;
    const worst = ok.length ? Math.max(...ok).toFixed(3) : "–";
    console.log(`  ${names[kind].padEnd(26)} median ${ok.length ? median(ok).toFixed(3) : "–"}  worst ${worst}` +
      (failed ? `  (${failed} of ${rs.length} runs not measured: see above)` : ""));
  }
} finally {
  await app?.close();
  await pulse.stop();
  await removeProfile(profile);
}
