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
// the picture (the picture's time can leap ahead once its data comes). A sound that a few loads
// do not start again, or a few copies do not bring in step, is given up as one that refuses to
// play is: the learner is told, and hears the picture's own sound.
//
// The first play of a freshly loaded sound can take its player a second or two before its clock
// runs, far longer than a play after that. So a sound whose load has data before the picture's
// time moves is played silent once, until its clock runs, and paused again: the picture's start
// then waits only for the short one. A sound that pauses by itself or fails while it should be
// heard is loaded and started again where the picture is, as a stalled one is.
import { isHeld, MAX_RELOADS, Standstill } from "./stallWatch";

type Media = Pick<
  HTMLMediaElement,
  | "paused"
  | "ended"
  | "error"
  | "duration"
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
/**
 * Copies to the sound, at most, from its start or from the last time it was heard; a sound they
 * leave further than SOUND_APART from the picture is given up.
 */
export const MAX_COPIES = 3;
/**
 * How long the sound's time may stand while it plays beside a running picture before it is
 * loaded again: WebKit's player can stop an element's clock for good after a few seeks and
 * pauses close together (see stallWatch), and only a load moves it again. The first start of
 * a freshly loaded sound takes a few seconds on a busy machine.
 */
export const SOUND_STALL_MS = 3000;
/**
 * How long a sound whose copies are spent, running beside the picture further than it may be
 * heard from it, is given to be seen close before it is given up: a busy page reads the two
 * times a moment apart.
 */
export const LAST_COPY_MS = 3000;
/**
 * How long a sound loaded again stays silent after each copy to it. For a moment after such a
 * copy the element's time reads in step while what it plays is still a few tenths behind.
 */
export const AFTER_LOAD_MS = 1000;

/**
 * What the follower is doing. The counts of "silent-until-in-step" change within it; every
 * change from one state to another goes through `enter`, in one of the steps named below.
 */
type State =
  // The picture is paused: checks run only while the sound warms (played silent from its load
  // until its clock runs); otherwise the sound is paused.
  | { name: "paused"; warming: boolean }
  // The picture plays; the sound waits, paused (or still warming), for the picture's time to move.
  | { name: "waiting-for-picture"; warming: boolean }
  // The sound runs beside the picture, silent until both times are seen close `CLOSE_CHECKS`
  // times in a row, and not before `quietUntil`. The first copy to it after a start or a stand
  // takes it from where it was and is not one of the `copies` that bring it closer; `placed`
  // says it has been made.
  | {
      name: "silent-until-in-step";
      copies: number;
      placed: boolean;
      closeChecks: number;
      copiedAt: number;
      quietUntil: number;
    }
  // The sound runs in step with the picture, heard.
  | { name: "heard" }
  // The picture's time stands; the sound runs on, silent.
  | { name: "standing" }
  // The links are removed.
  | { name: "let-go" };
type Running = Extract<State, { name: "silent-until-in-step" | "heard" }>;
export type FollowerState = State["name"];

/** One change of the follower's state, as its observer is told of it. */
export interface FollowerChange {
  from: FollowerState;
  to: FollowerState;
  /** The named step that made it. */
  step: string;
  /** The picture's time and the sound's, as it was made. */
  v: number;
  a: number;
  /** A give-up's reason. */
  why?: string;
}

const refusal = (e: unknown) => (e instanceof DOMException ? `${e.name}: ${e.message}` : e instanceof Error ? e.message : String(e));

/**
 * Links `audio` to `video` until the returned function is called. `onRefused` is told when the
 * audio refuses to play for another reason than a play() cut short, and when the follower gives
 * up on a sound that loads do not start again or copies do not bring in step; the links are
 * removed before it is told. `observe` is told of the state the link is made in (step "link"),
 * and of every change of state as it is made.
 */
export function followVideo(
  video: Media,
  audio: Media,
  onRefused: (e: unknown) => void,
  now: () => number = () => performance.now(),
  observe: (change: FollowerChange) => void = () => {},
): () => void {
  // A seek of a paused element is work for WebKit's player, and a few of them before a play
  // can stop its clock for good (see stallWatch). So the sound's position is set while it is
  // paused only once, as the link is made; after that only while it plays, and a position it
  // already has is not set again.
  const align = () => {
    if (Math.abs(audio.currentTime - video.currentTime) < 0.005) return;
    audio.currentTime = video.currentTime;
  };
  const playAudio = () => {
    audio.play().catch((e: unknown) => {
      if (!(e instanceof DOMException && e.name === "AbortError")) giveUp(e, `the sound's player refused to play: ${refusal(e)}`);
    });
  };

  let state: State = { name: "paused", warming: false };
  let timer: ReturnType<typeof setInterval> | null = null;
  const picture = new Standstill(video.currentTime, now());
  const sound = new Standstill(audio.currentTime, now());
  // The sound is warmed once a load, on its data.
  let warmed = false;
  // The follower's silence of the sound, and the learner's own mute of it (the player's control).
  let silenced = false;
  let mutedByLearner = false;
  const applyMute = () => {
    audio.muted = mutedByLearner || silenced;
  };

  const enter = (next: State, step: string, why?: string) => {
    const from = state.name;
    state = next;
    // A paused sound keeps the silence it had; a warming one is silent.
    const warming = (next.name === "paused" || next.name === "waiting-for-picture") && next.warming;
    if (next.name === "heard" || next.name === "silent-until-in-step" || next.name === "standing" || warming) {
      silenced = next.name !== "heard";
      applyMute();
    }
    // Checks run while the picture plays, and while the sound warms.
    if (next.name === "let-go" || (next.name === "paused" && !next.warming)) {
      if (timer !== null) clearInterval(timer);
      timer = null;
    } else if (timer === null) {
      timer = setInterval(check, CHECK_MS);
    }
    observe({ from, to: next.name, step, v: video.currentTime, a: audio.currentTime, ...(why === undefined ? {} : { why }) });
  };

  // paused or waiting-for-picture → the same, warming, once a load of the sound has data
  // before the picture's time moves.
  const warmUp = () => {
    if (warmed || (state.name !== "paused" && state.name !== "waiting-for-picture")) return;
    warmed = true;
    sound.restart(audio.currentTime, now());
    enter({ name: state.name, warming: true }, "warmUp");
    playAudio();
  };
  // paused or waiting-for-picture, warming → the same, the sound paused: its clock ran, or it
  // did not within a stall's time and is left to the picture's start.
  const endWarmUp = () => {
    if (state.name !== "paused" && state.name !== "waiting-for-picture") return;
    enter({ name: state.name, warming: false }, "endWarmUp");
    audio.pause();
  };
  // paused → waiting-for-picture, or a running sound → standing: from a play, a seek or the
  // choice on, the sound waits for the picture's time to move. Nothing once let go.
  const waitForPicture = () => {
    if (state.name === "let-go") return;
    picture.restart(video.currentTime, now());
    if (state.name === "paused") enter({ name: "waiting-for-picture", warming: state.warming }, "waitForPicture");
    else if (state.name !== "waiting-for-picture") enter({ name: "standing" }, "waitForPicture");
  };
  // Any state but let-go → paused.
  const pause = () => {
    if (state.name === "let-go") return;
    enter({ name: "paused", warming: false }, "pause");
    audio.pause();
  };
  // waiting-for-picture or standing → silent-until-in-step, once the picture's time moves: the
  // sound is started, or runs on (one that reached its end while the picture stood has paused).
  const startSound = (at: number) => {
    // A load resets the rate.
    audio.playbackRate = video.playbackRate;
    sound.restart(audio.currentTime, at);
    const quietUntil = sound.reloaded ? at + AFTER_LOAD_MS : 0;
    enter({ name: "silent-until-in-step", copies: 0, placed: false, closeChecks: 0, copiedAt: at, quietUntil }, "startSound");
    if (audio.paused) playAudio();
  };
  // A running sound → standing, for a picture whose time stands a while.
  const silence = () => {
    enter({ name: "standing" }, "silence");
  };
  // A running sound or standing → waiting-for-picture, for a picture that stands long.
  const waitPaused = () => {
    enter({ name: "waiting-for-picture", warming: false }, "waitPaused");
    audio.pause();
  };
  // A running sound → waiting-for-picture: started again from the load's start once the
  // picture moves, and copied to once it runs.
  const loadAgain = (why: string) => {
    sound.loaded();
    warmed = false;
    enter({ name: "waiting-for-picture", warming: false }, "loadAgain", why);
    audio.load();
  };
  // A running sound → silent-until-in-step, copied to the picture's position.
  const copy = (at: number, copies: number) => {
    const quietUntil = sound.reloaded ? at + AFTER_LOAD_MS : 0;
    enter({ name: "silent-until-in-step", copies, placed: true, closeChecks: 0, copiedAt: at, quietUntil }, "copy");
    align();
    sound.restart(audio.currentTime, at);
  };
  // silent-until-in-step → heard.
  const hear = () => {
    sound.progressed();
    enter({ name: "heard" }, "hear");
  };
  // A sound that stopped while it should be heard is loaded and started again, unless loads
  // have not kept it going: then it is given up.
  const soundStopped = (why: string, told: string) => {
    if (sound.loadsSpent) giveUp(new Error(told), `${why}, and ${MAX_RELOADS} loads did not keep it playing`);
    else loadAgain(why);
  };

  // While both times move: silent until close, silenced again when far apart.
  const keepInStep = (s: Running, pictureMoved: boolean, at: number) => {
    const a = audio.currentTime;
    const soundMoved = sound.read(a, at);
    if (!pictureMoved || !soundMoved || audio.paused || isHeld(audio)) {
      if (s.name === "silent-until-in-step") s.closeChecks = 0;
      return;
    }
    const apart = Math.abs(a - video.currentTime);
    if (s.name === "heard") {
      if (apart > SOUND_APART) copy(at, 1);
      return;
    }
    const spent = s.copies >= MAX_COPIES;
    if (apart <= HEARD_APART || (spent && apart <= SOUND_APART)) {
      s.placed = true;
      if (++s.closeChecks >= CLOSE_CHECKS && at >= s.quietUntil) hear();
      return;
    }
    if (!spent) {
      copy(at, s.placed ? s.copies + 1 : s.copies);
      return;
    }
    // A busy page reads the two times a moment apart: the last copy is given a while to be
    // seen close before the sound is given up.
    s.closeChecks = 0;
    if (at - s.copiedAt >= LAST_COPY_MS) {
      giveUp(new Error("the chosen track could not be kept in step with the video"),
        `${MAX_COPIES} copies spent: still ${apart.toFixed(3)} s from the picture`);
    }
  };
  const check = () => {
    const at = now();
    if ((state.name === "paused" || state.name === "waiting-for-picture") && state.warming) {
      const moved = sound.read(audio.currentTime, at);
      if ((moved && !isHeld(audio)) || sound.stoodFor(at) >= SOUND_STALL_MS) endWarmUp();
    }
    // A load of the picture pauses it with no "pause" event.
    if (video.paused) {
      if (state.name !== "paused") pause();
      return;
    }
    const moved = picture.read(video.currentTime, at);
    const held = isHeld(video);
    if (state.name === "waiting-for-picture") {
      if (moved && !held) startSound(at);
      return;
    }
    if (state.name === "paused" || state.name === "let-go") return;
    if (held || picture.stoodFor(at) >= STAND_MS) {
      // The picture stands: the sound is silent meanwhile and copied to its position once it
      // moves again; it waits paused for a picture that stands long.
      if (picture.stoodFor(at) >= LONG_STAND_MS) waitPaused();
      else if (state.name !== "standing") silence();
      return;
    }
    if (state.name === "standing") {
      if (moved) startSound(at);
      return;
    }
    if (audio.paused) {
      // Played to its end beside the picture: nothing is left to hear.
      if (audio.ended && video.currentTime >= audio.duration - SOUND_APART) return;
      soundStopped("the sound paused by itself", "the chosen track stopped playing and would not start again");
      return;
    }
    if (sound.stoodFor(at) >= SOUND_STALL_MS) {
      soundStopped(`the sound's time stood still ${SOUND_STALL_MS} ms`, "the chosen track stopped playing and would not start again");
      return;
    }
    keepInStep(state, moved, at);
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
  // A sound that fails while the picture plays is started again where it can be; one that
  // fails beside a paused picture refuses its next play().
  const onSoundError = () => {
    if (state.name === "paused" || state.name === "let-go") return;
    const e = audio.error;
    const what = e ? `${e.code}${e.message ? `, ${e.message}` : ""}` : "no details";
    soundStopped(`the sound's player failed (${what})`, `the chosen track could not be played${e?.message ? `: ${e.message}` : ""}`);
  };

  // "playing", not "play": the picture may still be loading after play() or a seek.
  const listeners: Array<[Media, string, () => void]> = [
    [video, "playing", waitForPicture],
    [video, "pause", pause],
    [video, "seeked", onSeeked],
    [video, "ratechange", onRate],
    [video, "volumechange", onVolume],
    [audio, "canplay", warmUp],
    [audio, "error", onSoundError],
  ];
  for (const [target, name, f] of listeners) target.addEventListener(name, f);
  audio.playbackRate = video.playbackRate;
  audio.volume = video.volume;
  applyMute();
  video.muted = true;
  align();
  observe({ from: state.name, to: state.name, step: "link", v: video.currentTime, a: audio.currentTime });
  if (!video.paused) waitForPicture();
  // Any state → let-go.
  function letGo(step = "letGo", why?: string) {
    if (state.name === "let-go") return;
    enter({ name: "let-go" }, step, why);
    for (const [target, name, f] of listeners) target.removeEventListener(name, f);
    audio.pause();
  }
  // Any state → let-go, told as a refusal is: the caller brings the picture's own sound back.
  function giveUp(e: unknown, why: string) {
    if (state.name === "let-go") return;
    letGo("giveUp", why);
    onRefused(e);
  }
  return () => letGo();
}
