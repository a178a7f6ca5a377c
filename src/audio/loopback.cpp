#include "audio/loopback.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include "audio/dsp.hpp"
#include "common/strings.hpp"
#include "platform/work_dir.hpp"
#include "platform/fd.hpp"
#include "platform/owned_thread.hpp"
#include "platform/runtime.hpp"

namespace qrv::audio {
namespace {

using Clock = std::chrono::steady_clock;

// --- the connection to the sound server ----------------------------------------------------

// Everything the capture needs of the sound server runs on a main loop of the capture thread's
// own, turned in steps of at most 100 ms: a server that stops answering can hold up neither
// the start beyond its time limit nor the thread's end once its running flag is cleared.
constexpr std::chrono::milliseconds kTurn{100};
constexpr std::chrono::seconds kStartLimit{3};

struct OutputConfig {
  std::string name;     // "unknown" when the sink has no description
  std::string monitor;  // the sink's monitor source, what the capture records
  uint32_t rate = 0;
  uint16_t channels = 0;
  pa_sample_format_t format = PA_SAMPLE_INVALID;
};

const char* format_name(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return "U8";
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return "I16";
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return "F32";
    default: return "I32";  // S32 and the 24-bit forms, which travel in 32-bit words
  }
}

struct Connection {
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  pa_stream* stream = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Only local work: nothing here waits for the server's answer.
  ~Connection() {
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_mainloop_free(loop);
  }

  // The connection, or its stream once there is one, has failed for good.
  bool failed() const {
    auto cs = pa_context_get_state(ctx);
    if (cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED) return true;
    if (!stream) return false;
    auto ss = pa_stream_get_state(stream);
    return ss == PA_STREAM_FAILED || ss == PA_STREAM_TERMINATED;
  }
  std::string error() const { return pa_strerror(pa_context_errno(ctx)); }

  // Handles what has arrived, waiting at most `wait` for something to. False when the loop
  // itself broke down.
  bool turn(std::chrono::microseconds wait) {
    if (pa_mainloop_prepare(loop, static_cast<int>(wait.count())) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    return pa_mainloop_dispatch(loop) >= 0;
  }
};

enum class Waited { Done, Failed, Stopped, TimedOut };

// Turns the loop until `done` holds, the connection fails, the running flag is cleared or the
// deadline passes, whichever comes first.
template <class Pred>
Waited wait_for(Connection& c, Pred done, Clock::time_point deadline, const std::atomic<bool>& running) {
  for (;;) {
    if (done()) return Waited::Done;
    if (c.failed()) return Waited::Failed;
    if (!running.load()) return Waited::Stopped;
    const auto now = Clock::now();
    if (now >= deadline) return Waited::TimedOut;
    auto wait = std::min<Clock::duration>(kTurn, deadline - now);
    if (!c.turn(std::chrono::duration_cast<std::chrono::microseconds>(wait))) return Waited::Failed;
  }
}

// An attempt that did not get to a running stream: the failure to answer with, or none when
// the start was called off.
struct NotOpened {
  std::optional<std::string> message;
};

NotOpened not_opened(Waited w, std::string failure) {
  if (w == Waited::Stopped) return {};
  if (w == Waited::TimedOut) return {"audio thread init timed out"};
  return {std::move(failure)};
}

constexpr const char* kNoOutput = "no default output device — is audio output available?";

// Connects and reads the default sink's name, monitor and sample format (rate, channels).
tl::expected<OutputConfig, NotOpened> query_default_output(Connection& c, Clock::time_point deadline,
                                                           const std::atomic<bool>& running) {
  auto fail_with = [](Waited w, std::string m) { return tl::unexpected(not_opened(w, std::move(m))); };
  c.loop = pa_mainloop_new();
  if (!c.loop) return fail_with(Waited::Failed, "cannot create a PulseAudio main loop");
  c.ctx = pa_context_new(pa_mainloop_get_api(c.loop), "Quorvilanth");
  if (!c.ctx) return fail_with(Waited::Failed, "cannot create a PulseAudio context");
  if (pa_context_connect(c.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail_with(Waited::Failed, kNoOutput);
  Waited w = wait_for(c, [&] { return pa_context_get_state(c.ctx) == PA_CONTEXT_READY; }, deadline, running);
  if (w != Waited::Done) return fail_with(w, kNoOutput);

  struct Found {
    bool server_done = false, sink_done = false, have_sink = false;
    std::string default_sink;
    OutputConfig cfg;
  } found;
  pa_operation* op = pa_context_get_server_info(
      c.ctx,
      [](pa_context*, const pa_server_info* i, void* ud) {
        auto* f = static_cast<Found*>(ud);
        if (i && i->default_sink_name) f->default_sink = i->default_sink_name;
        f->server_done = true;
      },
      &found);
  if (!op) return fail_with(Waited::Failed, kNoOutput);
  pa_operation_unref(op);
  w = wait_for(c, [&] { return found.server_done; }, deadline, running);
  if (w != Waited::Done) return fail_with(w, kNoOutput);
  if (found.default_sink.empty()) return fail_with(Waited::Failed, kNoOutput);

  op = pa_context_get_sink_info_by_name(
      c.ctx, found.default_sink.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* f = static_cast<Found*>(ud);
        if (eol) {
          f->sink_done = true;
          return;
        }
        if (!i) return;
        f->have_sink = true;
        f->cfg.name = i->description && *i->description ? i->description : "unknown";
        f->cfg.rate = i->sample_spec.rate;
        f->cfg.channels = i->sample_spec.channels;
        f->cfg.format = i->sample_spec.format;
        if (i->monitor_source_name) f->cfg.monitor = i->monitor_source_name;
      },
      &found);
  if (!op) return fail_with(Waited::Failed, "default_output_config failed: " + c.error());
  pa_operation_unref(op);
  w = wait_for(c, [&] { return found.sink_done; }, deadline, running);
  if (w != Waited::Done) return fail_with(w, "default_output_config failed: " + c.error());
  if (!found.have_sink) return fail_with(Waited::Failed, kNoOutput);
  return found.cfg;
}

// --- the ring and the session --------------------------------------------------------------

struct LoopbackRing {
  std::mutex lock;
  SampleRing samples;
  explicit LoopbackRing(size_t capacity) : samples(capacity) {}
};

struct LoopbackSession {
  std::string device_name;
  std::shared_ptr<LoopbackRing> ring;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<uint64_t>> stream_errors;
  std::shared_ptr<std::atomic<uint64_t>> slow_callbacks;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// A start whose capture thread is still talking to the server, with everyone waiting for its
// outcome: a second start joins it instead of opening a second capture.
struct PendingStart {
  std::shared_ptr<std::atomic<bool>> running;
  std::vector<StartReply> waiters;
};

// Guards both: at most one of them is set.
std::mutex g_state_lock;
std::optional<LoopbackSession> g_state;
std::optional<PendingStart> g_starting;

// Capture threads, joined once they have ended (at the next start) or at exit, never detached.
struct CaptureThread {
  platform::OwnedThread thread;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> ended;
};
std::mutex g_threads_lock;
std::vector<CaptureThread> g_threads;

void join_ended_threads() {
  std::vector<CaptureThread> ended;
  {
    std::lock_guard lk(g_threads_lock);
    for (auto it = g_threads.begin(); it != g_threads.end();) {
      if (it->ended->load()) {
        ended.push_back(std::move(*it));
        it = g_threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t.thread.join();
}

void push_loopback_samples(LoopbackRing& ring, const void* data, size_t bytes, SampleType type, size_t limit) {
  std::lock_guard lk(ring.lock);
  push_record_block(ring.samples, data, bytes, type, limit);
}

LoopbackStatus status_of(const LoopbackSession& s) {
  LoopbackStatus st;
  st.running = true;
  st.device_name = s.device_name;
  st.sample_rate = s.sample_rate;
  st.channels = s.channels;
  size_t len;
  {
    std::lock_guard lk(s.ring->lock);
    len = s.ring->samples.size();
  }
  st.buffered_seconds = static_cast<float>(len) /
                        (static_cast<float>(s.channels) * static_cast<float>(s.sample_rate));
  st.stream_errors = s.stream_errors->load();
  st.slow_callbacks = s.slow_callbacks->load();
  return st;
}

void answer(std::vector<StartReply>& waiters, const Result<LoopbackStatus>& r) {
  for (auto& w : waiters) w(r);
}

// Called off: forgets the session and any pending start (whose waiters learn that nothing
// runs) and clears their running flags.
void forget_all() {
  std::vector<StartReply> waiters;
  {
    std::lock_guard lk(g_state_lock);
    if (g_state) {
      g_state->running->store(false);
      g_state.reset();
    }
    if (g_starting) {
      g_starting->running->store(false);
      waiters = std::move(g_starting->waiters);
      g_starting.reset();
    }
  }
  answer(waiters, LoopbackStatus{});
}

// --- the thread "audio-loopback" -----------------------------------------------------------

struct ThreadArgs {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> ended;
};

// What the data callback works on, on the capture thread's stack.
struct Capture {
  std::shared_ptr<LoopbackRing> ring;
  std::shared_ptr<std::atomic<uint64_t>> slow_callbacks;
  size_t trim_limit = 0;
  pa_sample_format_t format = PA_SAMPLE_INVALID;
};

void loopback_data_callback(pa_stream* s, size_t, void* ud) {
  auto* cap = static_cast<Capture*>(ud);
  for (;;) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    const auto t0 = Clock::now();
    push_loopback_samples(*cap->ring, data, n, cap->format == PA_SAMPLE_S16NE ? SampleType::i16 : SampleType::f32,
                          cap->trim_limit);
    if (is_slow_callback(Clock::now() - t0)) cap->slow_callbacks->fetch_add(1);
    pa_stream_drop(s);
  }
}

// Connects the record stream on the default sink's monitor and waits until it delivers.
std::optional<NotOpened> build_loopback_stream(Connection& c, const OutputConfig& cfg, Capture& cap,
                                               Clock::time_point deadline, const std::atomic<bool>& running) {
  const char* fmt = format_name(cfg.format);
  pa_sample_spec ss{};
  if (std::string_view(fmt) == "I16") {
    ss.format = PA_SAMPLE_S16NE;
  } else if (std::string_view(fmt) == "F32") {
    ss.format = PA_SAMPLE_FLOAT32NE;
  } else {
    return NotOpened{std::string("unsupported sample format ") + fmt};
  }
  ss.rate = cfg.rate;
  ss.channels = static_cast<uint8_t>(cfg.channels);
  cap.format = ss.format;
  c.stream = pa_stream_new(c.ctx, "loopback", &ss, nullptr);
  if (!c.stream) return NotOpened{"build_input_stream failed: " + c.error()};
  pa_stream_set_read_callback(c.stream, loopback_data_callback, &cap);
  // Blocks of about 20 ms keep the ring current to within a few hundredths of a second.
  pa_buffer_attr attr{};
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, &ss));
  // The monitor by its own name: PulseAudio itself knows no "@DEFAULT_SINK@.monitor" (only
  // PipeWire's pulse server does), and "@DEFAULT_MONITOR@" follows the default source instead
  // when that is set to a monitor of another sink.
  const std::string source = cfg.monitor.empty() ? "@DEFAULT_MONITOR@" : cfg.monitor;
  if (pa_stream_connect_record(c.stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return NotOpened{"build_input_stream failed: " + c.error()};
  Waited w = wait_for(c, [&] { return pa_stream_get_state(c.stream) == PA_STREAM_READY; }, deadline, running);
  if (w != Waited::Done) return not_opened(w, "build_input_stream failed: " + c.error());
  return std::nullopt;
}

// Settles the pending start this thread serves, if it still is the pending one: a failure
// message, a new session, or none when the start was called off. False unless a session was
// stored.
bool settle_start(const ThreadArgs& a, Result<std::optional<LoopbackSession>> outcome) {
  std::vector<StartReply> waiters;
  Result<LoopbackStatus> reply = LoopbackStatus{};
  bool stored = false;
  {
    std::lock_guard lk(g_state_lock);
    if (!g_starting || g_starting->running != a.running) return false;
    waiters = std::move(g_starting->waiters);
    g_starting.reset();
    if (!outcome) {
      reply = fail(outcome.error());
    } else if (*outcome && a.running->load()) {
      g_state = std::move(**outcome);
      reply = status_of(*g_state);
      stored = true;
    }
  }
  answer(waiters, reply);
  return stored;
}

void settle_not_opened(const ThreadArgs& a, const NotOpened& no) {
  if (no.message) {
    settle_start(a, fail(*no.message));
  } else {
    settle_start(a, std::optional<LoopbackSession>{});
  }
}

void drop_session_if_ours(const ThreadArgs& a) {
  std::lock_guard lk(g_state_lock);
  if (g_state && g_state->running == a.running) g_state.reset();
}

// The server went away or the stream broke: one line, and the capture ends, so the status no
// longer shows a capture that cannot fill.
void capture_lost(const ThreadArgs& a, const Connection& c, std::atomic<uint64_t>& stream_errors) {
  stream_errors.fetch_add(1);
  std::fprintf(stderr, "[audio] loopback stream error: %s\n", c.error().c_str());
  drop_session_if_ours(a);
}

void loopback_thread_main(ThreadArgs a) {
  const auto deadline = Clock::now() + kStartLimit;
  try {
    Capture cap;  // outlives the stream whose read callback points at it
    Connection c;
    auto cfg = query_default_output(c, deadline, *a.running);
    if (!cfg) {
      settle_not_opened(a, cfg.error());
    } else {
      const uint64_t per_second = static_cast<uint64_t>(cfg->rate) * cfg->channels;
      cap.ring = std::make_shared<LoopbackRing>(static_cast<size_t>(per_second * 60));
      cap.slow_callbacks = std::make_shared<std::atomic<uint64_t>>(0);
      cap.trim_limit = static_cast<size_t>(per_second * 30);
      auto stream_errors = std::make_shared<std::atomic<uint64_t>>(0);
      if (auto no = build_loopback_stream(c, *cfg, cap, deadline, *a.running)) {
        settle_not_opened(a, *no);
      } else if (settle_start(a, LoopbackSession{cfg->name, cap.ring, a.running, stream_errors,
                                                 cap.slow_callbacks, cfg->rate, cfg->channels})) {
        while (a.running->load()) {
          if (c.failed() || !c.turn(kTurn)) {
            capture_lost(a, c, *stream_errors);
            break;
          }
        }
      }
    }
  } catch (...) {
    settle_start(a, fail(platform::exception_message(std::current_exception())));
    drop_session_if_ours(a);
  }
  a.ended->store(true);
}

// The slices this process wrote, each with the file as it was left, so that a file written
// over since is not taken for the slice.
struct WrittenSlice {
  SliceTiming timing;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};
std::mutex g_slices_lock;
std::map<std::string, WrittenSlice> g_slices;

std::optional<WrittenSlice> identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return WrittenSlice{{}, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool same_file(const WrittenSlice& a, const WrittenSlice& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

std::string shortest_float(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

VoidResult write_clip(const std::string& path, std::span<const float> samples) {
  // O_NOFOLLOW: the fixed name must never lead the write elsewhere. The last clip is written
  // over in place and cut to the new length after, not truncated first: emptying a file and
  // filling it again makes ext4 start writing it back at close (its guard for files replaced
  // that way), which took most of the slice's time, and on tmpfs it frees and zeroes the
  // pages anew.
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("WavWriter::create failed: " + os_error_text(errno));
  const std::string bytes = wav_file_bytes(samples);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // The file ends where the writing stopped, not with the old clip's tail after a new head.
      (void)::ftruncate(fd.get(), static_cast<off_t>(done));
      return fail("WAV write_sample failed: " + os_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
    return fail("WAV finalize failed: " + os_error_text(errno));
  // No sync to disk: the next slice overwrites this work file anyway, and a sync would hold up
  // the main thread the command runs on.
  if (::close(fd.release()) != 0) return fail("WAV finalize failed: " + os_error_text(errno));
  return {};
}

nlohmann::ordered_json to_json(const LoopbackStatus& s) {
  using json = nlohmann::ordered_json;
  auto opt = [](const auto& o) { return o ? json(*o) : json(nullptr); };
  json out = json::object();
  out["running"] = s.running;
  out["device_name"] = opt(s.device_name);
  out["sample_rate"] = opt(s.sample_rate);
  out["channels"] = opt(s.channels);
  if (s.buffered_seconds && std::isfinite(*s.buffered_seconds))
    // The double nearest the float's shortest decimal prints as that decimal.
    out["buffered_seconds"] = std::strtod(shortest_float(*s.buffered_seconds).c_str(), nullptr);
  else
    out["buffered_seconds"] = nullptr;
  out["stream_errors"] = opt(s.stream_errors);
  out["slow_callbacks"] = opt(s.slow_callbacks);
  return out;
}

namespace {

// Answers at once (a session runs) or hands `reply` on to the pending start, making one with
// its capture thread when there is none.
std::optional<Result<LoopbackStatus>> begin_start(StartReply& reply) {
  static const bool hooked = platform::add_exit_hook(platform::ExitStage::producers, "loopback", shutdown_loopback);
  if (!hooked || platform::program_ending()) return Result<LoopbackStatus>(fail("the program is ending"));
  join_ended_threads();
  ThreadArgs args{std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(false)};
  {
    std::lock_guard lk(g_state_lock);
    if (g_state) return status_of(*g_state);
    if (g_starting) {
      g_starting->waiters.push_back(std::move(reply));
      return std::nullopt;
    }
    g_starting = PendingStart{args.running, {}};
    g_starting->waiters.push_back(std::move(reply));
  }
  try {
    std::lock_guard lk(g_threads_lock);
    g_threads.reserve(g_threads.size() + 1);
    g_threads.push_back(
        CaptureThread{platform::OwnedThread("audio-loopback", [args] { loopback_thread_main(args); }), args.running,
                      args.ended});
    // An exit that began meanwhile may have taken the threads already: this one ends itself.
    if (platform::program_ending()) args.running->store(false);
  } catch (const std::system_error& e) {
    std::vector<StartReply> waiters;
    {
      std::lock_guard lk(g_state_lock);
      if (g_starting && g_starting->running == args.running) {
        waiters = std::move(g_starting->waiters);
        g_starting.reset();
      }
    }
    answer(waiters, fail(std::string("failed to spawn audio thread: ") + e.what()));
  }
  return std::nullopt;
}

}  // namespace

void start_loopback(StartReply reply) {
  std::optional<Result<LoopbackStatus>> now;
  try {
    now = begin_start(reply);
  } catch (...) {
    now = fail(platform::exception_message(std::current_exception()));
  }
  // An empty reply was handed on before the throw, to be answered by whoever holds it now.
  if (now && reply) reply(std::move(*now));
}

Result<LoopbackStatus> start_loopback() {
  auto answered = std::make_shared<std::promise<Result<LoopbackStatus>>>();
  auto f = answered->get_future();
  start_loopback([answered](Result<LoopbackStatus> r) { answered->set_value(std::move(r)); });
  return f.get();
}

VoidResult stop_loopback() {
  forget_all();
  return {};
}

Result<LoopbackStatus> loopback_status() {
  std::lock_guard lk(g_state_lock);
  if (!g_state) return LoopbackStatus{};
  return status_of(*g_state);
}

Result<std::string> slice_loopback(float seconds, SliceFile file) {
  if (!(seconds > 0.0f) || seconds > 30.0f) return fail("seconds must be in (0, 30]");
  std::shared_ptr<LoopbackRing> ring;
  uint32_t rate;
  uint16_t channels;
  {
    std::lock_guard lk(g_state_lock);
    if (!g_state) return fail("loopback not started — call start_loopback first");
    ring = g_state->ring;
    rate = g_state->sample_rate;
    channels = g_state->channels;
  }
  const float frames_f = static_cast<float>(rate) * seconds;
  const uint64_t frames = frames_f >= 1.8446744e19f ? UINT64_MAX : static_cast<uint64_t>(frames_f);
  const uint64_t want = frames * channels;
  // The mix and the resampling are made while the window is read out of the ring: one pass
  // under the lock that writes a sixth of what a plain copy would at 48 kHz stereo, so the
  // capture waits no longer than for a copy.
  std::vector<float> clip;
  size_t taken = 0;
  std::chrono::system_clock::time_point ended;
  {
    std::lock_guard lk(ring->lock);
    clip = ring->samples.newest_mono_16k(static_cast<size_t>(want), channels, rate, taken);
    ended = std::chrono::system_clock::now();
  }
  if (taken == 0) return fail("no audio captured yet — wait a second after start_loopback");
  const float gain = normalize_peak(clip);

  auto path = platform::work_file(file == SliceFile::Transcription ? "quorvilanth_loopback_transcription.wav"
                                                                   : "quorvilanth_loopback.wav");
  if (!path) return fail("WavWriter::create failed: " + path.error());
  {
    std::lock_guard lk(g_slices_lock);
    g_slices.erase(path->string());
  }
  if (auto w = write_clip(path->string(), clip); !w) return fail(w.error());
  if (auto written = identify(path->string())) {
    written->timing = {std::chrono::duration<double>(ended.time_since_epoch()).count(),
                       static_cast<double>(clip.size()) / kTargetRate};
    std::lock_guard lk(g_slices_lock);
    g_slices[path->string()] = *written;
  }
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(seconds));
  std::fprintf(stderr, "[audio] slice saved: %s (%ss @ %u Hz, gain %s dB)\n", path->c_str(), secs,
               kTargetRate, signed_one_decimal(gain).c_str());
  if (!is_valid_utf8(path->string())) return fail("temp path is not valid UTF-8");
  return path->string();
}

std::optional<SliceTiming> slice_timing(const std::string& path) {
  auto now = identify(path);
  if (!now) return std::nullopt;
  std::lock_guard lk(g_slices_lock);
  auto it = g_slices.find(path);
  if (it == g_slices.end() || !same_file(it->second, *now)) return std::nullopt;
  return it->second.timing;
}

void shutdown_loopback() {
  forget_all();
  std::vector<CaptureThread> all;
  {
    std::lock_guard lk(g_threads_lock);
    all.swap(g_threads);
  }
  for (auto& t : all) t.running->store(false);
  for (auto& t : all) t.thread.join();
}

}  // namespace qrv::audio
