#include "screen_record/screen_record.hpp"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "media/tool_lines.hpp"
#include "platform/work_dir.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace qrv::screen_record {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFrameRate = 15;
constexpr int kWidth = 1280;

// What the recorder printed, kept for the message of a recorder that ends at once.
struct StderrTail {
  std::mutex lock;
  std::string text;
};

struct Recorder {
  platform::Process process;
  platform::Fd in;
  std::thread drain;  // empties standard error so the recorder never stalls on a full pipe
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
    const auto deadline = Clock::now() + 3s;
    for (;;) {
      auto st = process.try_wait();
      if (!st || *st) break;
      if (Clock::now() >= deadline) {
        (void)process.stop(500ms);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (drain.joinable()) drain.join();
  }
};

std::mutex g_slot_lock;
std::optional<Recorder> g_recorder;
std::mutex g_start_lock;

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
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    for (size_t at = 0; at < cmdline.size();) {
      size_t nul = cmdline.find('\0', at);
      if (nul == std::string::npos) nul = cmdline.size();
      argv.push_back(cmdline.substr(at, nul - at));
      at = nul + 1;
    }
    if (argv.size() < 2 || std::filesystem::path(argv.front()).filename() != "ffmpeg" || argv.back() != rolling)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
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

}  // namespace

std::string plain_float(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::vector<std::string> recorder_args(const std::string& display, const std::optional<Region>& region,
                                       const std::string& out) {
  std::vector<std::string> a{"-y", "-loglevel", "error", "-f", "x11grab", "-framerate", std::to_string(kFrameRate)};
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
                                   const std::string& out) {
  return {"-nostdin", "-y",      "-loglevel", "error",     "-sseof",  "-" + plain_float(seconds),
          "-i",       rolling,   "-i",        wav,         "-map",    "0:v:0",
          "-map",     "1:a:0",   "-c:v",      "libx264",   "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", "-c:a",      "aac",       "-b:a",    "128k",
          "-shortest", "-movflags", "+faststart", out};
}

Result<std::string> start_screen_recording(std::optional<uint32_t> monitor_index, const MonitorLister& list) {
  std::lock_guard serial(g_start_lock);
  static std::once_flag hook;
  std::call_once(hook, [] { platform::add_exit_hook(platform::ExitStage::producers, "screen recorder", [] { (void)stop_screen_recording(); }); });
  if (auto dead = take_if_dead()) dead->finish();
  {
    std::lock_guard lk(g_slot_lock);
    if (g_recorder) return rolling_path();
  }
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
  rec.drain = std::thread([err = std::move(child->pipe(platform::Stdio::err)), tail = rec.tail]() {
    char buf[4096];
    for (;;) {
      auto n = platform::read_some(err.get(), buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard lk(tail->lock);
      tail->text.append(buf, *n);
      if (tail->text.size() > 2 * platform::kOutputTextTail)
        tail->text.erase(0, tail->text.size() - platform::kOutputTextTail);
    }
  });
  rec.process = std::move(*child);

  // Running means: the header of the fragmented file is written. A recorder that ends first
  // (no display, a refused region) is a failure, not a recording.
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    auto st = rec.process.try_wait();
    if (st && *st) {
      rec.in.reset();
      rec.drain.join();
      std::lock_guard lk(rec.tail->lock);
      return fail("ffmpeg stopped at once: " + platform::run_failure_text((*st)->signal, rec.tail->text));
    }
    if (written_since(*out, started)) break;
    if (Clock::now() >= deadline) {
      rec.finish();
      return fail("ffmpeg wrote no recording within 10 seconds");
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lk(g_slot_lock);
  g_recorder = std::move(rec);
  return *out;
}

VoidResult stop_screen_recording() {
  std::optional<Recorder> rec;
  {
    std::lock_guard lk(g_slot_lock);
    rec = std::move(g_recorder);
    g_recorder.reset();
  }
  if (rec) rec->finish();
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
  std::vector<std::string> argv = clip_args(seconds, rolling->string(), audio_wav_path, clip->string());
  argv.insert(argv.begin(), "ffmpeg");
  // Its standard output carries nothing; its standard error serves the message only.
  auto run = platform::run_capture(std::move(argv), platform::inherited_environment(), "", std::chrono::hours(24 * 365),
                                   {0, platform::kOutputTextTail});
  if (!run) return fail("ffmpeg spawn failed: " + run.error());
  if (!run->status.success())
    return fail("ffmpeg mux failed: " + platform::run_failure_text(run->status.signal, run->err));
  return clip->string();
}

}  // namespace qrv::screen_record
