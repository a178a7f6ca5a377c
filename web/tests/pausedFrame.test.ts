import { describe, expect, it } from "vitest";
import { showPausedFrameOnResize } from "../src/main/video/pausedFrame";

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
  return { v, seeks, size, stop, disconnected: () => disconnected };
}

describe("a paused video's frame where its box changes", () => {
  it("is decoded again where the video stands when the box is shown anew or resized", () => {
    const w = watched();
    w.size(640, 360);
    expect(w.seeks).toEqual([]);
    w.size(0, 0); // its screen hidden
    expect(w.seeks).toEqual([]);
    w.size(640, 360); // shown again
    w.size(1280, 800); // full screen
    w.size(1280, 800);
    expect(w.seeks).toEqual([4.2, 4.2]);
  });

  it.each([
    ["playing", { paused: false }],
    ["seeking", { seeking: true }],
    ["without a frame yet", { readyState: 1 }],
  ])("is left alone while the video is %s", (_name, init) => {
    const w = watched(init);
    w.size(640, 360);
    w.size(1280, 800);
    expect(w.seeks).toEqual([]);
  });

  it("stops watching when told", () => {
    const w = watched();
    w.stop();
    expect(w.disconnected()).toBe(true);
  });
});
