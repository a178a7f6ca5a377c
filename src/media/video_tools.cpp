/*
 * Runs the media commands from path check to reply: each body checks the input path, builds its
 * arguments with the tool_lines functions, starts the tool and hands the collected output to the
 * matching reader. One-shot runs go through run_tool, while the transcode drives its process
 * directly so that lines reach the caller during the run. Playback files have fixed names in the
 * work folder and are replaced by the next run; the audio extracted for Whisper lives in a
 * temporary file that is deleted when the command returns.
 */
#include "media/video_tools.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "platform/work_dir.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "sidecar/script.hpp"

namespace qrv::media {
namespace fs = std::filesystem;
namespace {


// A one-shot run. Its standard error serves only messages (and the Whisper log), so its tail
// is enough; its standard output is kept only where it is read.
enum class Output { used, unused };
// Callers read an error from here as a tool that could not be run, and look in `status` for how a
// tool that did run has ended.
Result<platform::Captured> run_tool(std::vector<std::string> argv, Output out = Output::used) {
  return platform::run_capture(std::move(argv), platform::inherited_environment(), "", platform::kNoTimeLimit,
                               {out == Output::used ? SIZE_MAX : 0, platform::kOutputTextTail});
}

// A work file's path as the text handed to ffmpeg and replied; empty when it is not UTF-8.
Result<std::string> work_path_text(std::string_view name) {
  auto p = platform::work_file(name);
  if (!p) return fail(p.error());
  std::string s = p->string();
  return is_valid_utf8(s) ? s : std::string();
}

// ffmpeg names a full disk by the system's own text for ENOSPC (it never sets a locale, so the
// text is the C library's default one).
bool reports_disk_full(std::string_view line) { return line.find("No space left on device") != std::string_view::npos; }

// Said instead of the advice about cloud placeholders, which would blame a file that is fine.
std::string disk_full_text() {
  auto dir = platform::work_dir();
  std::string where = dir ? dir->string() : "the work folder";
  return "Transcoding failed: the disk is full (no space left in " + where + "). Free some space and try again.";
}

// The extracted track of one transcription: a fresh, exclusively created file, deleted when
// the command ends.
class TempWav {
 public:
  static Result<TempWav> create() {
    auto dir = platform::work_dir();
    if (!dir) return fail("Failed to create temp file: " + dir.error());
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::mt19937 gen(rd());
    // Both bounds are inclusive. The array holds 62 characters and the closing NUL, so sizeof is
    // 63 and the last index is 61; with sizeof - 1 the NUL could be picked and cut the name short.
    std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
    // Starts as EEXIST to enter the loop. Only a name already taken leads to another try; any
    // other error, such as a full disk, ends the loop at once and is reported.
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += kChars[pick(gen)];
      name += ".wav";
      fs::path p = *dir / name;
      // O_EXCL makes creation fail if the name exists, even as a symlink, so no other file is ever
      // opened or later deleted. Mode 0600 keeps other users out, and O_CLOEXEC keeps the
      // descriptor out of the children; ffmpeg opens the file by its path.
      platform::Fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd) {
        TempWav t;
        // Set only once the file has been created, because the destructor deletes whatever this
        // path names.
        t.path_ = p;
        t.fd_ = std::move(fd);
        return t;
      }
      err = errno;
    }
    return fail("Failed to create temp file: " + os_error_text(err));
  }
  TempWav() = default;
  // The source is cleared explicitly because a moved-from path has no guaranteed value; if it kept
  // its text, its destructor would delete the file the new owner still uses.
  TempWav(TempWav&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) { o.path_.clear(); }
  TempWav& operator=(TempWav&&) = delete;
  ~TempWav() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  platform::Fd fd_;
};

}  // namespace

Result<std::string> probe_video_codec(const std::string& video_path) {
  if (auto ok = check_media_input(video_path); !ok) return fail(ok.error());
  // The exit status is not consulted; what ffprobe printed decides the answer.
  auto run = run_tool(probe_video_codec_args(video_path));
  if (!run) return fail("ffprobe not found: " + run.error());
  return read_video_codec(run->out);
}

Result<std::vector<AudioTrack>> probe_audio_tracks(const std::string& video_path) {
  if (auto ok = check_media_input(video_path); !ok) return fail(ok.error());
  // Lists all streams, and the reader keeps the audio ones.
  auto run = run_tool(probe_streams_args(video_path));
  if (!run) return fail("ffprobe not found: " + run.error());
  return read_audio_tracks(run->out);
}

Result<std::vector<SubtitleTrack>> probe_subtitle_tracks(const std::string& video_path) {
  if (auto ok = check_media_input(video_path); !ok) return fail(ok.error());
  auto run = run_tool(probe_streams_args(video_path));
  if (!run) return fail("ffprobe not found — install ffmpeg and ensure it is on PATH. (" + run.error() + ")");
  return read_subtitle_tracks(run->out);
}

Result<std::string> extract_subtitle_track(const std::string& video_path, uint32_t track) {
  if (auto ok = check_media_input(video_path); !ok) return fail(ok.error());
  auto run = run_tool(subtitle_extract_args(video_path, track));
  if (!run) return fail("ffmpeg not found — install ffmpeg and ensure it is on PATH. (" + run.error() + ")");
  // Standard error goes along because the reader quotes it when there is no subtitle text.
  return read_subtitle_output(run->out, run->err);
}

Result<std::string> extract_audio_for_playback(const std::string& video_path, uint32_t track) {
  if (auto ok = check_media_input(video_path); !ok) return fail(ok.error());
  // The name is fixed, so a path returned earlier names the newest extraction after the next call.
  auto out = work_path_text("quorvilanth_audio.m4a");
  if (!out) return fail("Audio extraction failed: " + out.error());
  auto copy = run_tool(audio_copy_args(video_path, track, *out), Output::unused);
  if (!copy) return fail("ffmpeg not found: " + copy.error());
  // Only a copy that ran and failed, for instance because an .m4a file cannot hold the codec,
  // leads to re-encoding. If ffmpeg could not be run at all, the code has returned before this, as
  // a second try would need the same program.
  if (copy->status.success()) return *out;
  auto enc = run_tool(audio_reencode_args(video_path, track, *out), Output::unused);
  if (!enc) return fail("ffmpeg not found: " + enc.error());
  if (enc->status.success()) return *out;
  return fail("Audio extraction failed: " + platform::run_failure_text(enc->status.signal, enc->err));
}

Result<std::string> transcode_for_playback(const std::string& video_path,
                                           const std::function<void(const std::string&)>& on_line) {
  if (auto ok = check_media_input(video_path); !ok) return fail(ok.error());
  auto out = work_path_text("quorvilanth_h264_transcode.mp4");
  if (!out) return fail("ffmpeg not found: " + out.error());
  platform::Command cmd;
  cmd.argv = transcode_args(video_path, *out);
  cmd.env = platform::inherited_environment();
  // Standard error is piped because transcode_args sends both the progress and the error messages
  // there.
  cmd.err = platform::Redirect::pipe();
  auto child = platform::Process::start(cmd);
  if (!child) return fail("ffmpeg not found: " + child.error());
  // Read to the end whatever arrives, so ffmpeg never writes into a closed pipe.
  platform::Fd err = std::move(child->pipe(platform::Stdio::err));
  LineSplitter lines;
  bool disk_full = false;
  // Once seen, the disk-full message stays noted, since more lines may follow it. The flag counts
  // only if ffmpeg also ends with a failure.
  auto take = [&](const std::string& line) {
    disk_full = disk_full || reports_disk_full(line);
    on_line(line);
  };
  std::string buf(8192, '\0');
  for (;;) {
    auto n = platform::read_some(err.get(), buf.data(), buf.size());
    if (!n || *n == 0) break;
    // A piece may end in the middle of a line; the splitter holds the beginning until a later
    // piece completes it.
    for (auto& line : lines.feed(std::string_view(buf.data(), *n))) take(line);
  }
  // A last message without a line feed would be lost without this, and it may be the one that
  // names the full disk.
  if (auto rest = lines.finish()) take(*rest);
  if (lines.dropped() > 0)
    std::fprintf(stderr, "[media] dropped %zu ffmpeg output line(s) longer than 16 MiB\n", lines.dropped());
  // Has to happen before wait(). If the loop ended on a read error, ffmpeg may still be writing;
  // with the read end open and nobody reading, it could block on a full pipe and wait() would
  // never return.
  err.reset();
  auto status = child->wait();
  if (!status) return fail(status.error());
  // Tested before the general failure below, which would otherwise hide the real cause.
  if (!status->success() && disk_full) return fail(disk_full_text());
  if (!status->success())
    return fail(
        "Transcoding failed. Check that the file is fully downloaded from OneDrive and not a cloud-only "
        "placeholder.");
  return *out;
}

Result<std::vector<WhisperSegment>> transcribe_whisper(const WhisperRequest& req) {
  // Covers the request's texts that become arguments. An absent target language is checked as an
  // empty text, which passes.
  if (auto ok = check_no_nul({req.video_path, req.language, req.model, req.device, req.compute_type,
                              req.target_language.value_or("")});
      !ok)
    return fail(ok.error());
  // Without a track the path goes to the script as it is, and the script hands it to its own
  // media libraries, which take protocol URLs and would read a leading "-" as an option.
  if (auto ok = check_media_input(req.video_path); !ok) return fail(ok.error());
  // Looked up before any audio is extracted, so a missing script fails at once and not after a
  // long ffmpeg run.
  auto script = sidecar::resolve_sidecar_script("whisper_sidecar.py");
  if (!script) return fail(script.error());

  // Declared outside the block below so that the temporary file lives until the script has read
  // it; inside, it would be deleted before the first interpreter starts.
  std::optional<TempWav> wav;
  std::string audio_path = req.video_path;
  if (req.audio_track) {
    auto t = TempWav::create();
    if (!t) return fail(t.error());
    wav.emplace(std::move(*t));
    std::string wav_text = wav->path().string();
    bool utf8 = is_valid_utf8(wav_text);
    auto run = run_tool(whisper_extract_args(req.video_path, *req.audio_track, utf8 ? wav_text : ""),
                        Output::unused);
    if (!run) return fail("ffmpeg not found: " + run.error());
    if (!run->status.success())
      return fail("Audio extraction failed: " + platform::run_failure_text(run->status.signal, run->err));
    if (utf8) audio_path = wav_text;
  }

  std::string script_text = script->string();
  if (!is_valid_utf8(script_text)) script_text = "whisper_sidecar.py";
  // Holds the message of the latest interpreter that ran and failed. Absent ones leave it alone,
  // so if the first exits with 1 and the second does not exist, the first one's error is still
  // reported.
  std::optional<std::string> remembered;
  std::optional<platform::Captured> ok_run;
  // The first success ends the loop. After a failure the next interpreter is tried as well, since
  // it may have the packages the other lacks.
  for (std::string_view interpreter : sidecar::kInterpreters) {
    std::vector<std::string> argv{std::string(interpreter)};
    for (auto& a : whisper_script_args(script_text, audio_path, req)) argv.push_back(std::move(a));
    auto run = run_tool(std::move(argv));
    if (!run) continue;
    auto verdict = judge_interpreter_run(run->status.code, run->status.signal, platform::trimmed_stderr(run->err));
    if (verdict == RunVerdict::success) {
      ok_run = std::move(*run);
      break;
    }
    if (verdict == RunVerdict::failed) remembered = platform::run_failure_text(run->status.signal, run->err);
  }
  if (!ok_run) {
    // Nothing remembered means that no interpreter really ran, hence the advice to install one.
    if (!remembered) return fail("Python not found. Install Python 3 and run: pip install faster-whisper");
    return fail("Whisper transcription failed:\n" + *remembered);
  }
  // A successful run may still print warnings. They go to this program's standard error and to the
  // log; a log that cannot be opened or written does not change the result.
  if (std::string err = platform::trimmed_stderr(ok_run->err); !err.empty()) {
    std::fprintf(stderr, "[whisper sidecar]\n%s\n", err.c_str());
    if (auto log = sidecar::whisper_log_path()) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      if (auto fd = sidecar::open_log(*log)) (void)platform::write_all(fd->get(), whisper_log_text(now, audio_path, err));
    }
  }
  return read_whisper_segments(ok_run->out);
}

}  // namespace qrv::media
