import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MAX_COPIES, STEADY_MS, followVideo } from "../src/main/video/trackSync";

// A media element double: its time is moved by the test, its position sets are recorded and
// its volume and mute tell of their changes as an element does.
class FakeMedia extends EventTarget {
  paused = true;
  seeking = false;
  ended = false;
  readyState = 4;
  playbackRate = 1;
  time = 0;
  sets: number[] = [];
  plays = 0;
  private vol = 1;
  private mute = false;
  get currentTime() {
    return this.time;
  }
  set currentTime(t: number) {
    this.time = t;
    this.sets.push(Number(t.toFixed(3)));
  }
  get volume() {
    return this.vol;
  }
  set volume(v: number) {
    const changed = v !== this.vol;
    this.vol = v;
    if (changed) this.dispatchEvent(new Event("volumechange"));
  }
  get muted() {
    return this.mute;
  }
  set muted(m: boolean) {
    const changed = m !== this.mute;
    this.mute = m;
    if (changed) this.dispatchEvent(new Event("volumechange"));
  }
  play() {
    this.plays += 1;
    this.paused = false;
    return Promise.resolve();
  }
  load() {}
  pause() {
    this.paused = true;
  }
}

let video: FakeMedia;
let audio: FakeMedia;
let refused: unknown[];
let unlink: () => void;

// Runs the wall clock for `ms`, each element's time moving with it while it plays, the
// picture's only while `pictureRuns`.
function run(ms: number, pictureRuns = true) {
  for (let t = 0; t < ms; t += 10) {
    if (!video.paused && pictureRuns) video.time += 0.01;
    if (!audio.paused) audio.time += 0.01;
    vi.advanceTimersByTime(10);
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  video = new FakeMedia();
  audio = new FakeMedia();
  refused = [];
  unlink = followVideo(video as unknown as HTMLMediaElement, audio as unknown as HTMLMediaElement, (e) => refused.push(e), () => Date.now());
});
afterEach(() => {
  unlink();
  vi.useRealTimers();
});

function startPicture() {
  video.paused = false;
  video.dispatchEvent(new Event("playing"));
}

describe("the chosen track beside the picture", () => {
  it("takes the picture's position again once both run in step", () => {
    video.time = 3;
    startPicture();
    expect(audio.plays).toBe(1);
    expect(audio.time).toBe(3);
    // The player said "playing", yet its time stands still while the sound runs ahead.
    const atStart = audio.sets.length;
    run(1500, false);
    expect(audio.sets.length).toBe(atStart);
    const before = audio.sets.length;
    run(STEADY_MS + 200);
    expect(audio.sets.length).toBe(before + 1);
    expect(audio.time).toBeCloseTo(video.time, 2);
    // Seen in step after that, it is left alone: no drift correction.
    run(STEADY_MS * 2);
    audio.time -= 0.2;
    run(5000);
    expect(audio.sets.length).toBe(before + 1);
  });

  it.each([
    // Each copy leaves the sound 0.1 s behind: a few tries, then it is left as it is.
    ["always", Infinity, MAX_COPIES],
    ["the first time", 1, 2],
  ])("copies again where the sound is late carrying out a copy (%s)", (_name, slowCopies, copies) => {
    let slow = 0;
    const set = Object.getOwnPropertyDescriptor(FakeMedia.prototype, "currentTime")!.set!;
    Object.defineProperty(audio, "currentTime", {
      get: () => audio.time,
      set: (t: number) => {
        set.call(audio, t);
        if (audio.sets.length > 1 && slow < slowCopies) {
          slow += 1;
          audio.time -= 0.1;
        }
      },
    });
    video.time = 5;
    startPicture();
    audio.time -= 0.3;
    run(STEADY_MS * 10);
    // The first set is the position at "playing".
    expect(audio.sets.length - 1).toBe(copies);
  });

  it("waits out a picture whose time jumps after a seek", () => {
    startPicture();
    run(STEADY_MS + 400);
    video.time = 20;
    video.dispatchEvent(new Event("seeked"));
    expect(audio.time).toBe(20);
    run(300);
    // The player's time leaps ahead a moment after the seek ended.
    video.time += 1.1;
    run(200);
    const jumped = audio.sets.length;
    run(STEADY_MS + 100);
    expect(audio.sets.length).toBe(jumped + 1);
    expect(audio.time).toBeCloseTo(video.time, 2);
  });

  it("is chosen while the picture plays: starts at its position and takes it once more", () => {
    unlink();
    video = new FakeMedia();
    audio = new FakeMedia();
    video.paused = false;
    video.time = 8;
    unlink = followVideo(video as unknown as HTMLMediaElement, audio as unknown as HTMLMediaElement, () => {}, () => Date.now());
    expect(audio.time).toBe(8);
    expect(audio.plays).toBe(1);
    // The sound's own start-up: it is a moment late getting going.
    audio.time -= 0.3;
    run(STEADY_MS + 200);
    expect(audio.time).toBeCloseTo(video.time, 2);
  });

  it("pauses with the picture and is not moved after that", () => {
    startPicture();
    run(100);
    video.paused = true;
    video.dispatchEvent(new Event("pause"));
    expect(audio.paused).toBe(true);
    const sets = audio.sets.length;
    run(STEADY_MS * 3);
    expect(audio.sets.length).toBe(sets);
  });

  it("keeps the picture silent, the player's volume and mute acting on the sound", () => {
    expect(video.muted).toBe(true);
    expect(audio.muted).toBe(false);
    audio.muted = true;
    // The player's control undoes its mute: the picture stays silent, the sound is heard.
    video.muted = false;
    expect(video.muted).toBe(true);
    expect(audio.muted).toBe(false);
    video.volume = 0.3;
    expect(audio.volume).toBe(0.3);
    expect(video.muted).toBe(true);
    unlink();
    unlink = () => {};
    video.volume = 0.8;
    expect(audio.volume).toBe(0.3);
    expect(audio.paused).toBe(true);
  });
  it("makes no copy while the sound stands still after its start, only once it has run in step too", () => {
    startPicture();
    const atStart = audio.sets.length;
    // The sound's element reported nothing wrong, yet its time stands while the picture runs.
    for (let t = 0; t < 2000; t += 10) {
      video.time += 0.01;
      vi.advanceTimersByTime(10);
    }
    expect(audio.sets.length).toBe(atStart);
    run(STEADY_MS + 200);
    expect(audio.sets.length).toBe(atStart + 1);
    expect(audio.time).toBeCloseTo(video.time, 2);
  });

  it.each([
    ["paused", false],
    ["playing", true],
  ])("once the link is removed, a seek of the %s picture leaves the sound where it was and starts no timer", (_name, playing) => {
    if (playing) {
      startPicture();
      run(100);
    }
    unlink();
    const at = audio.time;
    const sets = audio.sets.length;
    video.time = 30;
    video.dispatchEvent(new Event("seeked"));
    expect({ time: audio.time, sets: audio.sets.length - sets }).toEqual({ time: at, sets: 0 });
    expect(vi.getTimerCount()).toBe(0);
  });
});
