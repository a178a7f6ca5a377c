#pragma once
// The ffprobe, ffmpeg and Whisper-script command lines and the readers of what those tools
// print, kept apart from starting them so that every rule can be checked on plain text.
// Thread rule: all of it is pure and may run on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/line_splitter.hpp"
#include "common/result.hpp"

namespace qrv::media {

// --- input paths ----------------------------------------------------------------------------

// A media path handed to ffmpeg or ffprobe must be an absolute path ("/...") naming an existing
// regular file (symlinks to one are fine). An absolute path can never read as one of ffmpeg's
// protocol URLs ("concat:", "http:", "pipe:"), and a checked file cannot be a device or FIFO.
// The error names the path, cut short.
VoidResult check_media_input(std::string_view path);
// Fails on the first argument holding a NUL byte, which would cut it short on its way in.
VoidResult check_no_nul(const std::vector<std::string>& args);

// --- probes -----------------------------------------------------------------------------------

struct AudioTrack {
  uint32_t index = 0;
  std::string codec_name;
  std::optional<std::string> language;
  std::optional<std::string> title;
  std::optional<uint32_t> channels;
};

struct SubtitleTrack {
  uint32_t index = 0;
  std::string codec_name;
  std::optional<std::string> language;
  std::optional<std::string> title;
};

nlohmann::ordered_json to_json(const AudioTrack& t);
nlohmann::ordered_json to_json(const SubtitleTrack& t);

// ffprobe reads no keys from a terminal, so it needs no "-nostdin"; its input is /dev/null.
std::vector<std::string> probe_video_codec_args(std::string_view path);
std::vector<std::string> probe_streams_args(std::string_view path);

// The readers take ffprobe's whole standard output; their failures are the commands' texts.
Result<std::string> read_video_codec(std::string_view out);
Result<std::vector<AudioTrack>> read_audio_tracks(std::string_view out);
Result<std::vector<SubtitleTrack>> read_subtitle_tracks(std::string_view out);

// --- extraction and transcode -----------------------------------------------------------------

// The one-shot ffmpeg runs begin with "-nostdin" so that ffmpeg never reads keys from a
// terminal it was started from.
std::vector<std::string> subtitle_extract_args(std::string_view path, uint32_t track);
std::vector<std::string> audio_copy_args(std::string_view path, uint32_t track, std::string_view out);
std::vector<std::string> audio_reencode_args(std::string_view path, uint32_t track, std::string_view out);
std::vector<std::string> transcode_args(std::string_view path, std::string_view out);
std::vector<std::string> whisper_extract_args(std::string_view path, uint32_t track, std::string_view out);

// The reply of extract_subtitle_track from ffmpeg's collected outputs.
Result<std::string> read_subtitle_output(std::string_view out, std::string_view err);

// Splits a byte stream into lines for transcode-progress: a line feed ends a line, one
// carriage return before it is dropped, invalid UTF-8 is replaced (the stream is always read to
// its end, so ffmpeg never meets a closed pipe), and a last line without a line feed is given by
// finish(). A line longer than `max_line` bytes is dropped whole, and let go as soon as it is too
// long, so a tool that writes without line feeds cannot make this program grow without bound.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxOutputLine) : raw_(max_line) {}
  // The lines that `bytes` completes.
  std::vector<std::string> feed(std::string_view bytes);
  // The unterminated rest, if any.
  std::optional<std::string> finish();
  // Lines dropped for their length so far.
  size_t dropped() const { return raw_.dropped(); }

 private:
  BoundedLineSplitter raw_;
};
// --- Whisper ----------------------------------------------------------------------------------

struct WhisperRequest {
  std::string video_path;
  std::string language, model, device, compute_type;
  std::optional<uint32_t> audio_track;
  std::optional<std::string> target_language;
  bool vad = false;
};

struct WhisperSegment {
  double start = 0, end = 0;
  std::string text;
};

// The interpreter's argument list (without the interpreter): the script, then its options.
std::vector<std::string> whisper_script_args(std::string_view script, std::string_view audio_path,
                                             const WhisperRequest& req);

// How one interpreter's run counts.
enum class RunVerdict { success, absent, failed };
// `exit_code` is empty when the interpreter could not be started or collected: only then, or
// for the launcher's "no such interpreter" endings, is it absent. A run that a signal ended
// (signal not 0) ran and failed.
RunVerdict judge_interpreter_run(std::optional<int> exit_code, int signal, std::string_view trimmed_err);

Result<std::vector<WhisperSegment>> read_whisper_segments(std::string_view out);
nlohmann::ordered_json to_json(const std::vector<WhisperSegment>& segs);

// "[unix={}] [path={}]\n{}\n"
std::string whisper_log_text(int64_t unix_seconds, std::string_view audio_path, std::string_view err);

}  // namespace qrv::media
