// The Video tab: a local video with subtitles from a file, the video's own tracks or Whisper,
// another audio track in step with the picture, and the last 30 s of the computer's sound and
// screen as a transcribed clip.
import { useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { DictionaryPanel, SubtitleBar, SubtitleLine, useSubtitleFullscreen } from "./SubtitleOverlay";
import type { BusyState, ScreenStatus } from "./screenStatus";
import { audioTrackLabel, subtitleTrackLabel, usePlayer } from "./usePlayer";
import { useSubtitles } from "./useSubtitles";
import { useTranscription } from "./useTranscription";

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

/**
 * Props that keep a control as wide as the widest of its texts (its own and up to two others),
 * so a changing label never pushes the controls after it along or onto another row. The other
 * texts are laid out unseen in the same place by the stylesheet's "steady" rule; the label
 * itself goes in a span.
 */
function steady(a: string, b = ""): { className: string; "data-steady-a": string; "data-steady-b": string } {
  return { className: "qrv-steady", "data-steady-a": a, "data-steady-b": b };
}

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
  const [busyState, setBusyState] = useState<BusyState>("idle");
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const status: ScreenStatus = { setBusyState, setErrorMessage };
  const subtitles = useSubtitles(status);
  const player = usePlayer(status, () => subtitles.show([]));
  const transcription = useTranscription(status, player, subtitles);
  const { videoRef, audioRef, videoPath, videoUrl, audioUrl, subtitleTracks, audioTracks, selectedAudioTrack } = player;
  const { cues, current, jpOnly, trackMenuOpen } = subtitles;
  const { loopbackOn, bufferedSeconds, monitors, monitorIndex, options } = transcription;

  const containerRef = useRef<HTMLDivElement | null>(null);
  const popoverRef = useRef<HTMLDivElement | null>(null);
  const toolbarRef = useRef<HTMLDivElement | null>(null);
  const trackMenuRef = useRef<HTMLDivElement | null>(null);

  // The track list opens under its button; near the right edge it is moved left as far as it
  // would stick out, since beyond the toolbar it would give the tab a horizontal scroll bar.
  useLayoutEffect(() => {
    const menu = trackMenuRef.current;
    const toolbar = toolbarRef.current;
    if (!trackMenuOpen || !menu || !toolbar) return;
    menu.style.left = "0px";
    const r = menu.getBoundingClientRect();
    const over = r.right - toolbar.getBoundingClientRect().right;
    if (over > 0) menu.style.left = `${-Math.min(over, r.left - toolbar.getBoundingClientRect().left)}px`;
  }, [trackMenuOpen, subtitleTracks]);

  const busy = busyState !== "idle";
  const isFullscreen = useSubtitleFullscreen(videoUrl, videoRef, containerRef, popoverRef);

  const statusText =
    busyState === "idle"
      ? null
      : busyState === "transcoding"
        ? `H.265 video — ${player.transcodeProgress || "converting to H.264…"}`
        : STATUS_TEXT[busyState];
  const transcribeLabel = busyState === "transcribing" ? "Transcribing…" : null;

  return (
    <div
      data-testid="video-screen"
      style={{ display: "flex", flexDirection: "column", height: "100%", background: "#0d0d1a", color: "#eaeaea" }}
    >
      <div
        data-testid="video-toolbar"
        ref={toolbarRef}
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
        <button type="button" data-testid="video-open" style={control} disabled={busy} onClick={player.openVideo}>
          Open Video
        </button>
        <button
          type="button"
          data-testid="video-loopback"
          style={{ ...control, ...(loopbackOn ? onLook : {}) }}
          disabled={busy}
          title="Continuously capture system audio and screen video into a 30s ring buffer"
          onClick={transcription.toggleLoopback}
          {...steady("🎙 Loopback OFF", "🎙 Loopback ON (30s)")}
        >
          <span>
            {"🎙 Loopback "}
            {loopbackOn ? `ON (${Math.round(bufferedSeconds)}s)` : "OFF"}
          </span>
        </button>
        {monitors.length > 0 ? (
          <Choice
            testId="video-monitor"
            value={monitorIndex === null ? "" : String(monitorIndex)}
            onChange={(v) => transcription.setMonitorIndex(v === "" ? null : Number(v))}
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
          onClick={transcription.transcribeLast30s}
          {...steady("Transcribe last 30s", "Transcribing…")}
        >
          <span>{transcribeLabel ?? "Transcribe last 30s"}</span>
        </button>
        {videoPath !== null ? (
          <>
            <button type="button" data-testid="video-load-subtitle" style={control} disabled={busy} onClick={subtitles.loadSubtitle}>
              Load Subtitle
            </button>
            <button
              type="button"
              data-testid="video-jp-only"
              style={{ ...control, background: jpOnly ? "#e94560" : "#0f3460", color: "#fff" }}
              title="Filter to Japanese-only lines (useful for bilingual CHI+JPN subtitles)"
              onClick={subtitles.toggleJpOnly}
              {...steady("JP Only ON", "JP Only OFF")}
            >
              <span>{`JP Only ${jpOnly ? "ON" : "OFF"}`}</span>
            </button>
            <div style={{ position: "relative" }}>
              <button
                type="button"
                data-testid="video-extract"
                style={control}
                disabled={busy || subtitleTracks.length === 0}
                title={subtitleTracks.length === 0 ? "No embedded subtitle tracks detected (ffmpeg required)" : undefined}
                onClick={subtitles.toggleTrackMenu}
                {...steady("Extract from Video ▾", "Extract from Video (00) ▾")}
              >
                <span>{`Extract from Video ${subtitleTracks.length > 0 ? `(${subtitleTracks.length})` : ""} ▾`}</span>
              </button>
              {trackMenuOpen ? (
                <div
                  data-testid="video-extract-menu"
                  ref={trackMenuRef}
                  style={{
                    position: "absolute",
                    top: "100%",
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
                      onClick={() => subtitles.extractSubtitles(videoPath, t.index)}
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
                onChange={(v) => player.chooseAudioTrack(v === "" ? null : Number(v))}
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
            <Choice testId="video-whisper-model" value={options.whisperModel} onChange={options.setWhisperModel} disabled={busy}>
              {MODELS.map((m) => (
                <option key={m} value={m}>{`Whisper: ${m}`}</option>
              ))}
            </Choice>
            <Choice
              testId="video-audio-language"
              value={options.audioLanguage}
              onChange={options.setAudioLanguage}
              disabled={busy}
              title="Language spoken in the audio"
            >
              {LANGUAGES.map(([code, name]) => (
                <option key={code} value={code}>{`Audio: ${name}`}</option>
              ))}
            </Choice>
            <Choice
              testId="video-output-language"
              value={options.outputLanguage}
              onChange={options.setOutputLanguage}
              disabled={busy}
              title="Subtitle output language — same as audio = transcription, different = translation"
            >
              {LANGUAGES.map(([code, name]) => (
                <option key={code} value={code}>{`Output: ${name}`}</option>
              ))}
            </Choice>
            <Choice
              testId="video-device"
              value={options.device}
              onChange={options.setDevice}
              disabled={busy}
              title="cpu = any machine; cuda = Nvidia GPU (much faster)"
            >
              <option value="cpu">Device: CPU</option>
              <option value="cuda">Device: GPU (CUDA)</option>
            </Choice>
            <Choice
              testId="video-compute-type"
              value={options.computeType}
              onChange={options.setComputeType}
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
              style={{ ...control, ...(options.vad ? onLook : {}) }}
              disabled={busy}
              title="VAD filter: on = better for pure speech (anime), off = better for music/singing"
              onClick={options.toggleVad}
              {...steady("VAD: ON", "VAD: OFF")}
            >
              <span>{`VAD: ${options.vad ? "ON" : "OFF"}`}</span>
            </button>
            <button
              type="button"
              data-testid="video-transcribe"
              style={{ ...control, background: "#e94560", color: "#fff", fontWeight: 700, border: "none" }}
              disabled={busy}
              onClick={transcription.transcribe}
              {...steady("Transcribe (Whisper)", "Transcribing…")}
            >
              <span>{transcribeLabel ?? "Transcribe (Whisper)"}</span>
            </button>
          </>
        ) : null}
        {/* The status has its place on the last row whether it shows or not, so its coming and
            going never adds a row and moves the player down. */}
        <span
          data-testid={statusText ? "video-status" : undefined}
          title={statusText ?? undefined}
          style={{
            flex: "1 1 240px",
            minWidth: 0,
            overflow: "hidden",
            textOverflow: "ellipsis",
            whiteSpace: "nowrap",
            fontSize: 12,
            fontStyle: "italic",
            color: "#a0a0b0",
          }}
        >
          {statusText}
        </span>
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
              onTimeUpdate={(e) => subtitles.setCurrentTimeMs(e.currentTarget.currentTime * 1000)}
              style={{ width: "100%", height: "100%", objectFit: "contain", background: "#000" }}
            />
          ) : (
            <div
              data-testid="video-placeholder"
              onClick={() => {
                if (!busy) void player.openVideo();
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
