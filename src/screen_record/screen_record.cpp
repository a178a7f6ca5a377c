#include "screen_record/screen_record.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "audio/loopback.hpp"
#include "common/strings.hpp"
#include "media/tool_lines.hpp"
#include "platform/work_dir.hpp"
#include "platform/fd.hpp"
#include "platform/owned_thread.hpp"
#include "platform/proc_files.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "screen_record/placement.hpp"

namespace qrv::screen_record {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFrameRate = 15;
constexpr int kWidth = 1280;
constexpr std::chrono::seconds kHeaderLimit{60};

// What the recorder printed: its error lines, kept for the message of a recorder that ends at
// once, and when its first frame was grabbed (wall-clock seconds), which the rolling file's
// timestamps count from. x11grab stamps each frame with the wall clock and ffmpeg reports the
// first stamp as the input's start; the file's time 0 is that frame.
struct StderrTail {
  std::mutex lock;
  std::string text;
  std::optional<double> origin;

  void take_line(std::string_view line) {
    // The recorder logs at info level with a level tag on every line: the tail keeps what
    // "-loglevel error" would have printed, and any untagged line.
    static constexpr std::string_view quiet[] = {"[info] ", "[verbose] ", "[debug] ", "[trace] ", "[warning] "};
    static constexpr std::string_view loud[] = {"[error] ", "[fatal] ", "[panic] "};
    for (auto tag : quiet) {
      if (line.find(tag) == std::string_view::npos) continue;
      if (origin) return;
      const auto duration = line.find("Duration: "), start = line.find(", start: ");
      if (duration == std::string_view::npos || start == std::string_view::npos) return;
      const char* from = line.data() + start + 9;
      double t = 0;
      auto r = std::from_chars(from, line.data() + line.size(), t);
      if (r.ec == std::errc() && t > 0) origin = t;
      return;
    }
    std::string kept(line);
    for (auto tag : loud) {
      if (auto at = kept.find(tag); at != std::string::npos) {
        kept.erase(at, tag.size());
        break;
      }
    }
    text += kept;
    text += '\n';
    if (text.size() > 2 * platform::kOutputTextTail) text.erase(0, text.size() - platform::kOutputTextTail);
  }
};

struct Recorder {
  platform::Process process;
  platform::Fd in;
  platform::OwnedThread drain;  // empties standard error so the recorder never stalls on a full pipe
  std::shared_ptr<StderrTail> tail;

  Recorder() = default;
  Recorder(Recorder&&) = default;
  Recorder& operator=(Recorder&&) = default;
  ~Recorder() {
    if (drain.joinable()) finish();
  }

  // Ends the recorder: "q" first so ffmpeg finishes its last fragment, then termination.
  void finish() {
    if (in) {
      (void)platform::write_all(in.get(), "q\n");
      in.reset();
    }
    if (auto st = process.wait_for(3s); st && !*st) (void)process.stop(500ms);
    if (drain.joinable()) drain.join();
  }
};

// A start under way, until it has stored its recorder or given up. A stop that comes meanwhile
// calls it off and waits for `done`: the start ends the recorder it has begun, so that no
// ffmpeg goes on filming once the stop has answered.
struct PendingStart {
  // Set under g_slot_lock once no stop has been counted and ffmpeg is about to start. A stop
  // waits only for a start that has got this far: one that has not will see the stop before it
  // starts anything, and may itself be waiting for the main thread (the monitor listing),
  // where the exit's stop runs.
  bool spawning = false;
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
};

std::mutex g_slot_lock;
std::optional<Recorder> g_recorder;
std::shared_ptr<PendingStart> g_pending;  // under g_slot_lock
// The recorder that wrote the rolling file as it is on disk (it may have ended since); its
// origin places the file's seconds on the wall clock.
std::shared_ptr<StderrTail> g_rolling_writer;  // under g_slot_lock
std::mutex g_start_lock;
// Stops so far, counted under g_slot_lock: a start that sees the count move was called off.
std::atomic<uint64_t> g_stops{0};

constexpr const char* kCalledOff = "the screen recording was stopped while it was starting";

Result<std::string> rolling_path() {
  auto p = platform::work_file("quorvilanth_screen.mp4");
  if (!p) return fail(p.error());
  if (!is_valid_utf8(p->string())) return fail("output path not valid UTF-8");
  return p->string();
}

// Takes the stored recorder out when its process has ended.
std::optional<Recorder> take_if_dead() {
  std::lock_guard lk(g_slot_lock);
  if (!g_recorder) return std::nullopt;
  auto st = g_recorder->process.try_wait();
  if (st && !*st) return std::nullopt;
  std::optional<Recorder> dead = std::move(g_recorder);
  g_recorder.reset();
  return dead;
}

// A recorder that an earlier run of the program left behind (one that ended without stopping
// it) would go on writing the rolling file under the new one. It is found as an ffmpeg of this
// user whose last argument, its output, is the rolling file (a clip's run only reads it), and
// is ended: terminated, then killed if it is still there after a second.
void end_recorders_left_behind(const std::string& rolling) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::vector<std::string> argv = platform::proc_list(pid, "cmdline");
    if (argv.size() < 2 || std::filesystem::path(argv.front()).filename() != "ffmpeg" || argv.back() != rolling)
      continue;
    if (pid != ::getpid()) found.push_back(pid);
  }
  for (pid_t pid : found) ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + 1s;
  for (pid_t pid : found) {
    while (platform::process_running(pid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (platform::process_running(pid)) ::kill(pid, SIGKILL);
  }
}

bool written_since(const std::string& path, const timespec& t) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return false;
  return st.st_mtim.tv_sec > t.tv_sec || (st.st_mtim.tv_sec == t.tv_sec && st.st_mtim.tv_nsec >= t.tv_nsec);
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", std::max(0.0, s));
  return buf;
}

}  // namespace

std::string plain_float(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::vector<std::string> recorder_args(const std::string& display, const std::optional<Region>& region,
                                       const std::string& out) {
  // Info level, tagged, for the input's start time; the progress lines are left out.
  std::vector<std::string> a{"-y", "-loglevel", "level+info", "-nostats", "-f", "x11grab", "-framerate",
                             std::to_string(kFrameRate)};
  std::string input = display;
  if (region) {
    a.insert(a.end(), {"-video_size", std::to_string(region->width) + "x" + std::to_string(region->height)});
    input += "+" + std::to_string(region->x) + "," + std::to_string(region->y);
  }
  a.insert(a.end(), {"-i", input, "-vf", "scale=" + std::to_string(kWidth) + ":-2", "-c:v", "libx264", "-preset",
                     "ultrafast", "-pix_fmt", "yuv420p", "-b:v", "1500k", "-g", std::to_string(kFrameRate), "-an",
                     "-flush_packets", "1", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", out});
  return a;
}

std::vector<std::string> clip_args(float seconds, const std::string& rolling, const std::string& wav,
                                   const std::string& out, const std::optional<ClipWindow>& window) {
  std::vector<std::string> a{"-nostdin", "-y", "-loglevel", "error"};
  if (window) {
    a.insert(a.end(), {"-ss", seconds_text(window->picture_from), "-i", rolling, "-ss",
                       seconds_text(window->sound_from), "-i", wav, "-map", "0:v:0", "-map", "1:a:0", "-t",
                       seconds_text(window->length)});
  } else {
    a.insert(a.end(), {"-sseof", "-" + plain_float(seconds), "-i", rolling, "-i", wav, "-map", "0:v:0", "-map", "1:a:0"});
  }
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
                     "-shortest", "-movflags", "+faststart", out});
  return a;
}

Result<std::string> start_screen_recording(std::optional<uint32_t> monitor_index, const MonitorLister& list) {
  // A stop counted after this moment calls this start off, also while it waits for another.
  const uint64_t stops_at_entry = g_stops.load();
  std::lock_guard serial(g_start_lock);
  static const bool hooked = platform::add_exit_hook(platform::ExitStage::producers, "screen recorder",
                                                     [] { (void)stop_screen_recording(); });
  if (!hooked) return fail("the program is ending");
  auto pending = std::make_shared<PendingStart>();
  std::optional<Recorder> dead;
  {
    std::lock_guard lk(g_slot_lock);
    if (g_stops.load() != stops_at_entry) return fail(kCalledOff);
    if (g_recorder) {
      auto st = g_recorder->process.try_wait();
      if (st && !*st) return rolling_path();
      dead = std::move(g_recorder);
      g_recorder.reset();
    }
    g_pending = pending;
  }
  // However this start ends, it is no longer pending once its recorder is stored or ended.
  struct Settle {
    std::shared_ptr<PendingStart> p;
    ~Settle() {
      {
        std::lock_guard lk(g_slot_lock);
        if (g_pending == p) g_pending.reset();
      }
      p->done.set_value();
    }
  } settle{pending};
  auto called_off = [&] {
    std::lock_guard lk(g_slot_lock);
    return g_stops.load() != stops_at_entry;
  };
  if (dead) dead->finish();
  auto out = rolling_path();
  if (!out) return fail(out.error());
  end_recorders_left_behind(*out);

  std::optional<Region> region;
  if (monitor_index) {
    auto monitors = list();
    if (!monitors) return fail(monitors.error());
    if (*monitor_index >= monitors->size())
      return fail("monitor index " + std::to_string(*monitor_index) + " out of range (have " +
                  std::to_string(monitors->size()) + " monitors)");
    region = (*monitors)[*monitor_index];
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("no X display to record (DISPLAY is not set)");
  {
    std::lock_guard lk(g_slot_lock);
    if (g_stops.load() != stops_at_entry) return fail(kCalledOff);
    pending->spawning = true;
  }

  // A start has worked once ffmpeg has written to the file since now; an old rolling file is
  // left alone until then, so a start that fails does not take it away.
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  platform::Command cmd;
  cmd.argv = recorder_args(display, region, *out);
  cmd.argv.insert(cmd.argv.begin(), "ffmpeg");
  cmd.env = platform::inherited_environment();
  cmd.in = platform::Redirect::pipe();
  cmd.err = platform::Redirect::pipe();
  auto child = platform::Process::start(cmd);
  if (!child) return fail("ffmpeg not found — install ffmpeg and ensure it is on PATH. (" + child.error() + ")");

  Recorder rec;
  rec.in = std::move(child->pipe(platform::Stdio::in));
  rec.tail = std::make_shared<StderrTail>();
  rec.drain = platform::OwnedThread("recorder stderr", [err = std::move(child->pipe(platform::Stdio::err)), tail = rec.tail]() {
    media::LineSplitter lines;
    char buf[4096];
    for (;;) {
      auto n = platform::read_some(err.get(), buf, sizeof buf);
      auto got = n && *n > 0 ? lines.feed(std::string_view(buf, *n)) : std::vector<std::string>{};
      std::optional<std::string> last;
      if (!n || *n == 0) last = lines.finish();
      std::lock_guard lk(tail->lock);
      for (const auto& line : got) tail->take_line(line);
      if (last) tail->take_line(*last);
      if (!n || *n == 0) return;
    }
  });
  rec.process = std::move(*child);
  // Once it has written, the rolling file on disk is this recorder's, however the start ends.
  auto note_writer = [&] {
    if (!written_since(*out, started)) return;
    std::lock_guard lk(g_slot_lock);
    g_rolling_writer = rec.tail;
  };

  // Running means: the header of the fragmented file is written. A recorder that ends first
  // (no display, a refused region) is a failure, not a recording; so is one whose start a
  // stop called off, which is ended here before the stop answers. Only a recorder that writes
  // nothing for a minute is taken for stuck: before its header ffmpeg loads its libraries,
  // grabs the frames it probes the input with and brings the encoder up, which on a busy
  // machine (or a cold start from disk) has taken more than ten seconds of a working one.
  const auto deadline = Clock::now() + kHeaderLimit;
  for (;;) {
    auto st = rec.process.try_wait();
    if (st && *st) {
      rec.in.reset();
      rec.drain.join();
      note_writer();
      std::lock_guard lk(rec.tail->lock);
      return fail("ffmpeg stopped at once: " + platform::run_failure_text((*st)->signal, rec.tail->text));
    }
    if (called_off()) {
      rec.finish();
      note_writer();
      return fail(kCalledOff);
    }
    if (written_since(*out, started)) break;
    if (Clock::now() >= deadline) {
      rec.finish();
      note_writer();
      return fail("ffmpeg wrote no recording within " + std::to_string(kHeaderLimit.count()) + " seconds");
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lk(g_slot_lock);
    g_rolling_writer = rec.tail;
    if (g_stops.load() == stops_at_entry) {
      g_recorder = std::move(rec);
      return *out;
    }
  }
  rec.finish();
  return fail(kCalledOff);
}

VoidResult stop_screen_recording() {
  std::optional<Recorder> rec;
  std::shared_ptr<PendingStart> pending;
  {
    std::lock_guard lk(g_slot_lock);
    g_stops.fetch_add(1);
    rec = std::move(g_recorder);
    g_recorder.reset();
    if (g_pending && g_pending->spawning) pending = g_pending;
  }
  if (rec) rec->finish();
  // The start under way sees the stop within its next step and ends what it has begun.
  if (pending) pending->finished.wait();
  return {};
}

bool screen_recording_status() {
  std::optional<Recorder> dead = take_if_dead();
  if (dead) {
    // It has exited: finishing it only closes its pipe and joins the drain, which has ended.
    dead->finish();
    return false;
  }
  std::lock_guard lk(g_slot_lock);
  return g_recorder.has_value();
}

float clip_seconds(float seconds) {
  std::shared_ptr<StderrTail> tail;
  {
    std::lock_guard lk(g_slot_lock);
    if (!g_recorder) return seconds;
    tail = g_recorder->tail;
  }
  std::optional<double> origin;
  {
    std::lock_guard lk(tail->lock);
    origin = tail->origin;
  }
  if (!origin) return seconds;
  const double held = wall_now() - *origin;
  return held > 0 && held < seconds ? static_cast<float>(held) : seconds;
}

namespace {

// True while the recorder that wrote the rolling file still runs.
bool still_writing(const std::shared_ptr<StderrTail>& writer) {
  std::lock_guard lk(g_slot_lock);
  if (!g_recorder || g_recorder->tail != writer) return false;
  auto st = g_recorder->process.try_wait();
  return st && !*st;
}

// How far the rolling file reaches, read on from where the last clip's placement stopped as long
// as the same recorder wrote the file: a new recorder writes the file anew in the same place.
struct RollingLength {
  std::mutex lock;
  std::shared_ptr<StderrTail> writer;
  std::string path;
  GrowingMp4 file;
};
RollingLength g_rolling_length;

std::optional<double> rolling_length(const std::shared_ptr<StderrTail>& writer, const std::string& path) {
  std::lock_guard lk(g_rolling_length.lock);
  if (g_rolling_length.writer != writer || g_rolling_length.path != path) {
    g_rolling_length.writer = writer;
    g_rolling_length.path = path;
    g_rolling_length.file = GrowingMp4{};
  }
  return g_rolling_length.file.length(path);
}

// Where the clip lies in the rolling file and in the WAV: placed on the wall clock when the WAV
// is a loopback slice that ends at a known moment and the recorder that wrote the file said
// when its first frame was grabbed; none otherwise.
Result<std::optional<ClipWindow>> window_of(float seconds, const std::string& rolling, const std::string& wav) {
  auto sound = audio::slice_timing(wav);
  std::shared_ptr<StderrTail> writer;
  {
    std::lock_guard lk(g_slot_lock);
    writer = g_rolling_writer;
  }
  if (!sound || !writer) return std::optional<ClipWindow>{};
  std::optional<double> origin;
  {
    std::lock_guard lk(writer->lock);
    origin = writer->origin;
  }
  if (!origin) return std::optional<ClipWindow>{};
  RollingSource file{*origin, [&] { return rolling_length(writer, rolling); }, [&] { return still_writing(writer); }};
  auto window = place_clip(seconds, *sound, file);
  if (!window) return fail(window.error());
  return std::optional<ClipWindow>{*window};
}

}  // namespace

Result<std::string> slice_recording(float seconds, const std::string& audio_wav_path) {
  if (!(seconds > 0)) return fail("seconds must be positive");
  auto rolling = platform::work_file("quorvilanth_screen.mp4");
  if (!rolling) return fail(rolling.error());
  struct stat st {};
  if (::stat(rolling->c_str(), &st) != 0) return fail("no rolling recording exists — start_screen_recording first");
  auto clip = platform::work_file("quorvilanth_capture.mp4");
  if (!clip) return fail(clip.error());
  if (!is_valid_utf8(clip->string())) return fail("output path not valid UTF-8");
  if (!is_valid_utf8(rolling->string())) return fail("rolling path not valid UTF-8");
  if (auto ok = media::check_media_input(audio_wav_path); !ok) return fail("ffmpeg mux failed: " + ok.error());
  auto window = window_of(seconds, rolling->string(), audio_wav_path);
  if (!window) return fail(window.error());
  std::vector<std::string> argv = clip_args(seconds, rolling->string(), audio_wav_path, clip->string(), *window);
  argv.insert(argv.begin(), "ffmpeg");
  // Its standard output carries nothing; its standard error serves the message only.
  auto run = platform::run_capture(std::move(argv), platform::inherited_environment(), "", platform::kNoTimeLimit,
                                   {0, platform::kOutputTextTail});
  if (!run) return fail("ffmpeg spawn failed: " + run.error());
  if (!run->status.success())
    return fail("ffmpeg mux failed: " + platform::run_failure_text(run->status.signal, run->err));
  return clip->string();
}

}  // namespace qrv::screen_record
