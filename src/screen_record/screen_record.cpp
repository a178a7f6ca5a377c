#include "screen_record/screen_record.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "audio/loopback.hpp"
#include "common/strings.hpp"
#include "media/tool_lines.hpp"
#include "platform/work_dir.hpp"
#include "platform/fd.hpp"
#include "platform/owned_thread.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace qrv::screen_record {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFrameRate = 15;
constexpr int kWidth = 1280;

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
    // A process that ends while it is read fails the read (ESRCH), which the stream library
    // throws from its buffer whatever the stream's exception mask: it is no recorder then.
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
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

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- how far the rolling file reaches --------------------------------------------------------

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const unsigned char* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// Calls f(type, payload) for each whole box in `body`.
template <class F>
void for_each_box(std::string_view body, F f) {
  size_t at = 0;
  while (at + 8 <= body.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(body.data() + at);
    uint64_t size = be32(h);
    size_t header = 8;
    if (size == 1) {
      if (at + 16 > body.size()) return;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = body.size() - at;
    }
    if (size < header || size > body.size() - at) return;
    f(body.substr(at + 4, 4), body.substr(at + header, size - header));
    at += size;
  }
}

struct Reader {
  std::string_view b;
  size_t at = 0;
  bool ok = true;
  uint32_t u32() {
    if (at + 4 > b.size()) return ok = false, 0;
    at += 4;
    return be32(reinterpret_cast<const unsigned char*>(b.data() + at - 4));
  }
  uint64_t u64() {
    if (at + 8 > b.size()) return ok = false, 0;
    at += 8;
    return be64(reinterpret_cast<const unsigned char*>(b.data() + at - 8));
  }
  void skip(size_t n) { at + n > b.size() ? (void)(ok = false) : (void)(at += n); }
};

// The track's time scale (mdhd) and the default sample duration (trex) of a moov.
void read_moov(std::string_view moov, uint32_t& timescale, uint32_t& default_duration) {
  for_each_box(moov, [&](std::string_view type, std::string_view body) {
    if (type == "trak" || type == "mdia") {
      read_moov(body, timescale, default_duration);
    } else if (type == "mdhd") {
      Reader r{body};
      const uint32_t vf = r.u32();
      r.skip((vf >> 24) == 1 ? 16 : 8);
      if (const uint32_t ts = r.u32(); r.ok && timescale == 0) timescale = ts;
    } else if (type == "mvex") {
      for_each_box(body, [&](std::string_view t, std::string_view trex) {
        if (t != "trex") return;
        Reader r{trex};
        r.skip(12);
        if (const uint32_t d = r.u32(); r.ok) default_duration = d;
      });
    }
  });
}

struct Span {
  uint64_t start = 0, end = 0;
};

// The decode times a moof's first track fragment covers.
std::optional<Span> read_moof(std::string_view moof, uint32_t trex_duration) {
  std::optional<Span> out;
  for_each_box(moof, [&](std::string_view type, std::string_view traf) {
    if (type != "traf" || out) return;
    uint32_t duration = trex_duration;
    std::optional<uint64_t> base;
    uint64_t total = 0;
    bool ok = true;
    for_each_box(traf, [&](std::string_view t, std::string_view body) {
      Reader r{body};
      const uint32_t vf = r.u32();
      const uint32_t flags = vf & 0xffffff;
      if (t == "tfhd") {
        r.skip(4);
        if (flags & 0x01) r.skip(8);
        if (flags & 0x02) r.skip(4);
        if (flags & 0x08) duration = r.u32();
      } else if (t == "tfdt") {
        base = (vf >> 24) == 1 ? r.u64() : r.u32();
      } else if (t == "trun") {
        const uint32_t count = r.u32();
        if (flags & 0x01) r.skip(4);
        if (flags & 0x04) r.skip(4);
        for (uint32_t i = 0; i < count && r.ok; i++) {
          total += (flags & 0x100) ? r.u32() : duration;
          r.skip(4 * (((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1)));
        }
      }
      ok = ok && r.ok;
    });
    if (ok && base) out = Span{*base, *base + total};
  });
  return out;
}

// How many seconds of picture the rolling file holds in fragments that are wholly on disk,
// counted from its first frame. Only the boxes' headers and the small index boxes are read.
std::optional<double> recorded_length(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto read_at = [&](uint64_t off, void* buf, size_t n) {
    return ::pread(fd.get(), buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  };
  uint32_t timescale = 0, trex_duration = 0;
  std::optional<Span> pending;
  std::optional<uint64_t> first;
  uint64_t end = 0;
  for (uint64_t at = 0; at + 8 <= size;) {
    unsigned char h[16];
    if (!read_at(at, h, 8)) break;
    uint64_t box = be32(h);
    uint64_t header = 8;
    const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
    if (box == 1) {
      if (!read_at(at + 8, h + 8, 8)) break;
      box = be64(h + 8);
      header = 16;
    } else if (box == 0) {
      box = size - at;
    }
    if (box < header || box > size - at) break;  // still being written
    if (type == "moov" || type == "moof") {
      if (box > (1u << 22)) break;
      std::string body(static_cast<size_t>(box - header), '\0');
      if (!read_at(at + header, body.data(), body.size())) break;
      if (type == "moov")
        read_moov(body, timescale, trex_duration);
      else
        pending = read_moof(body, trex_duration);
    } else if (type == "mdat" && pending) {
      if (!first) first = pending->start;
      end = pending->end;
      pending.reset();
    }
    at += box;
  }
  if (!first || timescale == 0 || end < *first) return std::nullopt;
  return static_cast<double>(end - *first) / timescale;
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
  static std::once_flag hook;
  std::call_once(hook, [] { platform::add_exit_hook(platform::ExitStage::producers, "screen recorder", [] { (void)stop_screen_recording(); }); });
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
  // stop called off, which is ended here before the stop answers.
  const auto deadline = Clock::now() + 10s;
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
      return fail("ffmpeg wrote no recording within 10 seconds");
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

// Where the clip lies in the rolling file and in the WAV, when both can be placed on the wall
// clock: the WAV is a loopback slice that ends at a known moment, and the recorder that wrote
// the file said when its first frame was grabbed. The clip is the newest seconds that both
// hold, at most `seconds`; a recording shorter than the sound makes the clip shorter, never
// shifted. The recorder writes a fragment a second and its encoder runs some frames behind
// (seconds, on a busy machine), so the cut waits, ten seconds at most, until the file reaches
// the sound's end.
Result<std::optional<ClipWindow>> place_clip(float seconds, const std::string& rolling, const std::string& wav) {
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
  constexpr const char* kNoOverlap = "the rolling recording holds none of the sound's seconds";
  const double sound_end = sound->end - *origin;  // in the file's time
  const double length = std::min({static_cast<double>(seconds), sound->seconds, sound_end});
  if (length <= 0) return fail(kNoOverlap);
  const double from = sound_end - length;
  const auto deadline = Clock::now() + 10s;
  double held = recorded_length(rolling).value_or(0);
  while (held < sound_end && Clock::now() < deadline && still_writing(writer)) {
    std::this_thread::sleep_for(50ms);
    held = recorded_length(rolling).value_or(held);
  }
  const double cut = std::min(sound_end, held) - from;
  if (cut < 0.1) return fail(kNoOverlap);
  if (held < sound_end)
    std::fprintf(stderr, "[screen_record] the recording reaches %.2f s of the %.2f s the sound does; the clip ends there\n",
                 held, sound_end);
  return std::optional<ClipWindow>{ClipWindow{from, sound->seconds - length, cut}};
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
  auto window = place_clip(seconds, rolling->string(), audio_wav_path);
  if (!window) return fail(window.error());
  std::vector<std::string> argv = clip_args(seconds, rolling->string(), audio_wav_path, clip->string(), *window);
  argv.insert(argv.begin(), "ffmpeg");
  // Its standard output carries nothing; its standard error serves the message only.
  auto run = platform::run_capture(std::move(argv), platform::inherited_environment(), "", std::chrono::hours(24 * 365),
                                   {0, platform::kOutputTextTail});
  if (!run) return fail("ffmpeg spawn failed: " + run.error());
  if (!run->status.success())
    return fail("ffmpeg mux failed: " + platform::run_failure_text(run->status.signal, run->err));
  return clip->string();
}

std::optional<double> fragmented_length(const std::string& path) { return recorded_length(path); }

}  // namespace qrv::screen_record
