// WebKit's GStreamer player hands the compositor a frame only when it decodes one. Where the
// video's picture gets a new layer while it stands paused (back on a screen that was hidden,
// in or out of full screen), that layer stays black until the video plays on. A seek to where
// it stands makes the player decode that frame again, into the layer it has now.
//
// A window going to or from full screen changes the box's size in many steps. Each seek of a
// paused video is work for the player, and a run of them can leave its pipeline in a bad way,
// so the frame is decoded once, when the size has stood still for a moment.

type Media = Pick<HTMLMediaElement, "paused" | "seeking" | "readyState" | "currentTime">;

interface Box {
  width: number;
  height: number;
}

/** How long the box keeps one size before the size counts as settled. */
export const SETTLE_MS = 300;

/** Watches the size of a paused video's box and has its frame decoded again when it changes. */
export function showPausedFrameOnResize(
  video: Media & Element,
  observe: (target: Element, onSize: (box: Box) => void) => () => void = observeSize,
  settleMs: number = SETTLE_MS,
): () => void {
  let latest: Box | null = null;
  // Whether the size changed since it last settled: a box hidden and shown again at its old
  // size within one burst has a new layer all the same.
  let changed = false;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const settled = () => {
    timer = null;
    if (!changed || !latest) return;
    changed = false;
    // A hidden box has no layer to fill; it is filled when it is shown again.
    if (latest.width === 0 || latest.height === 0) return;
    // HAVE_CURRENT_DATA: there is a frame where the video stands.
    if (!video.paused || video.seeking || video.readyState < 2) return;
    video.currentTime = video.currentTime;
  };

  const stopObserving = observe(video, (box) => {
    // The first size is the one the video was shown with; only a change gives it a new layer.
    if (latest && (latest.width !== box.width || latest.height !== box.height)) changed = true;
    latest = box;
    if (!changed) return;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(settled, settleMs);
  });
  return () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    stopObserving();
  };
}

function observeSize(target: Element, onSize: (box: Box) => void): () => void {
  const observer = new ResizeObserver((entries) => {
    const r = entries[entries.length - 1]?.contentRect;
    if (r) onSize({ width: Math.round(r.width), height: Math.round(r.height) });
  });
  observer.observe(target);
  return () => observer.disconnect();
}
