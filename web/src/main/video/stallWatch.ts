// WebKit's GStreamer player on PulseAudio can stop a video's clock for good when the video is
// played after a few seeks made while it was paused: the element reports playing, with data
// enough, while its time stands still. Neither a seek nor pause and play moves it again; only
// loading the source again does. A picture that stands still while it should run is therefore
// loaded again at the place and rate it had.

/** How long the time may stand still while the video should be running. */
export const STALL_MS = 2000;
const CHECK_MS = 500;
/** Reloads in a row that brought no progress, after which the watch leaves the video alone. */
const MAX_RELOADS = 3;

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

/** Watches one video element until the returned function is called. */
export function watchForStall(video: Media, now: () => number = () => Date.now()): () => void {
  let lastTime = video.currentTime;
  let since = now();
  let lastCheck = since;
  let reloads = 0;
  let reloading = false;
  let onMetadata: (() => void) | null = null;

  const stopWaiting = () => {
    if (onMetadata) video.removeEventListener("loadedmetadata", onMetadata);
    onMetadata = null;
  };

  const reload = () => {
    const at = video.currentTime;
    const rate = video.playbackRate;
    reloading = true;
    reloads += 1;
    onMetadata = () => {
      stopWaiting();
      video.currentTime = at;
      // Loading resets the rate to the default one.
      video.playbackRate = rate;
      reloading = false;
      since = now();
      lastTime = at;
      video.play().catch(() => {});
    };
    video.addEventListener("loadedmetadata", onMetadata);
    video.load();
  };

  const check = () => {
    if (reloading) return;
    const t = video.currentTime;
    // Checks that came late (a busy page, or one whose timers were held back) saw nothing of
    // the time between them: the video may have been paused and played again meanwhile, so
    // the time it stood still is counted from here.
    const at = now();
    const late = at - lastCheck > CHECK_MS * 3;
    lastCheck = at;
    if (late) {
      lastTime = t;
      since = at;
      return;
    }
    const moved = t !== lastTime;
    lastTime = t;
    if (moved && !video.paused) reloads = 0;
    // HAVE_FUTURE_DATA: with less the element is waiting for data, which is no stall.
    if (moved || video.paused || video.seeking || video.ended || video.readyState < 3) {
      since = now();
      return;
    }
    if (now() - since < STALL_MS || reloads >= MAX_RELOADS) return;
    reload();
  };

  const timer = setInterval(check, CHECK_MS);
  return () => {
    clearInterval(timer);
    stopWaiting();
  };
}
