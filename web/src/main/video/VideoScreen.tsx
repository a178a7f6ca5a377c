// The Video tab: a local video with subtitles from a file, the video's own tracks or Whisper,
// another audio track in step with the picture, and the last 30 s of the computer's sound and
// screen as a transcribed clip.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { convertFileSrc, invoke, listen, type UnlistenFn } from "../../core/bridge";
import { openFileDialog, readTextFile } from "../../core/shellApi";
import {
  DictionaryPanel,
  SubtitleBar,
  SubtitleLine,
  useCurrentSubtitle,
  useSubtitleFullscreen,
} from "./SubtitleOverlay";
import { watchForStall } from "./stallWatch";
import { parseSrt, parseSubtitleText, segmentsToCues, type SubtitleCue, type WhisperSegment } from "./subtitles";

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

interface MonitorInfo {
  index: number;
  width: number;
  height: number;
  is_primary: boolean;
}

interface LoopbackStatus {
  running: boolean;
  buffered_seconds: number | null;
}

type BusyState = "idle" | "probing" | "transcoding" | "extracting" | "extracting-audio" | "transcribing";

const LANGUAGES: ReadonlyArray<[string, string]> = [
  ["ja", "Japanese"],
  ["zh", "Chinese"],
  ["ko", "Korean"],
  ["en", "English"],
  ["fr", "French"],
  ["de", "German"],
  ["es", "Spanish"],
  ["pt", "Portuguese"],
  ["ru", "Russian"],
  ["ar", "Arabic"],
];
const MODELS = ["tiny", "base", "small", "medium", "large-v3"];
const COMPUTE_TYPES = ["int8", "float16", "int8_float16"];

const STATUS_TEXT: Record<Exclude<BusyState, "idle" | "transcoding">, string> = {
  probing: "Probing video…",
  extracting: "Extracting subtitles…",
  "extracting-audio": "Switching audio track — extracting…",
  transcribing: "Transcribing audio — this may take several minutes…",
};

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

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

const control: CSSProperties = {
  padding: "5px 10px",
  borderRadius: 6,
  border: "1px solid #2a2a4a",
  background: "#0f3460",
  color: "#eaeaea",
  fontSize: 12,
  cursor: "pointer",
};
const onLook: CSSProperties = { background: "#3a5a3a", color: "#7dcc7d" };

function Choice(props: {
  testId: string;
  value: string;
  onChange: (v: string) => void;
  disabled: boolean;
  title?: string;
  style?: CSSProperties;
  children: ReactNode;
}) {
  return (
    <select
      data-testid={props.testId}
      value={props.value}
      disabled={props.disabled}
      title={props.title}
      onChange={(e) => props.onChange(e.target.value)}
      // The native look would ignore the toolbar's colours and draw light text on white.
      style={{ ...control, appearance: "none", WebkitAppearance: "none", paddingRight: 18, ...props.style }}
    >
      {props.children}
    </select>
  );
}

export function VideoScreen() {
  const [videoPath, setVideoPath] = useState<string | null>(null);
  const [videoUrl, setVideoUrl] = useState<string | null>(null);
  const [cues, setCues] = useState<SubtitleCue[]>([]);
  const [currentTimeMs, setCurrentTimeMs] = useState(0);
  const [subtitleTracks, setSubtitleTracks] = useState<SubtitleTrack[]>([]);
  const [audioTracks, setAudioTracks] = useState<AudioTrack[]>([]);
  const [selectedAudioTrack, setSelectedAudioTrack] = useState<number | null>(null);
  const [audioUrl, setAudioUrl] = useState<string | null>(null);
  const [busyState, setBusyState] = useState<BusyState>("idle");
  const [transcodeProgress, setTranscodeProgress] = useState("");
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const [whisperModel, setWhisperModel] = useState("small");
  const [audioLanguage, setAudioLanguage] = useState("ja");
  const [outputLanguage, setOutputLanguage] = useState("ja");
  const [device, setDevice] = useState("cpu");
  const [computeType, setComputeType] = useState("int8");
  const [vad, setVad] = useState(false);
  const [trackMenuOpen, setTrackMenuOpen] = useState(false);
  const [jpOnly, setJpOnly] = useState(false);
  const [loopbackOn, setLoopbackOn] = useState(false);
  const [bufferedSeconds, setBufferedSeconds] = useState(0);
  const [monitors, setMonitors] = useState<MonitorInfo[]>([]);
  const [monitorIndex, setMonitorIndex] = useState<number | null>(null);

  const videoRef = useRef<HTMLVideoElement | null>(null);
  const audioRef = useRef<HTMLAudioElement | null>(null);
  const containerRef = useRef<HTMLDivElement | null>(null);
  const popoverRef = useRef<HTMLDivElement | null>(null);

  const busy = busyState !== "idle";
  const current = useCurrentSubtitle(cues, jpOnly, currentTimeMs);
  const isFullscreen = useSubtitleFullscreen(videoUrl, videoRef, containerRef, popoverRef);

  const setMuted = (muted: boolean) => {
    if (videoRef.current) videoRef.current.muted = muted;
  };

  useEffect(() => {
    invoke<MonitorInfo[]>("list_monitors").then(
      (list) => {
        if (!Array.isArray(list)) return;
        setMonitors(list);
        const primary = list.find((m) => m.is_primary) ?? list[0];
        setMonitorIndex(primary ? primary.index : null);
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    if (!loopbackOn) return;
    const timer = setInterval(() => {
      invoke<LoopbackStatus>("loopback_status").then(
        (s) => setBufferedSeconds(s?.buffered_seconds ?? 0),
        () => {},
      );
    }, 1000);
    return () => clearInterval(timer);
  }, [loopbackOn]);

  // No other track: the picture plays its own sound again.
  const backToOwnSound = () => {
    setSelectedAudioTrack(null);
    setAudioUrl(null);
    setMuted(false);
  };

  useEffect(() => {
    const video = videoRef.current;
    if (!videoUrl || !video) return;
    return watchForStall(video);
  }, [videoUrl]);

  // The hidden audio element follows the picture while another track plays.
  useEffect(() => {
    const video = videoRef.current;
    const audio = audioRef.current;
    if (!audioUrl || !video || !audio) return;
    const align = () => {
      audio.currentTime = video.currentTime;
    };
    // A play() cut short by a pause or a new source is no failure. Any other refusal would leave
    // the learner with a muted picture and no sound at all, so the picture's own sound comes back.
    const playAudio = () => {
      audio.play().catch((e: unknown) => {
        if (e instanceof DOMException && e.name === "AbortError") return;
        setErrorMessage(`Audio track switch failed: ${message(e)}`);
        backToOwnSound();
      });
    };
    // "playing", not "play": the picture may still be loading after play() or a seek, and
    // sound started then would run ahead of it by as long as the loading takes.
    const onPlaying = () => {
      align();
      playAudio();
    };
    const onPause = () => audio.pause();
    const onRate = () => {
      audio.playbackRate = video.playbackRate;
    };
    video.addEventListener("playing", onPlaying);
    video.addEventListener("pause", onPause);
    video.addEventListener("seeked", align);
    video.addEventListener("ratechange", onRate);
    align();
    if (!video.paused) playAudio();
    return () => {
      video.removeEventListener("playing", onPlaying);
      video.removeEventListener("pause", onPause);
      video.removeEventListener("seeked", align);
      video.removeEventListener("ratechange", onRate);
      audio.pause();
    };
  }, [audioUrl, videoUrl]);

  const whisperArgs = () => ({
    language: audioLanguage,
    model: whisperModel,
    device,
    computeType,
    targetLanguage: outputLanguage !== audioLanguage ? outputLanguage : null,
    vad,
  });

  const openVideo = async () => {
    let path: string | null;
    try {
      path = await openFileDialog([{ name: "Video", extensions: ["mp4", "mkv", "webm", "avi", "mov", "m4v", "ogv"] }]);
    } catch (e) {
      setErrorMessage(`Failed to open video: ${message(e)}`);
      return;
    }
    if (!path) return;
    setErrorMessage(null);
    setSelectedAudioTrack(null);
    setAudioUrl(null);
    setVideoUrl(null);
    setCues([]);
    setSubtitleTracks([]);
    setAudioTracks([]);
    setMuted(false);
    setCurrentTimeMs(0);
    setVideoPath(path);
    setBusyState("probing");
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
        setBusyState("transcoding");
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
          setErrorMessage(`H.265 conversion failed: ${message(e)}`);
        } finally {
          stop?.();
          setTranscodeProgress("");
          setBusyState("idle");
        }
      } else {
        setVideoUrl(convertFileSrc(path));
        setBusyState("idle");
      }
    } catch (e) {
      console.error("probe failed:", e);
      setVideoUrl(convertFileSrc(path));
      setBusyState("idle");
    }
  };

  const loadSubtitle = async () => {
    try {
      const path = await openFileDialog([{ name: "Subtitle", extensions: ["srt", "ass", "ssa", "vtt"] }]);
      if (!path) return;
      setErrorMessage(null);
      setCues(parseSubtitleText(await readTextFile(path), path));
    } catch (e) {
      setErrorMessage(`Failed to load subtitle file: ${message(e)}`);
    }
  };

  const extractSubtitles = async (trackIndex: number) => {
    setTrackMenuOpen(false);
    if (!videoPath) return;
    setBusyState("extracting");
    setErrorMessage(null);
    try {
      setCues(parseSrt(await invoke<string>("extract_subtitle_track", { videoPath, trackIndex })));
    } catch (e) {
      setErrorMessage(`Subtitle extraction failed: ${message(e)}`);
    } finally {
      setBusyState("idle");
    }
  };

  const chooseAudioTrack = async (trackIndex: number | null) => {
    setSelectedAudioTrack(trackIndex);
    setAudioUrl(null);
    setMuted(false);
    if (trackIndex === null || !videoPath) return;
    setBusyState("extracting-audio");
    setErrorMessage(null);
    try {
      const out = await invoke<string>("extract_audio_for_playback", { videoPath, trackIndex });
      setAudioUrl(freshFileSrc(out));
      setMuted(true);
    } catch (e) {
      setErrorMessage(`Audio track switch failed: ${message(e)}`);
      setSelectedAudioTrack(null);
    } finally {
      setBusyState("idle");
    }
  };

  const transcribe = async () => {
    if (!videoPath) return;
    setBusyState("transcribing");
    setErrorMessage(null);
    try {
      const segments = await invoke<WhisperSegment[]>("transcribe_whisper", {
        videoPath,
        ...whisperArgs(),
        audioTrack: selectedAudioTrack,
      });
      setCues(segmentsToCues(segments));
    } catch (e) {
      setErrorMessage(`Transcription failed: ${message(e)}`);
    } finally {
      setBusyState("idle");
    }
  };

  // Starts the screen recording beside the sound; its failure leaves the sound alone running.
  const startRecording = async () => {
    try {
      await invoke("start_screen_recording", { monitorIndex });
    } catch (e) {
      setErrorMessage(`Screen recording could not start (audio-only mode): ${message(e)}`);
    }
  };

  const toggleLoopback = async () => {
    setErrorMessage(null);
    try {
      if (loopbackOn) {
        await invoke("stop_screen_recording");
        await invoke("stop_loopback");
        setLoopbackOn(false);
        setBufferedSeconds(0);
      } else {
        const status = await invoke<LoopbackStatus>("start_loopback");
        await startRecording();
        setLoopbackOn(true);
        setBufferedSeconds(status?.buffered_seconds ?? 0);
      }
    } catch (e) {
      setErrorMessage(`Loopback toggle failed: ${message(e)}`);
    }
  };

  const transcribeLast30s = async () => {
    setErrorMessage(null);
    try {
      const status = await invoke<LoopbackStatus>("loopback_status");
      const recording = await invoke<boolean>("screen_recording_status").catch(() => false);
      if (!status.running) {
        await invoke("start_loopback");
        if (!recording) await startRecording();
        setLoopbackOn(true);
        setErrorMessage("Capture started. Play 5+ seconds of audio, then click again.");
        return;
      }
      const buffered = status.buffered_seconds ?? 0;
      setBufferedSeconds(buffered);
      if (buffered < 3) {
        setErrorMessage(`Only ${buffered.toFixed(1)}s buffered — wait a moment and try again.`);
        return;
      }
      setBusyState("transcribing");
      const seconds = Math.min(30, buffered);
      // A slice of its own: a card or a replay cut meanwhile cannot change what is transcribed
      // or the sound muxed into the clip afterwards.
      const wav = await invoke<string>("slice_loopback", { seconds, forTranscription: true });
      const segments = await invoke<WhisperSegment[]>("transcribe_whisper", {
        videoPath: wav,
        ...whisperArgs(),
        audioTrack: null,
      });
      const newCues = segmentsToCues(segments);
      const clip = await invoke<string>("slice_recording", { seconds, audioWavPath: wav }).catch(() => wav);
      // The clip has no tracks of its own that this screen knows of.
      setSubtitleTracks([]);
      setAudioTracks([]);
      backToOwnSound();
      setCues(newCues);
      setVideoPath(clip);
      setVideoUrl(freshFileSrc(clip));
      setCurrentTimeMs(0);
    } catch (e) {
      setErrorMessage(`System audio transcription failed: ${message(e)}`);
    } finally {
      setBusyState("idle");
    }
  };

  const statusText =
    busyState === "idle"
      ? null
      : busyState === "transcoding"
        ? `H.265 video — ${transcodeProgress || "converting to H.264…"}`
        : STATUS_TEXT[busyState];
  const transcribeLabel = busyState === "transcribing" ? "Transcribing…" : null;

  return (
    <div
      data-testid="video-screen"
      style={{ display: "flex", flexDirection: "column", height: "100%", background: "#0d0d1a", color: "#eaeaea" }}
    >
      <div
        data-testid="video-toolbar"
        style={{
          display: "flex",
          flexWrap: "wrap",
          alignItems: "center",
          gap: 8,
          padding: "8px 12px",
          background: "#16213e",
          borderBottom: "1px solid #2a2a4a",
        }}
      >
        <button type="button" data-testid="video-open" style={control} disabled={busy} onClick={openVideo}>
          Open Video
        </button>
        <button
          type="button"
          data-testid="video-loopback"
          style={{ ...control, ...(loopbackOn ? onLook : {}) }}
          disabled={busy}
          title="Continuously capture system audio and screen video into a 30s ring buffer"
          onClick={toggleLoopback}
        >
          {"🎙 Loopback "}
          {loopbackOn ? `ON (${Math.round(bufferedSeconds)}s)` : "OFF"}
        </button>
        {monitors.length > 0 ? (
          <Choice
            testId="video-monitor"
            value={monitorIndex === null ? "" : String(monitorIndex)}
            onChange={(v) => setMonitorIndex(v === "" ? null : Number(v))}
            disabled={loopbackOn || busy}
            title={loopbackOn ? "Stop Loopback to change the captured monitor" : "Which monitor to record"}
          >
            <option value="">All monitors</option>
            {monitors.map((m) => (
              <option key={m.index} value={String(m.index)}>
                {`Monitor ${m.index} (${m.width}×${m.height})${m.is_primary ? " · primary" : ""}`}
              </option>
            ))}
          </Choice>
        ) : null}
        <button
          type="button"
          data-testid="video-transcribe-last"
          style={control}
          disabled={busy}
          title="Whisper-transcribe the last 30s of system audio (uses current Whisper settings)"
          onClick={transcribeLast30s}
        >
          {transcribeLabel ?? "Transcribe last 30s"}
        </button>
        {videoPath !== null ? (
          <>
            <button type="button" data-testid="video-load-subtitle" style={control} disabled={busy} onClick={loadSubtitle}>
              Load Subtitle
            </button>
            <button
              type="button"
              data-testid="video-jp-only"
              style={{ ...control, background: jpOnly ? "#e94560" : "#0f3460", color: "#fff" }}
              title="Filter to Japanese-only lines (useful for bilingual CHI+JPN subtitles)"
              onClick={() => setJpOnly((v) => !v)}
            >
              {`JP Only ${jpOnly ? "ON" : "OFF"}`}
            </button>
            <div style={{ position: "relative" }}>
              <button
                type="button"
                data-testid="video-extract"
                style={control}
                disabled={busy || subtitleTracks.length === 0}
                title={subtitleTracks.length === 0 ? "No embedded subtitle tracks detected (ffmpeg required)" : undefined}
                onClick={() => setTrackMenuOpen((v) => !v)}
              >
                {`Extract from Video ${subtitleTracks.length > 0 ? `(${subtitleTracks.length})` : ""} ▾`}
              </button>
              {trackMenuOpen ? (
                <div
                  data-testid="video-extract-menu"
                  style={{
                    position: "absolute",
                    top: "100%",
                    left: 0,
                    zIndex: 10,
                    marginTop: 4,
                    minWidth: 220,
                    background: "#16213e",
                    border: "1px solid #2a2a4a",
                    borderRadius: 6,
                    display: "flex",
                    flexDirection: "column",
                  }}
                >
                  {subtitleTracks.map((t) => (
                    <button
                      key={t.index}
                      type="button"
                      data-testid="video-extract-track"
                      disabled={busy}
                      onClick={() => extractSubtitles(t.index)}
                      style={{ ...control, border: "none", borderRadius: 0, background: "transparent", textAlign: "left" }}
                    >
                      {subtitleTrackLabel(t)}
                    </button>
                  ))}
                </div>
              ) : null}
            </div>
            {audioTracks.length >= 2 ? (
              <Choice
                testId="video-audio-track"
                value={selectedAudioTrack === null ? "" : String(selectedAudioTrack)}
                onChange={(v) => chooseAudioTrack(v === "" ? null : Number(v))}
                disabled={busy}
                title="Switch playback audio track (also sets Whisper transcription source)"
                style={selectedAudioTrack !== null ? { background: "#1a3a5c" } : undefined}
              >
                <option value="">Audio: default</option>
                {audioTracks.map((t) => (
                  <option key={t.index} value={String(t.index)}>
                    {audioTrackLabel(t)}
                  </option>
                ))}
              </Choice>
            ) : null}
            <Choice testId="video-whisper-model" value={whisperModel} onChange={setWhisperModel} disabled={busy}>
              {MODELS.map((m) => (
                <option key={m} value={m}>{`Whisper: ${m}`}</option>
              ))}
            </Choice>
            <Choice
              testId="video-audio-language"
              value={audioLanguage}
              onChange={(v) => {
                setAudioLanguage(v);
                setOutputLanguage(v);
              }}
              disabled={busy}
              title="Language spoken in the audio"
            >
              {LANGUAGES.map(([code, name]) => (
                <option key={code} value={code}>{`Audio: ${name}`}</option>
              ))}
            </Choice>
            <Choice
              testId="video-output-language"
              value={outputLanguage}
              onChange={setOutputLanguage}
              disabled={busy}
              title="Subtitle output language — same as audio = transcription, different = translation"
            >
              {LANGUAGES.map(([code, name]) => (
                <option key={code} value={code}>{`Output: ${name}`}</option>
              ))}
            </Choice>
            <Choice
              testId="video-device"
              value={device}
              onChange={(v) => {
                setDevice(v);
                setComputeType(v === "cuda" ? "float16" : "int8");
              }}
              disabled={busy}
              title="cpu = any machine; cuda = Nvidia GPU (much faster)"
            >
              <option value="cpu">Device: CPU</option>
              <option value="cuda">Device: GPU (CUDA)</option>
            </Choice>
            <Choice
              testId="video-compute-type"
              value={computeType}
              onChange={setComputeType}
              disabled={busy}
              title="int8 = CPU default; float16 = GPU default"
            >
              {COMPUTE_TYPES.map((c) => (
                <option key={c} value={c}>
                  {c}
                </option>
              ))}
            </Choice>
            <button
              type="button"
              data-testid="video-vad"
              style={{ ...control, ...(vad ? onLook : {}) }}
              disabled={busy}
              title="VAD filter: on = better for pure speech (anime), off = better for music/singing"
              onClick={() => setVad((v) => !v)}
            >
              {`VAD: ${vad ? "ON" : "OFF"}`}
            </button>
            <button
              type="button"
              data-testid="video-transcribe"
              style={{ ...control, background: "#e94560", color: "#fff", fontWeight: 700, border: "none" }}
              disabled={busy}
              onClick={transcribe}
            >
              {transcribeLabel ?? "Transcribe (Whisper)"}
            </button>
          </>
        ) : null}
        {statusText ? (
          <span data-testid="video-status" style={{ fontSize: 12, fontStyle: "italic", color: "#a0a0b0" }}>
            {statusText}
          </span>
        ) : null}
      </div>
      {errorMessage !== null ? (
        <div
          data-testid="video-banner"
          style={{
            display: "flex",
            alignItems: "flex-start",
            gap: 8,
            padding: "8px 12px",
            background: "#3d0c1a",
            borderBottom: "1px solid #e94560",
            color: "#ff8a9a",
            fontSize: 13,
          }}
        >
          <div data-testid="video-banner-text" style={{ flex: 1, whiteSpace: "pre-wrap", maxHeight: 120, overflowY: "auto" }}>
            {errorMessage}
          </div>
          <button
            type="button"
            data-testid="video-banner-close"
            onClick={() => setErrorMessage(null)}
            style={{ background: "transparent", border: "none", color: "#ff8a9a", cursor: "pointer" }}
          >
            ✕
          </button>
        </div>
      ) : null}
      <div style={{ display: "flex", flex: 1, minHeight: 0 }}>
        <div
          ref={containerRef}
          data-testid="video-player-area"
          style={{ position: "relative", flex: 1, minWidth: 0, background: "#000", display: "flex" }}
        >
          <audio ref={audioRef} data-testid="video-audio" src={audioUrl ?? undefined} style={{ display: "none" }} />
          {videoUrl ? (
            <video
              ref={videoRef}
              data-testid="video-element"
              src={videoUrl}
              controls
              onTimeUpdate={(e) => setCurrentTimeMs(e.currentTarget.currentTime * 1000)}
              style={{ width: "100%", height: "100%", objectFit: "contain", background: "#000" }}
            />
          ) : (
            <div
              data-testid="video-placeholder"
              onClick={() => {
                if (!busy) void openVideo();
              }}
              style={{
                flex: 1,
                minHeight: 300,
                display: "flex",
                flexDirection: "column",
                alignItems: "center",
                justifyContent: "center",
                gap: 8,
                cursor: "pointer",
                color: "#a0a0b0",
              }}
            >
              <div style={{ fontSize: 48, opacity: 0.4 }}>▶</div>
              <div>Click to open a video file</div>
              <div style={{ fontSize: 12, color: "#666" }}>MP4, MKV, WebM, AVI, MOV</div>
            </div>
          )}
          {!isFullscreen ? <SubtitleBar current={current} showHint={!videoUrl && cues.length === 0} /> : null}
          <div ref={popoverRef} popover="manual" className="subtitle-dialog" data-testid="subtitle-popover">
            {isFullscreen ? <SubtitleLine current={current} testId="subtitle-popover-line" /> : null}
          </div>
        </div>
        <DictionaryPanel />
      </div>
    </div>
  );
}
