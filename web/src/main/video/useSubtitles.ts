// The cues on the screen and where the player stands in them: from a subtitle file or one of
// the video's own tracks, filtered to kana lines on request.
import { useState } from "react";
import { invoke } from "../../core/bridge";
import { openFileDialog, readTextFile } from "../../core/shellApi";
import { useCurrentSubtitle } from "./SubtitleOverlay";
import { message, type ScreenStatus } from "./screenStatus";
import { parseSrt, parseSubtitleText, type SubtitleCue } from "./subtitles";

export function useSubtitles(status: ScreenStatus) {
  const [cues, setCues] = useState<SubtitleCue[]>([]);
  const [currentTimeMs, setCurrentTimeMs] = useState(0);
  const [jpOnly, setJpOnly] = useState(false);
  const [trackMenuOpen, setTrackMenuOpen] = useState(false);
  const current = useCurrentSubtitle(cues, jpOnly, currentTimeMs);

  /** New cues for a new source, read from its start. */
  const show = (next: SubtitleCue[]) => {
    setCues(next);
    setCurrentTimeMs(0);
  };

  const loadSubtitle = async () => {
    try {
      const path = await openFileDialog([{ name: "Subtitle", extensions: ["srt", "ass", "ssa", "vtt"] }]);
      if (!path) return;
      status.setErrorMessage(null);
      setCues(parseSubtitleText(await readTextFile(path), path));
    } catch (e) {
      status.setErrorMessage(`Failed to load subtitle file: ${message(e)}`);
    }
  };

  const extractSubtitles = async (videoPath: string | null, trackIndex: number) => {
    setTrackMenuOpen(false);
    if (!videoPath) return;
    status.setBusyState("extracting");
    status.setErrorMessage(null);
    try {
      setCues(parseSrt(await invoke<string>("extract_subtitle_track", { videoPath, trackIndex })));
    } catch (e) {
      status.setErrorMessage(`Subtitle extraction failed: ${message(e)}`);
    } finally {
      status.setBusyState("idle");
    }
  };

  return {
    cues,
    setCues,
    show,
    setCurrentTimeMs,
    current,
    jpOnly,
    toggleJpOnly: () => setJpOnly((v) => !v),
    trackMenuOpen,
    toggleTrackMenu: () => setTrackMenuOpen((v) => !v),
    loadSubtitle,
    extractSubtitles,
  };
}

export type Subtitles = ReturnType<typeof useSubtitles>;
