// The video in the player and its tracks: the file chosen, a conversion of it when the player
// cannot decode its codec, and another audio track played in step beside the muted picture.
import { useEffect, useRef, useState } from "react";
import { convertFileSrc, invoke, listen, type UnlistenFn } from "../../core/bridge";
import { openFileDialog } from "../../core/shellApi";
import { message, type ScreenStatus } from "./screenStatus";
import { showPausedFrameOnResize } from "./pausedFrame";
import { watchForStall } from "./stallWatch";
import { followVideo, type FollowerChange } from "./trackSync";

/** How many of the follower's last changes the audio element's trace keeps. */
const TRACE_LENGTH = 200;

export interface AudioTrack {
  index: number;
  codec_name: string;
  language: string | null;
  title: string | null;
  channels: number | null;
}

export interface SubtitleTrack {
  index: number;
  codec_name: string;
  language: string | null;
  title: string | null;
}

// The clip, the extracted audio and the conversion are written under fixed names and the
// scheme ignores queries: a new query makes the player load the new file instead of its cache.
let fileVersion = Date.now();
export function freshFileSrc(path: string): string {
  fileVersion += 1;
  return `${convertFileSrc(path)}?v=${fileVersion}`;
}

export function audioTrackLabel(t: AudioTrack): string {
  let label = t.language ? t.language.toUpperCase() : `Track ${t.index}`;
  if (t.title) label += ` — ${t.title}`;
  if (t.channels) label += ` (${t.channels}ch)`;
  return label;
}

export function subtitleTrackLabel(t: SubtitleTrack): string {
  let label = `[${t.index}] ${t.codec_name}`;
  if (t.language) label += ` · ${t.language}`;
  if (t.title) label += ` — ${t.title}`;
  return label;
}

/** `onNewVideo` is called as another video is opened, before it is probed. */
export function usePlayer(status: ScreenStatus, onNewVideo: () => void) {
  const [videoPath, setVideoPath] = useState<string | null>(null);
  const [videoUrl, setVideoUrl] = useState<string | null>(null);
  const [subtitleTracks, setSubtitleTracks] = useState<SubtitleTrack[]>([]);
  const [audioTracks, setAudioTracks] = useState<AudioTrack[]>([]);
  const [selectedAudioTrack, setSelectedAudioTrack] = useState<number | null>(null);
  const [audioUrl, setAudioUrl] = useState<string | null>(null);
  const [transcodeProgress, setTranscodeProgress] = useState("");

  const videoRef = useRef<HTMLVideoElement | null>(null);
  const audioRef = useRef<HTMLAudioElement | null>(null);

  // The follower's links to the picture while another track plays. They are removed before
  // the picture's own sound comes back: its mute listener would take the unmute for a press of
  // the player's mute control and mute the picture again.
  const unfollowRef = useRef<(() => void) | null>(null);
  const setMuted = (muted: boolean) => {
    if (!muted) unfollowRef.current?.();
    if (videoRef.current) videoRef.current.muted = muted;
  };

  // No other track: the picture plays its own sound again.
  const backToOwnSound = () => {
    setSelectedAudioTrack(null);
    setAudioUrl(null);
    setMuted(false);
  };

  useEffect(() => {
    const video = videoRef.current;
    if (!videoUrl || !video) return;
    const stopStallWatch = watchForStall(video);
    const stopFrameWatch = showPausedFrameOnResize(video);
    return () => {
      stopStallWatch();
      stopFrameWatch();
    };
  }, [videoUrl]);

  // The follower's state and its last changes, on the audio element, for whoever looks into a
  // track that was not heard: its state's name, and the changes with the wall-clock time each
  // was made at. Kept across tracks, so a give-up's reason stays readable after it.
  const traceRef = useRef<Array<FollowerChange & { at: number }>>([]);
  const observe = (audio: HTMLAudioElement) => (change: FollowerChange) => {
    const trace = traceRef.current;
    trace.push({ at: performance.timeOrigin + performance.now(), ...change });
    if (trace.length > TRACE_LENGTH) trace.splice(0, trace.length - TRACE_LENGTH);
    audio.dataset.follower = change.to;
    audio.dataset.followerTrace = JSON.stringify(trace);
  };

  // The hidden audio element follows the picture while another track plays. A play() cut short
  // by a pause or a new source is no failure. Any other refusal would leave the learner with a
  // muted picture and no sound at all, so the picture's own sound comes back (the follower has
  // let go of the picture's mute by then).
  useEffect(() => {
    const video = videoRef.current;
    const audio = audioRef.current;
    if (!audioUrl || !video || !audio) return;
    const unfollow = followVideo(video, audio, (e) => {
      status.setErrorMessage(`Audio track switch failed: ${message(e)}`);
      backToOwnSound();
    }, undefined, observe(audio));
    unfollowRef.current = unfollow;
    return () => {
      unfollow();
      if (unfollowRef.current === unfollow) unfollowRef.current = null;
    };
  }, [audioUrl, videoUrl]);

  const openVideo = async () => {
    let path: string | null;
    try {
      path = await openFileDialog([{ name: "Video", extensions: ["mp4", "mkv", "webm", "avi", "mov", "m4v", "ogv"] }]);
    } catch (e) {
      status.setErrorMessage(`Failed to open video: ${message(e)}`);
      return;
    }
    if (!path) return;
    status.setErrorMessage(null);
    setSelectedAudioTrack(null);
    setAudioUrl(null);
    setVideoUrl(null);
    onNewVideo();
    setSubtitleTracks([]);
    setAudioTracks([]);
    setMuted(false);
    setVideoPath(path);
    status.setBusyState("probing");
    try {
      const videoArgs = { videoPath: path };
      const [codec, subs, audios] = await Promise.all([
        invoke<string>("probe_video_codec", videoArgs).catch(() => "unknown"),
        invoke<SubtitleTrack[]>("probe_subtitle_tracks", videoArgs).catch(() => [] as SubtitleTrack[]),
        invoke<AudioTrack[]>("probe_audio_tracks", videoArgs).catch(() => [] as AudioTrack[]),
      ]);
      setSubtitleTracks(subs);
      setAudioTracks(audios);
      if (audios.length >= 2) setSelectedAudioTrack(0);
      if (codec === "hevc" || codec === "h265") {
        status.setBusyState("transcoding");
        setTranscodeProgress("Starting H.265 → H.264 conversion...");
        let stop: UnlistenFn | null = null;
        try {
          stop = await listen<string>("transcode-progress", (e) => {
            const line = e.payload;
            if (typeof line !== "string" || !line.startsWith("out_time=")) return;
            setTranscodeProgress(`Converting... ${line.slice("out_time=".length).split(".")[0]}`);
          });
          const out = await invoke<string>("transcode_for_playback", videoArgs);
          setVideoUrl(freshFileSrc(out));
        } catch (e) {
          status.setErrorMessage(`H.265 conversion failed: ${message(e)}`);
        } finally {
          stop?.();
          setTranscodeProgress("");
          status.setBusyState("idle");
        }
      } else {
        setVideoUrl(convertFileSrc(path));
        status.setBusyState("idle");
      }
    } catch (e) {
      console.error("probe failed:", e);
      setVideoUrl(convertFileSrc(path));
      status.setBusyState("idle");
    }
  };

  const chooseAudioTrack = async (trackIndex: number | null) => {
    setSelectedAudioTrack(trackIndex);
    setAudioUrl(null);
    setMuted(false);
    if (trackIndex === null || !videoPath) return;
    status.setBusyState("extracting-audio");
    status.setErrorMessage(null);
    try {
      const out = await invoke<string>("extract_audio_for_playback", { videoPath, trackIndex });
      setAudioUrl(freshFileSrc(out));
      setMuted(true);
    } catch (e) {
      status.setErrorMessage(`Audio track switch failed: ${message(e)}`);
      setSelectedAudioTrack(null);
    } finally {
      status.setBusyState("idle");
    }
  };

  /** Plays a file made here, which has no tracks of its own that this screen knows of. */
  const playClip = (path: string) => {
    setSubtitleTracks([]);
    setAudioTracks([]);
    backToOwnSound();
    setVideoPath(path);
    setVideoUrl(freshFileSrc(path));
  };

  return {
    videoRef,
    audioRef,
    videoPath,
    videoUrl,
    audioUrl,
    subtitleTracks,
    audioTracks,
    selectedAudioTrack,
    transcodeProgress,
    openVideo,
    chooseAudioTrack,
    playClip,
  };
}

export type Player = ReturnType<typeof usePlayer>;
