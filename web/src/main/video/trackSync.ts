// Another audio track of the video, played by a hidden audio element beside the muted picture.
//
// WebKit's player reports "playing", and ends a seek, before its clock runs: the picture's time
// can stand still for a second or more after that (a video's first play after loading, or any
// play on a busy machine), and it can stand again later while the player waits for data it
// does not report waiting for. So the sound is started only once the picture's time is seen
// to move, and it is silenced while the picture's time stands (paused where it stands long:
// see LONG_STAND_MS). The audio element has a start-up delay of its own, and a copy of the
// position to a playing element (a seek) takes it a moment to carry out, so the sound can run
// apart from the picture by that much. It is kept silent from its start until both times are
// seen moving and close together, copied to where they are apart (the first time from where it
// was paused or ran ahead), and silenced and copied to again where a heard sound runs far from
// the picture (the picture's time can leap ahead once its data comes).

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
  | "load"
  | "addEventListener"
  | "removeEventListener"
>;

export const CHECK_MS = 50;
/**
 * How long the picture's time may stand while it plays before the sound waits for it. Its
 * time is read from the player's clock and moves at every read while that runs.
 */
export const STAND_MS = 250;
/**
 * How long a picture may stand, once the sound runs beside it, before the sound is paused
 * rather than only silenced. WebKit's player can stop an element's clock after a pause and a
 * play close together, so a short stand of the picture (a busy machine's) leaves the sound
 * running, silent, to be copied to the picture once that moves again.
 */
export const LONG_STAND_MS = 2000;
/** How far apart, in seconds, a silent sound may run from the picture and be let be heard. */
export const HEARD_APART = 0.04;
/** How far apart, in seconds, a heard sound may run before it is silenced and copied to. */
export const SOUND_APART = 0.08;
/** Checks in a row, both times moving and close, before a silent sound is heard. */
export const CLOSE_CHECKS = 2;
/** Copies after one start of the sound, at most; after them it is heard as it runs. */
export const MAX_COPIES = 3;
/**
 * How long the sound's time may stand while it plays beside a running picture before it is
 * loaded again: WebKit's player can stop an element's clock for good after a few seeks and
 * pauses close together (see stallWatch), and only a load moves it again. The first start of
 * a freshly loaded sound takes a few seconds on a busy machine.
 */
export const SOUND_STALL_MS = 3000;
/** Loads in a row that brought no sound to be heard, after which the sound is left as it is. */
export const MAX_RELOADS = 3;
/**
 * How long a sound loaded again stays silent after each copy to it. For a moment after such a
 * copy the element's time reads in step while what it plays is still a few tenths behind.
 */
export const AFTER_LOAD_MS = 1000;

/**
 * Links `audio` to `video` until the returned function is called. `onRefused` is told when the
 * audio refuses to play for another reason than a play() cut short; the links are removed
 * before it is told.
 */
export function followVideo(video: Media, audio: Media, onRefused: (e: unknown) => void, now: () => number = () => performance.now()): () => void {
  // A seek of a paused element is work for WebKit's player, and a few of them before a play
  // can stop its clock for good (see stallWatch). So the sound's position is set while it is
  // paused only once, as the link is made; after that only while it plays, and a position it
  // already has is not set again.
  const align = () => {
    if (Math.abs(audio.currentTime - video.currentTime) < 0.005) return;
    audio.currentTime = video.currentTime;
  };
  let linked = true;
  const playAudio = () => {
    audio.play().catch((e: unknown) => {
      if (!linked || (e instanceof DOMException && e.name === "AbortError")) return;
      unlink();
      onRefused(e);
    });
  };

  let timer: ReturnType<typeof setInterval> | null = null;
  // The sound has been started and runs along with the picture.
  let sounding = false;
  // The picture's and the sound's times at the last check, and when the picture's last moved.
  let seen = 0;
  let seenSound = 0;
  let movedAt = 0;
  let soundMovedAt = 0;
  let reloads = 0;
  let copies = 0;
  let closeChecks = 0;
  // The picture stands beside the running sound, which is silent meanwhile.
  let waiting = false;
  // The sound was loaded again since it was last heard, and may not be heard before this time.
  let reloaded = false;
  let quietUntil = 0;
  // The sound has been copied to, or found close, since its start: the first copy after a start
  // takes it from where it was paused, and is not one of those that bring it closer.
  let placed = false;
  // Whether the sound is let be heard, and the learner's own mute of it (the player's control).
  let heard = true;
  let mutedByLearner = false;
  const applyMute = () => {
    audio.muted = mutedByLearner || !heard;
  };

  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    sounding = false;
  };
  const copy = (at: number) => {
    if (placed) copies += 1;
    placed = true;
    closeChecks = 0;
    align();
    seenSound = audio.currentTime;
    if (reloaded) quietUntil = at + AFTER_LOAD_MS;
  };
  // Counted afresh from each start of the sound and from the end of each stand of the picture.
  const countAfresh = () => {
    copies = 0;
    closeChecks = 0;
    placed = false;
  };
  const startSound = () => {
    // A load resets the rate.
    audio.playbackRate = video.playbackRate;
    soundMovedAt = now();
    heard = false;
    applyMute();
    seenSound = audio.currentTime;
    countAfresh();
    waiting = false;
    sounding = true;
    playAudio();
  };
  const unhear = () => {
    if (!heard) return;
    heard = false;
    applyMute();
  };
  const silence = () => {
    waiting = true;
    closeChecks = 0;
    unhear();
  };
  // While both times move: silent until close, silenced again when far apart.
  const keepInStep = (pictureMoved: boolean, at: number) => {
    const a = audio.currentTime;
    const soundMoved = a !== seenSound;
    seenSound = a;
    if (soundMoved) soundMovedAt = at;
    // HAVE_FUTURE_DATA: with less an element is waiting for data.
    if (!pictureMoved || !soundMoved || audio.paused || audio.seeking || audio.readyState < 3) {
      closeChecks = 0;
      return;
    }
    const apart = Math.abs(a - video.currentTime);
    if (apart <= (heard ? SOUND_APART : HEARD_APART) || copies >= MAX_COPIES) {
      placed = true;
      if (!heard && ++closeChecks >= CLOSE_CHECKS && at >= quietUntil) {
        heard = true;
        reloads = 0;
        reloaded = false;
        applyMute();
      }
      return;
    }
    unhear();
    copy(at);
  };
  const check = () => {
    if (video.paused) {
      stop();
      return;
    }
    const at = now();
    const t = video.currentTime;
    const moved = t !== seen;
    seen = t;
    if (moved) movedAt = at;
    const held = video.seeking || video.readyState < 3;
    if (!sounding) {
      if (moved && !held) startSound();
      return;
    }
    if (held || at - movedAt >= STAND_MS) {
      // The picture stands: the sound is silent meanwhile and copied to its position once it
      // moves again; it waits paused for a picture that stands long.
      if (at - movedAt >= LONG_STAND_MS) {
        sounding = false;
        audio.pause();
      } else if (!waiting) {
        silence();
      }
      return;
    }
    if (waiting) {
      if (!moved) return;
      waiting = false;
      countAfresh();
      seenSound = audio.currentTime;
      soundMovedAt = at;
      // A sound that reached its end meanwhile has paused.
      if (audio.paused) playAudio();
    }
    if (!audio.paused && at - soundMovedAt >= SOUND_STALL_MS && reloads < MAX_RELOADS) {
      // Started again from the load's start at the next check, and copied to once it runs.
      reloads += 1;
      reloaded = true;
      sounding = false;
      audio.load();
      return;
    }
    keepInStep(moved, at);
  };
  // From a play, a seek or the choice on, the sound waits for the picture's time to move.
  const waitForPicture = () => {
    if (sounding) silence();
    seen = video.currentTime;
    movedAt = now();
    if (timer === null) timer = setInterval(check, CHECK_MS);
  };

  // "playing", not "play": the picture may still be loading after play() or a seek.
  const onPlaying = () => {
    waitForPicture();
  };
  const onPause = () => {
    stop();
    audio.pause();
  };
  const onSeeked = () => {
    if (!video.paused) waitForPicture();
  };
  const onRate = () => {
    audio.playbackRate = video.playbackRate;
  };
  // The picture stays silent while another track plays, so its player shows it muted. Its
  // controls act on the sound instead: a press of its mute control undoes the picture's mute,
  // which here turns the sound's mute over; a move of its volume sets the sound's loudness,
  // and unmutes it when the move undid the picture's mute as well.
  let volume = video.volume;
  const onVolume = () => {
    if (video.volume !== volume) {
      volume = video.volume;
      audio.volume = volume;
      if (!video.muted) mutedByLearner = false;
    } else if (!video.muted) {
      mutedByLearner = !mutedByLearner;
    }
    applyMute();
    if (!video.muted) video.muted = true;
  };

  video.addEventListener("playing", onPlaying);
  video.addEventListener("pause", onPause);
  video.addEventListener("seeked", onSeeked);
  video.addEventListener("ratechange", onRate);
  video.addEventListener("volumechange", onVolume);
  audio.playbackRate = video.playbackRate;
  audio.volume = video.volume;
  applyMute();
  video.muted = true;
  align();
  if (!video.paused) waitForPicture();
  function unlink() {
    if (!linked) return;
    linked = false;
    stop();
    video.removeEventListener("playing", onPlaying);
    video.removeEventListener("pause", onPause);
    video.removeEventListener("seeked", onSeeked);
    video.removeEventListener("ratechange", onRate);
    video.removeEventListener("volumechange", onVolume);
    audio.pause();
  }
  return unlink;
}
