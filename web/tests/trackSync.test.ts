import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MAX_RELOADS } from "../src/main/video/stallWatch";
import {
  AFTER_LOAD_MS, CHECK_MS, CLOSE_CHECKS, HEARD_APART, LAST_COPY_MS, LONG_STAND_MS, MAX_COPIES, SOUND_APART, SOUND_STALL_MS, STAND_MS,
  followVideo, type FollowerChange,
} from "../src/main/video/trackSync";

// A media element double: its time is moved by the test, its position sets are recorded and
// its volume and mute tell of their changes as an element does. `startUp` is how long the first
// play of each load keeps its time standing (the player's start-up), `startUpLeft` what is left
// of it.
class FakeMedia extends EventTarget {
  paused = true;
  seeking = false;
  ended = false;
  error: { code: number; message: string } | null = null;
  duration = 90;
  readyState = 4;
  playbackRate = 1;
  time = 0;
  startUp = 0;
  startUpLeft = 0;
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
  loads = 0;
  load() {
    this.loads += 1;
    this.paused = true;
    this.time = 0;
    this.ended = false;
    this.error = null;
    this.startUpLeft = this.startUp;
  }
  pause() {
    this.paused = true;
  }
}

let video: FakeMedia;
let audio: FakeMedia;
let refused: unknown[];
let changes: FollowerChange[];
let unlink: () => void;
// The longest time the sound was heard far from the picture while both ran, and beside a paused
// picture. (A stand of either is found only after a while, and stands are cases of their own.)
let heardWrong: { far: number; paused: number; now: { far: number; paused: number } };

// Runs the wall clock for `ms`, each element's time moving with it while it plays, the
// picture's only while `picture` runs and the sound's only while `sound` does.
function run(ms: number, { picture = true, sound = true } = {}) {
  for (let t = 0; t < ms; t += 10) {
    const bothRun = !video.paused && picture && !audio.paused && sound;
    if (!video.paused && picture) video.time += 0.01;
    if (!audio.paused && sound) {
      if (audio.startUpLeft > 0) audio.startUpLeft -= 10;
      else audio.time += 0.01;
    }
    vi.advanceTimersByTime(10);
    const heard = !audio.paused && !audio.muted;
    const { now } = heardWrong;
    now.far = heard && bothRun && Math.abs(audio.time - video.time) > SOUND_APART + 1e-9 ? now.far + 10 : 0;
    now.paused = heard && video.paused ? now.paused + 10 : 0;
    heardWrong.far = Math.max(heardWrong.far, now.far);
    heardWrong.paused = Math.max(heardWrong.paused, now.paused);
  }
}

function link() {
  unlink = followVideo(video as unknown as HTMLMediaElement, audio as unknown as HTMLMediaElement, (e) => refused.push(e), () => Date.now(),
    (c) => changes.push(c));
}

beforeEach(() => {
  vi.useFakeTimers();
  video = new FakeMedia();
  audio = new FakeMedia();
  refused = [];
  changes = [];
  heardWrong = { far: 0, paused: 0, now: { far: 0, paused: 0 } };
  link();
});
afterEach(() => {
  unlink();
  vi.useRealTimers();
  // Whatever a case does, the learner hears the sound out of step for a check at most.
  expect(heardWrong.far, "ms heard far from the picture").toBeLessThanOrEqual(CHECK_MS);
  expect(heardWrong.paused, "ms heard beside a paused picture").toBeLessThanOrEqual(CHECK_MS);
});

function startPicture() {
  video.paused = false;
  video.dispatchEvent(new Event("playing"));
}

// The picture's time moves in the next check or the one after it: the sound is going by then.
const FIRST_MOVE_MS = CHECK_MS * 2;
// Long enough for the sound to have settled: a few checks, each copy and the checks after it.
const A_WHILE = CHECK_MS * (MAX_COPIES + 2) * (CLOSE_CHECKS + 2);

describe("the chosen track beside the picture", () => {
  it.each([
    // Not started yet: the sound waits, paused, where it is.
    ["a play after the choice", false, () => {
      video.time = 3;
      startPicture();
    }],
    ["a choice while the picture plays", false, () => {
      unlink();
      video.paused = false;
      video.time = 8;
      link();
    }],
    // Already running: it runs on, silent, and no pause and play of its own comes of the seek.
    ["a seek while it plays", true, () => {
      startPicture();
      run(A_WHILE);
      video.time = 20;
      video.dispatchEvent(new Event("seeked"));
    }],
  ])("after %s, is not heard while the picture's time stands, then goes to its position", (_name, running, step) => {
    step();
    const plays = audio.plays;
    const at = audio.time;
    const sets = audio.sets.length;
    // The player says it plays (or has sought), yet its time stands still.
    run(1500, { picture: false });
    expect({ plays: audio.plays, paused: audio.paused, muted: audio.muted, sets: audio.sets.length }).toEqual({ plays, paused: !running, muted: running, sets });
    if (!running) expect(audio.time).toBe(at);
    run(FIRST_MOVE_MS + CHECK_MS);
    expect({ plays: audio.plays, paused: audio.paused, muted: audio.muted }).toEqual({ plays: running ? plays : plays + 1, paused: false, muted: true });
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(CHECK_MS / 1000 + 0.001);
    run(A_WHILE);
    expect(audio.muted).toBe(false);
  });

  it("sets the position of the paused sound only as the link is made: seeks of the paused picture wait for its play", () => {
    video.time = 4;
    unlink();
    link();
    expect(audio.sets).toEqual([4]);
    for (const t of [10, 12.5, 7]) {
      video.time = t;
      video.dispatchEvent(new Event("seeking"));
      video.dispatchEvent(new Event("seeked"));
    }
    startPicture();
    run(1000, { picture: false });
    expect(audio.sets).toEqual([4]);
    run(FIRST_MOVE_MS + CHECK_MS);
    expect(audio.sets.length).toBe(2);
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(CHECK_MS / 1000 + 0.001);
  });

  it.each([
    // A short stand is a busy machine's: the sound runs on, silent, with no pause and play.
    ["briefly", LONG_STAND_MS - 500, { plays: 1, paused: false }],
    ["long", LONG_STAND_MS + 500, { plays: 1, paused: true }],
  ])("is not heard while a picture stands later (%s), and goes on from its position", (_name, standMs, during) => {
    video.time = 2;
    startPicture();
    run(A_WHILE);
    expect({ plays: audio.plays, paused: audio.paused, muted: audio.muted }).toEqual({ plays: 1, paused: false, muted: false });
    const stood = video.time;
    run(STAND_MS + CHECK_MS, { picture: false });
    expect(audio.muted).toBe(true);
    run(standMs - STAND_MS - CHECK_MS, { picture: false });
    expect({ plays: audio.plays, paused: audio.paused, muted: audio.muted }).toEqual({ ...during, muted: true });
    // What ran ahead before a long stand paused the sound.
    if (during.paused) expect(audio.time - stood).toBeLessThanOrEqual((LONG_STAND_MS + CHECK_MS) / 1000 + 0.001);
    run(FIRST_MOVE_MS + CHECK_MS);
    expect({ paused: audio.paused, muted: audio.muted }).toEqual({ paused: false, muted: true });
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(CHECK_MS / 1000 + 0.001);
    run(A_WHILE);
    expect({ plays: audio.plays, muted: audio.muted }).toEqual({ plays: during.paused ? 2 : 1, muted: false });
  });

  it("keeps the sound silent from its start until both times move close together, copying to it where they are apart", () => {
    video.time = 3;
    startPicture();
    run(FIRST_MOVE_MS);
    expect(audio.muted).toBe(true);
    // The sound's own start-up: it is a moment late getting going.
    audio.time -= 0.3;
    const before = audio.sets.length;
    run(CHECK_MS);
    expect({ sets: audio.sets.length, muted: audio.muted }).toEqual({ sets: before + 1, muted: true });
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(0.011);
    // Close from then on: heard after a few checks, with no further copy.
    run(CHECK_MS * (CLOSE_CHECKS + 1));
    expect({ sets: audio.sets.length, muted: audio.muted }).toEqual({ sets: before + 1, muted: false });
    // Once heard, a drift under what can be heard is left alone.
    audio.time -= (HEARD_APART + SOUND_APART) / 2;
    run(A_WHILE);
    expect({ sets: audio.sets.length, muted: audio.muted }).toEqual({ sets: before + 1, muted: false });
  });

  it("is silenced and copied to when a heard sound runs far from the picture, and heard again once close", () => {
    video.time = 2;
    startPicture();
    run(A_WHILE);
    expect(audio.muted).toBe(false);
    const sets = audio.sets.length;
    // The player's time leaps ahead once its data comes.
    video.time += SOUND_APART + 0.05;
    run(CHECK_MS);
    expect({ sets: audio.sets.length, muted: audio.muted }).toEqual({ sets: sets + 1, muted: true });
    run(A_WHILE);
    expect({ sets: audio.sets.length, muted: audio.muted }).toEqual({ sets: sets + 1, muted: false });
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(CHECK_MS / 1000 + 0.001);
  });

  it("neither copies to nor lets be heard a sound that stands still after its start while the picture runs, until it runs", () => {
    video.time = 3;
    startPicture();
    // The sound element says it plays, but its time does not move yet.
    run(FIRST_MOVE_MS, { sound: false });
    expect(audio.paused).toBe(false);
    const sets = audio.sets.length;
    run(A_WHILE, { sound: false });
    expect({ sets: audio.sets.length, muted: audio.muted }).toEqual({ sets, muted: true });
    // Once it runs it is far behind: copied to, and heard once both run close.
    run(CHECK_MS * 2);
    expect({ sets: audio.sets.length, muted: audio.muted }).toEqual({ sets: sets + 1, muted: true });
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(CHECK_MS / 1000 + 0.001);
    run(A_WHILE);
    expect({ sets: audio.sets.length, muted: audio.muted }).toEqual({ sets: sets + 1, muted: false });
  });

  it("lets a sound running close to the picture be heard though a busy page's times move by fits", () => {
    startPicture();
    // Both times move by fits against the wall clock, always together; a check between fits
    // sees neither move.
    const jerky = (ms: number) => {
      for (let t = 0; t < ms; t += 100) {
        run(60, { picture: false, sound: false });
        run(40);
        video.time += 0.05;
        audio.time += 0.05;
      }
    };
    jerky(A_WHILE);
    expect({ muted: audio.muted, paused: audio.paused }).toEqual({ muted: false, paused: false });
  });

  // What the follower told of, and whether it still follows the picture.
  const outcome = () => ({ refused: refused.map((e) => (e as Error).message), following: vi.getTimerCount() > 0 });
  const OUT_OF_STEP = "the chosen track could not be kept in step with the video";

  it.each([
    // Each copy leaves the sound 0.1 s behind, further than it may be heard from the picture: a
    // few tries while it is kept silent, then it is given up.
    ["always", Infinity, { copies: MAX_COPIES, muted: true, refused: [OUT_OF_STEP], following: false }],
    ["the first time", 1, { copies: 2, muted: false, refused: [], following: true }],
  ])("copies again where the sound is late carrying out a copy (%s)", (_name, slowCopies, expected) => {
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
    run(FIRST_MOVE_MS);
    audio.time -= 0.3;
    run(A_WHILE * 3 + SOUND_STALL_MS);
    // The first set takes the sound from where it stood to the picture.
    expect({ copies: audio.sets.length - 1, muted: audio.muted, ...outcome() }).toEqual(expected);
    expect(changes.filter((c) => c.step === "giveUp").map((c) => c.why)).toEqual(
      expected.refused.length ? [expect.stringMatching(new RegExp(`^${MAX_COPIES} copies spent: still 0\\.1\\d* s from the picture`))] : []);
  });

  it("is never heard far from the picture for longer than a check, also after a leap that comes once its copies are spent", () => {
    // Until the leap, each copy after the first leaves the sound 0.06 s behind: near enough to be
    // heard once the copies are spent, not to be let be heard before.
    let slow = true;
    const set = Object.getOwnPropertyDescriptor(FakeMedia.prototype, "currentTime")!.set!;
    Object.defineProperty(audio, "currentTime", {
      get: () => audio.time,
      set: (t: number) => {
        set.call(audio, t);
        if (audio.sets.length > 1 && slow) audio.time -= 0.06;
      },
    });
    video.time = 5;
    startPicture();
    run(FIRST_MOVE_MS);
    audio.time -= 0.3;
    run(A_WHILE * 2);
    expect({ copies: audio.sets.length - 1, muted: audio.muted }).toEqual({ copies: MAX_COPIES, muted: false });
    // The player's time leaps ahead once its data comes.
    slow = false;
    video.time += 1.1;
    run(A_WHILE);
    expect({ muted: audio.muted, ...outcome() }).toEqual({ muted: false, refused: [], following: true });
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(HEARD_APART);
  });

  it("follows a picture whose time jumps after a seek at once", () => {
    startPicture();
    run(A_WHILE);
    video.time = 20;
    video.dispatchEvent(new Event("seeked"));
    expect(audio.muted).toBe(true);
    run(300);
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(CHECK_MS / 1000 + 0.001);
    // The player's time leaps ahead a moment after the seek ended.
    const sets = audio.sets.length;
    video.time += 1.1;
    run(CHECK_MS * 3);
    expect(audio.sets.length).toBe(sets + 1);
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(CHECK_MS / 1000 + 0.001);
    run(A_WHILE);
    expect({ sets: audio.sets.length, muted: audio.muted }).toEqual({ sets: sets + 1, muted: false });
  });

  it("loads again a sound whose time stands for good while it plays, and brings it to the picture", () => {
    video.time = 6;
    startPicture();
    run(A_WHILE);
    expect(audio.muted).toBe(false);
    // The element says it plays, but its clock has stopped.
    run(SOUND_STALL_MS - CHECK_MS * 2, { sound: false });
    expect(audio.loads).toBe(0);
    run(CHECK_MS * 4, { sound: false });
    expect(audio.loads).toBe(1);
    // In step by its time, yet still silent: what it plays lags its time for a moment.
    run(A_WHILE);
    expect({ loads: audio.loads, paused: audio.paused, muted: audio.muted }).toEqual({ loads: 1, paused: false, muted: true });
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(CHECK_MS / 1000 + 0.001);
    run(AFTER_LOAD_MS);
    expect({ loads: audio.loads, muted: audio.muted }).toEqual({ loads: 1, muted: false });
  });

  it("gives up on a sound that a few loads do not start again, and tells of it as of a refusal", () => {
    startPicture();
    run((SOUND_STALL_MS + A_WHILE) * (MAX_RELOADS + 2), { sound: false });
    expect({ loads: audio.loads, paused: audio.paused, ...outcome() }).toEqual({
      loads: MAX_RELOADS, paused: true, refused: ["the chosen track stopped playing and would not start again"], following: false,
    });
    expect(changes.at(-1)).toMatchObject({
      step: "giveUp", to: "let-go", why: `the sound's time stood still ${SOUND_STALL_MS} ms, and ${MAX_RELOADS} loads did not keep it playing`,
    });
    // The picture's own sound, which the caller brings back, stays.
    video.muted = false;
    run(A_WHILE);
    expect(video.muted).toBe(false);
  });

  it("plays a sound again that reached its end while the picture stood a short while, in step", () => {
    startPicture();
    run(A_WHILE);
    run(STAND_MS + CHECK_MS, { picture: false });
    expect({ muted: audio.muted, paused: audio.paused }).toEqual({ muted: true, paused: false });
    // The sound runs on to its end, where it pauses.
    audio.paused = true;
    run(LONG_STAND_MS - STAND_MS - CHECK_MS * 3, { picture: false });
    run(FIRST_MOVE_MS + CHECK_MS * 2);
    expect({ plays: audio.plays, paused: audio.paused }).toEqual({ plays: 2, paused: false });
    run(A_WHILE);
    expect(audio.muted).toBe(false);
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(HEARD_APART);
  });

  it("pauses the sound beside a picture that a load paused, which tells of no pause, and goes on once it plays", () => {
    video.time = 7;
    startPicture();
    run(A_WHILE);
    expect({ muted: audio.muted, paused: audio.paused }).toEqual({ muted: false, paused: false });
    video.load();
    run(CHECK_MS * 2);
    expect(audio.paused).toBe(true);
    run(A_WHILE);
    expect(audio.paused).toBe(true);
    // The stall watch puts the picture back where it stood and plays it.
    video.time = 7.5;
    startPicture();
    run(A_WHILE);
    expect({ muted: audio.muted, paused: audio.paused, plays: audio.plays }).toEqual({ muted: false, paused: false, plays: 2 });
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(HEARD_APART);
  });

  it("pauses with the picture and is not moved after that", () => {
    startPicture();
    run(300);
    video.paused = true;
    video.dispatchEvent(new Event("pause"));
    expect(audio.paused).toBe(true);
    const sets = audio.sets.length;
    run(A_WHILE);
    expect(audio.sets.length).toBe(sets);
  });

  it.each([
    ["paused", false],
    ["playing", true],
  ])("once the links are removed, a seek of the %s picture leaves the sound where it was", (_name, playing) => {
    audio.time = 4;
    video.time = 4;
    if (playing) {
      startPicture();
      run(A_WHILE);
    }
    unlink();
    const at = audio.time;
    const sets = audio.sets.length;
    video.time = 30;
    video.dispatchEvent(new Event("seeking"));
    video.dispatchEvent(new Event("seeked"));
    expect(vi.getTimerCount()).toBe(0);
    run(A_WHILE);
    expect({ time: audio.time, sets: audio.sets.length, paused: audio.paused }).toEqual({ time: at, sets, paused: true });
  });

  it("keeps the picture silent, the player's mute control and volume acting on the sound", () => {
    expect(video.muted).toBe(true);
    expect(audio.muted).toBe(false);
    // Each press of the player's mute control undoes the picture's mute: the sound's turns over.
    const pressed = [];
    for (let i = 0; i < 2; i++) {
      video.muted = false;
      pressed.push({ video: video.muted, audio: audio.muted });
    }
    expect(pressed).toEqual([{ video: true, audio: true }, { video: true, audio: false }]);
    video.volume = 0.3;
    expect(audio.volume).toBe(0.3);
    expect(video.muted).toBe(true);
    // A move of the volume that also undoes the mute unmutes the sound.
    video.muted = false;
    expect(audio.muted).toBe(true);
    audio.muted = true;
    Object.defineProperty(video, "volume", { configurable: true, get: () => 0.5 });
    video.muted = false;
    expect({ volume: audio.volume, muted: audio.muted, picture: video.muted }).toEqual({ volume: 0.5, muted: false, picture: true });
    unlink();
    unlink = () => {};
    Object.defineProperty(video, "volume", { configurable: true, get: () => 0.8 });
    video.muted = false;
    expect({ volume: audio.volume, muted: audio.muted, picture: video.muted }).toEqual({ volume: 0.5, muted: false, picture: false });
    expect(audio.paused).toBe(true);
  });

  it("lets go of the picture before it tells of a sound that refuses to play, so the picture's own sound can come back", async () => {
    const refusal = new DOMException("The operation is not supported.", "NotSupportedError");
    audio.play = () => Promise.reject(refusal);
    const onRefused = vi.fn(() => {
      video.muted = false;
    });
    unlink();
    unlink = followVideo(video as unknown as HTMLMediaElement, audio as unknown as HTMLMediaElement, onRefused, () => Date.now());
    startPicture();
    run(FIRST_MOVE_MS);
    await vi.waitFor(() => expect(onRefused).toHaveBeenCalledWith(refusal));
    expect(video.muted).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("tells its observer why it gave up on a sound whose player refuses to play", async () => {
    audio.play = () => Promise.reject(new DOMException("The operation is not supported.", "NotSupportedError"));
    startPicture();
    run(FIRST_MOVE_MS);
    await vi.waitFor(() => expect(refused).toHaveLength(1));
    expect(changes.at(-1)).toMatchObject({
      step: "giveUp", to: "let-go", why: "the sound's player refused to play: NotSupportedError: The operation is not supported.",
    });
  });

  // The picture's time from its first move until the sound plays unmuted, within `ms`.
  const pictureUntilHeard = (ms: number) => {
    const from = video.time;
    for (let t = 0; t < ms && (audio.paused || audio.muted); t += 10) run(10);
    return video.time - from;
  };
  // The first play of a fresh load: the player's clock stands this long before it runs.
  const START_UP_MS = 1800;

  it.each([
    ["comes before the learner plays", () => {
      audio.dispatchEvent(new Event("canplay"));
      run(START_UP_MS + 500);
      // Only until its clock was seen running, and silent.
      expect({ paused: audio.paused, muted: audio.muted, plays: audio.plays }).toEqual({ paused: true, muted: true, plays: 1 });
      expect(audio.time).toBeLessThanOrEqual((CHECK_MS + 10) / 1000);
      startPicture();
    }],
    ["comes while the picture stands after a play", () => {
      startPicture();
      audio.dispatchEvent(new Event("canplay"));
      run(START_UP_MS + 500, { picture: false });
      expect({ paused: audio.paused, muted: audio.muted }).toEqual({ paused: true, muted: true });
    }],
  ])("spends a fresh sound's start-up before the picture runs where its data %s", (_name, before) => {
    audio.startUp = START_UP_MS;
    audio.startUpLeft = START_UP_MS;
    video.time = 3;
    before();
    expect(pictureUntilHeard(5000)).toBeLessThanOrEqual(0.5);
    expect(audio.plays).toBe(2);
    run(A_WHILE);
    expect({ muted: audio.muted, loads: audio.loads, ...outcome() }).toEqual({ muted: false, loads: 0, refused: [], following: true });
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(HEARD_APART);
  });

  it("keeps the learner's mute of the sound through its warm-up", () => {
    video.muted = false;
    expect(audio.muted).toBe(true);
    audio.dispatchEvent(new Event("canplay"));
    run(CHECK_MS * 3);
    video.time = 4;
    startPicture();
    run(A_WHILE);
    expect({ muted: audio.muted, paused: audio.paused, picture: video.muted }).toEqual({ muted: true, paused: false, picture: true });
    video.muted = false;
    expect(audio.muted).toBe(false);
  });

  // What stops a running sound, and what the follower says of it when it gives up.
  const stops: Array<[string, () => void, string, string]> = [
    ["pauses by itself", () => {
      audio.paused = true;
    }, "the sound paused by itself", "the chosen track stopped playing and would not start again"],
    ["reaches its end before the picture does", () => {
      audio.paused = true;
      audio.ended = true;
      audio.time = audio.duration;
    }, "the sound paused by itself", "the chosen track stopped playing and would not start again"],
    ["fires \"error\"", () => {
      audio.error = { code: 3, message: "decoding failed" };
      audio.dispatchEvent(new Event("error"));
    }, "the sound's player failed (3, decoding failed)", "the chosen track could not be played: decoding failed"],
  ];

  it.each(stops)("starts a heard sound that %s again where the picture is", (_name, stop) => {
    video.time = 5;
    startPicture();
    run(A_WHILE);
    expect(audio.muted).toBe(false);
    stop();
    run(CHECK_MS * 2);
    expect({ loads: audio.loads, muted: audio.muted }).toEqual({ loads: 1, muted: true });
    run(A_WHILE + AFTER_LOAD_MS);
    expect({ loads: audio.loads, paused: audio.paused, muted: audio.muted, ...outcome() }).toEqual({
      loads: 1, paused: false, muted: false, refused: [], following: true,
    });
    expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(HEARD_APART);
  });

  it.each(stops)("gives up, as on a refusal, a sound that %s again after every load before it is heard", (_name, stop, why, told) => {
    video.time = 5;
    startPicture();
    run(A_WHILE);
    for (let i = 0; i <= MAX_RELOADS; i++) {
      stop();
      // Started again, and copied to, but still quiet after its load.
      run(CHECK_MS * 4);
    }
    expect({ loads: audio.loads, paused: audio.paused, ...outcome() }).toEqual({ loads: MAX_RELOADS, paused: true, refused: [told], following: false });
    expect(changes.at(-1)).toMatchObject({ step: "giveUp", to: "let-go", why: `${why}, and ${MAX_RELOADS} loads did not keep it playing` });
  });

  it("leaves a sound that played to its end with the picture alone", () => {
    video.time = 87;
    startPicture();
    run(A_WHILE);
    expect(audio.muted).toBe(false);
    // The sound's last packet ends a moment before the picture's last frame.
    audio.duration = video.time + SOUND_APART / 2;
    run(SOUND_APART * 500);
    audio.paused = true;
    audio.ended = true;
    run(A_WHILE);
    expect({ loads: audio.loads, plays: audio.plays, ...outcome() }).toEqual({ loads: 0, plays: 1, refused: [], following: true });
  });

  it("gives a heard sound that drifts its copies afresh each time", () => {
    // Each drift's first copies come out 0.1 s late, the last of them in step.
    let late = 0;
    const set = Object.getOwnPropertyDescriptor(FakeMedia.prototype, "currentTime")!.set!;
    Object.defineProperty(audio, "currentTime", {
      get: () => audio.time,
      set: (t: number) => {
        set.call(audio, t);
        if (late > 0) {
          late -= 1;
          audio.time -= 0.1;
        }
      },
    });
    video.time = 5;
    startPicture();
    run(A_WHILE);
    expect(audio.muted).toBe(false);
    for (let drift = 0; drift < 2; drift++) {
      late = MAX_COPIES - 1;
      // The player's time leaps ahead once its data comes.
      video.time += SOUND_APART + 0.07;
      run(A_WHILE + LAST_COPY_MS);
      expect({ drift, muted: audio.muted, ...outcome() }).toEqual({ drift, muted: false, refused: [], following: true });
      expect(Math.abs(audio.time - video.time)).toBeLessThanOrEqual(HEARD_APART);
    }
  });

  it("loads a sound again at every stall over a whole film where each load gets it going", () => {
    video.time = 2;
    startPicture();
    run(A_WHILE);
    for (let stall = 1; stall <= MAX_RELOADS + 1; stall++) {
      run(SOUND_STALL_MS + CHECK_MS * 2, { sound: false });
      run(A_WHILE + AFTER_LOAD_MS);
      expect({ loads: audio.loads, muted: audio.muted, ...outcome() }).toEqual({ loads: stall, muted: false, refused: [], following: true });
    }
  });
});
