// Whisper: its options, the transcription of the open video, and the capture of the computer's
// sound and screen whose last 30 s become a transcribed clip.
import { useEffect, useState } from "react";
import { invoke } from "../../core/bridge";
import type { Player } from "./usePlayer";
import type { Subtitles } from "./useSubtitles";
import { message, type ScreenStatus } from "./screenStatus";
import { segmentsToCues, type WhisperSegment } from "./subtitles";

export interface MonitorInfo {
  index: number;
  width: number;
  height: number;
  is_primary: boolean;
}

interface LoopbackStatus {
  running: boolean;
  buffered_seconds: number | null;
}

export function useTranscription(status: ScreenStatus, player: Player, subtitles: Subtitles) {
  const [whisperModel, setWhisperModel] = useState("small");
  const [audioLanguage, setAudioLanguage] = useState("ja");
  const [outputLanguage, setOutputLanguage] = useState("ja");
  const [device, setDevice] = useState("cpu");
  const [computeType, setComputeType] = useState("int8");
  const [vad, setVad] = useState(false);
  const [loopbackOn, setLoopbackOn] = useState(false);
  const [bufferedSeconds, setBufferedSeconds] = useState(0);
  const [monitors, setMonitors] = useState<MonitorInfo[]>([]);
  const [monitorIndex, setMonitorIndex] = useState<number | null>(null);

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

  const whisperArgs = () => ({
    language: audioLanguage,
    model: whisperModel,
    device,
    computeType,
    targetLanguage: outputLanguage !== audioLanguage ? outputLanguage : null,
    vad,
  });

  const transcribe = async () => {
    const videoPath = player.videoPath;
    if (!videoPath) return;
    status.setBusyState("transcribing");
    status.setErrorMessage(null);
    try {
      const segments = await invoke<WhisperSegment[]>("transcribe_whisper", {
        videoPath,
        ...whisperArgs(),
        audioTrack: player.selectedAudioTrack,
      });
      subtitles.setCues(segmentsToCues(segments));
    } catch (e) {
      status.setErrorMessage(`Transcription failed: ${message(e)}`);
    } finally {
      status.setBusyState("idle");
    }
  };

  // Starts the screen recording beside the sound; its failure leaves the sound alone running.
  const startRecording = async () => {
    try {
      await invoke("start_screen_recording", { monitorIndex });
    } catch (e) {
      status.setErrorMessage(`Screen recording could not start (audio-only mode): ${message(e)}`);
    }
  };

  const toggleLoopback = async () => {
    status.setErrorMessage(null);
    try {
      if (loopbackOn) {
        await invoke("stop_screen_recording");
        await invoke("stop_loopback");
        setLoopbackOn(false);
        setBufferedSeconds(0);
      } else {
        const s = await invoke<LoopbackStatus>("start_loopback");
        await startRecording();
        setLoopbackOn(true);
        setBufferedSeconds(s?.buffered_seconds ?? 0);
      }
    } catch (e) {
      status.setErrorMessage(`Loopback toggle failed: ${message(e)}`);
    }
  };

  const transcribeLast30s = async () => {
    status.setErrorMessage(null);
    try {
      const s = await invoke<LoopbackStatus>("loopback_status");
      const recording = await invoke<boolean>("screen_recording_status").catch(() => false);
      if (!s.running) {
        await invoke("start_loopback");
        if (!recording) await startRecording();
        setLoopbackOn(true);
        status.setErrorMessage("Capture started. Play 5+ seconds of audio, then click again.");
        return;
      }
      const buffered = s.buffered_seconds ?? 0;
      setBufferedSeconds(buffered);
      if (buffered < 3) {
        status.setErrorMessage(`Only ${buffered.toFixed(1)}s buffered — wait a moment and try again.`);
        return;
      }
      status.setBusyState("transcribing");
      const seconds = Math.min(30, buffered);
      // A slice of its own: a card or a replay cut meanwhile cannot change what is transcribed
      // or the sound muxed into the clip.
      const wav = await invoke<string>("slice_loopback", { seconds, forTranscription: true });
      // The picture is cut at once for the same seconds: the recording runs on, and cut once
      // Whisper is done it would show the screen of the transcription's time, not the sound's.
      const clip = await invoke<string>("slice_recording", { seconds, audioWavPath: wav }).catch(() => wav);
      const segments = await invoke<WhisperSegment[]>("transcribe_whisper", {
        videoPath: wav,
        ...whisperArgs(),
        audioTrack: null,
      });
      player.playClip(clip);
      subtitles.show(segmentsToCues(segments));
    } catch (e) {
      status.setErrorMessage(`System audio transcription failed: ${message(e)}`);
    } finally {
      status.setBusyState("idle");
    }
  };

  return {
    options: {
      whisperModel,
      setWhisperModel,
      audioLanguage,
      // The output follows the spoken language until it is chosen apart from it.
      setAudioLanguage: (v: string) => {
        setAudioLanguage(v);
        setOutputLanguage(v);
      },
      outputLanguage,
      setOutputLanguage,
      device,
      setDevice: (v: string) => {
        setDevice(v);
        setComputeType(v === "cuda" ? "float16" : "int8");
      },
      computeType,
      setComputeType,
      vad,
      toggleVad: () => setVad((v) => !v),
    },
    loopbackOn,
    bufferedSeconds,
    monitors,
    monitorIndex,
    setMonitorIndex,
    transcribe,
    toggleLoopback,
    transcribeLast30s,
  };
}
