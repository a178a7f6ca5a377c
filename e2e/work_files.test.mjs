// Work files through the real program while $XDG_RUNTIME_DIR is a 16 MiB tmpfs, as logind
// makes it on a desktop (in memory, a tenth of the RAM): a transcode and an extracted audio
// track larger than it are written to the work folder on disk and nothing grows in the runtime
// folder; and when the work folder's own disk is full, the transcode's reply says that and
// names the folder instead of blaming the video. Real ffmpeg on noise made here. The tmpfs
// mounts need root, as CI runs; without root, or where mount fails, the tests are skipped and
// say why.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync, statSync, statfsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, makeProfile } from "./lib/harness.mjs";
import { invokeLong } from "./lib/long_invoke.mjs";

const RUNTIME_BYTES = 16 * 1024 * 1024;
const TMPFS_MAGIC = 0x01021994;

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "error", "-y", ...args]);
}

// A tmpfs of `size` on `dir`; the reason there is none, or null.
function mountTmpfs(dir, size) {
  if (process.getuid() !== 0) return "mounting a tmpfs needs root";
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", `size=${size},mode=0700`, "tmpfs", dir], { stdio: ["ignore", "ignore", "pipe"] });
    return null;
  } catch (e) {
    return `mount -t tmpfs on ${dir} failed: ${e.stderr?.toString().trim() || e.message}`;
  }
}

// The bytes of every file below `dir`.
function bytesBelow(dir) {
  let n = 0;
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true }))
    if (e.isFile()) n += statSync(join(e.path ?? e.parentPath, e.name)).size;
  return n;
}

describe("work files beside a 16 MiB runtime tmpfs", () => {
  let profile;
  let app;
  let skip = null;
  let work;
  let video;
  let audio;
  const mounts = [];

  before(async () => {
    profile = makeProfile();
    skip = mountTmpfs(profile.XDG_RUNTIME_DIR, "16m");
    if (skip) return;
    mounts.push(profile.XDG_RUNTIME_DIR);
    work = join(profile.XDG_CACHE_HOME, "quorvilanth");
    const media = join(profile.root, "media");
    mkdirSync(media);
    // Noise at 720p costs the encoder about half a megabyte a frame: 2 s make some 25 MB.
    video = join(media, "noise.mp4");
    ffmpeg("-f", "lavfi", "-i", "color=c=gray:s=1280x720:r=25:d=2,noise=alls=100:allf=t+u", "-f", "lavfi",
      "-i", "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "30", "-c:a", "aac", video);
    // Lossless noise is copied into the .m4a as it is: 110 s make some 21 MB.
    audio = join(media, "noise.mka");
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=110:c=white:r=48000:a=0.5", "-ac", "2", "-c:a", "alac", audio);
    app = await launch({ profile });
    await app.switchToLabel("main");
  });

  after(async () => {
    await app?.close();
    for (const m of mounts.reverse()) execFileSync("umount", ["--lazy", m]);
    if (profile) rmSync(profile.root, { recursive: true, force: true });
  });

  // A work file larger than the runtime tmpfs, in the work folder, on disk.
  function assertOnDisk(path) {
    assert.equal(join(path, ".."), work, path);
    assert.ok(statSync(path).size > RUNTIME_BYTES, `${path}: ${statSync(path).size} bytes`);
    assert.notEqual(statfsSync(path).type, TMPFS_MAGIC, `${path} lies on a tmpfs`);
  }

  test("a transcode and an audio track larger than the runtime folder are written to disk", async (t) => {
    if (skip) return t.skip(skip);
    const transcoded = await invokeLong(app, "transcode_for_playback", { videoPath: video });
    assert.deepEqual(transcoded, { ok: join(work, "quorvilanth_h264_transcode.mp4") });
    assertOnDisk(transcoded.ok);
    assert.deepEqual(await app.invoke("probe_video_codec", { videoPath: transcoded.ok }), { ok: "h264" });

    const extracted = await invokeLong(app, "extract_audio_for_playback", { videoPath: audio, trackIndex: 0 });
    assert.deepEqual(extracted, { ok: join(work, "quorvilanth_audio.m4a") });
    assertOnDisk(extracted.ok);

    // What the program and WebKit keep in the runtime folder stays small.
    assert.ok(bytesBelow(profile.XDG_RUNTIME_DIR) < 1024 * 1024, `${bytesBelow(profile.XDG_RUNTIME_DIR)} bytes in the runtime folder`);
  });

  test("a transcode that fills the work folder's disk says so; any other failure keeps the advice about the file", async (t) => {
    if (skip) return t.skip(skip);
    // The work folder itself a tmpfs of 1 MiB: its disk is full long before the output is.
    mkdirSync(work, { recursive: true, mode: 0o700 });
    const full = mountTmpfs(work, "1m");
    if (full) return t.skip(full);
    mounts.push(work);
    const failed = await invokeLong(app, "transcode_for_playback", { videoPath: video });
    assert.deepEqual(failed, {
      err: `Transcoding failed: the disk is full (no space left in ${work}). Free some space and try again.`,
    });

    const junk = join(profile.root, "junk.mp4");
    writeFileSync(junk, "not a video at all");
    assert.deepEqual(await invokeLong(app, "transcode_for_playback", { videoPath: junk }), {
      err: "Transcoding failed. Check that the file is fully downloaded from OneDrive and not a cloud-only placeholder.",
    });
  });
});
