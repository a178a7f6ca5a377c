import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STALL_MS, watchForStall } from "../src/main/video/stallWatch";

// A media element double: the test moves its time and state; load() only counts and drops the
// rate to the default one, as the real element does.
function fakeVideo(init: Partial<{ paused: boolean; seeking: boolean; ended: boolean; readyState: number; currentTime: number }> = {}) {
  const target = new EventTarget();
  const v = {
    paused: false,
    seeking: false,
    ended: false,
    readyState: 4,
    currentTime: 3,
    playbackRate: 1.5,
    loads: 0,
    plays: 0,
    ...init,
    load() {
      v.loads += 1;
      v.playbackRate = 1;
      v.currentTime = 0;
    },
    play() {
      v.plays += 1;
      return Promise.resolve();
    },
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
    fire: (name: string) => target.dispatchEvent(new Event(name)),
  };
  return v;
}

// A video double under a watch that runs on the test's clock.
function watched(init?: Parameters<typeof fakeVideo>[0]) {
  const v = fakeVideo(init);
  return { v, stop: watchForStall(v as unknown as HTMLMediaElement, now) };
}

let clock = 0;
const now = () => clock;
// The test's clock and the timers move together, in steps shorter than the watch's checks.
const pass = (ms: number) => {
  for (let left = ms; left > 0; left -= 100) {
    const step = Math.min(100, left);
    clock += step;
    vi.advanceTimersByTime(step);
  }
};

beforeEach(() => {
  vi.useFakeTimers();
  clock = 0;
});
afterEach(() => vi.useRealTimers());

describe("watchForStall", () => {
  it("loads a picture that stands still while playing again, at its place and rate", () => {
    const { v, stop } = watched();
    pass(STALL_MS - 500);
    expect(v.loads).toBe(0);
    pass(1000);
    expect(v.loads).toBe(1);
    // Nothing is restored before the reloaded source knows its length.
    expect(v.currentTime).toBe(0);
    v.fire("loadedmetadata");
    expect({ t: v.currentTime, rate: v.playbackRate, plays: v.plays }).toEqual({ t: 3, rate: 1.5, plays: 1 });
    stop();
  });

  it.each([
    ["paused", { paused: true }],
    ["seeking", { seeking: true }],
    ["ended", { ended: true }],
    ["waiting for data", { readyState: 2 }],
  ])("leaves a video alone while it is %s", (_name, state) => {
    const { v, stop } = watched(state);
    pass(STALL_MS * 5);
    expect(v.loads).toBe(0);
    stop();
  });

  it("leaves a running picture alone, however slowly its time moves", () => {
    const { v, stop } = watched();
    for (let i = 0; i < 20; i++) {
      pass(STALL_MS - 600);
      v.currentTime += 0.04;
    }
    expect(v.loads).toBe(0);
    stop();
  });

  it("counts no standing still over a gap between checks, in which the video may have been paused", () => {
    const { v, stop } = watched({ paused: true });
    pass(1000);
    // The timers are held back for 3 s, and the video is played again meanwhile.
    clock += 3000;
    v.paused = false;
    pass(600);
    expect(v.loads).toBe(0);
    pass(STALL_MS + 100);
    expect(v.loads).toBe(1);
    stop();
  });

  it.each([
    ["paused", { paused: true }],
    ["standing still while playing", {}],
  ])("after a gap between checks, reloads a whole stall time after the first late check at the earliest (%s before it)", (_name, state) => {
    const { v, stop } = watched(state);
    // Checks every 500 ms: the last on time at 1000 ms.
    pass(1000);
    clock += 3000;
    v.paused = false;
    // The first late check.
    pass(500);
    pass(STALL_MS - 100);
    expect(v.loads).toBe(0);
    pass(200);
    expect(v.loads).toBe(1);
    stop();
  });

  it("gives up after a few reloads that brought no progress, and tries again once time moved", () => {
    const { v, stop } = watched();
    for (let i = 0; i < 6; i++) {
      pass(STALL_MS + 500);
      v.fire("loadedmetadata");
    }
    expect(v.loads).toBe(3);
    v.currentTime += 1;
    pass(600);
    pass(STALL_MS + 500);
    expect(v.loads).toBe(4);
    stop();
  });

  it("gives a reloaded picture that is ready but slow to start a whole stall time from the reload's end", () => {
    const { v, stop } = watched();
    pass(STALL_MS + 500);
    expect(v.loads).toBe(1);
    v.fire("loadedmetadata");
    // In its place and at its rate, its time stands a while before it runs.
    pass(STALL_MS - 600);
    expect(v.loads).toBe(1);
    for (let i = 0; i < 30; i++) {
      v.currentTime += 0.1;
      pass(100);
    }
    expect({ loads: v.loads, plays: v.plays }).toEqual({ loads: 1, plays: 1 });
    stop();
  });

  it("once stopped, keeps no timer and loads nothing, however long the picture then stands", () => {
    const { v, stop } = watched();
    pass(STALL_MS - 500);
    stop();
    expect(vi.getTimerCount()).toBe(0);
    pass(STALL_MS * 5);
    expect(v.loads).toBe(0);
  });

  it("does nothing once stopped, not even for a reload under way", () => {
    const { v, stop } = watched();
    pass(STALL_MS + 500);
    expect(v.loads).toBe(1);
    stop();
    v.fire("loadedmetadata");
    pass(STALL_MS * 5);
    expect({ loads: v.loads, plays: v.plays, t: v.currentTime }).toEqual({ loads: 1, plays: 0, t: 0 });
  });
});
