// WebKit's GStreamer player on PulseAudio can stop a video's clock for good when the video is
// played after a few seeks made while it was paused: the element reports playing, with data
// enough, while its time stands still. Neither a seek nor pause and play moves it again; only
// loading the source again does. A picture that stands still while it should run is therefore
// loaded again at the place and rate it had.

/** How long the time may stand still while the video should be running. */
export const STALL_MS = 2000;
const CHECK_MS = 500;
/** Loads in a row that brought no progress, after which an element's watch stops loading it. */
export const MAX_RELOADS = 3;

type Media = Pick<
  HTMLMediaElement,
  | "paused"
  | "seeking"
  | "ended"
  | "readyState"
  | "currentTime"
  | "playbackRate"
  | "load"
  | "play"
  | "addEventListener"
  | "removeEventListener"
>;

/**
 * Whether an element's time may stand without its clock having stopped: it seeks, or waits for
 * data (HAVE_FUTURE_DATA: with less it waits).
 */
export const isHeld = (m: Pick<HTMLMediaElement, "seeking" | "readyState">) => m.seeking || m.readyState < 3;

/**
 * An element's time as a watch reads it at its checks: whether it moved, how long it has stood
 * still, and the loads tried on it since it last made progress. The picture's stall watch keeps
 * one, and so does the follower of another audio track for its sound.
 */
export class Standstill {
  private loads = 0;
  constructor(
    private time: number,
    private since: number,
  ) {}
  /** Reads the element's time `t` at `at`, and says whether it moved since the last read. */
  read(t: number, at: number): boolean {
    const moved = t !== this.time;
    this.time = t;
    if (moved) this.since = at;
    return moved;
  }
  /** Counts the element as standing at `t` from `at` on, whatever it did before. */
  restart(t: number, at: number) {
    this.time = t;
    this.since = at;
  }
  stoodFor(at: number): number {
    return at - this.since;
  }
  loaded() {
    this.loads += 1;
  }
  progressed() {
    this.loads = 0;
  }
  get reloaded(): boolean {
    return this.loads > 0;
  }
  get loadsSpent(): boolean {
    return this.loads >= MAX_RELOADS;
  }
}

/** Watches one video element until the returned function is called. */
export function watchForStall(video: Media, now: () => number = () => Date.now()): () => void {
  let lastCheck = now();
  const stand = new Standstill(video.currentTime, lastCheck);
  // Set from a load until the reloaded source knows its length.
  let onMetadata: (() => void) | null = null;

  const stopWaiting = () => {
    if (onMetadata) video.removeEventListener("loadedmetadata", onMetadata);
    onMetadata = null;
  };

  const reload = () => {
    const at = video.currentTime;
    const rate = video.playbackRate;
    stand.loaded();
    onMetadata = () => {
      stopWaiting();
      video.currentTime = at;
      // Loading resets the rate to the default one.
      video.playbackRate = rate;
      stand.restart(at, now());
      video.play().catch(() => {});
    };
    video.addEventListener("loadedmetadata", onMetadata);
    video.load();
  };

  const check = () => {
    if (onMetadata) return;
    const t = video.currentTime;
    // Checks that came late (a busy page, or one whose timers were held back) saw nothing of
    // the time between them: the video may have been paused and played again meanwhile, so
    // the time it stood still is counted from here.
    const at = now();
    const late = at - lastCheck > CHECK_MS * 3;
    lastCheck = at;
    if (late) {
      stand.restart(t, at);
      return;
    }
    if (stand.read(t, at) && !video.paused) stand.progressed();
    // Paused, seeking, ended or waiting for data: none of them is a stall.
    if (video.paused || video.ended || isHeld(video)) {
      stand.restart(t, at);
      return;
    }
    if (stand.stoodFor(at) < STALL_MS || stand.loadsSpent) return;
    reload();
  };

  const timer = setInterval(check, CHECK_MS);
  return () => {
    clearInterval(timer);
    stopWaiting();
  };
}
