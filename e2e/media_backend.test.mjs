// The media back-end through the real program: the page calls the loopback, probe, extraction,
// transcode, screen-recording and transcription commands as the Video screen and the card maker
// do. The peers are real: a PulseAudio daemon with a null sink playing a tone (started and ended
// here by its pid), ffmpeg/ffprobe on media made here with lavfi, x11grab of the test's Xvfb,
// and our stand-in transcription script run by python3.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { launch, makeProfile, startProcess } from "./lib/harness.mjs";
import { invokeLong as invokeLongIn } from "./lib/long_invoke.mjs";

const FIXTURE = new URL("../tests/media/whisper_sidecar.py", import.meta.url).pathname;
const localvideo = (path) => `localvideo://localhost/${encodeURIComponent(path)}`;

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "error", "-y", ...args]);
}

function ffprobe(...args) {
  return execFileSync("ffprobe", ["-v", "error", ...args], { encoding: "utf8" });
}

// The end of the last packet of one stream: what a player would play, not the container's guess.
function streamSeconds(file, sel) {
  let end = 0;
  for (const line of ffprobe("-select_streams", sel, "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", file).split("\n")) {
    const [pts, dur] = line.split(",").map(Number);
    if (Number.isFinite(pts) && Number.isFinite(dur)) end = Math.max(end, pts + dur);
  }
  return end;
}

// Power of one frequency in the samples (Goertzel).
function powerAt(x, hz, rate) {
  const c = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let s1 = 0;
  let s2 = 0;
  for (const v of x) {
    const s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

function readWav(path) {
  const b = readFileSync(path);
  assert.equal(b.toString("latin1", 0, 4), "RIFF");
  assert.equal(b.toString("latin1", 8, 16), "WAVEfmt ");
  assert.equal(b.toString("latin1", 36, 40), "data");
  const data = b.readUInt32LE(40);
  assert.equal(b.length, 44 + data, "the data size matches the file");
  const samples = new Int16Array(data / 2);
  for (let i = 0; i < samples.length; i++) samples[i] = b.readInt16LE(44 + 2 * i);
  return { format: b.readUInt16LE(20), channels: b.readUInt16LE(22), rate: b.readUInt32LE(24), bits: b.readUInt16LE(34), samples };
}

describe("media back-end", () => {
  let profile;
  let app;
  let pulse;
  let work;
  let mkv;
  let hevc;
  const players = [];

  const invokeLong = (cmd, args, ms) => invokeLongIn(app, cmd, args, ms);

  async function waitForBuffered(seconds) {
    for (;;) {
      const st = await app.invoke("loopback_status");
      assert.ok(st.ok && st.ok.running, JSON.stringify(st));
      if (st.ok.buffered_seconds >= seconds) return st.ok;
      await sleep(100);
    }
  }

  before(async () => {
    profile = makeProfile();
    work = join(profile.XDG_CACHE_HOME, "quorvilanth");
    const sock = join(profile.root, "pulse-native");
    const pulseEnv = {
      PATH: process.env.PATH,
      HOME: profile.HOME,
      XDG_RUNTIME_DIR: profile.XDG_RUNTIME_DIR,
      PULSE_SERVER: `unix:${sock}`,
    };
    pulse = startProcess("pulseaudio", [
      "--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm",
      `--load=module-native-protocol-unix socket=${sock} auth-anonymous=1`,
      "--load=module-null-sink sink_name=qrv_e2e rate=48000 channels=2 sink_properties=device.description=QrvE2eSink",
    ], pulseEnv);
    pulse.env = pulseEnv;
    for (let i = 0; ; i++) {
      try {
        execFileSync("pactl", ["info"], { env: pulseEnv, stdio: "ignore" });
        break;
      } catch {
        if (i > 300) throw new Error(`pulseaudio did not come up: ${pulse.out.text}`);
        await sleep(100);
      }
    }

    // The media: an MKV with video, audio, subtitle, audio (in that stream order) and an HEVC file.
    const media = join(profile.root, "média");
    mkdirSync(media);
    writeFileSync(join(media, "s.srt"), "1\n00:00:00,000 --> 00:00:01,000\nこんにちは\n\n2\n00:00:01,000 --> 00:00:02,000\nsecond line\n\n");
    mkv = join(media, "two tracks ドラマ.mkv");
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
      "-i", join(media, "s.srt"), "-f", "lavfi", "-i", "sine=frequency=880:duration=2:sample_rate=22050",
      "-map", "0:v", "-map", "1:a", "-map", "2:s", "-map", "3:a", "-c:v", "mpeg4", "-c:a:0", "aac", "-c:a:1", "pcm_s16le",
      "-c:s", "srt", "-metadata:s:a:0", "language=jpn", "-metadata:s:a:0", "title=Main", "-metadata:s:s:0", "language=eng", mkv);
    hevc = join(media, "hevc clip.mp4");
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i", "sine=duration=2",
      "-c:v", "libx265", "-x265-params", "log-level=none", "-c:a", "aac", hevc);

    // The program finds the transcription script in python/ under its working directory, and
    // gets a search path with python3 but no "python", as on a plain Debian machine.
    mkdirSync(join(profile.root, "python"));
    copyFileSync(FIXTURE, join(profile.root, "python", "whisper_sidecar.py"));
    const bin = join(profile.root, "bin");
    mkdirSync(bin);
    for (const [name, target] of [["python3", "/usr/bin/python3"], ["ffmpeg", "/usr/bin/ffmpeg"], ["ffprobe", "/usr/bin/ffprobe"],
      ["WebKitWebDriver", "/usr/bin/WebKitWebDriver"]])
      symlinkSync(target, join(bin, name));

    app = await launch({ profile, env: { PATH: bin, PULSE_SERVER: pulseEnv.PULSE_SERVER } });
    await app.switchToLabel("main");
  });

  after(async () => {
    for (const p of players) await p.stop();
    await app?.close();
    await pulse?.stop();
    if (profile) rmSync(profile.root, { recursive: true, force: true });
  });

  test("loopback: the last 2 s of a 440 Hz tone as a 16 kHz mono WAV peaking at -1 dBFS", async () => {
    const idle = await app.invokeText("loopback_status");
    assert.equal(idle.ok, '{"running":false,"device_name":null,"sample_rate":null,"channels":null,' +
      '"buffered_seconds":null,"stream_errors":null,"slow_callbacks":null}');
    assert.deepEqual(await app.invoke("slice_loopback", { seconds: 2 }), { err: "loopback not started — call start_loopback first" });

    const started = await app.invokeText("start_loopback");
    assert.ok(started.ok, JSON.stringify(started));
    assert.deepEqual(Object.keys(JSON.parse(started.ok)),
      ["running", "device_name", "sample_rate", "channels", "buffered_seconds", "stream_errors", "slow_callbacks"]);
    const st = JSON.parse(started.ok);
    assert.equal(st.running, true);
    assert.equal(st.device_name, "QrvE2eSink");
    assert.equal(st.sample_rate, 48000);
    assert.equal(st.channels, 2);
    assert.ok(st.buffered_seconds >= 0 && st.buffered_seconds < 2, `just started: ${st.buffered_seconds}`);
    // A second start reports the running capture and opens nothing.
    assert.equal((await app.invoke("start_loopback")).ok.device_name, "QrvE2eSink");

    const tone = join(profile.root, "tone.wav");
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60", "-af", "volume=2", "-ac", "2", tone);
    const player = startProcess("paplay", ["--device=qrv_e2e", tone], pulse.env);
    players.push(player);
    const toneStart = Date.now();
    // 3 s of the tone, and more than that in the ring.
    while (Date.now() - toneStart < 3500) await sleep(100);
    const before = await waitForBuffered(3.5);
    assert.equal(player.child.exitCode, null, `paplay still plays: ${player.out.text}`);

    const slice = await app.invoke("slice_loopback", { seconds: 2 });
    assert.deepEqual(slice, { ok: join(work, "quorvilanth_loopback.wav") });
    const wav = readWav(slice.ok);
    assert.deepEqual([wav.format, wav.channels, wav.rate, wav.bits], [1, 1, 16000, 16]);
    assert.equal(wav.samples.length, 32000, "2 s at 16 kHz");
    let peak = 0;
    for (const v of wav.samples) peak = Math.max(peak, Math.abs(v));
    assert.equal(peak, 29203, "-1 dBFS: 0.8912509 x 32767, truncated");
    let best = 0;
    let bestHz = 0;
    for (let hz = 50; hz <= 4000; hz += 10) {
      const p = powerAt(wav.samples, hz, 16000);
      if (p > best) [best, bestHz] = [p, hz];
    }
    assert.equal(bestHz, 440);

    const now = await app.invoke("loopback_status");
    assert.equal(now.ok.running, true);
    assert.ok(now.ok.buffered_seconds >= before.buffered_seconds && now.ok.buffered_seconds <= 30, JSON.stringify(now.ok));
    assert.equal(now.ok.stream_errors, 0);
    // One block every 20 ms at most: the slow ones can only be a part of them.
    const blocks = (now.ok.buffered_seconds * 1000) / 20;
    assert.ok(Number.isInteger(now.ok.slow_callbacks) && now.ok.slow_callbacks <= blocks, JSON.stringify(now.ok));

    for (const seconds of [0, -1, 30.5]) {
      assert.deepEqual(await app.invoke("slice_loopback", { seconds }), { err: "seconds must be in (0, 30]" }, String(seconds));
    }
  });

  test("probes list the tracks of the MKV and name the HEVC codec", async () => {
    const audio = await invokeLong("probe_audio_tracks", { videoPath: mkv });
    assert.deepEqual(audio, { ok: [
      { index: 0, codec_name: "aac", language: "jpn", title: "Main", channels: 1 },
      { index: 1, codec_name: "pcm_s16le", language: null, title: null, channels: 1 },
    ] });
    const subs = await app.invokeText("probe_subtitle_tracks", { videoPath: mkv });
    assert.equal(subs.ok, '[{"index":0,"codec_name":"subrip","language":"eng","title":null}]');
    assert.deepEqual(await app.invoke("probe_video_codec", { videoPath: mkv }), { ok: "mpeg4" });
    assert.deepEqual(await app.invoke("probe_video_codec", { videoPath: hevc }), { ok: "hevc" });
    assert.deepEqual(await app.invoke("probe_subtitle_tracks", { videoPath: hevc }), { ok: [] });
  });

  test("subtitle and audio extraction give the text and a file the page plays", async () => {
    const srt = await invokeLong("extract_subtitle_track", { videoPath: mkv, trackIndex: 0 });
    assert.ok(srt.ok, JSON.stringify(srt));
    assert.match(srt.ok, /^1\r?\n00:00:00,0\d\d --> 00:00:01,0\d\d\r?\nこんにちは\r?\n/);
    assert.match(srt.ok, /\r?\n\r?\n2\r?\n00:00:01,0\d\d --> 00:00:02,0\d\d\r?\nsecond line\r?\n/);
    const none = await invokeLong("extract_subtitle_track", { videoPath: mkv, trackIndex: 3 });
    assert.ok(none.err?.startsWith("ffmpeg produced no subtitle output. ") && none.err.includes("0:s:3"), JSON.stringify(none));

    // Track 1 is PCM, which cannot be copied into .m4a: the second run encodes it as AAC.
    for (const trackIndex of [0, 1]) {
      const out = await invokeLong("extract_audio_for_playback", { videoPath: mkv, trackIndex });
      assert.deepEqual(out, { ok: join(work, "quorvilanth_audio.m4a") }, String(trackIndex));
      assert.equal(ffprobe("-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", out.ok).trim(), "aac,audio");
      const r = await app.executeAsync(
        `const [url, done] = arguments;
         const a = new Audio();
         const timer = setTimeout(() => done({ timedOut: true }), 25000);
         a.addEventListener("loadedmetadata", () => { clearTimeout(timer); done({ duration: a.duration }); });
         a.addEventListener("error", () => { clearTimeout(timer); done({ error: a.error && a.error.code }); });
         a.src = url + "?t=" + Date.now();`,
        [localvideo(out.ok)],
      );
      assert.ok(Math.abs(r.duration - 2) < 0.2, `the page plays track ${trackIndex}: ${JSON.stringify(r)}`);
    }
    const bad = await invokeLong("extract_audio_for_playback", { videoPath: mkv, trackIndex: 7 });
    assert.ok(bad.err?.startsWith("Audio extraction failed: ") && bad.err.includes("0:a:7"), JSON.stringify(bad));
  });

  test("the HEVC file is transcoded to H.264 with transcode-progress events in the page", async () => {
    await app.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__progress = [];
       window.__QRV__.listen("transcode-progress", (e) => window.__progress.push(e.payload)).then(() => done(true));`,
    );
    const out = await invokeLong("transcode_for_playback", { videoPath: hevc });
    assert.deepEqual(out, { ok: join(work, "quorvilanth_h264_transcode.mp4") });
    const lines = await app.waitFor(
      "const p = window.__progress; return p.length && p[p.length - 1] === 'progress=end' ? p : null", [], 30000);
    assert.ok(lines.every((l) => typeof l === "string" && !l.includes("\n") && !l.includes("\r")), JSON.stringify(lines));
    assert.ok(lines.some((l) => l.startsWith("out_time=")), JSON.stringify(lines));
    assert.deepEqual(await app.invoke("probe_video_codec", { videoPath: out.ok }), { ok: "h264" });
    assert.ok(Math.abs(streamSeconds(out.ok, "v:0") - 2) < 0.2);

    const junk = join(profile.root, "junk.mp4");
    writeFileSync(junk, "not a video at all");
    const failed = await invokeLong("transcode_for_playback", { videoPath: junk });
    assert.deepEqual(failed, {
      err: "Transcoding failed. Check that the file is fully downloaded from OneDrive and not a cloud-only placeholder.",
    });
  });

  test("a screen recording gives a clip of its last 3 s whose video and sound last as long", async () => {
    assert.deepEqual(await app.invoke("screen_recording_status"), { ok: false });
    const started = await invokeLong("start_screen_recording", {});
    assert.deepEqual(started, { ok: join(work, "quorvilanth_screen.mp4") });
    assert.deepEqual(await app.invoke("screen_recording_status"), { ok: true });
    // Another start names the same file and starts nothing, whatever monitor it asks for.
    assert.deepEqual(await invokeLong("start_screen_recording", { monitorIndex: 9 }), started);
    // Something that moves on screen while it records.
    await app.execute(
      `const d = document.createElement("div");
       d.id = "qrv-rec-mover";
       d.style.cssText = "position:fixed;left:0;top:0;width:200px;height:200px;background:red;z-index:99999";
       document.body.appendChild(d);
       let n = 0;
       window.__mover = setInterval(() => { n++; d.style.left = (n * 37 % 800) + "px"; d.style.background = n % 2 ? "red" : "blue"; }, 100);`);
    await sleep(6000);

    // The sound of the same seconds, as the Video screen takes it.
    await waitForBuffered(3);
    const wav = await app.invoke("slice_loopback", { seconds: 3 });
    assert.ok(wav.ok, JSON.stringify(wav));
    const clip = await invokeLong("slice_recording", { seconds: 3, audioWavPath: wav.ok });
    assert.deepEqual(clip, { ok: join(work, "quorvilanth_capture.mp4") });
    const v = streamSeconds(clip.ok, "v:0");
    const a = streamSeconds(clip.ok, "a:0");
    assert.ok(Math.abs(v - 3) < 0.3, `video ${v}`);
    assert.ok(Math.abs(v - a) < 0.2, `video ${v} and audio ${a}`);
    assert.equal(ffprobe("-select_streams", "a:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0", clip.ok).trim(), "aac");

    for (const seconds of [0, -1]) {
      assert.deepEqual(await app.invoke("slice_recording", { seconds, audioWavPath: wav.ok }), { err: "seconds must be positive" });
    }
    const noWav = await invokeLong("slice_recording", { seconds: 3, audioWavPath: join(profile.root, "no such.wav") });
    assert.ok(noWav.err?.startsWith("ffmpeg mux failed: "), JSON.stringify(noWav));

    assert.deepEqual(await invokeLong("stop_screen_recording", {}), { ok: null });
    assert.deepEqual(await app.invoke("screen_recording_status"), { ok: false });
    await app.execute("clearInterval(window.__mover); document.getElementById('qrv-rec-mover').remove();");
    // The rolling file outlives its recorder.
    const again = await invokeLong("slice_recording", { seconds: 2, audioWavPath: wav.ok });
    assert.deepEqual(again, clip);
  });

  test("transcription through the script run by python3: segments and failures", async () => {
    const base = { language: "ja", model: "ok", device: "cpu", computeType: "int8", vad: false };
    // One audio track cut out to a 16 kHz mono WAV that the script reads; it is gone afterwards.
    const track = await invokeLong("transcribe_whisper", { ...base, videoPath: mkv, audioTrack: 1, targetLanguage: "en", vad: true });
    assert.ok(track.ok, JSON.stringify(track));
    assert.equal(track.ok.length, 2);
    assert.deepEqual(Object.keys(track.ok[0]), ["start", "end", "text"]);
    const facts = JSON.parse(track.ok[0].text);
    assert.deepEqual([facts.rate, facts.channels], [16000, 1]);
    assert.ok(Math.abs(facts.seconds - 2) < 0.1, JSON.stringify(facts));
    const argv = JSON.parse(track.ok[1].text);
    assert.equal(argv[0], "--path");
    assert.match(argv[1], new RegExp(`^${work.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}/\\.tmp[A-Za-z0-9]{6}\\.wav$`));
    assert.deepEqual(argv.slice(2), ["--language", "ja", "--model", "ok", "--device", "cpu", "--compute-type", "int8",
      "--target-language", "en", "--vad"]);
    assert.deepEqual([track.ok[1].start, track.ok[1].end], [1.25, 0.5], "the script's values and order are kept");
    assert.deepEqual(readdirSync(work).filter((n) => n.startsWith(".tmp")), [], "the extracted track is removed");

    // The loopback clip goes to the script as it is.
    const clip = (await app.invoke("slice_loopback", { seconds: 2 })).ok;
    const direct = await invokeLong("transcribe_whisper", { ...base, videoPath: clip });
    assert.ok(direct.ok, JSON.stringify(direct));
    assert.deepEqual(JSON.parse(direct.ok[0].text), { channels: 1, rate: 16000, seconds: 2 });
    assert.deepEqual(JSON.parse(direct.ok[1].text), ["--path", clip, "--language", "ja", "--model", "ok", "--device", "cpu",
      "--compute-type", "int8"]);

    assert.deepEqual(await invokeLong("transcribe_whisper", { ...base, videoPath: clip, model: "empty" }), { ok: [] });
    assert.deepEqual(await invokeLong("transcribe_whisper", { ...base, videoPath: clip, model: "fail" }), {
      err: 'Whisper transcription failed:\nTraceback (most recent call last):\n  File "x", line 1\nRuntimeError: model failed',
    });
    assert.deepEqual(await invokeLong("transcribe_whisper", { ...base, videoPath: clip, model: "quiet-fail" }),
      { err: "Whisper transcription failed:\n" });
    const progress = await invokeLong("transcribe_whisper", { ...base, videoPath: clip, model: "progress" });
    assert.ok(progress.err?.startsWith("Failed to parse Whisper output: "), JSON.stringify(progress));
    const missing = await invokeLong("transcribe_whisper", { ...base, videoPath: clip, model: "missing-end" });
    assert.ok(missing.err?.startsWith("Failed to parse Whisper output: missing field `end`"), JSON.stringify(missing));
    const noTrack = await invokeLong("transcribe_whisper", { ...base, videoPath: mkv, audioTrack: 5 });
    assert.ok(noTrack.err?.startsWith("Audio extraction failed: "), JSON.stringify(noTrack));
    assert.deepEqual(readdirSync(work).filter((n) => n.startsWith(".tmp")), []);
  });

  test("a path that is not an absolute path to a regular file never reaches ffmpeg or ffprobe", async () => {
    const paths = [`concat:${mkv}|${hevc}`, "pipe:0", "http://127.0.0.1:9/x.mkv", "two tracks ドラマ.mkv",
      profile.root, "/dev/zero", join(profile.root, "missing.mkv")];
    const calls = [
      ["probe_video_codec", {}], ["probe_audio_tracks", {}], ["probe_subtitle_tracks", {}],
      ["extract_subtitle_track", { trackIndex: 0 }], ["extract_audio_for_playback", { trackIndex: 0 }],
      ["transcode_for_playback", {}],
      ["transcribe_whisper", { language: "ja", model: "ok", device: "cpu", computeType: "int8", vad: false, audioTrack: 0 }],
    ];
    for (const videoPath of paths) {
      for (const [cmd, extra] of calls) {
        const r = await app.invoke(cmd, { ...extra, videoPath });
        assert.ok(r.err?.startsWith("not an absolute path to an existing file: "), `${cmd} ${videoPath}: ${JSON.stringify(r)}`);
      }
      const r = await app.invoke("slice_recording", { seconds: 1, audioWavPath: videoPath });
      assert.ok(r.err?.startsWith("ffmpeg mux failed: not an absolute path to an existing file: "), `${videoPath}: ${JSON.stringify(r)}`);
    }
  });

  test("stopping the loopback forgets its sound, and a program told to end ends the recorder it left running", async () => {
    assert.deepEqual(await app.invoke("stop_loopback"), { ok: null });
    assert.equal((await app.invoke("loopback_status")).ok.running, false);
    assert.deepEqual(await app.invoke("slice_loopback", { seconds: 1 }), { err: "loopback not started — call start_loopback first" });
    assert.deepEqual(await app.invoke("stop_loopback"), { ok: null });

    const rolling = join(work, "quorvilanth_screen.mp4");
    assert.deepEqual(await invokeLong("start_screen_recording", {}), { ok: rolling });
    const recorders = () => execFileSync("ps", ["-eo", "pid=,ppid=,args="], { encoding: "utf8" })
      .split("\n").filter((l) => l.includes("x11grab") && l.includes(rolling)).map((l) => l.trim().split(/\s+/).map(Number));
    const running = recorders();
    assert.equal(running.length, 1, "one recorder runs");
    // SIGTERM to the program itself (the recorder's parent), as a logout or `kill` sends it.
    const [, programPid] = running[0];
    process.kill(programPid, "SIGTERM");
    for (let i = 0; recorders().length && i < 150; i++) await sleep(100);
    assert.deepEqual(recorders(), [], "the recorder ended with the program");
    // Ended, or a zombie its launcher has not reaped yet.
    const alive = () => {
      try {
        return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${programPid}/stat`, "utf8"));
      } catch {
        return false;
      }
    };
    for (let i = 0; alive() && i < 150; i++) await sleep(100);
    assert.equal(alive(), false, "the program itself ended");
    assert.ok(existsSync(rolling));
  });
});
