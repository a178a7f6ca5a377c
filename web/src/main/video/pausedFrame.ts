// WebKit's GStreamer player hands the compositor a frame only when it decodes one. Where the
// video's picture gets a new layer while it stands paused (back on a screen that was hidden,
// in or out of full screen), that layer stays black until the video plays on. A seek to where
// it stands makes the player decode that frame again, into the layer it has now.

type Media = Pick<HTMLMediaElement, "paused" | "seeking" | "readyState" | "currentTime">;

interface Box {
  width: number;
  height: number;
}

/** Watches the size of a paused video's box and has its frame decoded again when it changes. */
export function showPausedFrameOnResize(
  video: Media & Element,
  observe: (target: Element, onSize: (box: Box) => void) => () => void = observeSize,
): () => void {
  let shown: Box | null = null;
  return observe(video, (box) => {
    const before = shown;
    shown = box;
    // The first size is the one the video was shown with; only a change gives it a new layer.
    if (!before || (before.width === box.width && before.height === box.height)) return;
    // A hidden box has no layer to fill; it is filled when it is shown again.
    if (box.width === 0 || box.height === 0) return;
    // HAVE_CURRENT_DATA: there is a frame where the video stands.
    if (!video.paused || video.seeking || video.readyState < 2) return;
    video.currentTime = video.currentTime;
  });
}

function observeSize(target: Element, onSize: (box: Box) => void): () => void {
  const observer = new ResizeObserver((entries) => {
    const r = entries[entries.length - 1]?.contentRect;
    if (r) onSize({ width: Math.round(r.width), height: Math.round(r.height) });
  });
  observer.observe(target);
  return () => observer.disconnect();
}
