// Another audio track of the video, played by a hidden audio element beside the muted picture.
//
// WebKit's player reports "playing" before its clock runs: after a play() the picture's time
// can stand still for a second or more (a video's first play after loading), and a moment
// after a seek its time can jump ahead. The audio element has start-up delays of its own. A
// position copied at those events alone leaves whatever the two delays differ by as an
// offset that stays. So once both elements have run in step with the wall clock for a while,
// the picture's position is copied to the sound once more, where the two are apart.

type Media = Pick<
  HTMLMediaElement,
  | "paused"
  | "seeking"
  | "readyState"
  | "currentTime"
  | "playbackRate"
  | "muted"
  | "volume"
  | "play"
  | "pause"
  | "addEventListener"
  | "removeEventListener"
>;

/** How long both elements must run in step with the wall clock before the copy. */
export const STEADY_MS = 600;
/** How far either element's time may stray from the wall clock's over that while, in seconds. */
export const STEADY_SLACK = 0.04;
const CHECK_MS = 50;
/** How far apart the two may stand, in seconds, and count as in step. */
export const IN_STEP = 0.02;
/** Copies after one play, seek or choice, at most. */
export const MAX_COPIES = 3;
/** After this long without a steady run the copy is left to the next play or seek. */
export const GIVE_UP_MS = 15000;

interface Sample {
  at: number;
  video: number;
  audio: number;
}

/**
 * Links `audio` to `video` until the returned function is called. `onRefused` is told when the
 * audio refuses to play for another reason than a play() cut short.
 */
export function followVideo(
  video: Media,
  audio: Media,
  onRefused: (e: unknown) => void,
  now: () => number = () => performance.now(),
): () => void {
  // A seek of a paused element is work for WebKit's player, and a few of them before a play
  // can stop its clock (see stallWatch), so a position the sound already has is not set again.
  const align = () => {
    if (Math.abs(audio.currentTime - video.currentTime) < 0.005) return;
    audio.currentTime = video.currentTime;
  };
  const playAudio = () => {
    audio.play().catch((e: unknown) => {
      if (e instanceof DOMException && e.name === "AbortError") return;
      onRefused(e);
    });
  };

  let timer: ReturnType<typeof setInterval> | null = null;
  let from: Sample | null = null;
  let armedAt = 0;
  let copies = 0;
  const disarm = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    from = null;
  };
  const check = () => {
    const at = now();
    if (video.paused || at - armedAt > GIVE_UP_MS) {
      disarm();
      return;
    }
    // HAVE_FUTURE_DATA: with less an element is waiting for data.
    const ready = (m: Media) => !m.paused && !m.seeking && m.readyState >= 3;
    const s = { at, video: video.currentTime, audio: audio.currentTime };
    if (!ready(video) || !ready(audio)) {
      from = null;
      return;
    }
    if (from) {
      const wall = ((s.at - from.at) / 1000) * video.playbackRate;
      const inStep = (moved: number) => Math.abs(moved - wall) <= STEADY_SLACK;
      if (!inStep(s.video - from.video) || !inStep(s.audio - from.audio)) {
        from = s;
        return;
      }
      if (s.at - from.at < STEADY_MS) return;
      // In step already: done. Otherwise the copy, a seek of a playing element, takes the
      // sound a moment to carry out (a tenth of a second on a busy machine), which shows as
      // an offset the next steady run sees; a few copies take it under what can be heard.
      if (Math.abs(s.video - s.audio) <= IN_STEP || copies >= MAX_COPIES) {
        disarm();
        return;
      }
      copies += 1;
      from = null;
      align();
      return;
    }
    from = s;
  };
  // Not on the audio's own "playing": the copy seeks the audio, which plays again after it,
  // and would be copied to again and again.
  const arm = () => {
    disarm();
    armedAt = now();
    copies = 0;
    timer = setInterval(check, CHECK_MS);
  };

  // "playing", not "play": the picture may still be loading after play() or a seek, and sound
  // started then would run ahead of it by as long as the loading takes.
  const onPlaying = () => {
    align();
    playAudio();
    arm();
  };
  const onPause = () => {
    disarm();
    audio.pause();
  };
  const onSeeked = () => {
    align();
    if (!video.paused) arm();
  };
  const onRate = () => {
    audio.playbackRate = video.playbackRate;
  };
  // The picture stays silent while another track plays: its own controls give the sound's
  // loudness, and undoing their mute unmutes the chosen track instead of the picture.
  const onVolume = () => {
    audio.volume = video.volume;
    if (!video.muted) {
      audio.muted = false;
      video.muted = true;
    }
  };

  video.addEventListener("playing", onPlaying);
  video.addEventListener("pause", onPause);
  video.addEventListener("seeked", onSeeked);
  video.addEventListener("ratechange", onRate);
  video.addEventListener("volumechange", onVolume);
  audio.playbackRate = video.playbackRate;
  audio.volume = video.volume;
  audio.muted = false;
  video.muted = true;
  align();
  if (!video.paused) {
    playAudio();
    arm();
  }
  return () => {
    disarm();
    video.removeEventListener("playing", onPlaying);
    video.removeEventListener("pause", onPause);
    video.removeEventListener("seeked", onSeeked);
    video.removeEventListener("ratechange", onRate);
    video.removeEventListener("volumechange", onVolume);
    audio.pause();
  };
}
