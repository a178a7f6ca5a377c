#pragma once
// Local videos through ffprobe and ffmpeg: the track probes, taking one track out, the
// conversion to H.264/AAC for playback, and transcription through the outside Whisper script.
//
// Every body blocks until its children end (no time limit: a long video takes as long as it
// takes), so the dispatcher runs them on the blocking pool. Thread rule: any thread but the
// main one. Children start through the platform process layer with standard input from
// /dev/null and the environment of inherited_environment().
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "media/tool_lines.hpp"

namespace qrv::media {

Result<std::string> probe_video_codec(const std::string& video_path);
Result<std::vector<AudioTrack>> probe_audio_tracks(const std::string& video_path);
Result<std::vector<SubtitleTrack>> probe_subtitle_tracks(const std::string& video_path);

// The SubRip text of subtitle track `track`.
Result<std::string> extract_subtitle_track(const std::string& video_path, uint32_t track);
// Writes audio track `track` to quorvilanth_audio.m4a (copied, or AAC when copying fails) and
// returns its path.
Result<std::string> extract_audio_for_playback(const std::string& video_path, uint32_t track);
// Writes quorvilanth_h264_transcode.mp4 and returns its path; each line ffmpeg prints on
// standard error goes to `on_line` (on the calling thread) before this returns.
Result<std::string> transcode_for_playback(const std::string& video_path,
                                           const std::function<void(const std::string&)>& on_line);

// The script is found, and run by the first interpreter there is, as sidecar/script.hpp says.
Result<std::vector<WhisperSegment>> transcribe_whisper(const WhisperRequest& req);

}  // namespace qrv::media
