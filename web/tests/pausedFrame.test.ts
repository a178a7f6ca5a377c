import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SETTLE_MS, showPausedFrameOnResize } from "../src/main/video/pausedFrame";

// A video double whose seeks are counted, under a size observer the test drives.
function watched(init: Partial<{ paused: boolean; seeking: boolean; readyState: number }> = {}) {
  let time = 4.2;
  const seeks: number[] = [];
  const v = {
    paused: true,
    seeking: false,
    readyState: 4,
    ...init,
    get currentTime() {
      return time;
    },
    set currentTime(t: number) {
      time = t;
      seeks.push(t);
    },
  };
  let onSize: ((box: { width: number; height: number }) => void) | null = null;
  let disconnected = false;
  const stop = showPausedFrameOnResize(v as unknown as HTMLVideoElement, (_target, cb) => {
    onSize = cb;
    return () => {
      disconnected = true;
    };
  });
  const size = (width: number, height: number) => onSize?.({ width, height });
  // A size that then stands still.
  const settle = (width: number, height: number) => {
    size(width, height);
    vi.advanceTimersByTime(SETTLE_MS);
  };
  return { v, seeks, size, settle, stop, disconnected: () => disconnected };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("a paused video's frame where its box changes", () => {
  it("is decoded again where the video stands when the box is shown anew or resized", () => {
    const w = watched();
    w.settle(640, 360);
    expect(w.seeks).toEqual([]);
    w.settle(0, 0); // its screen hidden
    expect(w.seeks).toEqual([]);
    w.settle(640, 360); // shown again
    w.settle(1280, 800); // full screen
    w.settle(1280, 800);
    expect(w.seeks).toEqual([4.2, 4.2]);
  });

  it("is decoded once for a burst of sizes, when the last has stood still", () => {
    const w = watched();
    w.settle(640, 360);
    for (let i = 1; i <= 30; i++) {
      w.size(640 + i * 20, 360 + i * 14);
      vi.advanceTimersByTime(SETTLE_MS / 3);
    }
    expect(w.seeks).toEqual([]);
    vi.advanceTimersByTime(SETTLE_MS);
    expect(w.seeks).toEqual([4.2]);
    vi.advanceTimersByTime(SETTLE_MS * 10);
    expect(w.seeks).toEqual([4.2]);
  });

  it.each([
    // Hidden and shown again at its old size within one burst: a new layer all the same.
    ["hidden and shown again quickly", 1, [[0, 0], [640, 360]]],
    // A burst that ends hidden: filled when it is shown.
    ["resized and then hidden", 0, [[900, 500], [0, 0]]],
  ] as const)("%s: decoded %i time(s)", (_name, count, sizes) => {
    const w = watched();
    w.settle(640, 360);
    for (const [width, height] of sizes) {
      w.size(width, height);
      vi.advanceTimersByTime(SETTLE_MS / 2);
    }
    vi.advanceTimersByTime(SETTLE_MS);
    expect(w.seeks.length).toBe(count);
  });

  it.each([
    ["playing", { paused: false }],
    ["seeking", { seeking: true }],
    ["without a frame yet", { readyState: 1 }],
  ])("is left alone while the video is %s", (_name, init) => {
    const w = watched(init);
    w.settle(640, 360);
    w.settle(1280, 800);
    expect(w.seeks).toEqual([]);
  });

  it("stops watching when told, a size still settling included", () => {
    const w = watched();
    w.settle(640, 360);
    w.size(1280, 800);
    w.stop();
    vi.advanceTimersByTime(SETTLE_MS * 2);
    expect(w.seeks).toEqual([]);
    expect(w.disconnected()).toBe(true);
  });
});
